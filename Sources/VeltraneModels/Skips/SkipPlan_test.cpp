#include "VeltraneModels/Skips/SkipPlan.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace VeltraneModels {
namespace {

using Action = SkipPlan::Action;
using Interval = SkipPlan::Interval;

Interval make(double start, double end, Action action, const char* segment, double leadIn = 0, double tailOut = 0,
              std::optional<std::string> reason = std::nullopt, std::int64_t version = 1) {
    return Interval(start, end, action, leadIn, tailOut, segment, std::string("rule-") + segment,
                    std::string("Rule ") + segment, {std::string("r-") + segment}, std::move(reason), {}, version);
}

struct Slice {
    double start;
    double end;
    Action action;
    const char* segment;
    double tailOut;
    std::optional<double> seekTarget;
};

void expectSlices(const SkipPlan& plan, const std::vector<Slice>& slices, const char* name) {
    ASSERT_EQ(plan.intervals().size(), slices.size()) << name;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const Interval& got = plan.intervals()[i];
        const Slice& want = slices[i];
        EXPECT_EQ(got.start, want.start) << name << " slice " << i;
        EXPECT_EQ(got.end, want.end) << name << " slice " << i;
        EXPECT_EQ(got.action, want.action) << name << " slice " << i;
        EXPECT_EQ(got.segmentID, want.segment) << name << " slice " << i;
        EXPECT_EQ(got.leadIn, 0) << name << " slice " << i;
        EXPECT_EQ(got.tailOut, want.tailOut) << name << " slice " << i;
        EXPECT_EQ(got.seekTarget, want.seekTarget) << name << " slice " << i;
    }
}

