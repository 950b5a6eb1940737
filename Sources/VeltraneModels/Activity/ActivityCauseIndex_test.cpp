#include "VeltraneModels/Activity/ActivityCauseIndex.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using Opt = std::optional<std::string>;

ActivityEvent traced(std::string id, std::map<std::string, std::string> deciding, Opt traceEpisode,
                     Opt rowEpisode = std::nullopt) {
    RuleEvaluationTrace trace{"d", {}, {}, {}, {}, 0, std::move(deciding), std::move(traceEpisode)};
    return ActivityEvent(std::move(id), Date{0}, ActivityEvent::Kind::rules, ActivityEvent::Result::ok, "t",
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(rowEpisode), std::nullopt,
                         std::nullopt, std::nullopt, std::move(trace));
}

TEST(ActivityCauseIndex, LatestRowPerEpisodeRuleThenRuleThenEpisode) {
    ActivityCauseIndex index(16);
    index.note(traced("row-1", {{"action", "r1"}, {"speed", "r1"}}, "e1"));
    index.note(traced("row-2", {{"action", "r2"}}, "e2"));
    index.note(traced("row-3", {{"mute", "r1"}}, std::nullopt, "e3"));  // the trace has no episode
    index.note(ActivityEvent("row-4", Date{0}, ActivityEvent::Kind::rules, ActivityEvent::Result::ok, "no trace"));
    struct Case {
        Opt episode, rule, expected;
    } cases[] = {
        {"e1", "r1", "row-1"},  // the pair
        {"e1", "r2", "row-2"},  // no pair: the rule's latest row
        {"e1", "r9", "row-1"},  // no pair, no rule: the episode
        {"e9", "r9", std::nullopt},
        {"e2", std::nullopt, "row-2"},
        {"e3", std::nullopt, std::nullopt},  // a row's own episode id is not used
        {std::nullopt, "r1", "row-3"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(index.cause(c.episode, c.rule), c.expected) << c.episode.value_or("-") << " " << c.rule.value_or("-");
}

TEST(ActivityCauseIndex, EvictsTheFirstTrackedKeys) {
    ActivityCauseIndex one(1);
    one.note(traced("row-1", {{"action", "r"}}, "E"));
    // The pair key went in first and left when E came.
    EXPECT_EQ(one.cause("E", "r"), "row-1");
    one.note(traced("row-2", {{"action", "q"}}, "F"));
    EXPECT_EQ(one.cause("E", std::nullopt), std::nullopt);
    EXPECT_EQ(one.cause("F", std::nullopt), "row-2");
    EXPECT_EQ(one.cause("E", "r"), "row-1");  // from the rule, never pruned

    ActivityCauseIndex two(2);
    two.note(traced("row-1", {{"action", "r"}}, "E"));
    two.note(traced("row-2", {{"action", "s"}}, "E"));  // E noted again keeps its place
    EXPECT_EQ(two.cause("E", std::nullopt), "row-2");
    EXPECT_EQ(two.cause("E", "s"), "row-2");
    two.note(traced("row-3", {{"action", "t"}}, "G"));  // E|s, E, then G|t and G: E|r and E left before
    EXPECT_EQ(two.cause("E", std::nullopt), std::nullopt);
    EXPECT_EQ(two.cause("G", "t"), "row-3");
}

TEST(ActivityCauseIndex, NoCapacityKeepsOnlyRuleEntries) {
    for (std::int64_t capacity : {0, -1}) {
        ActivityCauseIndex none(capacity);
        none.note(traced("row-1", {{"action", "r"}}, "E"));
        none.note(traced("row-2", {{"action", "q"}}, "E"));
        EXPECT_EQ(none.cause("E", std::nullopt), std::nullopt) << capacity;
        EXPECT_EQ(none.cause("E", "r"), "row-1") << capacity;
        EXPECT_EQ(none.capacity(), capacity);
    }
}

}  // namespace
}  // namespace VeltraneModels
