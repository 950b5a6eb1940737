/*
 * Drives sync passes on a manual runtime, where the tests advance the time themselves, so event
 * times and durations can be compared exactly. Fake stages sleep for a set time and write their
 * start and end to a trace; the observer and after-tier hooks write to the same trace, which turns
 * the runner's steps into one ordered list of strings. A typical test spawns a pass, advances the
 * clock and takes the report from the handle once it is done. Other tests check the enum texts,
 * the report's derived values and the plan without running a pass.
 */
#include "VeltraneKernel/Sync/SyncPass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VeltraneKernel/Concurrency/Runtime.h"

using namespace VeltraneKernel;
using namespace std::chrono_literals;
using O = SyncStageOutcome;
using T = SyncTier;
using R = SyncPassReason;
using Ids = std::vector<std::string>;

namespace {

// What happened, with the manual clock's milliseconds.
struct Trace {
    explicit Trace(ManualRuntime& rt) : rt(rt) {}
    // Held by reference, so the runtime must be declared before the trace and outlive it.
    ManualRuntime& rt;
    std::vector<std::string> events;
    void add(const std::string& what) { events.push_back(what + "@" + std::to_string(rt.elapsedMilliseconds())); }
};

// A stage body that logs, sleeps and logs again. Cancellation ends the sleep early, and the second
// entry tells which way it went; the given outcome is returned either way, so a cancelled stage
// still reports one.
Task<SyncStageOutcome> act(Trace* trace, std::string id, Duration takes, SyncStageOutcome outcome) {
    trace->add("start " + id);
    co_await this_task::sleep(takes);
    trace->add((co_await this_task::isCancelled() ? "cancelled " : "end ") + id);
    co_return outcome;
}

SyncStage stage(Trace& trace, std::string id, SyncTier tier, Duration takes = 100ms, O outcome = O::unchanged,
                bool foregroundOnly = false) {
    // The lambda is not a coroutine itself: it copies its values into act's parameters, so the
    // task does not depend on the closure. Copies of the stage write to the same trace through the
    // pointer.
    return SyncStage(id, tier, foregroundOnly, [t = &trace, id, takes, outcome] { return act(t, id, takes, outcome); });
}

SyncPassRunner::Observe observer(Trace& trace) {
    return [t = &trace](const std::string& id, O outcome, Duration) {
        t->add("observe " + id + " " + std::string(rawValue(outcome)));
    };
}

SyncPassRunner::AfterTier afterTier(Trace& trace) {
    // This lambda is a coroutine and reads t through its closure, which the runner holds for the
    // length of the pass.
    return [t = &trace](SyncTier tier) -> Task<void> {
        t->add("after " + std::to_string(static_cast<int>(tier)));
        co_return;
    };
}

}  // namespace

TEST(SyncPassTypes, CasesAndTexts) {
    EXPECT_EQ(syncStageOutcome("pushed"), O::pushed);
    EXPECT_EQ(syncStageOutcome("Pushed"), std::nullopt);
    // Walks the case table, so an outcome added there is checked for its round trip too, and fails
    // here if it counts as activity.
    for (auto o : allSyncStageOutcomes) {
        EXPECT_EQ(syncStageOutcome(rawValue(o)), o);
        EXPECT_EQ(isActivity(o), o == O::changed);
    }
    EXPECT_EQ(syncTier(3), T::deferred);
    EXPECT_EQ(syncTier(4), std::nullopt);
    EXPECT_FALSE(isConcurrent(T::ordered));
    EXPECT_TRUE(isConcurrent(T::deferred));
    EXPECT_EQ(rawValue(R::explicit_), "explicit");
    EXPECT_EQ(syncPassReason("foreground"), R::foreground);
    EXPECT_EQ(syncPassReason("push"), std::nullopt);
}

