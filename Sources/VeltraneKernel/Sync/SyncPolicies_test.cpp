/*
 * Checks the rules for timing and skipping sync passes by feeding them hand-made reports, requests
 * and phases, with no runtime or clock. The backoff, gate and coordinator tests call one object
 * repeatedly and look at its state in between, so the order of the lines matters: each expectation
 * builds on the calls before it. The signature tests compare whole signatures with each other
 * rather than with fixed hash values; the exception is the empty list.
 */
#include "VeltraneKernel/Sync/SyncPolicies.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace VeltraneKernel;
using namespace std::chrono_literals;
using Phase = ForegroundSyncCoordinator::Phase;
using Action = ForegroundSyncCoordinator::Action;
using R = SyncPassReason;

namespace {
SyncPassReport reportWith(std::initializer_list<std::pair<const std::string, SyncStageOutcome>> outcomes) {
    SyncPassReport report(R::poll);
    report.outcomes = outcomes;
    return report;
}
// One stage that ran and found nothing: neither activity nor a pass that ran nothing, so it adds
// one quiet pass when there is no backlog.
const SyncPassReport quiet = reportWith({{"a", SyncStageOutcome::unchanged}});
}  // namespace

TEST(SyncBackoff, IntervalsByQuietPasses) {
    // Doubling begins at three quiet passes. Six would give 192 s and are held at 120 s; 100 shows
    // that a long run stays there.
    struct Case {
        int quietPasses;
        Duration interval;
    } cases[] = {{0, 12s}, {2, 12s}, {3, 24s}, {4, 48s}, {5, 96s}, {6, 120s}, {100, 120s}};
    for (const auto& c : cases) {
        SyncBackoff backoff;
        for (int i = 0; i < c.quietPasses; ++i) backoff.record(quiet, false);
        EXPECT_EQ(backoff.quietPasses(), c.quietPasses);
        EXPECT_EQ(backoff.nextInterval(), c.interval) << c.quietPasses;
    }
}

TEST(SyncBackoff, RecordingRules) {
    SyncBackoff backoff;
    backoff.record(SyncPassReport(R::poll), false);  // ran nothing
    EXPECT_EQ(backoff.quietPasses(), 11);
    EXPECT_EQ(backoff.nextInterval(), 120s);
    backoff.record(SyncPassReport(R::poll), true);  // ran nothing wins over backlog
    EXPECT_EQ(backoff.quietPasses(), 11);
    // Four quiet passes lift 11 to 15. The all-skipped pass that follows must not pull the count
    // back to 11.
    for (int i = 0; i < 4; ++i) backoff.record(quiet, false);
    backoff.record(reportWith({{"a", SyncStageOutcome::skipped}}), false);
    EXPECT_EQ(backoff.quietPasses(), 15);

    const auto pushed = reportWith({{"a", SyncStageOutcome::pushed}});
    // Pushed is not activity, so without backlog it counts as one more quiet pass; with backlog
    // the same report sets the count to zero.
    backoff.record(pushed, false);
    EXPECT_EQ(backoff.quietPasses(), 16);
    backoff.record(pushed, true);
    EXPECT_EQ(backoff.quietPasses(), 0);
    backoff.record(quiet, false);
    // One changed stage is enough to reset, even next to a failed one.
    backoff.record(reportWith({{"a", SyncStageOutcome::changed}, {"b", SyncStageOutcome::failed}}), false);
    EXPECT_EQ(backoff, SyncBackoff());

    // A pass whose stages all timed out is quiet, not a pass with nothing to do.
    backoff.record(reportWith({{"a", SyncStageOutcome::timedOut}}), false);
    EXPECT_EQ(backoff.quietPasses(), 1);
    backoff.reset();
    EXPECT_EQ(backoff.quietPasses(), 0);
}

TEST(SinglePassGate, FoldsRequestsIntoOneFollowUp) {
    SinglePassGate gate;
    EXPECT_EQ(gate.finish(), std::nullopt);  // idle stays idle
    EXPECT_TRUE(gate.request(R::poll));
    // Two requests during one pass leave a single follow-up, and the later poll takes the place of
    // the explicit one.
    EXPECT_FALSE(gate.request(R::explicit_));
    EXPECT_FALSE(gate.request(R::poll));
    EXPECT_EQ(gate.followUp(), R::poll);
    EXPECT_EQ(gate.finish(), R::poll);
    // Handing over the follow-up leaves the gate closed for the pass that now starts; the second
    // finish finds nothing pending and opens it.
    EXPECT_TRUE(gate.isRunning());
    EXPECT_EQ(gate.finish(), std::nullopt);
    EXPECT_EQ(gate, SinglePassGate());

    EXPECT_TRUE(gate.request(R::explicit_));
    EXPECT_FALSE(gate.request(R::foreground));
    // A poll does not displace the pending foreground request, which would lose the stages that
    // run just for that reason.
    EXPECT_FALSE(gate.request(R::poll));
    EXPECT_EQ(gate.followUp(), R::foreground);
    EXPECT_EQ(gate.finish(), R::foreground);
    // The finish before emptied the slot, so a poll can be stored again.
    EXPECT_FALSE(gate.request(R::poll));
    EXPECT_EQ(gate.followUp(), R::poll);
}

