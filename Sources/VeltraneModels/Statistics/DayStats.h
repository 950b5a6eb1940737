#pragma once
// One device's listening totals for one calendar day, keyed by its day number, and the audio outputs
// that key its route map.
//
// Day numbers. The number of a calendar day is the offset in seconds from 2001-01-01T00:00:00Z to
// the calendar's start of that day, divided by 86400 and truncated toward zero; `date(forDay:)` maps a
// number back to the instant d × 86400 s after that reference. Every device and the hub key their
// rows by these numbers, so the rule is fixed, and the two directions agree only for a calendar in
// UTC. Elsewhere:
// - east of UTC a local day gets the number of the UTC date on which it begins (the day before), and
//   the instant of a number falls on the local day before the one that has that number, so weekday
//   rows, weeks and month starts are looked up on that earlier day;
// - where the offset changes between 0 and a positive value (Europe/London, Dublin, Lisbon) two local
//   days share a number and another number is never used: 2025-03-30 and 2025-03-31 are both 8854,
//   2025-10-26 is 9063 and 2025-10-27 is 9065, so those days' totals merge into one record.
// Callers who want none of this pass a calendar in UTC.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Library/MediaKind.h"
#include "VeltraneModels/Statistics/MetricRow.h"

namespace VeltraneModels {

enum class OutputRoute { speaker, wired, bluetooth, car, airPlay, other };

inline constexpr auto outputRouteTexts =
    VeltraneKernel::enumTable<OutputRoute>("OutputRoute", {{OutputRoute::speaker, "speaker"},
                                                           {OutputRoute::wired, "wired"},
                                                           {OutputRoute::bluetooth, "bluetooth"},
                                                           {OutputRoute::car, "car"},
                                                           {OutputRoute::airPlay, "airPlay"},
                                                           {OutputRoute::other, "other"}});
constexpr decltype(outputRouteTexts)& rawTextTable(OutputRoute) { return outputRouteTexts; }
inline constexpr auto allOutputRoutes = outputRouteTexts.cases();

// "Speaker", "Wired", "Bluetooth", "Car", "AirPlay", "Other".
std::string_view label(OutputRoute route);

struct DayStats {
    // The texts that name the fields in metric rows (and in JSON).
    struct Kind {
        static constexpr std::array<std::string_view, 11> scalars = {"listenedSeconds",
                                                                     "sourceSeconds",
                                                                     "smartSpeedSavedSeconds",
                                                                     "skippedSeconds",
                                                                     "adsSkippedSeconds",
                                                                     "adsSkippedCount",
                                                                     "episodesStarted",
                                                                     "episodesFinished",
                                                                     "speedWeighted",
                                                                     "hourMask",
                                                                     "sleepTimerAfterMidnightCount"};
        static constexpr std::string_view listenedByRoute = "listenedByRoute";
        static constexpr std::string_view listenedByPodcast = "listenedByPodcast";
    };

    // Days further than this from the reference (about 10,000 years) never reach a calendar: their
    // week, month and year are taken to be the day itself.
    static constexpr std::int64_t calendarDayLimit = 3'700'000;

    std::int64_t day;
    // Absent after records of different kinds were summed.
    std::optional<MediaKind> mediaKind = MediaKind::podcast;
    double listenedSeconds = 0;         // wall-clock seconds of playback
    double sourceSeconds = 0;           // media seconds played (wall seconds × speed)
    double smartSpeedSavedSeconds = 0;  // media removed by silence trimming
    double skippedSeconds = 0;          // advert skips included
    double adsSkippedSeconds = 0;
    std::int64_t adsSkippedCount = 0;
    std::int64_t episodesStarted = 0;
    std::int64_t episodesFinished = 0;
    double speedWeighted = 0;  // Σ wall seconds × speed
    // Wall seconds per OutputRoute raw value, and per show identifier.
    std::map<std::string, double> listenedByRoute{};
    std::map<std::string, double> listenedByPodcast{};
    // Bit h: listening during hour h (0…23); bits 24…31 are carried but never read.
    std::uint32_t hourMask = 0;
    std::int64_t sleepTimerAfterMidnightCount = 0;

    // Every total 0, maps empty, media kind podcast.
    explicit DayStats(std::int64_t day) : day(day) {}
    // Every field, the media kind last; nothing is checked.
    DayStats(std::int64_t day, double listenedSeconds, double sourceSeconds, double smartSpeedSavedSeconds,
             double skippedSeconds, double adsSkippedSeconds, std::int64_t adsSkippedCount,
             std::int64_t episodesStarted, std::int64_t episodesFinished, double speedWeighted,
             std::map<std::string, double> listenedByRoute, std::map<std::string, double> listenedByPodcast,
             std::uint32_t hourMask, std::int64_t sleepTimerAfterMidnightCount, std::optional<MediaKind> mediaKind);

    std::int64_t id() const { return day; }
    // speedWeighted / listenedSeconds, or 1 when nothing was listened.
    double averageSpeed() const;
    // source + trimmed + skipped - listened, never below 0 (not a number gives 0).
    double savedSeconds() const;
    // Whether bit `hour` of the mask is set; false outside 0…23.
    bool listened(std::int64_t atHour) const;

    // The sum of two records: this record's day; the media kind when both are present and equal, else
    // absent; totals and counts added (counts held at the 64-bit bounds), maps added per key, masks
    // or-ed. `add` does the same in place.
    DayStats adding(const DayStats& other) const;
    void add(const DayStats& other);

    // The number of the calendar day holding the instant (see the top of this file); nullopt when the
    // calendar has no day for it (not finite, or beyond ±10,000 years).
    static std::optional<std::int64_t> dayNumber(VeltraneKernel::Date date, const VeltraneKernel::Calendar& calendar);
    // The instant forDay × 86400 s after 2001-01-01T00:00:00Z; no calendar takes part.
    static VeltraneKernel::Date date(std::int64_t forDay);
    // The number of the first day of the week, month or year whose interval holds date(day);
    // nullopt past calendarDayLimit or when the calendar gives no interval.
    static std::optional<std::int64_t> intervalStartDay(VeltraneKernel::Calendar::Unit unit, std::int64_t day,
                                                        const VeltraneKernel::Calendar& calendar);

    // Eleven scalar rows in Kind::scalars order, then one row per route and per show entry in
    // canonical text order of the keys; an absent media kind gives podcast rows.
    std::vector<MetricRow> metricRows() const;
    // One record per (day, media kind) met among rows of the thirteen kinds, the latest row of a
    // field or map entry winning; ordered by day, then by media kind text. Integer fields take the
    // value truncated toward zero, held at their bounds (not a number gives 0).
    static std::vector<DayStats> assemble(const std::vector<MetricRow>& rows);
    // One record per day over the devices' lists, summed with `adding` in list order; with a media
    // kind, records of any other kind (or none) are left out. Ordered by day.
    static std::vector<DayStats> aggregate(const std::vector<std::vector<DayStats>>& devices,
                                           std::optional<MediaKind> mediaKind);

    bool operator==(const DayStats&) const = default;

    // "day" required (an integer); "mediaKind" missing or null reads as podcast, an unknown text
    // fails; the other keys missing or null read as 0 or empty, and must otherwise have their type
    // (counts integers, "hourMask" an unsigned 32-bit integer, maps objects of numbers).
    static DayStats decode(const VeltraneKernel::JSONNode& node);
    // Every key; "mediaKind" only when present.
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