TEST(SyncPassTypes, ReportDerivedValues) {
    SyncPassReport report(R::poll);
    // With no outcomes, nothing contradicts "all skipped" and nothing is changed.
    EXPECT_TRUE(report.ranNothing());
    EXPECT_FALSE(report.foundActivity());
    // Pushed is not activity, yet it does mean that something ran.
    report.outcomes = {{"a", O::pushed}, {"b", O::skipped}};
    EXPECT_FALSE(report.foundActivity());
    EXPECT_FALSE(report.ranNothing());
    report.outcomes = {{"a", O::skipped}, {"b", O::skipped}};
    EXPECT_TRUE(report.ranNothing());
    report.outcomes["c"] = O::timedOut;  // a timeout is not "nothing to do"
    EXPECT_FALSE(report.ranNothing());
    report.outcomes["d"] = O::changed;
    EXPECT_TRUE(report.foundActivity());
    EXPECT_EQ(report.outcome("d"), O::changed);
    EXPECT_EQ(report.outcome("x"), std::nullopt);
}

TEST(SyncPassPlan, OrdersTiersAndKeepsInputOrder) {
    ManualRuntime rt;
    Trace trace(rt);
    // The tiers are mixed up and none is setup, so the plan has three entries and index 2 is
    // deferred. In the input fg stands between o1 and o2, and in a foreground pass it must come
    // out there.
    const std::vector<SyncStage> stages{
        stage(trace, "d1", T::deferred),  stage(trace, "o1", T::ordered),
        stage(trace, "l1", T::listening), stage(trace, "fg", T::ordered, 1ms, O::unchanged, true),
        stage(trace, "o2", T::ordered),   stage(trace, "d2", T::deferred),
    };
    struct Case {
        R reason;
        Ids order;
        std::size_t tiers;
    } cases[] = {
        {R::poll, {"l1", "o1", "o2", "d1", "d2"}, 3},
        {R::explicit_, {"l1", "o1", "o2", "d1", "d2"}, 3},
        {R::foreground, {"l1", "o1", "fg", "o2", "d1", "d2"}, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SyncPassPlan::startOrder(stages, c.reason), c.order);
        auto plan = SyncPassPlan::tiers(stages, c.reason);
        ASSERT_EQ(plan.size(), c.tiers);
        EXPECT_EQ(plan[0].first, T::listening);
        EXPECT_EQ(plan[2].first, T::deferred);
    }
    EXPECT_TRUE(SyncPassPlan::tiers({}, R::poll).empty());
}

TEST(SyncPassRunner, EmptyPass) {
    ManualRuntime rt;
    // Nothing sleeps in this pass, so running the ready tasks is enough without advancing the
    // clock.
    auto h = rt.spawn(SyncPassRunner::run({}, R::explicit_, 1s));
    rt.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    auto report = h.take();
    EXPECT_EQ(report, SyncPassReport(R::explicit_));
    EXPECT_TRUE(report.ranNothing());
}

TEST(SyncPassRunner, OrderedTierRunsOneAfterAnotherAndSideBySideTiersInterleave) {
    ManualRuntime rt;
    Trace trace(rt);
    // Listed out of tier order: l1 and l2 must still go first. Side by side they take 300 ms, then
    // o1 and o2 in turn take 100 + 50 ms and s1 takes 10 ms, so the last event falls at 460.
    std::vector<SyncStage> stages{
        stage(trace, "o1", T::ordered, 100ms, O::pushed), stage(trace, "o2", T::ordered, 50ms),
        stage(trace, "l1", T::listening, 300ms, O::changed), stage(trace, "l2", T::listening, 100ms),
        stage(trace, "s1", T::setup, 10ms),
    };
    auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s, afterTier(trace), observer(trace)));
    rt.advance(2s);
    ASSERT_TRUE(h.isDone());
    auto report = h.take();
    EXPECT_EQ(trace.events, (std::vector<std::string>{
                                "start l1@0", "start l2@0", "end l2@100", "end l1@300",
                                // side by side: observed in completion order once both ended
                                "observe l2 unchanged@300", "observe l1 changed@300", "after 0@300",
                                "start o1@300", "end o1@400", "observe o1 pushed@400", "start o2@400",
                                "end o2@450", "observe o2 unchanged@450", "after 1@450", "start s1@450",
                                "end s1@460", "observe s1 unchanged@460", "after 2@460"}));
    EXPECT_EQ(report.started, (Ids{"l1", "l2", "o1", "o2", "s1"}));
    EXPECT_EQ(report.durations.at("l1"), 300ms);
    EXPECT_EQ(report.durations.at("l2"), 100ms);
    EXPECT_EQ(report.durations.at("o2"), 50ms);
    EXPECT_TRUE(report.foundActivity());
    EXPECT_TRUE(report.timedOut.empty());
}

