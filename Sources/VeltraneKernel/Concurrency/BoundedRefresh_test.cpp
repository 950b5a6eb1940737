/*
 * Runs bounded fetches, their result streams and the task-or-timeout wait on a single thread whose
 * clocks move only through `advance`, so start times can be compared to the millisecond. The usual
 * path is to build a ManualRuntime and a `Fetches` record, spawn the work, move time, and then
 * check both the outcomes and what the record saw. Tasks keep a raw pointer to that record, so it
 * has to outlive them. Spawned work makes progress only inside `advance` or `runUntilIdle`, so one
 * of these must come before a result is taken.
 */
#include "VeltraneKernel/Concurrency/BoundedRefresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "VeltraneKernel/Concurrency/Runtime.h"

using namespace VeltraneKernel;
using namespace std::chrono_literals;
namespace B = BoundedRefresh;
using Outcomes = std::unordered_map<std::string, B::Outcome>;

namespace {

// Records when each fetch starts and whether it saw cancellation; a fetch of key k sleeps for the
// time the test gives k (cooperatively, so cancellation ends it) or, when `stubborn`, waits for it
// without looking at cancellation.
struct Fetches {
    explicit Fetches(ManualRuntime& rt, std::map<std::string, Duration> takes = {}) : rt(rt), takes(std::move(takes)) {}
    ManualRuntime& rt;
    // Looked up first as "key#n" for the n-th call of a key, counting from 0, and then as the
    // plain key.
    std::map<std::string, Duration> takes;
    bool stubborn = false;
    std::vector<std::pair<std::string, std::int64_t>> starts;
    std::vector<std::string> cancelled;
    std::map<std::string, int> calls;

    // A key without an entry takes 10 s, longer than the per-fetch timeouts used here, so it
    // always loses to its timer. `fetchOne` also reads 10 s as "no entry".
    Duration durationOf(const std::string& key) {
        auto found = takes.find(key);
        return found == takes.end() ? 10s : found->second;
    }
};

Task<void> fetchOne(Fetches* f, std::string key) {
    f->starts.emplace_back(key, f->rt.elapsedMilliseconds());
    // The counter is read before it grows, so the first fetch of "a" asks for "a#0" and the second
    // for "a#1".
    Duration span = f->durationOf(key + "#" + std::to_string(f->calls[key]++));
    // A per-call entry of exactly 10 s cannot be told from a missing one and also falls back to
    // the plain key.
    if (span == 10s) span = f->durationOf(key);
    if (f->stubborn) {
        // The sleep is a task of its own, spawned without this task's stop token, so cancelling
        // the fetch does not shorten it.
        co_await spawn(f->rt.runtime(), f->rt.executor(), sleeping(span));
    } else {
        co_await this_task::sleep(span);
    }
    // Checked after the sleep, so a fetch that ended before its timer leaves no entry. A cancelled
    // fetch still returns normally.
    if (co_await this_task::isCancelled()) {
        f->cancelled.push_back(key);
        // Sorted so that tests can compare the list without depending on the order in which the
        // fetches noticed the cancellation.
        std::sort(f->cancelled.begin(), f->cancelled.end());
    }
}

// The value is the key's length, which lets a test match a value to its key: "aaa" gives 3.
Task<int> fetchValue(Fetches* f, std::string key) {
    co_await fetchOne(f, key);
    co_return static_cast<int>(key.size());
}

std::function<Task<void>(std::string)> fetcher(Fetches& f) {
    // The function holds a pointer to `f`, not a copy, so calls and starts from all fetches land
    // in the one record.
    return [p = &f](std::string key) { return fetchOne(p, std::move(key)); };
}

std::vector<std::string> keys(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Used both as the runtime's first wall time and as `startedAt`, so the elapsed time checked
// against the deadline begins at 0.
const Date start{1000};

}  // namespace

// Every fetch would take 10 s and loses to its 1 s timer. Three start at 0, their slots free
// together at 1000 ms for "4" and "5", and the run is over at 2 s.
TEST(BoundedRefresh, SlotsFreeAsRacesReturn) {
    ManualRuntime rt(start);
    Fetches f(rt);
    auto h = rt.spawn(B::run(keys({"1", "2", "3", "4", "5"}), 3, 1.0, 60, start, fetcher(f)));
    rt.advance(5s);
    ASSERT_TRUE(h.isDone());
    Outcomes all;
    for (auto k : {"1", "2", "3", "4", "5"}) all[k] = B::Outcome::timedOut;
    EXPECT_EQ(h.take(), all);
    EXPECT_EQ(f.starts, (std::vector<std::pair<std::string, std::int64_t>>{
                            {"1", 0}, {"2", 0}, {"3", 0}, {"4", 1000}, {"5", 1000}}));
    EXPECT_EQ(f.cancelled.size(), 5u);  // every losing fetch was cancelled
    // A cancelled sleep must also take its timer out of the clock, or the 10 s entries would still
    // be pending here.
    EXPECT_EQ(rt.monotonic().pendingTimers(), 0u);
}

// `slotLimit` turns 0 and -4 into 1, so the keys run back to back: "b" starts at 100 ms and "c" at
// 100 + 300 = 400 ms.
TEST(BoundedRefresh, ConcurrencyBelowTwoRunsOneAtATime) {
    for (int concurrency : {1, 0, -4}) {
        ManualRuntime rt(start);
        Fetches f{rt, {{"a", 100ms}, {"b", 300ms}, {"c", 200ms}}};
        auto h = rt.spawn(B::run(keys({"a", "b", "c"}), concurrency, 1.0, 60, start, fetcher(f)));
        rt.advance(2s);
        ASSERT_TRUE(h.isDone());
        EXPECT_EQ(h.take(), (Outcomes{{"a", B::Outcome::completed},
                                      {"b", B::Outcome::completed},
                                      {"c", B::Outcome::completed}}));
        EXPECT_EQ(f.starts, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}, {"b", 100}, {"c", 400}}))
            << concurrency;
    }
}

