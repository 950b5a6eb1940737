/*
 * Checks how a statistics request is read from JSON and what is derived from it: grouping, sort
 * order, imported-figure use and day range. Most tests run a table of cases through one loop and
 * stream the input into the failure message, so a failing row can be told from its neighbours.
 * Reading is lenient, with an unusable value giving that key's default, whereas the enumerations
 * decoded on their own at the end report errors. Day numbers count from 2001-01-01 as day 0, so
 * 9000 is 2025-08-23. The later tests cover the metric and grouping tables that the aggregation
 * code relies on.
 */
#include "VeltraneModels/Statistics/StatsAggregateConfig.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/ImportedBaseline.h"
#include "VeltraneModels/Statistics/StatisticsTestSupport.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::JSONValue;
using namespace VeltraneModels::testing;

// Goes through JSONValue, so a test can state a request as text. Inputs that JSON text cannot
// hold, such as NaN or an invalid byte, are built as JSONValue directly in the tests that need
// them.
StatsAggregateConfig read(std::string_view json) { return StatsAggregateConfig(JSONValue::parse(json)); }

TEST(StatsAggregateConfig, DefaultsForUnusableInput) {
    // The literal defaults are pinned first, because the rest of this test compares whole
    // configurations against this object and would not notice a changed default by itself.
    const StatsAggregateConfig defaults;
    EXPECT_EQ(defaults.metric, StatsMetric::listened);
    EXPECT_EQ(defaults.grouping(), StatsGroupBy::show);
    EXPECT_EQ(defaults.period, StatsPeriod::last30);
    EXPECT_EQ(defaults.limit, 10);
    EXPECT_EQ(defaults.display, StatsDisplay::bars);
    EXPECT_EQ(defaults.title, "");
    EXPECT_FALSE(defaults.customFrom || defaults.customTo || defaults.filter || defaults.sort || defaults.mediaKinds ||
                 defaults.includeImported);
    // Two kinds of bad input must give the plain defaults: a root that is not an object or has no
    // keys, and an object whose values have the wrong type. Nothing is coerced, so the text "true"
    // is not a flag and the text "20" is not a limit.
    for (const char* json : {R"("text")", "[1,2]", "{}", "null", "3",
                             R"({"metric":5,"groupBy":true,"period":null,"includeImported":"true","limit":"20",)"
                             R"("display":[],"title":7,"mediaKinds":"music","sort":1,"customFrom":3})"})
        EXPECT_EQ(read(json), defaults) << json;
    // An absent value is treated like an unusable one.
    EXPECT_EQ(StatsAggregateConfig(std::nullopt), defaults);
}

TEST(StatsAggregateConfig, ReadsEachKey) {
    // The values differ from the defaults, so a key that was skipped would show. Three details are
    // deliberate inputs: the leading space in customFrom is kept as given, 25.9 loses its
    // fraction, and "Metric" with a capital is a different key that must not override "metric".
    const StatsAggregateConfig c = read(
        R"({"metric":"saved","groupBy":"week","period":"custom","customFrom":" 2024-03-01","customTo":"2024-03-10",)"
        R"("includeImported":true,"sort":"label","limit":25.9,"display":"table","title":"Mine","Metric":"finished"})");
    EXPECT_EQ(c.metric, StatsMetric::saved);
    EXPECT_EQ(c.groupBy, StatsGroupBy::week);
    EXPECT_EQ(c.period, StatsPeriod::custom);
    EXPECT_EQ(c.customFrom, " 2024-03-01");
    EXPECT_EQ(c.customTo, "2024-03-10");
    EXPECT_TRUE(c.includeImported);
    EXPECT_EQ(c.sort, StatsSort::label);
    EXPECT_EQ(c.limit, 25);
    EXPECT_EQ(c.display, StatsDisplay::table);
    EXPECT_EQ(c.title, "Mine");

    // Texts match by exact case and by the stored spelling, not by the enumerator's name: "7d"
    // gives last7, while "last7" is unknown and leaves last30. One unknown text resets its own key
    // and no other.
    struct Case {
        const char* json;
        StatsMetric metric;
        StatsPeriod period;
        std::optional<StatsSort> sort;
        StatsDisplay display;
    } cases[] = {
        {R"({"metric":"Saved"})", StatsMetric::listened, StatsPeriod::last30, std::nullopt, StatsDisplay::bars},
        {R"({"period":"7d"})", StatsMetric::listened, StatsPeriod::last7, std::nullopt, StatsDisplay::bars},
        {R"({"period":"last7"})", StatsMetric::listened, StatsPeriod::last30, std::nullopt, StatsDisplay::bars},
        {R"({"sort":"biggest","display":"pie"})", StatsMetric::listened, StatsPeriod::last30, std::nullopt,
         StatsDisplay::bars},
        {R"({"metric":"adsSkipped","period":"all","sort":"valueAscending","display":"number"})",
         StatsMetric::adsSkipped, StatsPeriod::all, StatsSort::valueAscending, StatsDisplay::number},
    };
    for (const Case& k : cases) {
        const StatsAggregateConfig config = read(k.json);
        EXPECT_EQ(config.metric, k.metric) << k.json;
        EXPECT_EQ(config.period, k.period) << k.json;
        EXPECT_EQ(config.sort, k.sort) << k.json;
        EXPECT_EQ(config.display, k.display) << k.json;
    }
    // Empty date text counts as no date, so the custom range logic sees a missing bound and not an
    // unparseable one.
    EXPECT_EQ(read(R"({"customFrom":"","customTo":""})").customFrom, std::nullopt);
}

