/*
 * Reads a statistics view from JSON and answers the questions that follow from it: which figures
 * it needs, which days it covers, how its rows are sorted, and whether it can be computed or takes
 * in imported totals. The constructor goes through small readers that return nothing for an
 * unusable value, and then picks the default itself. The later methods are const and derive their
 * answers from the stored fields. The display number overrides groupBy in several of them, because
 * such a view has no rows.
 */
#include "VeltraneModels/Statistics/StatsAggregateConfig.h"

#include <algorithm>
#include <array>

#include "VeltraneKernel/Core/IntegerConversion.h"
#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/ImportedBaseline.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::JSONValue;

namespace {

// NaN fails the comparison as well and becomes 0.
double flooredAtZero(double difference) { return difference >= 0 ? difference : 0; }

// These arrays have static storage, so the spans that kinds returns stay valid for the whole run.
// Each must list what value reads for the same metric, or a figure would be computed from fields
// that were not asked for.
constexpr std::array<std::string_view, 1> listenedKinds = {"listenedSeconds"};
constexpr std::array<std::string_view, 1> finishedKinds = {"episodesFinished"};
constexpr std::array<std::string_view, 1> startedKinds = {"episodesStarted"};
constexpr std::array<std::string_view, 4> savedKinds = {"listenedSeconds", "sourceSeconds", "smartSpeedSavedSeconds",
                                                        "skippedSeconds"};
constexpr std::array<std::string_view, 2> savedSpeedKinds = {"listenedSeconds", "sourceSeconds"};
constexpr std::array<std::string_view, 1> savedTrimKinds = {"smartSpeedSavedSeconds"};
constexpr std::array<std::string_view, 2> savedSkipKinds = {"skippedSeconds", "adsSkippedSeconds"};
constexpr std::array<std::string_view, 1> savedAdsKinds = {"adsSkippedSeconds"};
constexpr std::array<std::string_view, 1> adsSkippedKinds = {"adsSkippedCount"};

// The member when the value is an object holding the key (exact key).
const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// Points into the object, so it is valid only as long as the object is; nullptr for a missing key
// as well as for a value that is no text.
const std::string* text(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    return value ? value->stringValue() : nullptr;
}

// A missing key, a non-text value and an unknown text all come back as nullopt, so the caller
// decides what stands in. For example, "7d" gives StatsPeriod::last7, while "last7" gives nothing.
template <class E>
std::optional<E> namedCase(const JSONValue::Object& object, std::string_view key) {
    const std::string* raw = text(object, key);
    return raw ? VeltraneKernel::fromRawValue<E>(*raw) : std::nullopt;
}

// An empty text counts as missing, so an empty customFrom leaves that end of the period open.
std::optional<std::string> nonEmptyText(const JSONValue::Object& object, std::string_view key) {
    const std::string* raw = text(object, key);
    if (!raw || raw->empty()) return std::nullopt;
    return *raw;
}

// An empty text is blank. A position where next gives no step counts as not blank, which also
// keeps the loop from standing still.
bool isBlank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = VeltraneKernel::Unicode::next(text, i);
        if (!step || !VeltraneKernel::Unicode::isSpaceSeparatorOrTab(step->codePoint)) return false;
        i = step->next;
    }
    return true;
}

// The order matters: null goes first, values that are no text are kept as they are, and only texts
// reach the parser. One layer is unwrapped: a text holding an object becomes that object, but a
// text found inside a text stays a text.
std::optional<JSONValue> readFilter(const JSONValue& value) {
    if (value.isNull()) return std::nullopt;
    const std::string* raw = value.stringValue();
    if (!raw) return value;
    if (isBlank(*raw)) return std::nullopt;
    try {
        JSONValue parsed = JSONValue::parse(*raw);
        if (parsed.isNull()) return std::nullopt;
        return parsed;
    } catch (const VeltraneKernel::DecodingError&) {
        return std::nullopt;
    }
}

// Elements that are no text or name no kind are skipped, and duplicates stay.
std::optional<std::vector<MediaKind>> readMediaKinds(const JSONValue::Object& object) {
    if (const JSONValue* listed = member(object, "mediaKinds"); listed && listed->arrayValue()) {
        std::vector<MediaKind> kinds;
        for (const JSONValue& element : *listed->arrayValue())
            if (const std::string* raw = element.stringValue())
                if (auto kind = VeltraneKernel::fromRawValue<MediaKind>(*raw)) kinds.push_back(*kind);
        // An array without a usable kind ends the search here, so mediaKind is not consulted.
        // Returning an empty list instead would count as naming kinds and keep applyingScreenKind
        // from filling in the screen's.
        if (kinds.empty()) return std::nullopt;
        return kinds;
    }
    if (auto kind = namedCase<MediaKind>(object, "mediaKind")) return std::vector<MediaKind>{*kind};
    return std::nullopt;
}

}  // namespace

