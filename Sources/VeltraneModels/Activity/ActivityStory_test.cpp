/*
 * Runs the story queries over small hand-written logs and compares the ids that come back, in
 * order. Logs are written as short aggregates that convert to activity rows, with the id doubling
 * as the title. Dates are small numbers, with ties where the order of equally late rows matters.
 */
#include "VeltraneModels/Activity/ActivityStory.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using Kind = ActivityEvent::Kind;
using Result = ActivityEvent::Result;
using Source = PlaybackCause::Source;

// An aggregate with defaults, so a case lists the leading fields it needs and puts {} for those it
// skips. The logs below fill it by position: moving a member would change their meaning.
struct Row {
    std::string id;
    double date;
    Kind kind = Kind::system;
    std::optional<std::string> episodeID{};
    std::optional<std::string> correlationID{};
    std::optional<std::string> causeID{};
    std::optional<std::string> ruleID{};
    std::optional<PlaybackCause> cause{};
    std::optional<RuleEvaluationTrace> trace{};

    operator ActivityEvent() const {
        ActivityEvent row(id, Date{date}, kind, Result::ok, id, std::nullopt, std::nullopt, std::nullopt, ruleID,
                          episodeID, std::nullopt, causeID, std::nullopt, trace, cause);
        // Replaces what the constructor took from the episode id. Without this no row could have
        // an episode and no correlation id, as "d" in the chain test does.
        row.correlationID = correlationID;
        return row;
    }
};

// Building the vector from the range converts each Row through the operator above.
std::vector<ActivityEvent> rows(std::initializer_list<Row> list) { return {list.begin(), list.end()}; }

std::vector<std::string> ids(const std::vector<ActivityEvent>& list) {
    std::vector<std::string> out;
    for (const ActivityEvent& row : list) out.push_back(row.id);
    return out;
}

using Ids = std::vector<std::string>;

TEST(ActivityStory, ChainByCorrelationOrEpisode) {
    // "a" matches by its episode although its correlation id is "other", "b" by correlation id
    // alone. "b" and "d" share date 1 and keep their listed order ahead of "a" at 3.
    const auto log = rows({{"a", 3, Kind::rule, "e1", "other"},
                           {"b", 1, Kind::rule, std::nullopt, "e1"},
                           {"c", 2, Kind::rule, "e2", "e2"},
                           {"d", 1, Kind::rule, "e1"},
                           {"e", 0, Kind::rule}});
    EXPECT_EQ(ids(ActivityStory::chain("e1", log)), (Ids{"b", "d", "a"}));
    EXPECT_EQ(ids(ActivityStory::chain("nothing", log)), Ids{});
}

TEST(ActivityStory, CausalChain) {
    // A to D form a plain chain, X and Y cause each other, and M names a row that is not in the
    // list.
    const auto log = rows({{"A", 1, Kind::system, {}, {}, "B"},
                           {"B", 2, Kind::system, {}, {}, "C"},
                           {"C", 3, Kind::system, {}, {}, "D"},
                           {"D", 4},
                           {"X", 5, Kind::system, {}, {}, "Y"},
                           {"Y", 6, Kind::system, {}, {}, "X"},
                           {"M", 7, Kind::system, {}, {}, "missing"}});
    struct Case {
        std::size_t start;
        std::int64_t limit;
        Ids expected;
    } cases[] = {
        {0, 8, {"A", "B", "C", "D"}}, {0, 3, {"A", "B", "C"}}, {0, 1, {"A"}}, {0, 0, {"A"}}, {0, -4, {"A"}},
        {4, 8, {"X", "Y"}},           {6, 8, {"M"}},
    };
    // From X the walk stops after Y despite the limit of 8, since X is already listed. Limits of
    // 1, 0 and -4 all give the start row alone.
    for (const Case& c : cases)
        EXPECT_EQ(ids(ActivityStory::causalChain(log[c.start], log, c.limit)), c.expected)
            << log[c.start].id << " " << c.limit;

    // Of two rows with one id the later one in the list is followed.
    const auto twice = rows({{"A", 1, Kind::system, {}, {}, "B"},
                             {"B", 2, Kind::system, {}, {}, "first"},
                             {"B", 3, Kind::system, {}, {}, "second"},
                             {"first", 4},
                             {"second", 5}});
    const auto chain = ActivityStory::causalChain(twice[0], twice, 8);
    EXPECT_EQ(ids(chain), (Ids{"A", "B", "second"}));
    // Both candidates have the id B, so the date is what tells that the second one was copied.
    EXPECT_EQ(chain[1].date, Date{3});
}