TEST(ForegroundSyncCoordinator, PhaseSequences) {
    using Steps = std::vector<std::vector<Action>>;
    // A new coordinator counts as coming back from the background, so its first move to active
    // asks for a pass, even by way of inactive. After that, active asks for one again once a
    // background phase has come in between. Repeating a phase gives an empty list.
    struct Case {
        std::vector<Phase> phases;
        Steps actions;
    } cases[] = {
        {{Phase::active, Phase::active}, {{Action::foregroundPass}, {}}},
        {{Phase::active, Phase::inactive, Phase::active}, {{Action::foregroundPass}, {Action::scheduleSave}, {}}},
        {{Phase::active, Phase::background, Phase::inactive, Phase::active},
         {{Action::foregroundPass}, {Action::backgroundFlush, Action::pausePoll}, {Action::scheduleSave},
          {Action::foregroundPass}}},
        {{Phase::inactive, Phase::active}, {{Action::scheduleSave}, {Action::foregroundPass}}},
        {{Phase::background, Phase::background}, {{Action::backgroundFlush, Action::pausePoll}, {}}},
        {{Phase::inactive, Phase::inactive, Phase::background, Phase::active},
         {{Action::scheduleSave}, {}, {Action::backgroundFlush, Action::pausePoll}, {Action::foregroundPass}}},
    };
    for (const auto& c : cases) {
        ForegroundSyncCoordinator coordinator;
        Steps got;
        for (Phase p : c.phases) got.push_back(coordinator.transition(p));
        EXPECT_EQ(got, c.actions);
        EXPECT_EQ(coordinator.phase(), c.phases.back());
    }
    EXPECT_EQ(foregroundSyncPhase("background"), Phase::background);
    EXPECT_EQ(foregroundSyncPhase("Active"), std::nullopt);
    EXPECT_EQ(rawValue(Action::backgroundFlush), "backgroundFlush");
    EXPECT_EQ(foregroundSyncAction("foregroundPass"), Action::foregroundPass);
}

namespace {
struct Item {
    std::string id;
    std::optional<Date> stamp;
};
std::int64_t signature(const std::vector<Item>& items) {
    return LocalSignature::of(items, [](const Item& i) { return i.id; }, [](const Item& i) { return i.stamp; });
}
}  // namespace

TEST(LocalSignature, IndependentOfOrderAndSensitiveToContent) {
    // Without items both the count and the sum are 0, and 0 XOR 0 is 0.
    EXPECT_EQ(signature({}), 0);
    std::vector<Item> items{{"a", Date{10}}, {"b", std::nullopt}, {"c", Date{-3.5}}};
    auto reversed = items;
    std::reverse(reversed.begin(), reversed.end());
    // Holds because the hashes are added up, and a sum does not depend on order.
    EXPECT_EQ(signature(items), signature(reversed));

    const auto base = signature(items);
    // Four single changes must each show: an item gone, an item added, a stamp moved from 10 to
    // 11, and an id that differs in letter case.
    EXPECT_NE(base, signature({items[0], items[1]}));
    EXPECT_NE(base, signature({items[0], items[1], items[2], {"d", Date{1}}}));
    EXPECT_NE(base, signature({{"a", Date{11}}, items[1], items[2]}));
    EXPECT_NE(base, signature({{"A", Date{10}}, items[1], items[2]}));
    // No stamp hashes as -1, unlike a stamp at the reference date; both zeros hash alike.
    EXPECT_NE(signature({{"x", std::nullopt}}), signature({{"x", Date{0}}}));
    EXPECT_EQ(signature({{"x", Date{-0.0}}}), signature({{"x", Date{0.0}}}));
    // The price of using -1 for a missing stamp: a real stamp of -1 gives the same signature.
    EXPECT_EQ(signature({{"x", std::nullopt}}), signature({{"x", Date{-1.0}}}));
}

TEST(QuietPass, CanSkipOnlyWhenBothSidesAreClean) {
    // The one case that may skip; the lines after it each break one condition: no clean signature,
    // a different one, a remote change.
    EXPECT_TRUE(QuietPass::canSkip({}, 42, 42));
    EXPECT_FALSE(QuietPass::canSkip({}, 42, std::nullopt));
    EXPECT_FALSE(QuietPass::canSkip({}, 42, 43));
    EXPECT_FALSE(QuietPass::canSkip({"remote"}, 42, 42));
}
