/*
 * Checks the statistics aggregator's two steps, the load plan and the computed view, against small
 * inputs built by hand. A test fills a Data object with device days, per-show totals, known shows,
 * device names and imports, then hands a view as JSON to its compute, which runs the aggregator
 * with today fixed at day 9000 in UTC unless told otherwise. With that today a view naming no
 * period covers days 8971 to 9000. Results are compared by whole rows, by row identifiers or by
 * totals; the zone test derives its expected buckets separately from the day rules.
 */
#include "VeltraneModels/Statistics/StatsAggregator.h"

#include <gtest/gtest.h>

#include <set>

#include "VeltraneModels/Statistics/StatisticsTestSupport.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::JSONValue;
using namespace VeltraneModels::testing;
using Row = StatsAggregateResult::Row;
using Placeholder = StatsAggregateResult::Placeholder;
using Reason = StatsAggregateConfig::UnsupportedReason;

// Fields the JSON leaves out take the configuration's defaults, which the expectations below rely
// on: a period of 30 days and a limit of ten rows.
StatsAggregateConfig view(std::string_view json) { return StatsAggregateConfig(JSONValue::parse(json)); }

// Sets nothing but the listened time; a test of another metric fills in further fields on the
// record it gets back.
StatsDeviceDay deviceDay(std::string device, std::int64_t day, double listened) {
    DayStats stats(day);
    stats.listenedSeconds = listened;
    return StatsDeviceDay{std::move(device), stats};
}

// Holds everything compute needs besides the view, so one set of data can be read through several
// views. The device calling itself "me" is the own device; all other device identifiers stand for
// other devices.
struct Data {
    StatsAggregateInput input{"me", {}, {}, {}};
    std::map<std::string, StatsShowRef> shows;
    std::map<std::string, std::string> deviceNames;
    std::vector<ImportedBaseline> baselines;

    // The identifier is copied out before ref is moved, so the key never depends on a moved-from
    // record. A second show with the same identifier would be ignored, as emplace keeps the first.
    void show(StatsShowRef ref) {
        std::string id = ref.id;
        shows.emplace(std::move(id), std::move(ref));
    }
    StatsAggregateResult compute(std::string_view json, std::int64_t today = 9000,
                                 const Calendar& calendar = utcCalendar()) const {
        return StatsAggregator::compute(view(json), input, shows, deviceNames, baselines, today, calendar);
    }
};

// The listened total is given apart from the shows and need not be their sum. That lets a test
// tell a baseline's whole listening from the part matched to shows.
ImportedBaseline importedFrom(std::vector<ImportedBaseline::Show> shows, double listened) {
    return ImportedBaseline{"overcast",       "2020-01-01", "2020-12-31", {{"listenedSeconds", listened}},
                            std::move(shows), Date{},       Date{}};
}

std::vector<std::string> ids(const StatsAggregateResult& result) {
    std::vector<std::string> out;
    for (const Row& row : result.rows) out.push_back(row.id);
    return out;
}