TEST(ActivityStory, LastPlaybackChange) {
    const PlaybackCause remote{Source::remote};
    // p1 and p2 tie at date 5 and the first listed wins. The two rows at 9 are later, but one has
    // no cause and the other is not a playback row.
    const auto log = rows({{"cause", 1, Kind::remote},
                           {"p1", 5, Kind::playback, {}, {}, "cause", {}, remote},
                           {"p2", 5, Kind::playback, {}, {}, {}, {}, remote},
                           {"late-no-cause", 9, Kind::playback},
                           {"late-other-kind", 9, Kind::rule, {}, {}, {}, {}, remote}});
    EXPECT_EQ(ids(ActivityStory::lastPlaybackChange(log)), (Ids{"p1", "cause"}));
    EXPECT_EQ(ids(ActivityStory::lastPlaybackChange(rows({{"x", 1, Kind::playback}, {"y", 2, Kind::rule}}))), Ids{});
}

TEST(ActivityStory, Filter) {
    // The first trace has r7 on a rule line, the second names it elsewhere, so filtering by rule
    // finds "c" but not "d".
    RuleEvaluationTrace traced{"d", {}, {}, {}, {{"r7", "Seven", RuleEvaluationTrace::Verdict::disabled, {}}}, 0, {}};
    RuleEvaluationTrace decidedOnly{"d", {}, {}, {}, {}, 0, {{"action", "r7"}}};
    // Rule r7 is reached in three ways: "a" by its own rule id, "b" through its cause and "c"
    // through its trace. Sorted newest first the log reads b, d, c, a, e, with "b" and "d" tied at
    // date 3.
    const auto log = rows({{"a", 1, Kind::rule, "e1", std::nullopt, {}, "r7"},
                           {"b", 3, Kind::playback, std::nullopt, "e1", {}, {}, PlaybackCause{Source::rule, "r7"}},
                           {"c", 2, Kind::rules, "e2", std::nullopt, {}, {}, {}, traced},
                           {"d", 3, Kind::rules, "e2", "e1", {}, {}, {}, decidedOnly},
                           {"e", 0, Kind::control}});
    using Conditions = ActivityStory::Conditions;
    // Since 2 until 3 keeps rows dated exactly 2 and 3. For episode e1, "d" matches by its
    // correlation id although its episode is e2. With limit 0 the first match is kept even if it
    // is not the newest row: kind rule alone gives "a".
    struct Case {
        Conditions where;
        std::int64_t limit;
        Ids expected;
    } cases[] = {
        {{}, 10, {"b", "d", "c", "a", "e"}},
        {{.kinds = std::set<Kind>{}}, 10, {}},
        {{.kinds = std::set<Kind>{Kind::rules, Kind::control}}, 10, {"d", "c", "e"}},
        {{.since = Date{2}, .until = Date{3}}, 10, {"b", "d", "c"}},
        {{.until = Date{1}}, 10, {"a", "e"}},
        {{.episodeID = "e1"}, 10, {"b", "d", "a"}},
        {{.ruleID = "r7"}, 10, {"b", "c", "a"}},
        {{}, 0, {"b"}},
        {{}, -1, {"b"}},
        {{.kinds = std::set<Kind>{Kind::rule}}, 0, {"a"}},
        {{}, 2, {"b", "d"}},
    };
    // The index goes into the failure message, as the conditions have no short text of their own.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ids(ActivityStory::filter(log, cases[i].limit, cases[i].where)), cases[i].expected) << "case " << i;
}

}  // namespace
}  // namespace VeltraneModels