TEST(StatsAggregateConfig, Limits) {
    // Numbers are cut to a whole number and held within 1 to 500: -5 becomes 1, 25.9 becomes 25
    // and 1e300 becomes 500. NaN ends at 1, while a value that is not a number, such as "20" or
    // true, gives the default of 10.
    struct Case {
        JSONValue limit;
        std::int64_t expected;
    } cases[] = {{0, 1},     {-5, 1},    {25.9, 25},   {1000, 500}, {500, 500},
                 {"20", 10}, {true, 10}, {1e300, 500}, {-1e300, 1}, {std::numeric_limits<double>::quiet_NaN(), 1}};
    for (const Case& c : cases)
        EXPECT_EQ(StatsAggregateConfig(JSONValue::object({{"limit", c.limit}})).limit, c.expected)
            << c.limit.debugDescription();
}

TEST(StatsAggregateConfig, Filters) {
    const JSONValue object = JSONValue::object({{"show", "a"}});
    // A filter given as text is parsed as JSON, so " {\"show\":\"a\"} " equals the object itself.
    // Blank, malformed or invalid text, the text "null" and a real null all mean no filter. Values
    // that are not text are kept as they are, even false or 3, and a parsed text result is not
    // parsed again: "\"quoted\"" stays the string quoted.
    struct Case {
        JSONValue filter;
        std::optional<JSONValue> expected;
    } cases[] = {
        {"   \t ", std::nullopt},
        {"\xC2\xA0", std::nullopt},  // a no-break space is blank too
        {R"({"show":"a"})", object},
        {" {\"show\":\"a\"} ", object},
        {"{show", std::nullopt},
        {"null", std::nullopt},
        {"\n", std::nullopt},
        {"\xFF", std::nullopt},
        {nullptr, std::nullopt},
        {object, object},
        {3, JSONValue(3)},
        {false, JSONValue(false)},
        {"[1]", JSONValue::array({1})},
        {"\"quoted\"", JSONValue("quoted")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatsAggregateConfig(JSONValue::object({{"filter", c.filter}})).filter, c.expected)
            << c.filter.debugDescription();
}

TEST(StatsAggregateConfig, MediaKinds) {
    using Kinds = std::optional<std::vector<MediaKind>>;
    // An array under "mediaKinds" decides alone: unknown or non-text entries are dropped,
    // duplicates stay, and if nothing is left the result is unset without looking at "mediaKind".
    // The single key is consulted when "mediaKinds" is missing or is not an array.
    struct Case {
        const char* json;
        Kinds kinds;
    } cases[] = {
        {R"({"mediaKinds":["music",5,"video","music"]})", std::vector{MediaKind::music, MediaKind::music}},
        {R"({"mediaKinds":[],"mediaKind":"podcast"})", std::nullopt},
        {R"({"mediaKinds":["Music"],"mediaKind":"podcast"})", std::nullopt},
        {R"({"mediaKinds":"music"})", std::nullopt},
        {R"({"mediaKinds":"music","mediaKind":"other"})", std::vector{MediaKind::other}},
        {R"({"mediaKind":"audiobook"})", std::vector{MediaKind::audiobook}},
        {R"({"mediaKind":"Audiobook"})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.json).mediaKinds, c.kinds) << c.json;

    // The screen's kind fills in when the configuration names no kinds, and no screen kind changes
    // nothing.
    StatsAggregateConfig none;
    EXPECT_EQ(none.applyingScreenKind(MediaKind::music).mediaKinds, std::vector{MediaKind::music});
    EXPECT_EQ(none.applyingScreenKind(std::nullopt), none);
    StatsAggregateConfig named;
    named.mediaKinds = std::vector{MediaKind::podcast};
    EXPECT_EQ(named.applyingScreenKind(MediaKind::music), named);
    // A list that is set but empty still counts as named, so the screen's kind must not replace
    // it. Code that tests for emptiness instead of presence would break this.
    named.mediaKinds = std::vector<MediaKind>{};
    EXPECT_EQ(named.applyingScreenKind(MediaKind::music), named);
}

TEST(StatsAggregateConfig, DerivedValues) {
    using Reason = StatsAggregateConfig::UnsupportedReason;
    // The reason depends on metric, grouping, display and filter together. Finished by show is
    // unsupported, yet saved by show as a number is fine, because a number display ignores the
    // grouping. Any filter counts, even {} or [1]. An explicit sort wins; otherwise time groupings
    // are chronological unless shown as a number, and the rest sort by value. Imported figures
    // need the flag, the period "all", and either a number display or a grouping that breaks down
    // by show.
    struct Case {
        const char* json;
        std::optional<Reason> reason;
        StatsSort sort;
        bool addsImported;
    } cases[] = {
        {R"({"metric":"finished","groupBy":"show"})", Reason::perShowListeningOnly, StatsSort::value, false},
        {R"({"metric":"finished","groupBy":"playlist","display":"table"})", Reason::perShowListeningOnly,
         StatsSort::value, false},
        {R"({"metric":"finished","groupBy":"day"})", std::nullopt, StatsSort::chronological, false},
        {R"({"metric":"finished","groupBy":"day","filter":{}})", Reason::perShowListeningOnly, StatsSort::chronological,
         false},
        {R"({"metric":"saved","groupBy":"show","display":"number"})", std::nullopt, StatsSort::value, false},
        {R"({"metric":"saved","display":"number","filter":[1]})", Reason::perShowListeningOnly, StatsSort::value,
         false},
        {R"({"groupBy":"week"})", std::nullopt, StatsSort::chronological, false},
        {R"({"groupBy":"week","display":"number"})", std::nullopt, StatsSort::value, false},
        {R"({"groupBy":"device"})", std::nullopt, StatsSort::value, false},
        {R"({"groupBy":"month","sort":"label"})", std::nullopt, StatsSort::label, false},
        {R"({"groupBy":"device","includeImported":true,"period":"all"})", std::nullopt, StatsSort::value, false},
        {R"({"groupBy":"category","includeImported":true,"period":"all"})", std::nullopt, StatsSort::value, true},
        {R"({"groupBy":"day","display":"number","includeImported":true,"period":"all"})", std::nullopt,
         StatsSort::value, true},
        {R"({"groupBy":"show","includeImported":true,"period":"30d"})", std::nullopt, StatsSort::value, false},
        {R"({"groupBy":"show","includeImported":false,"period":"all"})", std::nullopt, StatsSort::value, false},
    };
    // The three answers are checked on the same object, since they read the same fields and a
    // change to one rule can shift another.
    for (const Case& c : cases) {
        const StatsAggregateConfig config = read(c.json);
        EXPECT_EQ(config.unsupportedReason(), c.reason) << c.json;
        EXPECT_EQ(config.resolvedSort(), c.sort) << c.json;
        EXPECT_EQ(config.addsImported(), c.addsImported) << c.json;
    }
    // A number has no rows to group, so the default grouping of show is hidden here, while a
    // heatmap keeps the grouping it was given.
    EXPECT_EQ(read(R"({"display":"number"})").grouping(), std::nullopt);
    EXPECT_EQ(read(R"({"display":"heatmap","groupBy":"year"})").grouping(), StatsGroupBy::year);
}

TEST(StatsAggregateConfig, DayRanges) {
    const Calendar utc = utcCalendar();
    // Today is fixed at day 9000 unless a case passes its own, so the expected ranges do not
    // depend on the clock.
    const auto range = [&](const char* json, std::int64_t today = 9000) { return read(json).dayRange(today, utc); };
    // This is -2^62, the lower bound expected when a custom range has a usable end but no usable
    // start.
    constexpr std::int64_t openStart = -4611686018427387904;
    // Both ends are inclusive: "7d" on day 9000 is 8994 to 9000, seven days. Custom bounds given
    // in reverse are swapped, and a lone start runs to today, also swapped when it lies in the
    // future, giving 9000 to 9131. With no usable date at all, a custom period falls back to the
    // last 30 days.
    struct Case {
        const char* json;
        std::optional<DayRange> expected;
    } cases[] = {
        {R"({"period":"7d"})", DayRange{8994, 9000}},
        {R"({"period":"30d"})", DayRange{8971, 9000}},
        {R"({"period":"thisMonth"})", DayRange{8978, 9000}},  // 2025-08-01 to 2025-08-23
        {R"({"period":"thisYear"})", DayRange{8766, 9000}},   // from 2025-01-01
        {R"({"period":"all"})", std::nullopt},
        {R"({"period":"custom","customFrom":"2024-03-10","customTo":"2024-03-01"})", DayRange{8460, 8469}},
        {R"({"period":"custom","customFrom":"2024-03-01","customTo":"2024-03-10"})", DayRange{8460, 8469}},
        {R"({"period":"custom","customFrom":"2026-01-01"})", DayRange{9000, 9131}},
        {R"({"period":"custom","customFrom":"2024-03-01"})", DayRange{8460, 9000}},
        {R"({"period":"custom","customFrom":"March"})", DayRange{8971, 9000}},
        {R"({"period":"custom"})", DayRange{8971, 9000}},
        {R"({"period":"custom","customTo":"2024-03-10"})", DayRange{openStart, 8469}},
        {R"({"period":"custom","customFrom":"soon","customTo":"2024-03-10"})", DayRange{openStart, 8469}},
    };
    for (const Case& c : cases) EXPECT_EQ(range(c.json), c.expected) << c.json;

    // Far from the reference the calendar is not asked: the month starts today, and the last days
    // hold at the 64-bit bound.
    const std::int64_t far = 10'000'000;
    EXPECT_EQ(range(R"({"period":"thisMonth"})", far), (DayRange{far, far}));
    // Subtracting six days from the smallest 64-bit number would overflow, so the start must stay
    // at the bound.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(range(R"({"period":"7d"})", lowest), (DayRange{lowest, lowest}));

    // Two hours east of UTC the first of the month begins the day before (UTC), so its number is
    // 2025-07-31's.
    EXPECT_EQ(read(R"({"period":"thisMonth"})").dayRange(9000, offsetCalendar(2 * 3600)), (DayRange{8977, 9000}));
}

TEST(StatsMetric, FiguresAndKinds) {
    // The fields are chosen to make differences go negative: more listened than source seconds,
    // more ad than skipped seconds, and a count of -1.
    DayStats day(1);
    day.listenedSeconds = 120;
    day.sourceSeconds = 100;
    day.smartSpeedSavedSeconds = 10;
    day.skippedSeconds = 30;
    day.adsSkippedSeconds = 50;
    day.adsSkippedCount = 2;
    day.episodesStarted = -1;
    day.episodesFinished = 4;
    // Smart speed and finished episodes are left out on purpose, and the expected figures show
    // that a missing kind counts as 0.
    const ImportedBaseline imported{"s",
                                    "",
                                    "",
                                    {{"listenedSeconds", -50},
                                     {"sourceSeconds", 70},
                                     {"skippedSeconds", 40},
                                     {"adsSkippedSeconds", 10},
                                     {"adsSkippedCount", 3},
                                     {"episodesStarted", 5}},
                                    {},
                                    {},
                                    {}};
    // For the day, savedSpeed is 100 - 120, floored at 0, but saved takes the unfloored sum 100 -
    // 120 + 10 + 30 = 20. In the baseline the listened figure of -50 counts as 0, so savedSpeed is
    // 70 and saved is 70 + 40 = 110. A negative count in a day passes through as -1.
    struct Case {
        StatsMetric metric;
        bool isDuration;
        std::vector<std::string_view> kinds;
        double ofDay, ofBaseline;
    } cases[] = {
        {StatsMetric::listened, true, {"listenedSeconds"}, 120, 0},
        {StatsMetric::finished, false, {"episodesFinished"}, 4, 0},
        {StatsMetric::started, false, {"episodesStarted"}, -1, 5},
        {StatsMetric::saved,
         true,
         {"listenedSeconds", "sourceSeconds", "smartSpeedSavedSeconds", "skippedSeconds"},
         20,
         110},
        {StatsMetric::savedSpeed, true, {"listenedSeconds", "sourceSeconds"}, 0, 70},
        {StatsMetric::savedTrim, true, {"smartSpeedSavedSeconds"}, 10, 0},
        {StatsMetric::savedSkip, true, {"skippedSeconds", "adsSkippedSeconds"}, 0, 30},
        {StatsMetric::savedAds, true, {"adsSkippedSeconds"}, 50, 10},
        {StatsMetric::adsSkipped, false, {"adsSkippedCount"}, 2, 3},
    };
    // An assertion that stops the test, because the loop indexes allStatsMetrics with the position
    // in this table.
    ASSERT_EQ(std::size(cases), allStatsMetrics.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const auto text = VeltraneKernel::rawValue(c.metric);
        EXPECT_EQ(allStatsMetrics[i], c.metric);
        EXPECT_EQ(isDuration(c.metric), c.isDuration) << text;
        // Copied into a vector so it can be compared with the table, order included.
        const auto listed = kinds(c.metric);
        EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()), c.kinds) << text;
        EXPECT_EQ(value(c.metric, day), c.ofDay) << text;
        EXPECT_EQ(value(c.metric, imported), c.ofBaseline) << text;
    }
}

TEST(StatsEnumerations, TextsAndProperties) {
    using Unit = Calendar::Unit;
    // The groupings that need shows and those that are spans of time do not overlap, and device is
    // neither. A calendar unit exists exactly for the time groupings, with week meaning
    // weekOfYear.
    struct Case {
        StatsGroupBy groupBy;
        const char* text;
        bool isTime, needsShows;
        std::optional<Unit> unit;
    } cases[] = {
        {StatsGroupBy::show, "show", false, true, std::nullopt},
        {StatsGroupBy::category, "category", false, true, std::nullopt},
        {StatsGroupBy::playlist, "playlist", false, true, std::nullopt},
        {StatsGroupBy::device, "device", false, false, std::nullopt},
        {StatsGroupBy::day, "day", true, false, Unit::day},
        {StatsGroupBy::week, "week", true, false, Unit::weekOfYear},
        {StatsGroupBy::month, "month", true, false, Unit::month},
        {StatsGroupBy::year, "year", true, false, Unit::year},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The position matters too: the table must list the groupings in the order of
        // allStatsGroupBys.
        EXPECT_EQ(allStatsGroupBys[i], c.groupBy);
        EXPECT_EQ(VeltraneKernel::rawValue(c.groupBy), c.text);
        EXPECT_EQ(isTime(c.groupBy), c.isTime) << c.text;
        EXPECT_EQ(needsShowBreakdown(c.groupBy), c.needsShows) << c.text;
        EXPECT_EQ(calendarComponent(c.groupBy), c.unit) << c.text;
    }
    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(StatsPeriod::last7), "\"7d\"");
    EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<StatsPeriod>("\"30d\""), StatsPeriod::last30);
    // Decoding an enumeration directly is strict where reading a configuration is lenient: the
    // enumerator name "last30" is an error here and not a default. Text of the right type but
    // unknown value is corrupted data.
    EXPECT_EQ(VeltraneKernel::decodeFailure<StatsPeriod>("\"last30\"").kind(),
              VeltraneKernel::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(VeltraneKernel::decodeFailure<StatsDisplay>("\"Number\"").kind(),
              VeltraneKernel::DecodingError::Kind::dataCorrupted);
    // A number where text is expected fails on its type, before any value is looked up.
    EXPECT_EQ(VeltraneKernel::decodeFailure<StatsSort>("1").kind(), VeltraneKernel::DecodingError::Kind::typeMismatch);
}

}  // namespace
}  // namespace VeltraneModels
