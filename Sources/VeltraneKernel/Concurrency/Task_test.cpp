/*
 * Exercises tasks, groups, streams, executors and clocks without real waiting. Small coroutines
 * sleep, throw or report their state; a test spawns them on a ManualRuntime, drains the ready work
 * with runUntilIdle or moves time with advance, and then inspects the join handle. Because time
 * stands still between those calls, a test can assert what is finished at an exact moment. The
 * last test drives the clocks directly, with no task involved.
 */
#include "VeltraneKernel/Concurrency/Task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VeltraneKernel/Concurrency/Runtime.h"

using namespace VeltraneKernel;
using namespace std::chrono_literals;

namespace {

// The value is logged on waking, so a shared log records the order in which the sleeps ended,
// independent of who collects the results.
Task<int> sleepThen(int value, Duration span, std::vector<int>* log = nullptr) {
    co_await this_task::sleep(span);
    if (log) log->push_back(value);
    co_return value;
}

// The tasks are handed over unstarted and run one after the other: sleeps of 10 ms and 5 ms take
// 15 ms together, not 10.
Task<int> sum(Task<int> a, Task<int> b) {
    int x = co_await a;
    int y = co_await b;
    co_return x + y;
}

Task<int> thrower() {
    co_await this_task::sleep(1ms);
    throw std::runtime_error("boom");
}

// A cancelled sleep returns normally instead of throwing, which is what lets the flag be read
// afterwards.
Task<bool> cancelledAfterSleep(Duration span) {
    co_await this_task::sleep(span);
    co_return co_await this_task::isCancelled();
}

}  // namespace

TEST(Task, AwaitsInOrderAndPassesValuesAndErrors) {
    ManualRuntime rt;
    auto h = rt.spawn(sum(sleepThen(2, 10ms), sleepThen(3, 5ms)));
    rt.runUntilIdle();
    EXPECT_FALSE(h.isDone());
    rt.advance(10ms);
    EXPECT_FALSE(h.isDone());  // the second sleep starts after the first
    rt.advance(5ms);
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), 5);
    EXPECT_THROW(h.take(), std::logic_error);  // a value is taken once

    auto failing = rt.spawn(thrower());
    rt.advance(1ms);
    ASSERT_TRUE(failing.isDone());
    // The exception that ended the task is kept in its handle and surfaces here, not in advance.
    EXPECT_THROW(failing.take(), std::runtime_error);
}

TEST(Task, CancellationEndsASleepEarlyAndReachesChildren) {
    ManualRuntime rt;
    auto h = rt.spawn(cancelledAfterSleep(1h));
    rt.runUntilIdle();
    EXPECT_EQ(rt.monotonic().pendingTimers(), 1u);
    h.cancel();
    rt.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    EXPECT_TRUE(h.take());
    EXPECT_EQ(rt.monotonic().pendingTimers(), 0u);  // the timer was taken down

    // A cancelled parent cancels the children of its group, started before or after.
    auto parent = rt.spawn([]() -> Task<std::vector<bool>> {
        auto& context = co_await this_task::context();
        TaskGroup<bool> group(context);
        group.add(cancelledAfterSleep(1h));
        co_await this_task::sleep(1s);
        group.add(cancelledAfterSleep(1h));
        std::vector<bool> seen;
        while (auto r = co_await group.next()) seen.push_back(*r);
        co_return seen;
    }());
    // Gives the parent time to start its first child and enter its own sleep before the
    // cancellation arrives.
    rt.advance(100ms);
    parent.cancel();
    rt.runUntilIdle();
    ASSERT_TRUE(parent.isDone());
    EXPECT_EQ(parent.take(), (std::vector<bool>{true, true}));
    // Time still stands at the 100 ms advanced above, so none of the long sleeps was waited out.
    EXPECT_EQ(rt.elapsedMilliseconds(), 100);
}

// Children are added as 1, 2, 3 with sleeps of 30, 10 and 20 ms, so they finish as 2, 3, 1. The
// log shows the order of waking and the returned vector the order in which next() hands out
// results; both must agree.
TEST(Task, GroupYieldsInFinishingOrder) {
    ManualRuntime rt;
    std::vector<int> log;
    auto h = rt.spawn([](std::vector<int>* log) -> Task<std::vector<int>> {
        TaskGroup<int> group(co_await this_task::context());
        group.add(sleepThen(1, 30ms, log));
        group.add(sleepThen(2, 10ms, log));
        group.add(sleepThen(3, 20ms, log));
        // next() gives an empty optional once no child is left, which ends the loop.
        std::vector<int> order;
        while (auto r = co_await group.next()) order.push_back(*r);
        co_return order;
    }(&log));
    rt.advance(1s);
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(log, (std::vector<int>{2, 3, 1}));
}

