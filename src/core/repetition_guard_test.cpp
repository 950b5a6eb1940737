/*
 * Pins down when the repetition guard fires and what it leaves behind, by building token lists
 * just below and exactly at each threshold. The lists come from small helpers that repeat a block
 * after an optional head, and LogCapture collects the messages so that their number, level and
 * text can be compared too. The stop check, the budget trim and the environment switch are covered
 * in turn.
 */
#include "core/repetition_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/seams/test_files.h"

using ravlin::test_seams::LogCapture;
using Ids = std::vector<int32_t>;

namespace {

Ids repeat(const Ids& block, size_t copies, Ids head = {}) {
    for (size_t i = 0; i < copies; ++i) head.insert(head.end(), block.begin(), block.end());
    return head;
}

// The tokens all differ, so a block built here contains no shorter repeating block that could
// match first.
Ids counting(int32_t from, size_t n) {
    Ids out;
    for (size_t i = 0; i < n; ++i) out.push_back(from + static_cast<int32_t>(i));
    return out;
}

}  // namespace

TEST(RepetitionGuard, StopsAtTheThresholdOfEachBlockLength) {
    // These tokens occur in none of the blocks, so the comparison after trimming also proves that
    // text before the loop survives.
    const Ids head = {900, 901, 902};
    struct Case {
        const char* name;
        Ids block;
        size_t copies;   // copies that trigger the stop
        size_t block_c;  // the block length reported
    };
    // The required copies are the larger of 4 and ceil(span / c), where span is 8 * c held between
    // 64 and 192. For c = 3 that is ceil(64 / 3) = 22, for c = 24 it is 192 / 24 = 8. For c = 128
    // the span needs only 2 copies, so the minimum of 4 decides.
    const std::vector<Case> cases = {
        {"one token needs 64", {5}, 64, 1},
        {"two tokens need 32", {5, 6}, 32, 2},
        {"three tokens need 22", {5, 6, 7}, 22, 3},
        {"24 tokens need 8", counting(10, 24), 8, 24},
        {"48 tokens need 4", counting(10, 48), 4, 48},
        {"128 tokens need 4", counting(10, 128), 4, 128},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Ids below = repeat(c.block, c.copies - 1, head);
        const Ids before = below;
        EXPECT_FALSE(ravlin::stop_on_repetition(below, "dec", RAVLIN_LOG_WARN)) << c.name;
        EXPECT_EQ(below, before) << c.name;
        Ids at = repeat(c.block, c.copies, head);
        EXPECT_TRUE(ravlin::stop_on_repetition(at, "dec", RAVLIN_LOG_WARN)) << c.name;
        EXPECT_EQ(at, repeat(c.block, 1, head)) << c.name;
        // The call one copy short must stay silent, so the single line belongs to the second call.
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_WARN);
        EXPECT_EQ(log.lines()[0].second,
                  "dec: output began repeating a " + std::to_string(c.block_c) +
                      "-token block; decode stopped with the repeats dropped (" + std::to_string(at.size()) +
                      " tokens kept). The transcript may be incomplete.")
            << c.name;
    }
}

TEST(RepetitionGuard, StopCheckEdgeCases) {
    LogCapture log;
    Ids ones;
    // Grows the list by one token per call, as a decoder does; a run of 63 is still one short.
    for (int i = 0; i < 63; ++i) {
        ones.push_back(1);
        EXPECT_FALSE(ravlin::stop_on_repetition(ones, "dec", RAVLIN_LOG_WARN));
    }
    ones.push_back(1);
    EXPECT_TRUE(ravlin::stop_on_repetition(ones, "dec", RAVLIN_LOG_WARN));
    EXPECT_EQ(ones, Ids{1});

    Ids short_list = repeat({3}, 30);
    EXPECT_FALSE(ravlin::stop_on_repetition(short_list, "dec", RAVLIN_LOG_WARN));

    // One different token inside the last 64 breaks the run.
    Ids broken = repeat({2}, 70);
    // Index 40 lies within the last 64 of 70 tokens (6 to 69), which leaves only 29 equal tokens
    // after it.
    broken[40] = 9;
    EXPECT_FALSE(ravlin::stop_on_repetition(broken, "dec", RAVLIN_LOG_ERROR));
    // One token of head plus 32 pairs: length 1 fails at once because 5 differs from 4, and length
    // 2 just reaches its 64 tokens.
    Ids two = repeat({4, 5}, 32, {7});
    EXPECT_TRUE(ravlin::stop_on_repetition(two, "dec", RAVLIN_LOG_ERROR));
    EXPECT_EQ(two, (Ids{7, 4, 5}));
    EXPECT_EQ(log.lines().back().first, RAVLIN_LOG_ERROR);  // logged at the caller's level
}

TEST(RepetitionGuard, BudgetStopTrimsALowerThreshold) {
    const Ids head = {800, 801};
    struct Case {
        const char* name;
        Ids list;
        Ids want;
        std::string log;
    };
    // Here the span is 3 * c held between 32 and 768, with at least 3 copies. A block of 20 needs
    // 60 tokens, so two copies stay; a single token needs 32 in a row; 256 is the longest block
    // examined.
    const Ids block20 = counting(100, 20);
    const std::vector<Case> cases = {
        {"three copies of 20", repeat(block20, 3, head), repeat(block20, 1, head),
         "dec: dropped 40 tokens of a repeating 20-token block at the budget stop"},
        {"two copies of 20", repeat(block20, 2, head), repeat(block20, 2, head), ""},
        {"32 equal tokens", repeat({6}, 32, head), repeat({6}, 1, head),
         "dec: dropped 31 tokens of a repeating 1-token block at the budget stop"},
        {"31 equal tokens", repeat({6}, 31, head), repeat({6}, 31, head), ""},
        {"three copies of 256", repeat(counting(1000, 256), 3), counting(1000, 256),
         "dec: dropped 512 tokens of a repeating 256-token block at the budget stop"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Ids list = c.list;
        ravlin::trim_repetition_at_budget_stop(list, "dec", RAVLIN_LOG_WARN);
        EXPECT_EQ(list, c.want) << c.name;
        if (c.log.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.name;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.name;
            EXPECT_EQ(log.lines()[0].second, c.log) << c.name;
        }
    }
}

TEST(RepetitionGuard, SwitchedOffByTheEnvironment) {
    const auto check = [](const char* value, bool guard_on) {
        // The guard reads the variable once into a static, so each value needs its own process,
        // with setenv before the first guard call.
        RAVLIN_IN_FRESH_PROCESS([&] {
            setenv("RAVLIN_NO_REPETITION_GUARD", value, 1);
            LogCapture log;
            Ids list = repeat({1}, 200);
            EXPECT_EQ(ravlin::stop_on_repetition(list, "dec", RAVLIN_LOG_WARN), guard_on);
            // 40 equal tokens are enough for the budget trim (32) but would not trigger the stop
            // check (64).
            Ids budget = repeat({2}, 40);
            ravlin::trim_repetition_at_budget_stop(budget, "dec", RAVLIN_LOG_WARN);
            EXPECT_EQ(list.size(), guard_on ? 1u : 200u);
            EXPECT_EQ(budget.size(), guard_on ? 1u : 40u);
            EXPECT_EQ(log.lines().size(), guard_on ? 2u : 0u);
        });
    };
    check("1", false);
    check("0", true);
}
