#pragma once
// One statistics view: the figure shown, how rows are formed, the days covered, an optional show
// filter (applied by the caller), sort, limit, display and media kinds; its five enumerations; and
// the lenient reading of a view from JSON, which never fails and falls back to a default for every
// unusable value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneModels/Library/MediaKind.h"

namespace VeltraneModels {

struct DayStats;
struct ImportedBaseline;

// ---- the figure ------------------------------------------------------------------------------------

enum class StatsMetric { listened, finished, started, saved, savedSpeed, savedTrim, savedSkip, savedAds, adsSkipped };

inline constexpr auto statsMetricTexts =
    VeltraneKernel::enumTable<StatsMetric>("StatsMetric", {{StatsMetric::listened, "listened"},
                                                           {StatsMetric::finished, "finished"},
                                                           {StatsMetric::started, "started"},
                                                           {StatsMetric::saved, "saved"},
                                                           {StatsMetric::savedSpeed, "savedSpeed"},
                                                           {StatsMetric::savedTrim, "savedTrim"},
                                                           {StatsMetric::savedSkip, "savedSkip"},
                                                           {StatsMetric::savedAds, "savedAds"},
                                                           {StatsMetric::adsSkipped, "adsSkipped"}});
constexpr decltype(statsMetricTexts)& rawTextTable(StatsMetric) { return statsMetricTexts; }
inline constexpr auto allStatsMetrics = statsMetricTexts.cases();

// Seconds, rather than one of the three counts (finished, started, adsSkipped).
bool isDuration(StatsMetric metric);
// The metric-row kinds the figure is computed from.
std::span<const std::string_view> kinds(StatsMetric metric);
// The figure of one day record (fields as they are, so negative fields give negative figures; the
// differences savedSpeed and savedSkip never go below 0).
double value(StatsMetric metric, const DayStats& stats);
// The figure of an imported baseline, read through its totals (never below 0).
double value(StatsMetric metric, const ImportedBaseline& baseline);

// ---- the rows --------------------------------------------------------------------------------------

enum class StatsGroupBy { show, category, playlist, device, day, week, month, year };

inline constexpr auto statsGroupByTexts =
    VeltraneKernel::enumTable<StatsGroupBy>("StatsGroupBy", {{StatsGroupBy::show, "show"},
                                                             {StatsGroupBy::category, "category"},
                                                             {StatsGroupBy::playlist, "playlist"},
                                                             {StatsGroupBy::device, "device"},
                                                             {StatsGroupBy::day, "day"},
                                                             {StatsGroupBy::week, "week"},
                                                             {StatsGroupBy::month, "month"},
                                                             {StatsGroupBy::year, "year"}});
constexpr decltype(statsGroupByTexts)& rawTextTable(StatsGroupBy) { return statsGroupByTexts; }
inline constexpr auto allStatsGroupBys = statsGroupByTexts.cases();

// day, week, month and year.
bool isTime(StatsGroupBy groupBy);
// show, category and playlist: rows built from per-show totals.
bool needsShowBreakdown(StatsGroupBy groupBy);
// The calendar unit of a time grouping's buckets.
std::optional<VeltraneKernel::Calendar::Unit> calendarComponent(StatsGroupBy groupBy);

// ---- the days, the order, the drawing -------------------------------------------------------------

enum class StatsPeriod { last7, last30, thisMonth, thisYear, all, custom };

inline constexpr auto statsPeriodTexts =
    VeltraneKernel::enumTable<StatsPeriod>("StatsPeriod", {{StatsPeriod::last7, "7d"},
                                                           {StatsPeriod::last30, "30d"},
                                                           {StatsPeriod::thisMonth, "thisMonth"},
                                                           {StatsPeriod::thisYear, "thisYear"},
                                                           {StatsPeriod::all, "all"},
                                                           {StatsPeriod::custom, "custom"}});
constexpr decltype(statsPeriodTexts)& rawTextTable(StatsPeriod) { return statsPeriodTexts; }
inline constexpr auto allStatsPeriods = statsPeriodTexts.cases();

enum class StatsSort { value, valueAscending, label, chronological };

inline constexpr auto statsSortTexts =
    VeltraneKernel::enumTable<StatsSort>("StatsSort", {{StatsSort::value, "value"},
                                                       {StatsSort::valueAscending, "valueAscending"},
                                                       {StatsSort::label, "label"},
                                                       {StatsSort::chronological, "chronological"}});
constexpr decltype(statsSortTexts)& rawTextTable(StatsSort) { return statsSortTexts; }
inline constexpr auto allStatsSorts = statsSortTexts.cases();

// `number` asks for a single total without rows; the other three are drawn from the same rows.
enum class StatsDisplay { bars, table, heatmap, number };

inline constexpr auto statsDisplayTexts =
    VeltraneKernel::enumTable<StatsDisplay>("StatsDisplay", {{StatsDisplay::bars, "bars"},
                                                             {StatsDisplay::table, "table"},
                                                             {StatsDisplay::heatmap, "heatmap"},
                                                             {StatsDisplay::number, "number"}});
constexpr decltype(statsDisplayTexts)& rawTextTable(StatsDisplay) { return statsDisplayTexts; }
inline constexpr auto allStatsDisplays = statsDisplayTexts.cases();

// A closed range of day numbers, both ends included.
struct DayRange {
    std::int64_t lowerBound;
    std::int64_t upperBound;

