/*
 * Checks which rows survive trimming by comparing their ids in order. One test runs the standard
 * limits over a long mixed log, the other uses tiny limits to hit their edges. Row dates are set
 * back from a fixed `now`, so no clock is read.
 */
#include "VeltraneModels/Activity/ActivityRetention.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using Kind = ActivityEvent::Kind;

constexpr Date now{700000000};
constexpr double day = 86400;

// `age` is in seconds before `now`; a negative one dates the row in the future.
ActivityEvent row(std::string id, Kind kind, double age) {
    return ActivityEvent(std::move(id), now - age, kind, ActivityEvent::Result::ok, "t");
}

std::vector<std::string> ids(const std::vector<ActivityEvent>& list) {
    std::vector<std::string> out;
    for (const ActivityEvent& r : list) out.push_back(r.id);
    return out;
}

TEST(ActivityRetention, StandardBuckets) {
    constexpr ActivityRetention standard = ActivityRetention::standard();
    EXPECT_EQ(standard, (ActivityRetention{300, 259200, 500, 2592000, 300, 604800}));
    EXPECT_EQ(standard.totalRows(), 1100);

    std::vector<ActivityEvent> log;
    std::vector<std::string> expected;
    // Eight days is past the 7 allowed for controls, while ten days is within the 30 for the rest:
    // Kind::rule belongs there, not with the rule checks.
    log.push_back(row("old-control", Kind::control, 8 * day));
    log.push_back(row("old-rule", Kind::rule, 10 * day));
    expected.push_back("old-rule");
    for (int i = 0; i < 400; ++i) {
        log.push_back(row("check-" + std::to_string(i), Kind::rules, 60));
        if (i < 300) expected.push_back(log.back().id);
    }
    log.push_back(row("control", Kind::control, day));
    log.push_back(row("remote", Kind::remote, 29 * day));
    log.push_back(row("future", Kind::rules, -day));  // the rules bucket is full by now
    expected.push_back("control");
    expected.push_back("remote");
    EXPECT_EQ(ids(standard.trim(log, now)), expected);
}

TEST(ActivityRetention, AgeAndRowLimits) {
    // Limits come in pairs of max rows and max age, for rules, others and controls. In the first
    // case r3 is young enough but r and r2 have already filled the rules bucket. In the second,
    // max rows of 0 and -1 both keep nothing.
    struct Case {
        ActivityRetention retention;
        std::vector<ActivityEvent> rows;
        std::vector<std::string> kept;
    } cases[] = {
        // Exactly as old as the bucket's max age survives; a bit older does not, and does not count.
        {{2, 100, 2, 50, 2, 10},
         {row("r-old", Kind::rules, 100.001), row("r", Kind::rules, 100), row("o", Kind::playback, 50),
          row("c", Kind::control, 10), row("r2", Kind::rules, 0), row("r3", Kind::rules, 0)},
         {"r", "o", "c", "r2"}},
        {{0, 100, -1, 100, 1, 100},
         {row("r", Kind::rules, 0), row("o", Kind::queue, 0), row("c", Kind::control, 0)},
         {"c"}},
        {ActivityRetention::standard(), {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.retention.trim(c.rows, now)), c.kept);
}

}  // namespace
}  // namespace VeltraneModels