// The deadline is only compared with the elapsed time and never converted to a Duration, so NaN
// and infinity are accepted here, unlike for the per-fetch timeout.
TEST(BoundedRefresh, DeadlineStopsNewStarts) {
    struct Case {
        double startedSecondsAgo;
        double deadline;
        std::size_t fetched;
    } cases[] = {
        {30, 20, 0},          // already past
        {20, 20, 0},          // exactly equal: the test is strict
        {0, std::nan(""), 0}, // never passes
        {0, 1.5, 2},          // keys start at 0 s and 1 s; at 2 s the deadline has passed
        {0, INFINITY, 3},
    };
    for (const auto& c : cases) {
        ManualRuntime rt(start);
        Fetches f{rt, {{"a", 1s}, {"b", 1s}, {"c", 1s}}};
        // Moving `startedAt` back makes time pass before the run begins: 20 s ago with a deadline
        // of 20 fails `20 > 20` on the first key.
        auto h = rt.spawn(B::run(keys({"a", "b", "c"}), 1, 5.0, c.deadline, start - c.startedSecondsAgo, fetcher(f)));
        rt.advance(10s);
        ASSERT_TRUE(h.isDone());
        // Keys that never start are absent from the result rather than marked timed out, so its
        // size equals the number of fetches.
        EXPECT_EQ(h.take().size(), c.fetched) << c.deadline;
        EXPECT_EQ(f.starts.size(), c.fetched);
    }
}

TEST(BoundedRefresh, EmptyListAndBadTimeouts) {
    ManualRuntime rt(start);
    Fetches f(rt);
    auto h = rt.spawn(B::run(std::vector<std::string>{}, 2, 1.0, 60, start, fetcher(f)));
    rt.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    EXPECT_TRUE(h.take().empty());

    // `run` is a coroutine, so the exception from converting the timeout is kept in the task and
    // comes out of `take`.
    auto bad = rt.spawn(B::run(keys({"a"}), 2, INFINITY, 60, start, fetcher(f)));
    rt.runUntilIdle();
    EXPECT_THROW(bad.take(), std::invalid_argument);
    // `stream` is a plain function and converts the timeout before anything else, so it throws
    // from the call itself and the empty fetch function is never invoked.
    EXPECT_THROW((B::stream<std::string, int>(rt.runtime(), keys({"a"}), 1, std::nan(""), 60, start, {})),
                 std::invalid_argument);
    EXPECT_TRUE(f.starts.empty());

    // A timeout of zero or less decides at once unless the fetch is already done.
    auto zero = rt.spawn(B::run(keys({"a", "b"}), 2, -1.0, 60, start, fetcher(f)));
    // No time has to pass: the timers are already due, and the 10 s sleeps end through
    // cancellation.
    rt.runUntilIdle();
    ASSERT_TRUE(zero.isDone());
    EXPECT_EQ(zero.take(), (Outcomes{{"a", B::Outcome::timedOut}, {"b", B::Outcome::timedOut}}));
}

