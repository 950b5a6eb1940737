/*
 * Checks the queue diff and the subsequence search beneath it, each with a table of inputs and
 * exact results. Exact comparison also fixes the order of the changes and which of several equally
 * long subsequences wins, since that choice decides which episodes are reported as moved.
 */
#include "VeltraneModels/Activity/QueueEditDiff.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using namespace QueueEditDiff;
using List = std::vector<std::string>;

TEST(QueueEditDiff, Changes) {
    struct Case {
        List before, after;
        std::int64_t limit;
        // Reversing a b c keeps c's and b's moves and leaves a as the backbone, so b is reported
        // as moved from 2 to 2: a move means lost relative order, not a different position.
        std::vector<Change> changes;
        // Counts the changes before the limit applies, so it stays 2 when a limit of 0 empties the
        // list.
        std::int64_t total;
    } cases[] = {
        {{"a", "b"}, {"a", "b"}, 10, {}, 0},
        {{}, {}, 10, {}, 0},
        {{"a", "b", "c", "d"}, {"d", "a", "b", "c"}, 10, {Change::moved("d", 4, 1)}, 1},
        {{"a", "b"}, {"b", "a"}, 10, {Change::moved("b", 2, 1)}, 1},
        {{"a", "b", "c"},
         {"c", "x", "a"},
         10,
         {Change::added("x", 2), Change::removed("b"), Change::moved("c", 3, 1)},
         3},
        {{}, {"x", "y"}, 10, {Change::added("x", 1), Change::added("y", 2)}, 2},
        {{}, {"x", "y"}, 1, {Change::added("x", 1)}, 2},
        {{}, {"x", "y"}, 0, {}, 2},
        {{}, {"x", "y"}, -5, {}, 2},
        {{"a", "b", "c"}, {"b", "c"}, 10, {Change::removed("a")}, 1},
        {{"a", "b", "c"}, {"c", "b", "a"}, 10, {Change::moved("c", 3, 1), Change::moved("b", 2, 2)}, 2},
        // Repeated ids count at their first place.
        {{"a", "b", "a"}, {"b", "a", "b", "c"}, 10, {Change::added("c", 4), Change::moved("b", 2, 1)}, 2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Diff d = diff(c.before, c.after, c.limit);
        EXPECT_EQ(d.changes, c.changes) << "case " << i;
        EXPECT_EQ(d.total, c.total) << "case " << i;
    }
}

TEST(QueueEditDiff, LongestIncreasingPrefersLaterElements) {
    using Indices = std::vector<std::size_t>;
    struct Case {
        // In the 16-value case the chosen indices hold 0, 2, 6, 9, 11 and 15.
        std::vector<std::int64_t> values;
        Indices indices;
    } cases[] = {
        {{}, {}},
        {{5}, {0}},
        {{1, 0}, {1}},
        {{2, 2, 2}, {2}},
        {{0, 1, 2, 3}, {0, 1, 2, 3}},
        {{3, 0, 1, 2}, {1, 2, 3}},
        {{2, 0, 3, 1}, {1, 3}},
        {{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}, {0, 4, 6, 9, 13, 15}},
    };
    for (const Case& c : cases) EXPECT_EQ(longestIncreasing(c.values), c.indices);
}

}  // namespace
}  // namespace VeltraneModels