// ---- enumerations ----------------------------------------------------------------------------------

bool isDuration(StatsMetric metric) {
    // Defined by exclusion, so a metric added to the enumeration counts as a duration until it is
    // listed here.
    return metric != StatsMetric::finished && metric != StatsMetric::started && metric != StatsMetric::adsSkipped;
}

std::span<const std::string_view> kinds(StatsMetric metric) {
    switch (metric) {
        case StatsMetric::listened: return listenedKinds;
        case StatsMetric::finished: return finishedKinds;
        case StatsMetric::started: return startedKinds;
        case StatsMetric::saved: return savedKinds;
        case StatsMetric::savedSpeed: return savedSpeedKinds;
        case StatsMetric::savedTrim: return savedTrimKinds;
        // Both kinds are needed because the figure is skipped seconds less advert seconds.
        case StatsMetric::savedSkip: return savedSkipKinds;
        case StatsMetric::savedAds: return savedAdsKinds;
        case StatsMetric::adsSkipped: return adsSkippedKinds;
    }
    // Reached only by a value outside the enumerators.
    return listenedKinds;
}

double value(StatsMetric metric, const DayStats& s) {
    switch (metric) {
        case StatsMetric::listened: return s.listenedSeconds;
        case StatsMetric::finished: return static_cast<double>(s.episodesFinished);
        case StatsMetric::started: return static_cast<double>(s.episodesStarted);
        case StatsMetric::saved: return s.savedSeconds();
        // Playing 30 seconds at speed 1.5 gives 45 - 30 = 15 saved. At speed 0.5 the difference is
        // 15 - 30 = -15, which is shown as 0.
        case StatsMetric::savedSpeed: return flooredAtZero(s.sourceSeconds - s.listenedSeconds);
        case StatsMetric::savedTrim: return s.smartSpeedSavedSeconds;
        // With 20 seconds skipped, 5 of them adverts, this gives 15 and savedAds gives 5, so the
        // two do not overlap.
        case StatsMetric::savedSkip: return flooredAtZero(s.skippedSeconds - s.adsSkippedSeconds);
        case StatsMetric::savedAds: return s.adsSkippedSeconds;
        case StatsMetric::adsSkipped: return static_cast<double>(s.adsSkippedCount);
    }
    return 0;
}

// Mirrors the day-record overload case by case, so that imported and recorded figures can be
// added. A change to one metric has to be made in both.
double value(StatsMetric metric, const ImportedBaseline& b) {
    switch (metric) {
        case StatsMetric::listened: return b.total("listenedSeconds");
        case StatsMetric::finished: return b.total("episodesFinished");
        case StatsMetric::started: return b.total("episodesStarted");
        case StatsMetric::saved: return b.savedSeconds();
        case StatsMetric::savedSpeed: return b.savedBySpeedSeconds();
        case StatsMetric::savedTrim: return b.total("smartSpeedSavedSeconds");
        case StatsMetric::savedSkip: return flooredAtZero(b.total("skippedSeconds") - b.total("adsSkippedSeconds"));
        case StatsMetric::savedAds: return b.total("adsSkippedSeconds");
        case StatsMetric::adsSkipped: return b.total("adsSkippedCount");
    }
    return 0;
}

// Derived from calendarComponent, so a grouping is a time grouping exactly when it has a bucket
// unit.
bool isTime(StatsGroupBy groupBy) { return calendarComponent(groupBy).has_value(); }

bool needsShowBreakdown(StatsGroupBy groupBy) {
    return groupBy == StatsGroupBy::show || groupBy == StatsGroupBy::category || groupBy == StatsGroupBy::playlist;
}

std::optional<Calendar::Unit> calendarComponent(StatsGroupBy groupBy) {
    switch (groupBy) {
        case StatsGroupBy::day: return Calendar::Unit::day;
        case StatsGroupBy::week: return Calendar::Unit::weekOfYear;
        case StatsGroupBy::month: return Calendar::Unit::month;
        case StatsGroupBy::year: return Calendar::Unit::year;
        case StatsGroupBy::show:
        case StatsGroupBy::category:
        case StatsGroupBy::playlist:
        case StatsGroupBy::device: return std::nullopt;
    }
    return std::nullopt;
}

// ---- the view --------------------------------------------------------------------------------------

