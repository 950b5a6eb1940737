#pragma once
// Collects a running session's listening events into one day record per day number until the owner
// drains them. The day of an event is DayStats::dayNumber of its instant with the given calendar
// (see DayStats.h for what that rule does outside UTC); an event whose instant has no day there
// is dropped. A plain value without a lock: callers on several threads serialise their calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneModels/Statistics/DayStats.h"

namespace VeltraneModels {

class SessionAccumulator {
public:
    SessionAccumulator() = default;

    // The days touched since the last drain, each record under its own day.
    const std::map<std::int64_t, DayStats>& pending() const { return pending_; }
    // Whether a record changed since construction or the last drain.
    bool isDirty() const { return isDirty_; }

    // Each operation is dropped when its guard fails (every guard is strict, so 0, negative values and
    // NaN are refused): seconds > 0 here, and speed > 0 for `played`.
    // A stretch of playback, credited whole to the day and hour of `at`: listened, source and
    // speed-weighted seconds, the route's and the show's entries (an empty show identifier counts for
    // none) and the hour's bit.
    void played(double wallSeconds, double speed, VeltraneKernel::Date at, std::optional<OutputRoute> route,
                std::optional<std::string_view> podcastID, const VeltraneKernel::Calendar& calendar);
    void trimmedSilence(double seconds, VeltraneKernel::Date at, const VeltraneKernel::Calendar& calendar);
    // Skipped seconds; an advert skip also counts in the advert seconds and skips.
    void skipped(double seconds, bool isAd, VeltraneKernel::Date at, const VeltraneKernel::Calendar& calendar);
    void startedEpisode(VeltraneKernel::Date at, const VeltraneKernel::Calendar& calendar);
    void finishedEpisode(VeltraneKernel::Date at, const VeltraneKernel::Calendar& calendar);

    // The records by day, ascending; leaves the accumulator empty and clean.
    std::vector<DayStats> drain();

    bool operator==(const SessionAccumulator&) const = default;

private:
    // The day's record (made when missing), changed and marked dirty; nullptr when the instant has
    // no day.
    DayStats* record(VeltraneKernel::Date at, const VeltraneKernel::Calendar& calendar);

    std::map<std::int64_t, DayStats> pending_;
    bool isDirty_ = false;
};

}  // namespace VeltraneModels
