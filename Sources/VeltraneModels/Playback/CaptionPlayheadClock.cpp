/*
 * Estimates the caption position from the last report, and builds the next clock from a new one.
 */
#include "VeltraneModels/Playback/CaptionPlayheadClock.h"

#include <cmath>

namespace VeltraneModels {

double CaptionPlayheadClock::position(VeltraneKernel::Date at) const {
    if (!isPlaying || !std::isfinite(rate) || !(rate > 0)) return positionSeconds;
    double elapsed = at - sampledAt;
    // Written as a negation so that a NaN time also counts as 0.
    if (!(elapsed > 0)) elapsed = 0;
    if (elapsed > maximumRunAhead) elapsed = maximumRunAhead;
    return positionSeconds + rate * elapsed;
}

CaptionPlayheadClock CaptionPlayheadClock::resampled(double reported, double newRate, bool playing,
                                                     VeltraneKernel::Date at) const {
    CaptionPlayheadClock next(reported, at, newRate, playing);
    // Uses this clock's old rate: base 10 at 1.5, repeated after 1 s, gives 11.5.
    if (reported == sampledPositionSeconds) next.positionSeconds = position(at);
    return next;
}

}  // namespace VeltraneModels
