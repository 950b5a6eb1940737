/*
 * Reduces day records to summary figures, a grid of listening by weekday and hour, and sums per
 * week. Nothing is kept between calls. A record counts as active when its listened time is above
 * zero, a test shared by the active days, the grid and the streak. Just the grid and the weeks ask
 * the calendar, and they skip days it cannot place.
 */
#include "VeltraneModels/Statistics/StatsRollup.h"

#include <algorithm>
#include <bit>
#include <map>

#include "VeltraneKernel/Core/IntegerConversion.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;

namespace {

bool hasListening(const DayStats& record) { return record.listenedSeconds > 0; }

// Days past the limit have no weekday or week: the calendar is not asked about them.
bool withinCalendar(const DayStats& record) {
    return record.day >= -DayStats::calendarDayLimit && record.day <= DayStats::calendarDayLimit;
}

}  // namespace

// activeDays counts records, so it equals the number of days when each day has one record. The
// average speed comes from the merged total, not from averaging the records' speeds.
StatsRollup::Summary StatsRollup::summarise(const std::vector<DayStats>& records) {
    DayStats total(0);
    Summary summary;
    for (const DayStats& record : records) {
        total.add(record);
        summary.savedSeconds += record.savedSeconds();
        if (hasListening(record)) summary.activeDays = VeltraneKernel::saturatingAdd(summary.activeDays, 1);
    }
    summary.listenedSeconds = total.listenedSeconds;
    summary.smartSpeedSavedSeconds = total.smartSpeedSavedSeconds;
    summary.skippedSeconds = total.skippedSeconds;
    summary.adsSkippedSeconds = total.adsSkippedSeconds;
    summary.adsSkippedCount = total.adsSkippedCount;
    summary.episodesFinished = total.episodesFinished;
    summary.averageSpeed = total.averageSpeed();
    summary.streakDays = streak(records);
    return summary;
}

StatsRollup::Heatmap StatsRollup::heatmap(const std::vector<DayStats>& records, const Calendar& calendar) {
    Heatmap cells{};
    for (const DayStats& record : records) {
        if (!hasListening(record)) continue;
        // Counts the 24 hour bits alone, as a higher bit would shrink each share and lose time.
        // With 3 hours marked, 3600 s gives 1200 s to each; no hours would mean dividing by zero.
        const int hours = std::popcount(record.hourMask & 0xFFFFFFu);
        if (hours == 0 || !withinCalendar(record)) continue;
        const std::optional<Calendar::Components> local = calendar.components(DayStats::date(record.day));
        if (!local) continue;
        const double share = record.listenedSeconds / hours;
        std::array<double, 24>& row = cells[static_cast<std::size_t>(std::clamp(local->weekday - 1, 0, 6))];
        for (int hour = 0; hour < 24; ++hour)
            if (record.listened(hour)) row[static_cast<std::size_t>(hour)] += share;
    }
    return cells;
}

std::vector<StatsRollup::Week> StatsRollup::byWeek(const std::vector<DayStats>& records, const Calendar& calendar) {
    std::map<Date, DayStats> weeks;
    for (const DayStats& record : records) {
        if (!withinCalendar(record)) continue;
        const auto interval = calendar.dateInterval(Calendar::Unit::weekOfYear, DayStats::date(record.day));
        if (!interval) continue;
        // The first record of a week sets the day its sum carries; later ones just add to it. The
        // map's order puts the weeks by start date.
        weeks.try_emplace(interval->start, record.day).first->second.add(record);
    }
    std::vector<Week> out;
    out.reserve(weeks.size());
    for (auto& [start, stats] : weeks) out.push_back(Week{start, std::move(stats)});
    return out;
}

// Counts back from the latest active day, not from today: days 5, 6, 8, 9, 9, 10 give 3.
// Duplicates must go first, since an equal neighbour would end the run.
std::int64_t StatsRollup::streak(const std::vector<DayStats>& records) {
    std::vector<std::int64_t> days;
    for (const DayStats& record : records)
        if (hasListening(record)) days.push_back(record.day);
    if (days.empty()) return 0;
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    std::int64_t length = 1;
    for (std::size_t i = days.size() - 1; i > 0 && days[i - 1] == days[i] - 1; --i) ++length;
    return length;
}

}  // namespace VeltraneModels