// Exactly one source is asked for per supported view. Days suffice without a filter, per-show
// totals serve views by show or playlist and filtered numbers, and a filtered time series needs
// per-show days, since a day's total cannot be split by show afterwards.
TEST(StatsAggregator, Plans) {
    using Kinds = std::vector<std::string>;
    struct Case {
        const char* json;
        Kinds dayKinds;
        bool perShow, perShowDaily;
    } cases[] = {
        {R"({"metric":"finished","groupBy":"show"})", {}, false, false},
        {R"({"metric":"saved","groupBy":"day","filter":{}})", {}, false, false},
        {R"({"metric":"savedSpeed","display":"number"})", {"listenedSeconds", "sourceSeconds"}, false, false},
        {R"({"display":"number","filter":{}})", {}, true, false},
        {R"({"groupBy":"playlist"})", {}, true, false},
        {R"({"metric":"finished","groupBy":"device"})", {"episodesFinished"}, false, false},
        {R"({"groupBy":"month"})", {"listenedSeconds"}, false, false},
        {R"({"groupBy":"week","filter":"{\"a\":1}"})", {}, false, true},
        {R"({"groupBy":"device","filter":{}})", {}, true, false},
    };
    const Calendar utc = utcCalendar();
    for (const Case& c : cases) {
        const StatsQueryPlan plan = StatsAggregator::plan(view(c.json), 9000, utc);
        EXPECT_EQ(plan.dayKinds, c.dayKinds) << c.json;
        EXPECT_EQ(plan.wantsPerShow, c.perShow) << c.json;
        EXPECT_EQ(plan.wantsPerShowDaily, c.perShowDaily) << c.json;
        // Thirty days with both ends included: 9000 - 29 = 8971. The range is filled in even for
        // the unsupported views, whose plan is otherwise empty.
        EXPECT_EQ(plan.range, (DayRange{8971, 9000})) << c.json;
        EXPECT_EQ(plan.isEmpty(), c.dayKinds.empty() && !c.perShow && !c.perShowDaily) << c.json;
        EXPECT_EQ(plan.mediaKinds, std::nullopt) << c.json;
    }
    // The period all has no range at all, and the media kinds are passed on as written, in order
    // and with duplicates.
    const StatsQueryPlan kinds =
        StatsAggregator::plan(view(R"({"period":"all","mediaKinds":["other","music","other"]})"), 9000, utc);
    EXPECT_EQ(kinds.range, std::nullopt);
    EXPECT_EQ(kinds.mediaKinds, (std::vector<std::string>{"other", "music", "other"}));
    // An empty list of media kinds stays an empty list and must not turn into nullopt, which is
    // what a view without the setting gives.
    StatsAggregateConfig empty;
    empty.mediaKinds = std::vector<MediaKind>{};
    EXPECT_EQ(StatsAggregator::plan(empty, 9000, utc).mediaKinds, std::vector<std::string>{});
}

// An unsupported view returns the reason and nothing else: the input holds 100 seconds of days and
// 5 of shows, yet rows and totals stay at their defaults.
TEST(StatsAggregator, UnsupportedAndSingleNumbers) {
    Data data;
    data.input.days = {deviceDay("me", 8990, 100)};
    data.input.perShow = {{"a", 5}};
    for (const char* json :
         {R"({"metric":"finished","groupBy":"show"})", R"({"metric":"saved","groupBy":"day","filter":1})",
          R"({"metric":"saved","groupBy":"device","filter":1})"}) {
        StatsAggregateResult expected;
        expected.unsupported = Reason::perShowListeningOnly;
        EXPECT_EQ(data.compute(json), expected) << json;
    }

    // savedSpeed of the merged day: max(0, 400 - 320), not the devices' own 0 + 100.
    Data speed;
    // The own device listened 120 s to 100 s of audio, the tablet 200 s to 300 s. Taken alone the
    // first saves max(0, 100 - 120) = 0 and the second 100; merged first, the day saves 80.
    StatsDeviceDay a = deviceDay("me", 8995, 120), b = deviceDay("tablet", 8995, 200);
    a.stats.sourceSeconds = 100;
    b.stats.sourceSeconds = 300;
    speed.input.days = {a, b, deviceDay("tablet", 8000, 1000)};  // 8000 lies outside the 30 days
    const StatsAggregateResult merged = speed.compute(R"({"metric":"savedSpeed","display":"number"})");
    EXPECT_EQ(merged.total, 80);
    EXPECT_TRUE(merged.rows.empty());
    // Grouping by device works out each device's saving before adding up, hence 100 here against
    // 80 above. The own device's saving of 0 gives no row.
    const StatsAggregateResult perDevice = speed.compute(R"({"metric":"savedSpeed","groupBy":"device"})");
    EXPECT_EQ(perDevice.total, 100);
    EXPECT_EQ(ids(perDevice), std::vector<std::string>{"device:tablet"});

    // Imported totals join a number only for the period all with includeImported.
    speed.baselines = {importedFrom({}, 700)};
    // The period all also takes in day 8000, so the own part is 120 + 200 + 1000 = 1320. With the
    // default period the day 8000 drops out and the imports with it, leaving 320.
    EXPECT_EQ(speed.compute(R"({"display":"number","includeImported":true,"period":"all"})").total, 1320 + 700);
    EXPECT_EQ(speed.compute(R"({"display":"number","includeImported":true,"period":"all"})").importedTotal, 700);
    EXPECT_EQ(speed.compute(R"({"display":"number","includeImported":true})").total, 320);
    // An import belongs to no device, so a view by device adds nothing from it even when the
    // configuration asks for imported totals.
    EXPECT_EQ(speed.compute(R"({"groupBy":"device","includeImported":true,"period":"all"})").importedTotal, 0);
}