TEST(SyncPassRunner, DeferredStagesAreBoundedAndCancelledWhenLate) {
    // One stage takes the runner's one-after-another path and two take the task group, so the
    // budget is checked on both.
    for (std::size_t count : {1u, 2u}) {
        ManualRuntime rt;
        Trace trace(rt);
        std::vector<SyncStage> stages{stage(trace, "late", T::deferred, 5s, O::changed)};
        if (count == 2) stages.push_back(stage(trace, "quick", T::deferred, 200ms, O::changed));
        auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s, {}, observer(trace)));
        // Exactly the budget: late needs 5 s and is cut off at 1000 ms, while quick has ended at
        // 200 ms.
        rt.advance(1s);
        ASSERT_TRUE(h.isDone()) << count;
        auto report = h.take();
        EXPECT_EQ(report.outcome("late"), O::timedOut);
        EXPECT_EQ(report.timedOut, Ids{"late"});
        EXPECT_EQ(report.durations.at("late"), 1s);
        if (count == 2) {
            EXPECT_EQ(report.outcome("quick"), O::changed);
            EXPECT_EQ(report.durations.at("quick"), 200ms);
        }
        // The late stage was told to stop at the budget, so nothing of it outlives the pass.
        EXPECT_NE(std::find(trace.events.begin(), trace.events.end(), "cancelled late@1000"), trace.events.end());
        // Neither the stage's 5 s sleep nor a budget timer may remain on the clock.
        EXPECT_EQ(rt.monotonic().pendingTimers(), 0u);
        EXPECT_FALSE(report.ranNothing());
        EXPECT_EQ(report.foundActivity(), count == 2);
    }
}

TEST(SyncPassRunner, NonDeferredStagesAreNotBounded) {
    ManualRuntime rt;
    Trace trace(rt);
    auto h = rt.spawn(SyncPassRunner::run({stage(trace, "slow", T::setup, 30s)}, R::poll, 1s));
    // The 1 s budget is long past here, yet a setup stage keeps its full 30 s.
    rt.advance(29s);
    EXPECT_FALSE(h.isDone());
    rt.advance(1s);
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take().outcome("slow"), O::unchanged);
}