TEST(SkipPlan, WorkedExamples) {
    constexpr auto none = std::nullopt;
    struct Probe {
        double t;
        std::optional<double> target;
        std::optional<Action> inForce;
    };
    struct Case {
        const char* name;
        std::vector<Interval> input;
        std::vector<Slice> slices;
        std::vector<Probe> probes;
    } cases[] = {
        {"a skip cut by a mute: the slices chain to the last one's landing point",
         {make(10, 40, Action::skip, "s", 2, 1), make(20, 30, Action::mute, "m")},
         {{12, 20, Action::skip, "s", 0, 41}, {20, 30, Action::skip, "s", 0, 41}, {30, 40, Action::skip, "s", 1, none}},
         {{15, 41, Action::skip}, {11.9, none, none}, {40, none, none}}},
        {"a user's play splits the skip and breaks the chain",
         {make(10, 40, Action::skip, "s", 2, 1), make(20, 30, Action::none, "p", 0, 0, "user_play")},
         {{12, 20, Action::skip, "s", 0, none}, {20, 30, Action::none, "p", 0, none}, {30, 40, Action::skip, "s", 1, none}},
         {{15, 20, Action::skip}, {19.7, none, Action::skip}, {25, none, Action::none}, {35, 41, Action::skip}}},
        {"a user's skip (5) beats a rule's play (4)",
         {make(0, 10, Action::skip, "u", 0, 0, "user_skip"), make(0, 10, Action::none, "r", 0, 0, "rule_play")},
         {{0, 10, Action::skip, "u", 0, none}},
         {{4, 10, Action::skip}}},
        {"a user's play (6) beats a user's skip (5)",
         {make(0, 10, Action::none, "p", 0, 0, "user_play"), make(0, 10, Action::skip, "u", 0, 0, "user_skip")},
         {{0, 10, Action::none, "p", 0, none}},
         {{4, none, Action::none}}},
        {"a session override (4) beats a plain skip (3), a mute (2) beats a speed-up (1)",
         {make(0, 10, Action::skip, "k"), make(0, 10, Action::none, "o", 0, 0, "session_override"),
          make(10, 20, Action::mute, "m"), make(10, 20, Action::speedUp, "f")},
         {{0, 10, Action::none, "o", 0, none}, {10, 20, Action::mute, "m", 0, none}},
         {}},
        {"a play without a recognized reason (0) loses to a speed-up",
         {make(0, 10, Action::speedUp, "f"), make(0, 10, Action::none, "n", 0, 0, "user_skip")},
         {{0, 10, Action::speedUp, "f", 0, none}},
         {}},
        {"skips 0.0005 s apart chain across the gap",
         {make(0, 10, Action::skip, "a"), make(10.0005, 20, Action::skip, "b", 0, 3)},
         {{0, 10, Action::skip, "a", 0, 23}, {10.0005, 20, Action::skip, "b", 3, none}},
         {{5, 23, Action::skip}, {10.0002, none, none}}},
        {"skips 0.002 s apart do not chain",
         {make(0, 10, Action::skip, "a"), make(10.002, 20, Action::skip, "b", 0, 3)},
         {{0, 10, Action::skip, "a", 0, none}, {10.002, 20, Action::skip, "b", 3, none}},
         {{5, 10, Action::skip}}},
        {"a skip touching a mute does not chain",
         {make(0, 10, Action::skip, "a"), make(10, 20, Action::mute, "b")},
         {{0, 10, Action::skip, "a", 0, none}, {10, 20, Action::mute, "b", 0, none}},
         {{9.4, 10, Action::skip}, {9.6, none, Action::skip}, {10, none, Action::mute}}},
        {"a winning skip lands as far as the furthest skip ending with its slice (mutes do not count)",
         {make(5, 10, Action::skip, "b", 0, 4), make(0, 10, Action::skip, "a", 0, 1), make(5, 10, Action::mute, "m", 0, 9)},
         {{0, 5, Action::skip, "a", 0, 14}, {5, 10, Action::skip, "a", 4, none}},
         {{2, 14, Action::skip}}},
        {"two zero-length intervals at one point: one boundary, an empty plan",
         {make(5, 5, Action::skip, "a"), make(3, 5, Action::skip, "b", 2)},
         {},
         {{5, none, none}}},
    };
    for (const Case& c : cases) {
        const SkipPlan plan(c.input, 7);
        expectSlices(plan, c.slices, c.name);
        EXPECT_EQ(plan.version, 7) << c.name;
        EXPECT_EQ(plan.isEmpty(), c.slices.empty()) << c.name;
        for (const Probe& p : c.probes) {
            EXPECT_EQ(plan.skipTarget(p.t), p.target) << c.name << " at " << p.t;
            const Interval* in = plan.interval(p.t);
            EXPECT_EQ(in ? std::optional<Action>(in->action) : std::nullopt, p.inForce) << c.name << " at " << p.t;
        }
    }
}

TEST(SkipPlan, FewerThanTwoIntervalsStayAsGiven) {
    const SkipPlan empty({}, 0);
    EXPECT_TRUE(empty.isEmpty());
    for (double t : {-1.0, 0.0, 1e9}) {
        EXPECT_EQ(empty.interval(t), nullptr);
        EXPECT_EQ(empty.skipTarget(t), std::nullopt);
    }

    const Interval one = make(10, 40, Action::skip, "s", 2, 1);
    const SkipPlan plan({one}, 3);
    ASSERT_EQ(plan.intervals().size(), 1u);
    EXPECT_EQ(plan.intervals()[0], one);
    struct Probe {
        double t;
        bool inForce;
        std::optional<double> target;
    } probes[] = {{11, false, std::nullopt}, {12, true, 41}, {39.9, true, 41}, {40, false, std::nullopt}};
    for (const Probe& p : probes) {
        EXPECT_EQ(plan.interval(p.t) != nullptr, p.inForce) << p.t;
        EXPECT_EQ(plan.skipTarget(p.t), p.target) << p.t;
    }
    // Only 0.5 s ahead is not far enough.
    const SkipPlan shortSkip({make(0, 10, Action::skip, "s")}, 0);
    EXPECT_EQ(shortSkip.skipTarget(9.5), std::nullopt);
    EXPECT_EQ(shortSkip.skipTarget(9.49), 10);
}