TEST(StatsAggregator, TimeSeriesInUTC) {
    // A bounded period lists its days even without data, seven zero rows from 8994 to 9000. The
    // period all takes its start from the data, so without any it has no rows.
    Data none;
    const StatsAggregateResult week = none.compute(R"({"period":"7d","groupBy":"day"})");
    ASSERT_EQ(week.rows.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        const std::int64_t day = 8994 + static_cast<std::int64_t>(i);
        EXPECT_EQ(week.rows[i], Row("bucket:" + std::to_string(day), std::nullopt, std::nullopt, 0, 0, day));
    }
    EXPECT_EQ(week.total, 0);
    EXPECT_TRUE(none.compute(R"({"period":"all","groupBy":"week"})").rows.empty());

    // Day 9005 lies after today, so the series for the period all has no bucket to show it, while
    // the total still counts it.
    Data future;
    future.input.days = {deviceDay("me", 9005, 60)};
    const StatsAggregateResult ahead = future.compute(R"({"period":"all","groupBy":"day"})");
    EXPECT_TRUE(ahead.rows.empty());
    EXPECT_EQ(ahead.total, 60);

    // Weeks from Sunday: 2025-07-27 (8973) to 2025-08-17 (8994); rows 7 days apart, empty weeks too.
    Data sparse;
    // The period starts on day 8971, inside the week numbered 8966, so the first row carries a
    // number before the period. The negative record on day 8976 reduces that day's sum instead of
    // being dropped.
    sparse.input.days = {deviceDay("me", 8975, 10), deviceDay("other", 8976, 5), deviceDay("me", 8999, 1),
                         deviceDay("me", 8976, -3)};
    const StatsAggregateResult weeks = sparse.compute(R"({"groupBy":"week"})");
    EXPECT_EQ(ids(weeks),
              (std::vector<std::string>{"bucket:8966", "bucket:8973", "bucket:8980", "bucket:8987", "bucket:8994"}));
    EXPECT_EQ(weeks.rows[1].value, 12);  // 10 + (5 - 3), merged per day
    EXPECT_EQ(weeks.rows[4].value, 1);
    EXPECT_EQ(weeks.total, 13);

    // The last ten buckets by default, the ten largest when sorted by value.
    Data month;
    // Values fall from 30 on day 8971 to 1 on day 9000, so the latest ten buckets and the ten
    // largest lie at opposite ends and cannot be mistaken for each other.
    for (std::int64_t day = 8971; day <= 9000; ++day) month.input.days.push_back(deviceDay("me", day, 9000 - day + 1));
    const StatsAggregateResult latest = month.compute(R"({"groupBy":"day"})");
    EXPECT_EQ(latest.hiddenCount, 20);
    ASSERT_EQ(latest.rows.size(), 10u);
    EXPECT_EQ(latest.rows.front().bucketDay, 8991);
    EXPECT_EQ(latest.rows.back().bucketDay, 9000);
    const StatsAggregateResult largest = month.compute(R"({"groupBy":"day","sort":"value"})");
    EXPECT_EQ(largest.rows.front().bucketDay, 8971);
    EXPECT_EQ(largest.rows.back().bucketDay, 8980);
    // Sorted by label, bucket rows order by id as text.
    const StatsAggregateResult byText = none.compute(
        R"({"groupBy":"day","sort":"label","period":"custom","customFrom":"2001-01-10","customTo":"2001-01-11"})");
    // Day numbers count from 2001-01-01 as 0, so these two days are 9 and 10. As text "bucket:10"
    // comes first, because "1" sorts before "9".
    EXPECT_EQ(ids(byText), (std::vector<std::string>{"bucket:10", "bucket:9"}));

    // The series of a long range stops at 20,000 rows from its start; the limit keeps its end.
    const StatsAggregateResult longest =
        none.compute(R"({"period":"custom","customFrom":"1900-01-01","groupBy":"day"})");
    const std::int64_t first = -36890;  // 1900-01-01
    EXPECT_EQ(longest.hiddenCount, 20000 - 10);
    EXPECT_EQ(longest.rows.back().bucketDay, first + 19999);
    // A period open at its start begins at -2^62, where the calendar is never asked.
    const StatsAggregateResult open = none.compute(R"({"period":"custom","customTo":"2024-03-10","groupBy":"year"})");
    EXPECT_EQ(open.hiddenCount, 20000 - 10);
    // Although the view groups by year, the rows are one day apart here: past the calendar limit
    // each day is its own bucket, so 20,000 rows end 19,999 days after the start.
    EXPECT_EQ(open.rows.back().bucketDay, StatsAggregateConfig::openStartDay + 19999);
}

