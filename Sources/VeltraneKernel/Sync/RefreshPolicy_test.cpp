/*
 * Checks the refresh rules as plain arithmetic on a fixed instant: whether one show is stale,
 * which shows a plan lists and in what order, and when the next request is due. The helpers build
 * shows by their age in seconds.
 */
#include "VeltraneKernel/Sync/RefreshPolicy.h"

#include <gtest/gtest.h>

using namespace VeltraneKernel;
namespace R = RefreshPolicy;

namespace {
const Date now{100000};
R::Show loaded(const char* id, double secondsAgo) { return R::Show{id, now - secondsAgo}; }
R::Show never(const char* id) { return R::Show{id, std::nullopt}; }
std::vector<std::string> ids(const std::vector<R::Show>& shows) {
    std::vector<std::string> out;
    for (const auto& s : shows) out.push_back(s.id);
    return out;
}
}  // namespace

TEST(RefreshPolicy, Staleness) {
    EXPECT_TRUE(R::isStale(std::nullopt, now));
    EXPECT_FALSE(R::isStale(now - 3600, now));
    EXPECT_TRUE(R::isStale(now - 3601, now));
    EXPECT_FALSE(R::isStale(now + 60, now));
}

TEST(RefreshPolicy, PlanOrdersNeverLoadedThenOldest) {
    // C, 600 s old, is still fresh and drops out; D at 10800 s comes before A at 7200 s.
    EXPECT_EQ(ids(R::plan({loaded("A", 7200), never("B"), loaded("C", 600), loaded("D", 10800)}, now)),
              (std::vector<std::string>{"B", "D", "A"}));
    // Equal ages keep their input order.
    EXPECT_EQ(ids(R::plan({never("X"), loaded("P", 5000), never("Y"), loaded("Q", 5000)}, now)),
              (std::vector<std::string>{"X", "Y", "P", "Q"}));
    EXPECT_TRUE(R::plan({}, now).empty());
}

TEST(RefreshPolicy, NextRequestDate) {
    // The oldest show decides: ages 600 and 1200 give 3600 - 1200 = 2400. The wait is held between
    // 900 and 3600, so age 3300 gives 900 and age -5000 gives 3600.
    struct Case {
        std::vector<R::Show> shows;
        double after;
    } cases[] = {
        {{}, 3600},
        {{loaded("a", 600)}, 3000},
        {{loaded("a", 3300)}, 900},
        {{loaded("a", 600), never("b")}, 900},
        {{loaded("a", 600), loaded("b", 9000)}, 900},
        {{loaded("a", 600), loaded("b", 1200)}, 2400},
        {{loaded("a", -5000)}, 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(R::nextRequestDate(c.shows, now), now + c.after) << c.after;
}