TEST(SkipPlan, OverlappingSkipsShareSlicesWithTheLaterInterval) {
    const Interval first(0, 20, Action::skip, 0, 0, "a", "rule-a", "Rule A", {"ra"}, std::nullopt, {"zeta", "a"}, 1);
    const Interval second(10, 30, Action::skip, 0, 0, "b", std::nullopt, std::nullopt, {"rb"}, std::nullopt,
                          {"b", "a", "\u00e9"}, 2);
    const SkipPlan plan({first, second}, 9);
    ASSERT_EQ(plan.intervals().size(), 3u);

    const Interval& head = plan.intervals()[0];
    EXPECT_EQ(head.segmentID, "a");
    EXPECT_EQ(head.underlyingCandidateIDs, (std::vector<std::string>{"a", "zeta"}));

    const Interval& shared = plan.intervals()[1];
    EXPECT_EQ(shared.start, 10);
    EXPECT_EQ(shared.end, 20);
    EXPECT_EQ(shared.segmentID, "b");
    EXPECT_EQ(shared.winningRuleID, std::nullopt);
    EXPECT_EQ(shared.winningRuleName, std::nullopt);
    EXPECT_EQ(shared.contributingRuleIDs, (std::vector<std::string>{"rb"}));
    EXPECT_EQ(shared.planVersion, 2);
    // Code-point order: "é" (U+00E9) after "zeta".
    EXPECT_EQ(shared.underlyingCandidateIDs, (std::vector<std::string>{"a", "b", "zeta", "\u00e9"}));
    EXPECT_EQ(shared.seekTarget, 30);
    EXPECT_EQ(plan.intervals()[2].underlyingCandidateIDs, (std::vector<std::string>{"a", "b", "\u00e9"}));
}

TEST(SkipPlan, BoundariesThatAreNotFiniteAreIgnored) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SkipPlan plan({make(5, inf, Action::mute, "open"), make(10, 20, Action::skip, "s"),
                         make(nan, 15, Action::speedUp, "nan"), make(-inf, 8, Action::speedUp, "early")},
                        0);
    // Boundaries 5, 8, 10, 15, 20: the open mute runs to the last finite one.
    expectSlices(plan,
                 {{5, 8, Action::mute, "open", 0, std::nullopt},
                  {8, 10, Action::mute, "open", 0, std::nullopt},
                  {10, 15, Action::skip, "s", 0, 20},
                  {15, 20, Action::skip, "s", 0, std::nullopt}},
                 "infinite and NaN bounds");
}

TEST(SkipPlan, IntervalRecord) {
    const Interval i(10, 20, Action::skip, 1.5, 2, "seg", std::nullopt, std::nullopt, {}, std::nullopt, {}, 4);
    EXPECT_EQ(i.underlyingCandidateIDs, std::vector<std::string>{"seg"});
    EXPECT_EQ(i.candidateID(), "seg");
    EXPECT_EQ(i.effectiveStart(), 11.5);
    EXPECT_EQ(i.target(), 22);
    EXPECT_EQ(i.seekTarget, std::nullopt);
    Interval seeking = i;
    seeking.seekTarget = 90;
    EXPECT_EQ(seeking.target(), 90);
    EXPECT_NE(seeking, i);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Interval odd(nan, 1, Action::mute, 0, 0, "x", std::nullopt, std::nullopt, {}, std::nullopt, {}, 0);
    EXPECT_NE(SkipPlan({odd}, 0), SkipPlan({odd}, 0));  // NaN never equals itself
    EXPECT_EQ(SkipPlan({i}, 1), SkipPlan({i}, 1));
    EXPECT_NE(SkipPlan({i}, 1), SkipPlan({i}, 2));
    EXPECT_EQ(VeltraneKernel::rawValue(Action::speedUp), "speedUp");
    EXPECT_EQ(VeltraneKernel::fromRawValue<Action>("Skip"), std::nullopt);
}

}  // namespace
}  // namespace VeltraneModels