// Outside UTC the instant of a bucket's number falls on the local day before; the series still steps
// from bucket to bucket, so every day's total reaches its row.
TEST(StatsAggregator, TimeSeriesOutsideUTCHoldEveryBucket) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"}) {
        const Calendar calendar = zoneCalendar(zone);
        Data data;
        // Days 8420 to 8539 run from late January to the middle of May 2024, all with the same 60
        // seconds. They cross the change to summer time in Berlin and New York.
        for (std::int64_t day = 8420; day < 8540; ++day) data.input.days.push_back(deviceDay("me", day, 60));
        for (const char* grouping : {"week", "month"}) {
            // The limit of 500 is well above the number of weeks or months in the period, so no
            // row is hidden and the rows can be summed against the total.
            const std::string json =
                std::string(R"({"period":"custom","customFrom":"2024-01-01","customTo":"2024-05-31","limit":500,)") +
                R"("groupBy":")" + grouping + "\"}";
            const StatsAggregateResult result = data.compute(json, 9000, calendar);
            std::set<std::int64_t> buckets;
            const StatsAggregateConfig config = view(json);
            const auto range = config.dayRange(9000, calendar);
            ASSERT_TRUE(range.has_value());
            for (std::int64_t day = 8420; day < 8540; ++day) {
                if (!range->contains(day)) continue;
                // The expected bucket comes straight from the day rules, not from the series being
                // checked. Both groupings used here have a calendar unit, which the dereference
                // relies on.
                const auto bucket = DayStats::intervalStartDay(*calendarComponent(config.groupBy), day, calendar);
                ASSERT_TRUE(bucket.has_value());
                buckets.insert(*bucket);
            }
            double sum = 0;
            std::set<std::int64_t> filled;
            // Strictly rising numbers show that no bucket appears twice or out of order. Zero
            // rows, such as those for the weeks before the data starts, are left out of the filled
            // set.
            for (std::size_t i = 0; i < result.rows.size(); ++i) {
                sum += result.rows[i].value;
                if (result.rows[i].value > 0) filled.insert(*result.rows[i].bucketDay);
                if (i > 0) {
                    EXPECT_GT(*result.rows[i].bucketDay, *result.rows[i - 1].bucketDay) << zone;
                }
            }
            // A series that stepped over a bucket would miss an entry in the filled set and have a
            // sum below the total, which is counted apart from the rows. The last check keeps the
            // comparison from passing with nothing counted.
            EXPECT_EQ(filled, buckets) << zone << " " << grouping;
            EXPECT_EQ(sum, result.total) << zone << " " << grouping;
            EXPECT_GT(result.total, 0) << zone << " " << grouping;
        }
    }
    // Berlin weeks from Sunday 2024-02-04 on have numbers one day
    // earlier, seven days apart.
    const Calendar berlin = zoneCalendar("Europe/Berlin");
    // The 21 days split into 1 + 7 + 7 + 6 over four weeks. Day 8433 falls in the week numbered
    // 8426, while the row "bucket:8433" holds days 8434 to 8440: a bucket's number need not be one
    // of its own days.
    Data data;
    for (std::int64_t day = 8433; day < 8454; ++day) data.input.days.push_back(deviceDay("me", day, 60));
    const StatsAggregateResult weeks = data.compute(R"({"period":"all","groupBy":"week"})", 8453, berlin);
    EXPECT_EQ(ids(weeks), (std::vector<std::string>{"bucket:8426", "bucket:8433", "bucket:8440", "bucket:8447"}));
    EXPECT_EQ(weeks.rows[0].value, 60);  // 8433 is a Saturday in Berlin's reading of its instant
    EXPECT_EQ(weeks.rows[1].value, 7 * 60);

    // In London in summer the first of August counts in July's bucket, whose number is 2025-06-30's.
    const Calendar london = zoneCalendar("Europe/London");
    Data august;
    august.input.days = {deviceDay("me", *DayStats::dayNumber(at(london, 2025, 8, 1, 12), london), 60)};
    const StatsAggregateResult months = august.compute(R"({"period":"all","groupBy":"month"})", 8980, london);
    ASSERT_FALSE(months.rows.empty());
    // Day 8946 is 2025-06-30. July starts in London at 23:00 UTC on that date, so the month's
    // start takes the number of the day before.
    EXPECT_EQ(months.rows.front().bucketDay, 8946);
    EXPECT_EQ(months.rows.front().value, 60);
}

