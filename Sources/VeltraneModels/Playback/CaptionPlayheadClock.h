#pragma once
// A playhead for captions that runs on from the player's last position report at the playback rate,
// at most two seconds past it. A report of the very same position again is stale: the clock keeps its
// own estimate instead of jumping back. Immutable: each report gives a new clock; the caller passes
// every instant.

#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

struct CaptionPlayheadClock {
    // The longest the estimate runs past the last report, in seconds.
    static constexpr double maximumRunAhead = 2;

    double sampledPositionSeconds;  // the position as last reported
    double positionSeconds;         // where the clock runs from
    VeltraneKernel::Date sampledAt;
    double rate;
    bool isPlaying;

    // Both positions from the report.
    CaptionPlayheadClock(double positionSeconds, VeltraneKernel::Date sampledAt, double rate, bool isPlaying)
        : sampledPositionSeconds(positionSeconds),
          positionSeconds(positionSeconds),
          sampledAt(sampledAt),
          rate(rate),
          isPlaying(isPlaying) {}

    // The base position while paused or at a rate that is not a finite number above 0; otherwise the
    // base moved on by rate × the time since the report, which counts from 0 (never backwards) to 2 s.
    double position(VeltraneKernel::Date at) const;
    // The clock after a report taken at `at`. A position equal to the last report (NaN never is) keeps
    // the estimate at `at` as its base.
    CaptionPlayheadClock resampled(double positionSeconds, double rate, bool isPlaying, VeltraneKernel::Date at) const;

    bool operator==(const CaptionPlayheadClock&) const = default;
};

}  // namespace VeltraneModels
