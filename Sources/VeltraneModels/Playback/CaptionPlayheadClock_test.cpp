/*
 * Checks the caption clock's estimate between reports and its base after stale and fresh ones.
 * Instants are offsets in seconds from one fixed start, so no test depends on the real time.
 */
#include "VeltraneModels/Playback/CaptionPlayheadClock.h"

#include <gtest/gtest.h>

#include <limits>

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;

constexpr Date t0{800000000};
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(CaptionPlayheadClock, RunsOnAtTheRateForAtMostTwoSeconds) {
    // All rows start from position 10. At rate 1.5 the cap limits the time and not the distance: 5
    // s count as 2, giving 10 + 1.5 × 2 = 13.
    struct Case {
        double rate;
        bool playing;
        double after;  // seconds after the report
        double expected;
    } cases[] = {
        {1.5, true, 1, 11.5},
        {1.5, true, 2, 13},
        {1.5, true, 5, 13},  // capped
        {1, true, 0.25, 10.25},
        {1, true, -3, 10},   // never runs backwards
        {1, true, nan, 10},
        {1, true, inf, 12},
        {1.5, false, 1, 10},  // paused
        {1.5, false, -1, 10},
        {0, true, 1, 10},
        {-1, true, 1, 10},
        {inf, true, 1, 10},
        {nan, true, 1, 10},
    };
    for (const Case& c : cases) {
        const CaptionPlayheadClock clock(10, t0, c.rate, c.playing);
        EXPECT_DOUBLE_EQ(clock.position(t0 + c.after), c.expected)
            << "rate " << c.rate << " playing " << c.playing << " after " << c.after;
    }
}

TEST(CaptionPlayheadClock, StaleReportsKeepTheEstimate) {
    const CaptionPlayheadClock first(10, t0, 1, true);
    EXPECT_EQ(first.sampledPositionSeconds, 10);
    EXPECT_EQ(first.positionSeconds, 10);

    const CaptionPlayheadClock second = first.resampled(10, 1, true, t0 + 1);
    EXPECT_EQ(second.sampledPositionSeconds, 10);
    EXPECT_DOUBLE_EQ(second.positionSeconds, 11);
    EXPECT_EQ(second.sampledAt, t0 + 1);

    // The estimate builds on the previous one: base 11 plus 1 s gives 12, while the reported
    // position is still 10.
    const CaptionPlayheadClock third = second.resampled(10, 1, true, t0 + 2);
    EXPECT_DOUBLE_EQ(third.positionSeconds, 12);
    // Once the reports stop, the estimate stops 2 s past the last one.
    EXPECT_DOUBLE_EQ(third.position(t0 + 60), 14);

    // The stale base is taken with the old rate and state; the new ones apply from then on.
    const CaptionPlayheadClock paused = third.resampled(10, 2, false, t0 + 3);
    // From base 12 the old rate 1 gives 13; the new rate 2 would give 14, and the new paused state
    // 12.
    EXPECT_DOUBLE_EQ(paused.positionSeconds, 13);
    EXPECT_FALSE(paused.isPlaying);
    EXPECT_EQ(paused.rate, 2);
    EXPECT_DOUBLE_EQ(paused.position(t0 + 10), 13);
}

TEST(CaptionPlayheadClock, AnyOtherReportResetsTheBase) {
    const CaptionPlayheadClock clock(10, t0, 1, true);
    // The clock's own estimate is 11 at this moment, so each row shows the report winning. 10.0001
    // shows that the comparison is exact, without a tolerance.
    struct Case {
        double reported;
        double expectedBase;
    } cases[] = {{10.0001, 10.0001}, {9, 9}, {0, 0}};
    for (const Case& c : cases) {
        const CaptionPlayheadClock next = clock.resampled(c.reported, 1, true, t0 + 1);
        EXPECT_EQ(next.positionSeconds, c.expectedBase) << c.reported;
        EXPECT_EQ(next.sampledPositionSeconds, c.reported);
    }
}

}  // namespace
}  // namespace VeltraneModels
