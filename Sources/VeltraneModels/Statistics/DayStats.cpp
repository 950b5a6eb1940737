/*
 * Sums, queries and converts one day's listening record. Metric rows and the JSON form both work
 * from the scalar table in DayStatsFields, while the media kind and the two maps are handled by
 * name next to each walk of it. `adding` is a copy followed by `add`, so the merging rules live in
 * `add` alone. `intervalStartDay` turns a number into an instant with `date`, asks the calendar
 * for the interval, and numbers its start with `dayNumber`.
 */
#include "VeltraneModels/Statistics/DayStats.h"

#include "VeltraneKernel/Core/IntegerConversion.h"
#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Statistics/DayStatsFields.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::saturatingAdd;

namespace {

constexpr double secondsPerDay = 86400.0;

// `try_emplace` leaves an existing entry as it is and reports that, so one lookup covers both
// cases: {"speaker": 5} plus {"speaker": 10} gives 15, while a key found only in `from` is copied
// over.
void addEntries(std::map<std::string, double>& into, const std::map<std::string, double>& from) {
    for (const auto& [key, seconds] : from) {
        auto [entry, inserted] = into.try_emplace(key, seconds);
        if (!inserted) entry->second += seconds;
    }
}

}  // namespace

std::string_view label(OutputRoute route) {
    switch (route) {
        case OutputRoute::speaker: return "Speaker";
        case OutputRoute::wired: return "Wired";
        case OutputRoute::bluetooth: return "Bluetooth";
        case OutputRoute::car: return "Car";
        case OutputRoute::airPlay: return "AirPlay";
        case OutputRoute::other: return "Other";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Other";
}

DayStats::DayStats(std::int64_t day, double listenedSeconds, double sourceSeconds, double smartSpeedSavedSeconds,
                   double skippedSeconds, double adsSkippedSeconds, std::int64_t adsSkippedCount,
                   std::int64_t episodesStarted, std::int64_t episodesFinished, double speedWeighted,
                   std::map<std::string, double> listenedByRoute, std::map<std::string, double> listenedByPodcast,
                   std::uint32_t hourMask, std::int64_t sleepTimerAfterMidnightCount,
                   std::optional<MediaKind> mediaKind)
    : day(day),
      mediaKind(mediaKind),
      listenedSeconds(listenedSeconds),
      sourceSeconds(sourceSeconds),
      smartSpeedSavedSeconds(smartSpeedSavedSeconds),
      skippedSeconds(skippedSeconds),
      adsSkippedSeconds(adsSkippedSeconds),
      adsSkippedCount(adsSkippedCount),
      episodesStarted(episodesStarted),
      episodesFinished(episodesFinished),
      speedWeighted(speedWeighted),
      listenedByRoute(std::move(listenedByRoute)),
      listenedByPodcast(std::move(listenedByPodcast)),
      hourMask(hourMask),
      sleepTimerAfterMidnightCount(sleepTimerAfterMidnightCount) {}

// The `> 0` test also turns away negative and not-a-number listening time, so the division never
// has a zero divisor. With 150 weighted over 100 listened the result is 1.5.
double DayStats::averageSpeed() const { return listenedSeconds > 0 ? speedWeighted / listenedSeconds : 1.0; }

double DayStats::savedSeconds() const {
    const double saved = sourceSeconds + smartSpeedSavedSeconds + skippedSeconds - listenedSeconds;
    // Written as `>= 0` so that not a number fails the test and becomes 0. For example, 100 + 10 +
    // 5 - 90 is 25, and with 120 listened the sum is -5 and gives 0.
    return saved >= 0 ? saved : 0;
}

bool DayStats::listened(std::int64_t atHour) const {
    // Must come before the shift: shifting a 32-bit value by a negative amount or by 32 and more
    // is undefined. It also hides bits 24 to 31.
    if (atHour < 0 || atHour > 23) return false;
    return ((hourMask >> atHour) & 1u) != 0;
}

void DayStats::add(const DayStats& other) {
    // Absence sticks: podcast plus music leaves no kind, and adding more music later doesn't bring
    // one back. `day` isn't touched at all, so the caller decides which day the sum belongs to.
    if (!mediaKind || !other.mediaKind || *mediaKind != *other.mediaKind) mediaKind.reset();
    listenedSeconds += other.listenedSeconds;
    sourceSeconds += other.sourceSeconds;
    smartSpeedSavedSeconds += other.smartSpeedSavedSeconds;
    skippedSeconds += other.skippedSeconds;
    adsSkippedSeconds += other.adsSkippedSeconds;
    adsSkippedCount = saturatingAdd(adsSkippedCount, other.adsSkippedCount);
    episodesStarted = saturatingAdd(episodesStarted, other.episodesStarted);
    episodesFinished = saturatingAdd(episodesFinished, other.episodesFinished);
    speedWeighted += other.speedWeighted;
    addEntries(listenedByRoute, other.listenedByRoute);
    addEntries(listenedByPodcast, other.listenedByPodcast);
    // Or-ing counts an hour once however many records have it: 0b0011 with 0b0110 gives 0b0111.
    hourMask |= other.hourMask;
    sleepTimerAfterMidnightCount = saturatingAdd(sleepTimerAfterMidnightCount, other.sleepTimerAfterMidnightCount);
}

DayStats DayStats::adding(const DayStats& other) const {
    DayStats sum = *this;
    sum.add(other);
    return sum;
}

std::optional<std::int64_t> DayStats::dayNumber(Date date, const Calendar& calendar) {
    const std::optional<Date> start = calendar.startOfDay(date);
    if (!start) return std::nullopt;
    // Truncation differs from rounding down before the reference: a day that begins 12 hours
    // earlier is -0.5 and becomes 0, not -1. Changing this would give existing rows other numbers.
    return VeltraneKernel::truncatedInt64(start->timeIntervalSinceReferenceDate / secondsPerDay);
}

Date DayStats::date(std::int64_t forDay) { return Date{static_cast<double>(forDay) * secondsPerDay}; }

std::optional<std::int64_t> DayStats::intervalStartDay(Calendar::Unit unit, std::int64_t day,
                                                       const Calendar& calendar) {
    // Two comparisons rather than an absolute value, which would overflow for the smallest 64-bit
    // integer.
    if (day > calendarDayLimit || day < -calendarDayLimit) return std::nullopt;
    // The lookup instant is midnight UTC, not local midnight. At UTC-5, number 8469 is looked up
    // at 19:00 on 2024-03-09, although the local day with that number is 2024-03-10.
    const auto interval = calendar.dateInterval(unit, date(day));
    if (!interval) return std::nullopt;
    return dayNumber(interval->start, calendar);
}

// ---- fields by kind --------------------------------------------------------------------------------

namespace DayStatsFields {

// `type` tells which member pointer may be used; the other is null and must not be dereferenced.
// The mask row has neither, so it names `hourMask` directly.
double value(const Scalar& field, const DayStats& stats) {
    switch (field.type) {
        case Type::seconds: return stats.*field.seconds;
        case Type::count: return static_cast<double>(stats.*field.count);
        case Type::mask: return static_cast<double>(stats.hourMask);
    }
    return 0;
}

void setValue(const Scalar& field, DayStats& stats, double value) {
    switch (field.type) {
        case Type::seconds: stats.*field.seconds = value; break;
        case Type::count: stats.*field.count = VeltraneKernel::truncatedInt64(value); break;
        case Type::mask: {
            const std::int64_t whole = VeltraneKernel::truncatedInt64(value);
            // The bounds are tested on the 64-bit value before the cast, which would otherwise
            // wrap: -3 gives 0, 2.9 has already become 2, and 5000000000 gives 4294967295.
            stats.hourMask = whole < 1 ? 0u : whole > 4294967294 ? 4294967295u : static_cast<std::uint32_t>(whole);
            break;
        }
    }
}

}  // namespace DayStatsFields

// ---- JSON -----------------------------------------------------------------------------------------

DayStats DayStats::decode(const JSONNode& node) {
    DayStats stats(node.decode<std::int64_t>("day"));
    // Since absent reads as podcast, a summed record of mixed kinds doesn't come back from JSON
    // with its kind still absent.
    stats.mediaKind = node.decodeIfPresent<MediaKind>("mediaKind").value_or(MediaKind::podcast);
    // Each field is decoded as its own type instead of going through `setValue`, so a count of 1.5
    // or a mask of -1 fails here, where a metric row would be truncated or held at a bound.
    for (const DayStatsFields::Scalar& field : DayStatsFields::scalars) {
        switch (field.type) {
            case DayStatsFields::Type::seconds:
                stats.*field.seconds = node.decodeIfPresent<double>(field.kind).value_or(0);
                break;
            case DayStatsFields::Type::count:
                stats.*field.count = node.decodeIfPresent<std::int64_t>(field.kind).value_or(0);
                break;
            case DayStatsFields::Type::mask:
                stats.hourMask = node.decodeIfPresent<std::uint32_t>(field.kind).value_or(0);
                break;
        }
    }
    using Entries = std::map<std::string, double>;
    stats.listenedByRoute = node.decodeIfPresent<Entries>(Kind::listenedByRoute).value_or(Entries{});
    stats.listenedByPodcast = node.decodeIfPresent<Entries>(Kind::listenedByPodcast).value_or(Entries{});
    return stats;
}

void DayStats::encode(JSONWriter& w) const {
    w.beginObject().field("day", day).field("mediaKind", mediaKind);
    // The keys come from the same table that `decode` walks, so a scalar added there is both
    // written and read without a change here.
    for (const DayStatsFields::Scalar& field : DayStatsFields::scalars) {
        switch (field.type) {
            case DayStatsFields::Type::seconds: w.field(field.kind, this->*field.seconds); break;
            case DayStatsFields::Type::count: w.field(field.kind, this->*field.count); break;
            case DayStatsFields::Type::mask: w.field(field.kind, hourMask); break;
        }
    }
    w.field(Kind::listenedByRoute, listenedByRoute).field(Kind::listenedByPodcast, listenedByPodcast).endObject();
}

}  // namespace VeltraneModels