    bool contains(std::int64_t day) const { return day >= lowerBound && day <= upperBound; }
    bool operator==(const DayRange&) const = default;
};

// ---- the view --------------------------------------------------------------------------------------

struct StatsAggregateConfig {
    // Per-show figures exist only for the metric listened.
    enum class UnsupportedReason { perShowListeningOnly };

    // The greatest limit the JSON reading gives.
    static constexpr std::int64_t maxLimit = 500;
    // The start of a period `custom` with only its last day.
    static constexpr std::int64_t openStartDay = -4611686018427387904;  // -2^62

    StatsMetric metric = StatsMetric::listened;
    StatsGroupBy groupBy = StatsGroupBy::show;
    StatsPeriod period = StatsPeriod::last30;
    // Calendar-date texts of the period `custom`.
    std::optional<std::string> customFrom{};
    std::optional<std::string> customTo{};
    bool includeImported = false;
    // A selection of shows; only its presence is read here, the caller applies it.
    std::optional<VeltraneKernel::JSONValue> filter{};
    std::optional<StatsSort> sort{};
    std::int64_t limit = 10;
    StatsDisplay display = StatsDisplay::bars;
    std::string title{};
    // Absent counts every kind.
    std::optional<std::vector<MediaKind>> mediaKinds{};

    StatsAggregateConfig() = default;
    // Every field from its key of a JSON object, by exact key; a missing key, a value of another JSON
    // type or a text that names no case gives the field's default (no conversion between JSON
    // types). "limit" is truncated and held to 1…maxLimit; "filter" null, a blank text (spaces and
    // tabs), or a text that is no JSON or holds null is no filter, any other text is parsed, any
    // other value kept; "mediaKinds" keeps its media-kind texts in order (none kept: absent), and
    // only when it is no array does "mediaKind" name a single kind. Anything but an object gives
    // every default.
    explicit StatsAggregateConfig(const std::optional<VeltraneKernel::JSONValue>& config);

    // Absent for the display number.
    std::optional<StatsGroupBy> grouping() const;
    // Why the view cannot be computed: a metric other than listened with a filter, or drawn as rows
    // per show, category or playlist.
    std::optional<UnsupportedReason> unsupportedReason() const;
    // The sort, else value for the display number and non-time groupings, chronological for time
    // groupings.
    StatsSort resolvedSort() const;
    // Imported baselines join in only for the period all, shown as a number or per show, category
    // or playlist, and when asked for.
    bool addsImported() const;

    // The days of the period ending on `today` (absent for all). thisMonth and thisYear start at the
    // number of the calendar's month or year holding DayStats::date(today); custom runs between the
    // numbers of its readable dates (swapped when reversed), from customFrom to today, from
    // openStartDay to customTo, or over the last 30 days when neither reads.
    std::optional<DayRange> dayRange(std::int64_t today, const VeltraneKernel::Calendar& calendar) const;

    // The screen's media kind where the view names none (an empty list counts as named).
    StatsAggregateConfig applyingScreenKind(std::optional<MediaKind> kind) const;

    bool operator==(const StatsAggregateConfig&) const = default;
};

}  // namespace VeltraneModels