TEST(BoundedRefresh, DuplicateKeyKeepsTheLaterReport) {
    ManualRuntime rt(start);
    // The first fetch of "a" outlasts its timeout (reported at 2 s); the second completes at 0.5 s.
    Fetches f{rt, {{"a#0", 5s}, {"a#1", 500ms}}};
    auto h = rt.spawn(B::run(keys({"a", "a"}), 2, 2.0, 60, start, fetcher(f)));
    rt.advance(3s);
    ASSERT_TRUE(h.isDone());
    // The outcome map is overwritten on each report, so the completion stored at 0.5 s gives way
    // to the timeout reported at 2 s, whatever the order in the list.
    EXPECT_EQ(h.take(), (Outcomes{{"a", B::Outcome::timedOut}}));
    EXPECT_EQ(f.calls["a"], 2);
}

// A race waits for its cancelled loser before it returns, which keeps the slot taken. "a" times
// out at 1 s but sleeps until 3 s, so "b" starts at 3000 ms instead of 1000 and ends at 3100.
TEST(BoundedRefresh, FetchIgnoringCancellationHoldsItsSlot) {
    ManualRuntime rt(start);
    Fetches f{rt, {{"a", 3s}, {"b", 100ms}}};
    f.stubborn = true;
    auto h = rt.spawn(B::run(keys({"a", "b"}), 1, 1.0, 60, start, fetcher(f)));
    rt.advance(2s);
    EXPECT_FALSE(h.isDone());  // "a" is decided at 1 s but reported only when its fetch returns
    rt.advance(2s);
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), (Outcomes{{"a", B::Outcome::timedOut}, {"b", B::Outcome::completed}}));
    EXPECT_EQ(f.starts, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}, {"b", 3000}}));
}

// Cancellation ends both the fetch and the timer of each race in flight. The cancelled fetches
// return normally, yet the expected outcome is the timer's `timedOut`. "d" is absent because no
// key starts once stop is requested.
TEST(BoundedRefresh, CancellingRunCancelsInFlightAndStartsNothingMore) {
    ManualRuntime rt(start);
    Fetches f{rt, {{"a", 200ms}}};
    auto h = rt.spawn(B::run(keys({"a", "b", "c", "d"}), 2, 5.0, 60, start, fetcher(f)));
    rt.advance(500ms);  // "a" completed, "c" started
    h.cancel();
    rt.runUntilIdle();
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take(), (Outcomes{{"a", B::Outcome::completed},
                                  {"b", B::Outcome::timedOut},
                                  {"c", B::Outcome::timedOut}}));
    EXPECT_EQ(f.starts.size(), 3u);
    EXPECT_EQ(f.cancelled, keys({"b", "c"}));
}

namespace {
// Reads up to `most` pairs and cancels the stream only when it got that many; a stream that ends
// earlier is left alone. The stream is passed by pointer and must outlive this task.
Task<std::vector<std::pair<std::string, B::Settled<int>>>> readAll(B::StreamOf<std::string, int>* s, std::size_t most) {
    std::vector<std::pair<std::string, B::Settled<int>>> got;
    while (got.size() < most) {
        auto next = co_await s->next();
        if (!next) break;
        got.push_back(std::move(*next));
    }
    if (got.size() == most) s->cancel();
    co_return got;
}
}  // namespace

// Pairs arrive by finishing time, not list order: "b" at 100 ms, "aaa" at 300 ms, and "cc" at 1 s,
// when its timer beats the 5 s fetch.
TEST(BoundedRefresh, StreamYieldsInFinishingOrder) {
    ManualRuntime rt(start);
    Fetches f{rt, {{"aaa", 300ms}, {"b", 100ms}, {"cc", 5s}}};
    auto s = B::stream<std::string, int>(rt.runtime(), keys({"aaa", "b", "cc"}), 3, 1.0, 60, start,
                                         [p = &f](std::string k) { return fetchValue(p, std::move(k)); });
    rt.runUntilIdle();
    EXPECT_EQ(f.starts.size(), 3u);  // the work starts before anything is read
    auto h = rt.spawn(readAll(&s, 10));
    rt.advance(2s);
    ASSERT_TRUE(h.isDone());
    auto got = h.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(std::string("b"), B::Settled<int>::completed(1)));
    EXPECT_EQ(got[1], std::make_pair(std::string("aaa"), B::Settled<int>::completed(3)));
    EXPECT_EQ(got[2], std::make_pair(std::string("cc"), B::Settled<int>::timedOut()));

    // Two ways to get a stream that ends without a pair: an empty list, and a key whose start lies
    // at least 100 s back, past the 60 s deadline.
    for (double ago : {0.0, 100.0}) {
        auto empty = B::stream<std::string, int>(rt.runtime(), ago ? keys({"x"}) : keys({}), 1, 1.0, 60, start - ago,
                                                 [p = &f](std::string k) { return fetchValue(p, std::move(k)); });
        auto e = rt.spawn(readAll(&empty, 10));
        rt.runUntilIdle();
        ASSERT_TRUE(e.isDone());
        EXPECT_TRUE(e.take().empty());
    }
    EXPECT_EQ(f.starts.size(), 3u);
}