TEST(StatsAggregator, DevicesAndLimits) {
    Data data;
    // The own device adds up to 30 + 5 = 35, and the watch with 0 gets no row.
    data.input.days = {deviceDay("me", 8990, 30), deviceDay("tablet", 8990, 40), deviceDay("car", 8991, 40),
                       deviceDay("watch", 8992, 0), deviceDay("me", 8992, 5)};
    data.deviceNames = {{"me", "My Phone"}, {"tablet", "Kitchen"}};
    const StatsAggregateResult devices = data.compute(R"({"groupBy":"device"})");
    ASSERT_EQ(devices.rows.size(), 3u);
    // 40 and 40 tie: by label or id, "Kitchen" before "car" (code points, so capitals first).
    EXPECT_EQ(devices.rows[0], Row("device:tablet", "Kitchen", std::nullopt, 40, 0));
    // The car has no entry among the names, so its identifier serves as the label. The own device
    // gets the placeholder and no label even though the names hold "My Phone" for it.
    EXPECT_EQ(devices.rows[1], Row("device:car", "car", std::nullopt, 40, 0));
    EXPECT_EQ(devices.rows[2], Row("device:me", std::nullopt, Placeholder::thisDevice, 35, 0));
    EXPECT_EQ(devices.total, 115);
    EXPECT_EQ(devices.maxValue(), 40);

    // A limit below one is raised to one, so the largest row stays and two are hidden. The tie of
    // 40 breaks by label in ascending order in both value sorts, and a chronological sort of
    // devices, which have no buckets, gives the order by value.
    struct Case {
        const char* json;
        std::vector<std::string> ids;
        std::int64_t hidden;
    } cases[] = {
        {R"({"groupBy":"device","limit":0})", {"device:tablet"}, 2},
        {R"({"groupBy":"device","limit":-5})", {"device:tablet"}, 2},
        {R"({"groupBy":"device","sort":"valueAscending"})", {"device:me", "device:tablet", "device:car"}, 0},
        {R"({"groupBy":"device","sort":"chronological"})", {"device:tablet", "device:car", "device:me"}, 0},
        // Labels first, the own device (no label) last.
        {R"({"groupBy":"device","sort":"label"})", {"device:tablet", "device:car", "device:me"}, 0},
    };
    for (const Case& c : cases) {
        const StatsAggregateResult result = data.compute(c.json);
        EXPECT_EQ(ids(result), c.ids) << c.json;
        EXPECT_EQ(result.hiddenCount, c.hidden) << c.json;
    }
    StatsAggregateConfig wide = view(R"({"groupBy":"day","period":"custom","customFrom":"2000-01-01"})");
    // The limit is set on the configuration directly, so nothing the JSON reading might do to it
    // plays a part. Compute caps it at 500 rows, fewer than the days since 2000.
    wide.limit = 10000;
    EXPECT_EQ(StatsAggregator::compute(wide, data.input, {}, {}, {}, 9000, utcCalendar()).rows.size(), 500u);
}