TEST(Task, FirstOfReportsTheFirstToEnd) {
    ManualRuntime rt;
    auto a = rt.spawn(sleepThen(1, 20ms));
    auto b = rt.spawn(sleepThen(2, 10ms));
    // The handles are passed as parameters because those are copied into the coroutine frame.
    // Captures would stay in the temporary closure, which is gone before the coroutine runs on.
    auto h = rt.spawn([](JoinHandle<int> a, JoinHandle<int> b) -> Task<int> { co_return co_await firstOf(a, b); }(a, b));
    rt.advance(15ms);
    ASSERT_TRUE(h.isDone());
    // This is the zero-based position of b among the arguments, not its value, which is 2.
    EXPECT_EQ(h.take(), 1);
    // Losing the race does not cancel a; it sleeps on to its own 20 ms mark.
    EXPECT_FALSE(a.isDone());
    rt.advance(10ms);
    EXPECT_TRUE(a.isDone());
}

TEST(Task, StreamBuffersUntilReadAndTerminatesOnce) {
    ManualRuntime rt;
    auto [stream, continuation] = AsyncStream<int>::make();
    int terminations = 0;
    continuation.onTermination([&] { ++terminations; });
    // Nobody is reading yet, so 1 and 2 have to wait in the buffer. They stay readable after
    // finish(), while the later 3 is refused.
    EXPECT_TRUE(continuation.yield(1));
    EXPECT_TRUE(continuation.yield(2));
    continuation.finish();
    EXPECT_FALSE(continuation.yield(3));
    EXPECT_EQ(terminations, 1);
    auto h = rt.spawn([](AsyncStream<int>* s) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await s->next()) got.push_back(*v);
        co_return got;
    }(&stream));
    rt.runUntilIdle();
    EXPECT_EQ(h.take(), (std::vector<int>{1, 2}));

    auto [other, producer] = AsyncStream<int>::make();
    producer.onTermination([&] { ++terminations; });
    // Ending the stream from the reader's side also runs the termination handler. The counter is
    // shared with the first stream, hence 2.
    other.cancel();
    EXPECT_EQ(terminations, 2);
    EXPECT_FALSE(producer.yield(1));
    EXPECT_TRUE(producer.isCancelled());
}

namespace {
// Reports the executor of the task context it runs in.
Task<Executor*> where() { co_return (co_await this_task::context()).executor; }
Task<std::vector<Executor*>> visit(Executor* target) {
    std::vector<Executor*> seen;
    seen.push_back(co_await where());
    // Only the task passed to runOn moves to the target; the calls before and after it show where
    // visit itself runs.
    seen.push_back(co_await this_task::runOn(*target, where()));
    seen.push_back(co_await where());
    co_return seen;
}
}  // namespace

TEST(Task, RunOnComesBackToTheCallersExecutor) {
    ManualRuntime rt;
    SerialExecutor other;
    auto h = spawn(rt.runtime(), other, visit(&rt.executor()));
    // The task hops between two queues, so draining one can put work into the other. The sum calls
    // both drains on each pass, and the loop ends when neither has run anything.
    while (other.runUntilIdle() + rt.runUntilIdle() > 0) {
    }
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), (std::vector<Executor*>{&other, &rt.executor(), &other}));
}

TEST(MonotonicClock, TimersAndSpans) {
    SystemMonotonicClock clock;
    const auto before = clock.now();
    bool fired = false;
    EXPECT_EQ(clock.addTimer(before, [&] { fired = true; }), 0u);  // already due: fires at once
    EXPECT_TRUE(fired);
    auto id = clock.addTimer(clock.now() + 1h, [] {});
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.removeTimer(id);
    // Removing an id a second time has no effect.
    clock.removeTimer(id);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    ManualMonotonicClock manual;
    std::vector<int> order;
    // Timers are added out of deadline order. Advancing by 20 ms fires the two due at 10 ms, in
    // the order they were added, and leaves the one at 30 ms pending.
    manual.addTimer(manual.now() + 30ms, [&] { order.push_back(3); });
    manual.addTimer(manual.now() + 10ms, [&] { order.push_back(1); });
    manual.addTimer(manual.now() + 10ms, [&] { order.push_back(2); });
    manual.advance(20ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    manual.advanceTo(MonotonicInstant{});  // never backwards
    EXPECT_EQ(manual.now().sinceOrigin, 20ms);
    EXPECT_EQ(manual.nextDeadline(), MonotonicInstant{30ms});

    EXPECT_EQ(durationFromSeconds(1.5), 1500ms);
    // Negative spans become zero and spans too large for Duration stop at its maximum, but
    // infinity is refused.
    EXPECT_EQ(durationFromSeconds(-2), Duration::zero());
    EXPECT_EQ(durationFromSeconds(1e300), Duration::max());
    EXPECT_THROW(durationFromSeconds(INFINITY), std::invalid_argument);
    // Adding to an instant saturates instead of overflowing.
    EXPECT_EQ(MonotonicInstant{1s} + Duration::max(), MonotonicInstant{Duration::max()});
}