TEST(BoundedRefresh, StoppingTheStreamStopsFetching) {
    ManualRuntime rt(start);
    Fetches f{rt, {{"a", 100ms}}};
    auto s = B::stream<std::string, int>(rt.runtime(), keys({"a", "b", "c", "d", "e"}), 2, 5.0, 60, start,
                                         [p = &f](std::string k) { return fetchValue(p, std::move(k)); });
    auto h = rt.spawn(readAll(&s, 1));
    // `refresh` reports a pair and refills the slot without suspending in between, which is how
    // "c" gets started by the very pair that makes the reader stop.
    rt.advance(1s);
    ASSERT_TRUE(h.isDone());
    EXPECT_EQ(h.take().size(), 1u);
    // "a" finished and "c" took its slot before the consumer stopped; "b" and "c" saw cancellation,
    // and "d" and "e" were never fetched.
    EXPECT_EQ(f.starts.size(), 3u);
    EXPECT_EQ(f.cancelled, keys({"b", "c"}));
    // Goes past the 5 s timeouts to show that no later event starts another key.
    rt.advance(10s);
    EXPECT_EQ(f.starts.size(), 3u);
    EXPECT_EQ(rt.monotonic().pendingTimers(), 0u);
}

TEST(BoundedRefresh, FirstToFinish) {
    ManualRuntime rt(start);
    auto quick = rt.spawn(sleeping(10ms));
    auto waitQuick = rt.spawn(B::firstToFinish(quick, 5.0));
    rt.advance(10ms);
    EXPECT_TRUE(waitQuick.isDone());
    EXPECT_EQ(rt.monotonic().pendingTimers(), 0u);  // the timer that lost was cancelled

    auto slow = rt.spawn(sleeping(10s));
    auto waitSlow = rt.spawn(B::firstToFinish(slow, 5.0));
    // Stops 1 ms short of the 5 s timeout to pin down the exact moment at which the wait ends.
    rt.advance(4999ms);
    EXPECT_FALSE(waitSlow.isDone());
    rt.advance(1ms);
    EXPECT_TRUE(waitSlow.isDone());
    EXPECT_FALSE(slow.isDone());  // the watched task keeps running
    EXPECT_FALSE(slow.isCancelled());
    // 4999 ms + 1 ms + 5 s is exactly the 10 s the watched task needs, so the wait has neither
    // shortened nor delayed it.
    rt.advance(5s);
    EXPECT_TRUE(slow.isDone());
}

namespace {
Task<void> throwingFetch(std::string) {
    throw std::runtime_error("fetch failed");
    // Never reached, but it makes the function a coroutine, so the exception is kept in the task
    // instead of leaving the call.
    co_return;
}
}  // namespace

// The same failure shows up differently: `run` passes the exception to whoever takes its result,
// while a stream's reader just sees the end, because `produce` finishes the stream before it
// rethrows.
TEST(BoundedRefresh, AFailingFetchEndsTheRunAndFinishesTheStream) {
    ManualRuntime rt;
    auto run = rt.spawn(BoundedRefresh::run<std::string>({"a", "b"}, 2, 1.0, 60, Date{0}, throwingFetch));
    rt.advance(2s);
    ASSERT_TRUE(run.isDone());
    EXPECT_THROW(run.take(), std::runtime_error);

    auto stream = BoundedRefresh::stream<std::string, int>(rt.runtime(), {"a"}, 1, 1.0, 60, Date{0},
                                                           [](std::string) -> Task<int> {
                                                               throw std::runtime_error("fetch failed");
                                                               co_return 0;
                                                           });
    // The stream is a parameter, not a capture: the lambda object is gone after this statement,
    // while parameters live on in the coroutine's frame.
    auto read = rt.spawn([](BoundedRefresh::StreamOf<std::string, int>* s) -> Task<bool> {
        co_return (co_await s->next()).has_value();
    }(&stream));
    rt.advance(2s);
    ASSERT_TRUE(read.isDone());
    EXPECT_FALSE(read.take());
}
