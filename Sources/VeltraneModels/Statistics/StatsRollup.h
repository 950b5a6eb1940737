#pragma once
// The figures of a statistics screen from a list of day records: a summary of totals, listening by
// weekday and hour, the records grouped by calendar week, and the current streak. A record has
// listening when its listenedSeconds is greater than 0. The functions accept records in any order
// and more than one per day; the heatmap and the weeks ask the calendar about DayStats::date of each
// record's day (see DayStats.h for what that looks up outside UTC), and leave out records further
// from the reference than DayStats::calendarDayLimit.

#include <array>
#include <cstdint>
#include <vector>

#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneModels/Statistics/DayStats.h"

namespace VeltraneModels {

struct ImportedBaseline;

struct StatsRollup {
    struct Summary {
        double listenedSeconds = 0;
        double savedSeconds = 0;  // Σ each record's own savedSeconds
        double smartSpeedSavedSeconds = 0;
        double skippedSeconds = 0;
        double adsSkippedSeconds = 0;
        std::int64_t adsSkippedCount = 0;
        std::int64_t episodesFinished = 0;
        double averageSpeed = 1.0;  // listening-time weighted; 1 when nothing was listened
        std::int64_t streakDays = 0;
        std::int64_t activeDays = 0;  // records with listening, not distinct days

        // The baseline's listened and saved seconds, trimmed, skipped and advert seconds and its two
        // counts (truncated, held at the 64-bit bounds) added on top; speed, streak and active days
        // unchanged.
        Summary including(const ImportedBaseline& baseline) const;

        bool operator==(const Summary&) const = default;
    };

    struct Week {
        VeltraneKernel::Date weekStart;
        // The sum of the week's records, folded from the first record of the week in input order.
        DayStats stats;

        bool operator==(const Week&) const = default;
    };

    // Seven rows (weekday 1, Sunday in the Gregorian calendar, first) of 24 hours.
    using Heatmap = std::array<std::array<double, 24>, 7>;

    static Summary summarise(const std::vector<DayStats>& records);
    // Each record with listening spreads its seconds evenly over the hours set in its mask (bits 0 to
    // 23), in the row of its weekday; a record without such hours adds nothing.
    static Heatmap heatmap(const std::vector<DayStats>& records, const VeltraneKernel::Calendar& calendar);
    // By week start, ascending; records whose week the calendar cannot give are left out.
    static std::vector<Week> byWeek(const std::vector<DayStats>& records, const VeltraneKernel::Calendar& calendar);
    // Consecutive day numbers with listening, counted down from the latest such day (not from today).
    static std::int64_t streak(const std::vector<DayStats>& records);
};

}  // namespace VeltraneModels
