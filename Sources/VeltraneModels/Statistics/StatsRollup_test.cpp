#include "VeltraneModels/Statistics/StatsRollup.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneModels/Statistics/StatisticsTestSupport.h"

namespace VeltraneModels {
namespace {

using namespace VeltraneModels::testing;

DayStats listening(std::int64_t day, double seconds, std::uint32_t hourMask = 0) {
    DayStats stats(day);
    stats.listenedSeconds = seconds;
    stats.hourMask = hourMask;
    return stats;
}

TEST(StatsRollup, Summaries) {
    EXPECT_EQ(StatsRollup::summarise({}), StatsRollup::Summary{});
    EXPECT_EQ(StatsRollup::summarise({}).averageSpeed, 1.0);

    // Each record's saved seconds count on their own: -5 counts as 0, so 10 rather than the 5 of the
    // totals.
    DayStats over = listening(1, 105), under = listening(2, 90);
    over.sourceSeconds = 100;
    under.sourceSeconds = 100;
    EXPECT_EQ(StatsRollup::summarise({over, under}).savedSeconds, 10);

    DayStats slow = listening(1, 100), fast = listening(2, 300);
    slow.speedWeighted = 100;
    fast.speedWeighted = 600;
    slow.episodesFinished = 2;
    fast.episodesFinished = 1;
    fast.adsSkippedCount = 4;
    fast.skippedSeconds = 7;
    const StatsRollup::Summary summary = StatsRollup::summarise({slow, fast});
    EXPECT_EQ(summary.averageSpeed, 1.75);
    EXPECT_EQ(summary.listenedSeconds, 400);
    EXPECT_EQ(summary.episodesFinished, 3);
    EXPECT_EQ(summary.adsSkippedCount, 4);
    EXPECT_EQ(summary.skippedSeconds, 7);
    EXPECT_EQ(summary.streakDays, 2);

    // Two records of one day count as two active days and one streak day.
    DayStats music = listening(8469, 10);
    music.mediaKind = MediaKind::music;
    const StatsRollup::Summary twoKinds = StatsRollup::summarise({listening(8469, 5), music, listening(8470, 0)});
    EXPECT_EQ(twoKinds.activeDays, 2);
    EXPECT_EQ(twoKinds.streakDays, 1);
}

TEST(StatsRollup, Streaks) {
    struct Case {
        std::vector<std::int64_t> days;
        std::int64_t streak;
    } cases[] = {
        {{10, 11, 12, 14}, 1},
        {{10, 11, 12}, 3},
        {{12, 10, 11, 11}, 3},
        {{}, 0},
        {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1}, 2},
    };
    for (const Case& c : cases) {
        std::vector<DayStats> records;
        for (std::int64_t day : c.days) records.push_back(listening(day, 60));
        EXPECT_EQ(StatsRollup::streak(records), c.streak);
        records.push_back(listening(15, 0));  // a day without listening changes nothing
        records.push_back(listening(16, std::numeric_limits<double>::quiet_NaN()));
        EXPECT_EQ(StatsRollup::streak(records), c.streak);
    }
}

TEST(StatsRollup, Heatmap) {
    const Calendar utc = utcCalendar();
    const StatsRollup::Heatmap quiet = StatsRollup::heatmap({listening(8469, 0, 0xFF)}, utc);
    EXPECT_EQ(quiet, StatsRollup::Heatmap{});

    // 2024-03-10 (8469) is a Sunday, row 0; 2024-03-09 a Saturday, row 6.
    const StatsRollup::Heatmap cells =
        StatsRollup::heatmap({listening(8469, 3600, (1u << 9) | (1u << 10)), listening(8468, 60, 1u << 23),
                              listening(8469, 500, 0), listening(8469, 500, 0xFF000000u)},
                             utc);
    StatsRollup::Heatmap expected{};
    expected[0][9] = 1800;
    expected[0][10] = 1800;
    expected[6][23] = 60;
    EXPECT_EQ(cells, expected);

    // Two hours east of UTC, the instant of 8469 (00:00 UTC) is still Sunday there; five hours west
    // it is Saturday evening, so the record lands in row 6.
    EXPECT_EQ(StatsRollup::heatmap({listening(8469, 60, 1)}, offsetCalendar(2 * 3600))[0][0], 60);
    EXPECT_EQ(StatsRollup::heatmap({listening(8469, 60, 1)}, offsetCalendar(-5 * 3600))[6][0], 60);
}

TEST(StatsRollup, Weeks) {
    const Calendar utc = utcCalendar();  // weeks from Sunday
    EXPECT_TRUE(StatsRollup::byWeek({}, utc).empty());

    const std::vector<StatsRollup::Week> split = StatsRollup::byWeek({listening(8469, 1), listening(8468, 2)}, utc);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].weekStart, at(utc, 2024, 3, 3));
    EXPECT_EQ(split[0].stats.day, 8468);
    EXPECT_EQ(split[1].weekStart, at(utc, 2024, 3, 10));
    EXPECT_EQ(split[1].stats.day, 8469);

    // One week: the first record's day, the sum, podcast only while every record is podcast.
    DayStats music = listening(8465, 4);
    music.mediaKind = MediaKind::music;
    const std::vector<StatsRollup::Week> one = StatsRollup::byWeek({listening(8466, 1, 1), listening(8464, 2, 2)}, utc);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].stats.day, 8466);
    EXPECT_EQ(one[0].stats.listenedSeconds, 3);
    EXPECT_EQ(one[0].stats.hourMask, 3u);
    EXPECT_EQ(one[0].stats.mediaKind, MediaKind::podcast);
    const std::vector<StatsRollup::Week> mixed = StatsRollup::byWeek({listening(8466, 1), music}, utc);
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].stats.mediaKind, std::nullopt);
    const std::vector<StatsRollup::Week> allMusic = StatsRollup::byWeek({music}, utc);
    EXPECT_EQ(allMusic[0].stats.mediaKind, std::nullopt);

    // Days the calendar is not asked about have no week and no weekday.
    const std::vector<DayStats> far = {listening(3'700'001, 60, 1), listening(-3'700'001, 60, 1),
                                       listening(std::numeric_limits<std::int64_t>::min(), 60, 1)};
    EXPECT_TRUE(StatsRollup::byWeek(far, utc).empty());
    EXPECT_EQ(StatsRollup::heatmap(far, utc), StatsRollup::Heatmap{});
    EXPECT_EQ(StatsRollup::byWeek({listening(-3'700'000, 60, 1)}, utc).size(), 1u);

    // A calendar with weeks from Monday splits 8468 (Saturday) and 8469 (Sunday) into the same week.
    EXPECT_EQ(
        StatsRollup::byWeek({listening(8469, 1), listening(8468, 2)}, Calendar(VeltraneKernel::TimeZone::utc(), 2))
            .size(),
        1u);
}

// East of UTC a day's number maps back to the local day before: a Sunday in London's summer is
// drawn in Saturday's row and counted in the week before (weeks from Sunday).
TEST(StatsRollup, LondonSummerLooksAtThePreviousLocalDay) {
    const Calendar london = zoneCalendar("Europe/London");
    const std::int64_t sunday = *DayStats::dayNumber(at(london, 2025, 6, 15, 12), london);
    EXPECT_EQ(sunday, 8930);  // 2025-06-14's number
    const DayStats record = listening(sunday, 60, 1u << 12);
    EXPECT_EQ(StatsRollup::heatmap({record}, london)[6][12], 60);
    const std::vector<StatsRollup::Week> weeks = StatsRollup::byWeek({record}, london);
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0].weekStart, at(london, 2025, 6, 8));
}

}  // namespace
}  // namespace VeltraneModels