TEST(SyncPassRunner, CancellationBeforeAndDuringAPass) {
    {
        ManualRuntime rt;
        Trace trace(rt);
        auto h = rt.spawn(SyncPassRunner::run({stage(trace, "a", T::ordered)}, R::poll, 1s, afterTier(trace)));
        // Cancelled before the runtime has run the task, so the check ahead of the first tier ends
        // the pass with an untouched report and no after-tier call.
        h.cancel();
        rt.advance(1s);
        EXPECT_EQ(h.take(), SyncPassReport(R::poll));
        EXPECT_TRUE(trace.events.empty());
    }
    {
        ManualRuntime rt;
        Trace trace(rt);
        std::vector<SyncStage> stages{stage(trace, "o1", T::ordered, 1s), stage(trace, "o2", T::ordered),
                                      stage(trace, "o3", T::ordered), stage(trace, "s1", T::setup)};
        auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s, afterTier(trace), observer(trace)));
        // The cancel at 100 ms wakes o1 from its sleep, and its outcome is recorded. The other two
        // ordered stages are named in started but do not run, and the tier of s1 is not entered.
        rt.advance(100ms);
        h.cancel();
        rt.advance(1s);
        ASSERT_TRUE(h.isDone());
        auto report = h.take();
        EXPECT_EQ(report.started, (Ids{"o1", "o2", "o3"}));
        EXPECT_EQ(report.outcomes.size(), 1u);
        EXPECT_EQ(report.durations.at("o1"), 100ms);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"start o1@0", "cancelled o1@100",
                                                          "observe o1 unchanged@100", "after 1@100"}));
    }
    {
        // In a side-by-side tier the runner waits for every stage, records them and ends the pass after.
        ManualRuntime rt;
        Trace trace(rt);
        std::vector<SyncStage> stages{stage(trace, "l1", T::listening, 1s), stage(trace, "l2", T::listening, 50ms),
                                      stage(trace, "s1", T::setup)};
        auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s, afterTier(trace)));
        // By now l2 has ended at 50 ms; the cancel wakes l1 at 100 ms instead of 1 s.
        rt.advance(100ms);
        h.cancel();
        rt.advance(1s);
        ASSERT_TRUE(h.isDone());
        auto report = h.take();
        EXPECT_EQ(report.outcomes.size(), 2u);
        EXPECT_EQ(report.started, (Ids{"l1", "l2"}));
        EXPECT_EQ(trace.events.back(), "after 0@100");
    }
}

TEST(SyncPassRunner, CancellingThePassLeavesABoundedRaceRunning) {
    ManualRuntime rt;
    Trace trace(rt);
    std::vector<SyncStage> stages{stage(trace, "d1", T::deferred, 300ms, O::changed),
                                  stage(trace, "d2", T::deferred, 100ms)};
    auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s));
    // Both races are under way when the cancel arrives at 50 ms. Unlike an unbounded stage, d1 is
    // not woken by it: its work is a top-level task, so it sleeps the full 300 ms and keeps its
    // outcome.
    rt.advance(50ms);
    h.cancel();
    rt.advance(1s);
    ASSERT_TRUE(h.isDone());
    auto report = h.take();
    EXPECT_EQ(report.outcome("d1"), O::changed);
    EXPECT_EQ(report.durations.at("d1"), 300ms);
    EXPECT_TRUE(report.timedOut.empty());
}

TEST(SyncPassRunner, DuplicateIdsBothRunAndTheLastRecordStands) {
    ManualRuntime rt;
    Trace trace(rt);
    // The ordered tier runs these in turn, so failed is recorded second and replaces changed in
    // the map, while started keeps both ids.
    std::vector<SyncStage> stages{stage(trace, "x", T::ordered, 10ms, O::changed),
                                  stage(trace, "x", T::ordered, 10ms, O::failed)};
    auto h = rt.spawn(SyncPassRunner::run(stages, R::poll, 1s));
    rt.advance(1s);
    auto report = h.take();
    EXPECT_EQ(report.started, (Ids{"x", "x"}));
    EXPECT_EQ(report.outcome("x"), O::failed);
    EXPECT_EQ(report.outcomes.size(), 1u);
}

TEST(SyncPassRunner, BoundedGivesTheOutcomeOrNothing) {
    ManualRuntime rt;
    Trace trace(rt);
    // Both races start at 0 with 20 ms to spend: a needs 10 ms and ends in time, b needs 30 ms and
    // is cancelled at 20.
    auto inTime = rt.spawn(SyncPassRunner::bounded([t = &trace] { return act(t, "a", 10ms, O::pushed); }, 20ms));
    auto late = rt.spawn(SyncPassRunner::bounded([t = &trace] { return act(t, "b", 30ms, O::pushed); }, 20ms));
    rt.advance(1s);
    EXPECT_EQ(inTime.take(), O::pushed);
    EXPECT_EQ(late.take(), std::nullopt);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"start a@0", "start b@0", "end a@10", "cancelled b@20"}));
}