TEST(StatsAggregator, ShowRows) {
    Data data;
    // The last argument says whether the view's filter includes the show, and the list before it
    // names its playlists. Shows a and b have no category; x is the known show that is left out.
    data.show(StatsShowRef("a", "Alpha", {"A", "B"}, true));
    data.show(StatsShowRef("b", "beta", "https://Feeds.Example.com/b/", std::nullopt, {"A"}, true));
    data.show(StatsShowRef("c", "Serial Season 2", std::nullopt, "News", {}, true));
    data.show(StatsShowRef("x", "Hidden", std::nullopt, "News", {"A"}, false));
    data.input.perShow = {{"a", 100}, {"b", 20}, {"c", 0}, {"x", 50}, {"ghost", 30}, {"neg", -4}};
    // An import finds its show by identifier, by feed address or by normalized title. The feed
    // addresses of b differ in host case, default port, closing slash and fragment and still
    // match. "Foo Bar" and "foo-bar" share the key "foobar" and merge into one row.
    data.baselines = {
        importedFrom({{"Anything", std::nullopt, "b", 7},                                 // by identifier
                      {"Other", "https://feeds.example.com:443/b#top", std::nullopt, 3},  // by feed key
                      {"Serial (Season 2)", std::nullopt, std::nullopt, 11},              // by title
                      {"Hidden", std::nullopt, std::nullopt, 13},                         // excluded show
                      {"Foo Bar", std::nullopt, std::nullopt, 2},                         // unmatched
                      {"Nothing", std::nullopt, std::nullopt, 0}},                        // no listening
                     1000),
        importedFrom({{"foo-bar", std::nullopt, std::nullopt, 5}}, 200),
    };

    const StatsAggregateResult shows = data.compute(R"({"groupBy":"show","period":"all","includeImported":true})");
    // 30 and 30 tie: by label or id, "beta" before "ghost".
    EXPECT_EQ(ids(shows), (std::vector<std::string>{"a", "b", "ghost", "c", "imported:foobar"}));
    EXPECT_EQ(shows.rows[1], Row("b", "beta", std::nullopt, 30, 10));
    EXPECT_EQ(shows.rows[2], Row("ghost", std::nullopt, Placeholder::unknownShow, 30, 0));
    EXPECT_EQ(shows.rows[3], Row("c", "Serial Season 2", std::nullopt, 11, 11));
    // The merged row adds 2 + 5 across both baselines and keeps the title met first as its label.
    EXPECT_EQ(shows.rows[4], Row("imported:foobar", "Foo Bar", std::nullopt, 7, 7));
    EXPECT_EQ(shows.importedTotal, 1200);  // the baselines' whole listening without a filter
    // The own part is 100 + 20 + 30 = 150: the unknown show counts, the excluded one and the
    // negative one do not.
    EXPECT_EQ(shows.total, 150 + 1200);

    // Without imported totals the same view has the own rows only.
    EXPECT_EQ(ids(data.compute(R"({"groupBy":"show"})")), (std::vector<std::string>{"a", "ghost", "b"}));

    // A filter leaves out unknown shows and unmatched imports; the imported total is what matched.
    const StatsAggregateResult filtered =
        data.compute(R"({"groupBy":"show","period":"all","includeImported":true,"filter":{}})");
    EXPECT_EQ(ids(filtered), (std::vector<std::string>{"a", "b", "c"}));
    // The matched imports are 7 + 3 for b and 11 for c. The excluded show's 13 and the unmatched 7
    // stay out.
    EXPECT_EQ(filtered.importedTotal, 21);
    EXPECT_EQ(filtered.total, 120 + 21);

    const StatsAggregateResult categories =
        data.compute(R"({"groupBy":"category","period":"all","includeImported":true})");
    // The first row joins a (100), b (30 with imports) and the unknown show (30). Unmatched
    // imports get a row of their own instead of counting as uncategorized.
    EXPECT_EQ(categories.rows,
              (std::vector<Row>{Row("category:", std::nullopt, Placeholder::uncategorized, 160, 10),
                                Row("category:News", "News", std::nullopt, 11, 11),
                                Row("imported-other", std::nullopt, Placeholder::importedOther, 7, 7)}));
    EXPECT_EQ(ids(data.compute(R"({"groupBy":"category","filter":{}})")), std::vector<std::string>{"category:"});

    const StatsAggregateResult playlists = data.compute(R"({"groupBy":"playlist"})");
    // Show a is in both playlists and counts in each, so the rows add up to 220 while the total
    // counts every show once.
    EXPECT_EQ(playlists.rows, (std::vector<Row>{Row("playlist:A", "A", std::nullopt, 120, 0),
                                                Row("playlist:B", "B", std::nullopt, 100, 0)}));
    EXPECT_EQ(playlists.total, 150);  // the unknown show reaches no row but counts

    // The display number with a filter: included known shows, whatever the sign, and matched imports.
    Data number;
    number.show(StatsShowRef("in", "In", {}, true));
    number.show(StatsShowRef("out", "Out", {}, false));
    // Of 540 seconds just the 300 of the included show count. From the import the matched 50 are
    // added, neither the unmatched 9 nor the baseline's whole 900.
    number.input.perShow = {{"in", 300}, {"unknown", 200}, {"out", 40}};
    number.baselines = {
        importedFrom({{"In", std::nullopt, std::nullopt, 50}, {"Else", std::nullopt, std::nullopt, 9}}, 900)};
    const StatsAggregateResult total =
        number.compute(R"({"display":"number","filter":{},"period":"all","includeImported":true})");
    EXPECT_EQ(total.total, 350);
    EXPECT_EQ(total.importedTotal, 50);
    EXPECT_TRUE(total.rows.empty());
}

