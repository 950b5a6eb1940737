/*
 * Turns playback events into changes on per-day records. Events that carry an amount check it
 * first and only then ask record for the day's entry, so a refused one neither creates a record
 * nor sets the dirty flag. drain hands the records over and resets pending_ and isDirty_ together.
 */
#include "VeltraneModels/Statistics/SessionAccumulator.h"

#include <algorithm>
#include <string>

#include "VeltraneKernel/Core/IntegerConversion.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::saturatingAdd;

// try_emplace builds a record only when the day is missing, so later events of that day add to the
// same one. The pointer leads into the map and must not be used after drain has cleared it.
DayStats* SessionAccumulator::record(Date at, const Calendar& calendar) {
    const std::optional<std::int64_t> day = DayStats::dayNumber(at, calendar);
    if (!day) return nullptr;
    isDirty_ = true;
    return &pending_.try_emplace(*day, *day).first->second;
}

void SessionAccumulator::played(double wallSeconds, double speed, Date at, std::optional<OutputRoute> route,
                                std::optional<std::string_view> podcastID, const Calendar& calendar) {
    // NaN > 0 is false, so the negated form refuses NaN, which a test for <= 0 would let through.
    if (!(wallSeconds > 0) || !(speed > 0)) return;
    // Worked out before record is called, so an instant without local components leaves no empty
    // record behind.
    const std::optional<Calendar::Components> local = calendar.components(at);
    DayStats* stats = local ? record(at, calendar) : nullptr;
    if (!stats) return;
    stats->listenedSeconds += wallSeconds;
    if (route) stats->listenedByRoute[std::string(VeltraneKernel::rawValue(*route))] += wallSeconds;
    if (podcastID && !podcastID->empty()) stats->listenedByPodcast[std::string(*podcastID)] += wallSeconds;
    const double source = wallSeconds * speed;
    stats->sourceSeconds += source;
    stats->speedWeighted += source;
    stats->hourMask |= 1u << std::clamp(local->hour, 0, 23);
}

void SessionAccumulator::trimmedSilence(double seconds, Date at, const Calendar& calendar) {
    if (!(seconds > 0)) return;
    if (DayStats* stats = record(at, calendar)) stats->smartSpeedSavedSeconds += seconds;
}

void SessionAccumulator::skipped(double seconds, bool isAd, Date at, const Calendar& calendar) {
    if (!(seconds > 0)) return;
    DayStats* stats = record(at, calendar);
    if (!stats) return;
    stats->skippedSeconds += seconds;
    if (isAd) {
        stats->adsSkippedSeconds += seconds;
        stats->adsSkippedCount = saturatingAdd(stats->adsSkippedCount, 1);
    }
}

void SessionAccumulator::startedEpisode(Date at, const Calendar& calendar) {
    if (DayStats* stats = record(at, calendar)) stats->episodesStarted = saturatingAdd(stats->episodesStarted, 1);
}

void SessionAccumulator::finishedEpisode(Date at, const Calendar& calendar) {
    if (DayStats* stats = record(at, calendar)) stats->episodesFinished = saturatingAdd(stats->episodesFinished, 1);
}

std::vector<DayStats> SessionAccumulator::drain() {
    std::vector<DayStats> out;
    out.reserve(pending_.size());
    // Ascending key order carries over to the vector. Moving leaves the keys in place, so the
    // clear below is still needed.
    for (auto& [day, stats] : pending_) out.push_back(std::move(stats));
    pending_.clear();
    isDirty_ = false;
    return out;
}

}  // namespace VeltraneModels
