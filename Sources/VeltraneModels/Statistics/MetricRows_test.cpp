/*
 * Checks the conversion between day records and metric rows, the merging of devices, and the
 * hashes of rows and scopes. Records are flattened with metricRows and rebuilt with assemble, and
 * hand-written rows cover what flattening alone does not produce: repeated fields, unknown kinds
 * and fractional or out-of-range counts. Aggregation is tried with and without a media kind over
 * devices that share a day. The tests share no state beyond the row helper.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/MetricRow.h"

namespace VeltraneModels {
namespace {

// The scope comes last here, unlike in MetricRow, so that scalar rows can leave it out.
MetricRow row(std::int64_t day, MediaKind kind, std::string text, double value, std::string scope = {}) {
    return MetricRow{day, kind, std::move(text), std::move(scope), value};
}

// Pins the row order exactly: scalars by the order of Kind::scalars, then both maps by canonical
// text order.
TEST(MetricRows, FlatteningOrder) {
    const std::vector<MetricRow> zero = DayStats(4).metricRows();
    // A day with no listening still yields its 11 scalar rows; the two empty maps add nothing.
    ASSERT_EQ(zero.size(), 11u);
    for (std::size_t i = 0; i < zero.size(); ++i) {
        EXPECT_EQ(zero[i].kind, DayStats::Kind::scalars[i]);
        EXPECT_EQ(zero[i].scopeID, "");
        EXPECT_EQ(zero[i].value, 0);
        EXPECT_EQ(zero[i].day, 4);
    }

    DayStats stats(9);
    // With the kind removed, the expected rows below must carry podcast.
    stats.mediaKind.reset();
    // All 32 bits set: the largest mask, which a double holds exactly as 4294967295.
    stats.hourMask = 0xFFFFFFFFu;
    stats.episodesStarted = 3;
    // Keys in canonical text order: "e" + U+0301 composes to U+00E9, after "z"; "speaker" after "car".
    stats.listenedByRoute = {{"speaker", 5}, {"car", 2}};
    // "b" has the value 0 and still gets a row, since map entries are not filtered by value.
    stats.listenedByPodcast = {{"e\xCC\x81", 1}, {"z", 2}, {"b", 0}};
    const std::vector<MetricRow> rows = stats.metricRows();
    // 11 scalars, 2 routes and 3 podcasts make 16.
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[6], row(9, MediaKind::podcast, "episodesStarted", 3));
    EXPECT_EQ(rows[9], row(9, MediaKind::podcast, "hourMask", 4294967295.0));
    // The last key is expected in its decomposed spelling: composing serves the sorting only, and
    // the row keeps the original bytes.
    const std::pair<const char*, const char*> tail[] = {{"listenedByRoute", "car"},
                                                        {"listenedByRoute", "speaker"},
                                                        {"listenedByPodcast", "b"},
                                                        {"listenedByPodcast", "z"},
                                                        {"listenedByPodcast", "e\xCC\x81"}};
    // The map rows start at index 11, right after the scalars.
    for (std::size_t i = 0; i < std::size(tail); ++i) {
        EXPECT_EQ(rows[11 + i].kind, tail[i].first);
        EXPECT_EQ(rows[11 + i].scopeID, tail[i].second);
    }
}

TEST(MetricRows, RoundTripAndRebuilding) {
    DayStats stats(8469, 100, 150, 10, 5, 2, 1, 3, 2, 150, {{"car", 60}}, {{"show", 100}}, 0x00800001u, 4,
                   MediaKind::music);
    // Compares whole records, so a field lost or swapped on the way through the rows shows up
    // here.
    EXPECT_EQ(DayStats::assemble(stats.metricRows()), std::vector<DayStats>{stats});

    // An absent kind comes back as podcast.
    stats.mediaKind.reset();
    const std::vector<DayStats> rebuilt = DayStats::assemble(stats.metricRows());
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0].mediaKind, MediaKind::podcast);

    // The latest row of a field wins; rows of unknown kinds create nothing.
    const std::vector<DayStats> latest = DayStats::assemble({
        row(5, MediaKind::podcast, "listenedSeconds", 10),
        row(5, MediaKind::podcast, "listenedSeconds", 30),
        row(5, MediaKind::podcast, "listenedByRoute", 4, "car"),
        row(5, MediaKind::podcast, "listenedByRoute", 6, "car"),
        row(6, MediaKind::podcast, "listenedMinutes", 1),
        row(6, MediaKind::music, "ListenedSeconds", 1),
    });
    // Only day 5 remains. Both rows of day 6 have unknown kinds: one is no kind text at all, the
    // other differs by its capital letter, and matching is exact.
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].listenedSeconds, 30);
    // The second "car" row replaces the first, giving 6 and not the sum 10.
    EXPECT_EQ(latest[0].listenedByRoute, (std::map<std::string, double>{{"car", 6}}));

    // Ordered by day, then by the media kind's text.
    const std::vector<DayStats> ordered = DayStats::assemble({
        row(5, MediaKind::podcast, "episodesStarted", 1),
        row(5, MediaKind::music, "episodesStarted", 1),
        row(4, MediaKind::other, "episodesStarted", 1),
        row(5, MediaKind::audiobook, "episodesStarted", 1),
    });
    // The rows above arrive out of order on purpose; day 4 comes first although its kind, other,
    // sorts after audiobook and music.
    const std::pair<std::int64_t, MediaKind> order[] = {
        {4, MediaKind::other}, {5, MediaKind::audiobook}, {5, MediaKind::music}, {5, MediaKind::podcast}};
    ASSERT_EQ(ordered.size(), std::size(order));
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(ordered[i].day, order[i].first);
        EXPECT_EQ(ordered[i].mediaKind, order[i].second);
    }
}

// Integer fields drop the fraction towards zero and stop at the ends of their range. The mask
// cannot go below 0, so -2.7 gives mask 0 but count -2, and 1e10 fills the mask while the count
// still holds it exactly.
TEST(MetricRows, IntegerFieldsFromFloats) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        std::uint32_t mask;
        std::int64_t count;
    } cases[] = {
        {5.9, 5, 5},
        {-3, 0, -3},
        {2.7, 2, 2},
        {-2.7, 0, -2},
        {0.5, 0, 0},
        {4294967294.5, 4294967294u, 4294967294},
        {1e10, 4294967295u, 10000000000},
        {1e300, 4294967295u, std::numeric_limits<std::int64_t>::max()},
        {-inf, 0, std::numeric_limits<std::int64_t>::min()},
        {nan, 0, 0},
    };
    for (const Case& c : cases) {
        // One value is sent through the mask and two count fields, so all three conversions are
        // checked against the same input.
        const std::vector<DayStats> records = DayStats::assemble({
            row(1, MediaKind::podcast, "hourMask", c.value),
            row(1, MediaKind::podcast, "adsSkippedCount", c.value),
            row(1, MediaKind::podcast, "sleepTimerAfterMidnightCount", c.value),
        });
        ASSERT_EQ(records.size(), 1u);
        // The input is printed on failure, as the loop would not otherwise tell which case broke.
        EXPECT_EQ(records[0].hourMask, c.mask) << c.value;
        EXPECT_EQ(records[0].adsSkippedCount, c.count) << c.value;
        EXPECT_EQ(records[0].sleepTimerAfterMidnightCount, c.count) << c.value;
    }
}

TEST(MetricRows, AggregatingDevices) {
    const auto record = [](std::int64_t day, std::optional<MediaKind> kind, double listened) {
        DayStats stats(day);
        stats.mediaKind = kind;
        stats.listenedSeconds = listened;
        return stats;
    };
    // Day 3 occurs on all three devices with a different kind each time: podcast, music and none.
    // Day 2 comes after day 3 on its device, so the ascending result cannot stem from input order.
    const std::vector<std::vector<DayStats>> devices = {
        {record(3, MediaKind::podcast, 1), record(7, MediaKind::podcast, 5)},
        {record(3, MediaKind::music, 2), record(2, MediaKind::podcast, 6)},
        {record(3, std::nullopt, 4)},
    };
    const std::vector<DayStats> music = DayStats::aggregate(devices, MediaKind::music);
    // Only the music record passes; the record without a kind is not taken for music.
    ASSERT_EQ(music.size(), 1u);
    EXPECT_EQ(music[0], record(3, MediaKind::music, 2));

    const std::vector<DayStats> all = DayStats::aggregate(devices, std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], record(2, MediaKind::podcast, 6));
    // Day 3 adds up to 1 + 2 + 4 = 7, and the merged record has no media kind.
    EXPECT_EQ(all[1], record(3, std::nullopt, 7));
    EXPECT_EQ(all[2], record(7, MediaKind::podcast, 5));
    EXPECT_TRUE(DayStats::aggregate({}, std::nullopt).empty());
}

TEST(MetricRows, HashesAndScopes) {
    const MetricRow a = row(1, MediaKind::music, "listenedSeconds", 0.0);
    const MetricRow b = row(1, MediaKind::music, "listenedSeconds", -0.0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<MetricRow>{}(a), std::hash<MetricRow>{}(b));
    // Four rows go in, but a and b are equal and share one place, which leaves 3.
    std::unordered_set<MetricRow> rows = {a, b, row(1, MediaKind::podcast, "listenedSeconds", 0.0),
                                          row(1, MediaKind::music, "listenedByRoute", 0.0, "car")};
    EXPECT_EQ(rows.size(), 3u);

    // The last pair has an empty identifier on both sides, so only the case tells the two scopes
    // apart.
    struct Case {
        StatsScope left, right;
        bool equal;
    } cases[] = {
        {StatsScope::allDevices(), StatsScope::allDevices(), true},
        {StatsScope::allDevices(), StatsScope::thisDevice(), false},
        {StatsScope::device("a"), StatsScope::device("a"), true},
        {StatsScope::device("a"), StatsScope::device("b"), false},
        {StatsScope::device(""), StatsScope::thisDevice(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal);
        // Hashes are compared for equal scopes only, since unequal ones may collide.
        if (c.equal) {
            EXPECT_EQ(std::hash<StatsScope>{}(c.left), std::hash<StatsScope>{}(c.right));
        }
    }
}

}  // namespace
}  // namespace VeltraneModels