TEST(StatsAggregator, LabelSortPutsUnlabelledRowsLast) {
    Data data;
    data.show(StatsShowRef("s1", "zebra", {}, true));
    data.show(StatsShowRef("s2", "\xC3\x89lan", {}, true));   // "Élan": U+00C9 sorts after "z"
    data.show(StatsShowRef("s3", "E\xCC\x81lan", {}, true));  // the same text decomposed, equal
    data.show(StatsShowRef("s4", "42", {}, true));
    // All values are equal, so labels and identifiers alone decide. The two spellings of "Élan"
    // tie and fall back to s2 before s3; u2 is listed before u1 here, yet the unlabelled rows come
    // out by identifier.
    data.input.perShow = {{"s1", 1}, {"s2", 1}, {"s3", 1}, {"s4", 1}, {"u2", 1}, {"u1", 1}};
    EXPECT_EQ(ids(data.compute(R"({"groupBy":"show","sort":"label"})")),
              (std::vector<std::string>{"s4", "s1", "s2", "s3", "u1", "u2"}));
}

TEST(StatsAggregator, NormalizedTitles) {
    // A title without letters, marks or numbers gives an empty key. In the last case the byte FF
    // is not valid UTF-8 and is dropped; its literal is split because the hex escape would
    // otherwise take in the "B" as another digit.
    struct Case {
        const char* title;
        const char* normalized;
    } cases[] = {
        {"Hello, World! 2", "helloworld2"},
        {"The Daily, Vol. 2!", "thedailyvol2"},
        {"Serial (Season 2)", "serialseason2"},
        {"!!! ...", ""},
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},      // ΣΑΣ: every sigma σ, none final
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                       // İ has a two-scalar lower case
        {"Caf\x65\xCC\x81 \xE2\x85\xAB", "cafe\xCC\x81\xE2\x85\xBB"},  // marks and letter numbers stay
        {"\xD9\xA3 \xF0\x9F\x8E\xA7 \xC2\xBD", "\xD9\xA3\xC2\xBD"},    // Arabic digit and ½ stay, the emoji goes
        {"A\xFF"
         "B",
         "ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(StatsAggregator::normalizedTitle(c.title), c.normalized) << c.title;
}

TEST(StatsAggregateRecords, Defaults) {
    const StatsShowRef bare("id", "Title", {}, true);
    EXPECT_EQ(bare.feedURL, std::nullopt);
    EXPECT_EQ(bare.category, std::nullopt);
    // Emptiness depends on what is to be loaded, not on the range: a plan with days 1 to 2 and no
    // source is empty, one without a range but with a source is not.
    EXPECT_TRUE(StatsQueryPlan(DayRange{1, 2}, {}, false, false).isEmpty());
    EXPECT_FALSE(StatsQueryPlan(std::nullopt, {}, false, true).isEmpty());
    EXPECT_FALSE(StatsQueryPlan(std::nullopt, {"listenedSeconds"}, false, false).isEmpty());

    const StatsAggregateResult fresh;
    EXPECT_TRUE(fresh.rows.empty());
    EXPECT_EQ(fresh.maxValue(), 0);
    EXPECT_EQ(fresh.unsupported, std::nullopt);
    // The largest value may be negative, -2 for {-4, -2}; the 0 stands for an empty result and is
    // no lower bound. Each row also carries 100 beside its value, more than any expected maximum,
    // so reading the wrong number would show.
    struct Case {
        std::vector<double> values;
        double max;
    } cases[] = {{{3, 12.5, 7}, 12.5}, {{-4, -2}, -2}, {{1}, 1}};
    for (const Case& c : cases) {
        StatsAggregateResult result;
        for (double v : c.values) result.rows.emplace_back("r", v, 100);
        EXPECT_EQ(result.maxValue(), c.max);
    }
    // A bucket day of 0 is a real day and differs from having none.
    EXPECT_NE(Row("r", std::nullopt, std::nullopt, 1, 0), Row("r", std::nullopt, std::nullopt, 1, 0, 0));
}

}  // namespace
}  // namespace VeltraneModels