StatsAggregateConfig::StatsAggregateConfig(const std::optional<JSONValue>& config) {
    const JSONValue::Object* object = config ? config->objectValue() : nullptr;
    // Leaves the member initialisers in force; the defaults written out below must agree with
    // them.
    if (!object) return;
    metric = namedCase<StatsMetric>(*object, "metric").value_or(StatsMetric::listened);
    groupBy = namedCase<StatsGroupBy>(*object, "groupBy").value_or(StatsGroupBy::show);
    period = namedCase<StatsPeriod>(*object, "period").value_or(StatsPeriod::last30);
    customFrom = nonEmptyText(*object, "customFrom");
    customTo = nonEmptyText(*object, "customTo");
    if (const JSONValue* flag = member(*object, "includeImported")) includeImported = flag->boolValue().value_or(false);
    if (const JSONValue* selection = member(*object, "filter")) filter = readFilter(*selection);
    // Kept absent when unreadable, unlike its neighbours, so that resolvedSort can choose by
    // grouping.
    sort = namedCase<StatsSort>(*object, "sort");
    // Without a number the limit stays at 10. Otherwise 12.9 becomes 12, 0.5 is truncated to 0 and
    // raised to 1, and 9999 is held at 500.
    if (const JSONValue* number = member(*object, "limit"))
        if (const auto count = number->doubleValue())
            limit = VeltraneKernel::clampedTruncatedInt64(*count, 1, maxLimit);
    display = namedCase<StatsDisplay>(*object, "display").value_or(StatsDisplay::bars);
    if (const std::string* name = text(*object, "title")) title = *name;
    mediaKinds = readMediaKinds(*object);
}

std::optional<StatsGroupBy> StatsAggregateConfig::grouping() const {
    if (display == StatsDisplay::number) return std::nullopt;
    return groupBy;
}

// Listened passes first, whatever the filter or grouping. For another metric a filter rules the
// view out even as a single number, while finished by day without a filter is fine.
std::optional<StatsAggregateConfig::UnsupportedReason> StatsAggregateConfig::unsupportedReason() const {
    if (metric == StatsMetric::listened) return std::nullopt;
    if (display != StatsDisplay::number && needsShowBreakdown(groupBy)) return UnsupportedReason::perShowListeningOnly;
    if (filter) return UnsupportedReason::perShowListeningOnly;
    return std::nullopt;
}

StatsSort StatsAggregateConfig::resolvedSort() const {
    if (sort) return *sort;
    // Must come before the time test: a number view may still hold groupBy day, which has no
    // meaning without rows.
    if (display == StatsDisplay::number) return StatsSort::value;
    return isTime(groupBy) ? StatsSort::chronological : StatsSort::value;
}

bool StatsAggregateConfig::addsImported() const {
    return includeImported && period == StatsPeriod::all &&
           (display == StatsDisplay::number || needsShowBreakdown(groupBy));
}

std::optional<DayRange> StatsAggregateConfig::dayRange(std::int64_t today, const Calendar& calendar) const {
    using VeltraneKernel::saturatingAdd;
    // Both ends count, hence 29 and not 30: today 100 gives 71 to 100. saturatingAdd keeps the
    // subtraction from overflowing near the smallest day number.
    const DayRange last30{saturatingAdd(today, -29), today};
    // The number of the first day of the calendar unit holding date(today).
    const auto startOf = [&](Calendar::Unit unit) {
        // When no start can be worked out, the range shrinks to today alone.
        return DayRange{DayStats::intervalStartDay(unit, today, calendar).value_or(today), today};
    };
    // The day number of a calendar-date text, when it reads.
    const auto numberOf = [&](const std::optional<std::string>& text) -> std::optional<std::int64_t> {
        if (!text) return std::nullopt;
        const auto date = ImportedBaseline::date(*text, calendar);
        return date ? DayStats::dayNumber(*date, calendar) : std::nullopt;
    };
    switch (period) {
        case StatsPeriod::last7: return DayRange{saturatingAdd(today, -6), today};
        case StatsPeriod::last30: return last30;
        case StatsPeriod::thisMonth: return startOf(Calendar::Unit::month);
        case StatsPeriod::thisYear: return startOf(Calendar::Unit::year);
        case StatsPeriod::all: return std::nullopt;
        case StatsPeriod::custom: {
            const auto from = numberOf(customFrom);
            const auto to = numberOf(customTo);
            // min and max keep lowerBound <= upperBound, without which contains would match
            // nothing: from 20 to 10 becomes 10 to 20.
            if (from && to) return DayRange{std::min(*from, *to), std::max(*from, *to)};
            // A start after today reaches forward: 105 with today 100 gives 100 to 105.
            if (from) return DayRange{std::min(*from, today), std::max(*from, today)};
            if (to) return DayRange{std::min(openStartDay, *to), std::max(openStartDay, *to)};
            return last30;
        }
    }
    return last30;
}

// Works on a copy, so the stored view is unchanged, and kinds named by the view win over the
// screen's.
StatsAggregateConfig StatsAggregateConfig::applyingScreenKind(std::optional<MediaKind> kind) const {
    StatsAggregateConfig out = *this;
    if (!out.mediaKinds && kind) out.mediaKinds = std::vector<MediaKind>{*kind};
    return out;
}

}  // namespace VeltraneModels
