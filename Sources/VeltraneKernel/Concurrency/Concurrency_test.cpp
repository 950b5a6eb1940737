// Tests that run the logging and the task runtime from several threads at once. They also make up a
// second test program built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeltraneKernel/Concurrency/BoundedRefresh.h"
#include "VeltraneKernel/Concurrency/Runtime.h"
#include "VeltraneKernel/Logging/Log.h"
#include "VeltraneKernel/Logging/PlatformLog.h"
#include "VeltraneKernel/Sync/SyncPass.h"

using namespace VeltraneKernel;
using namespace std::chrono_literals;

namespace {
// Returns only when all threads are done, because destroying the vector joins them. They share one
// `body` by reference, so whatever it touches must stand concurrent use; `t` is copied so that
// each thread keeps its own number.
template <class F>
void onThreads(int count, F body) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back([&body, t] { body(t); });
}
}  // namespace

TEST(Concurrency, LoggingFromManyThreads) {
    auto platform = std::make_shared<CollectingPlatformLog>();
    // The log is shared by the whole process, so the sink and level are set and old entries
    // cleared before the exact counts below can hold.
    Log::setPlatformLog(platform);
    Log::setMinimumLevel(Log::Level::info);
    Log::clear();
    CollectingLogger collecting;
    onThreads(6, [&](int t) {
        for (int i = 0; i < 300; ++i) {
            Log::info(Log::allCategories[(t + i) % 10], [&] { return std::to_string(t * 1000 + i); });
            collecting.log(Log::Level::debug, Log::Category::sync, "x");
            // Mixes reads, an export and level changes with the writes, six times per thread. The
            // level is set to the value it already has, so no entry is filtered out.
            if (i % 50 == 0) {
                (void)Log::recent(Log::Category::sync, Log::Level::warning);
                (void)Log::exportText();
                Log::setMinimumLevel(Log::Level::info);
            }
        }
    });
    auto entries = Log::recent();
    // 6 threads times 300 entries; a lower number would mean lost entries.
    EXPECT_EQ(entries.size(), 1800u);
    // Ids must rise strictly in stored order, so taking an id and storing the entry must not be
    // split by another thread's entry.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].id, entries[i].id);
    EXPECT_EQ(collecting.entries().size(), 1800u);
    EXPECT_EQ(platform->records().size(), 1800u);
    // Ten categories are in use, so more than ten handles would mean that threads racing on a
    // category each made their own.
    EXPECT_LE(platform->handlesMade(), 10u);
    Log::clear();
}

// Threads 0 and 2 add 200 timers each while 1 and 3 move the clock, so a deadline may already have
// passed when its timer is added. Every timer must still fire exactly once, 400 in all.
TEST(Concurrency, ManualClocksFromManyThreads) {
    ManualMonotonicClock clock;
    std::atomic<int> fired{0};
    onThreads(4, [&](int t) {
        for (int i = 0; i < 200; ++i) {
            if (t % 2 == 0) {
                clock.addTimer(clock.now() + 1ms * (i % 7), [&] { fired.fetch_add(1); });
            } else {
                clock.advance(1ms);
            }
        }
    });
    // Deadlines lie at most 6 ms ahead of the time read for them, so one more second reaches those
    // still pending.
    clock.advance(1s);
    EXPECT_EQ(fired.load(), 400);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

namespace {
// Hops onto the pool, counts how many are in flight, and either returns at once or sleeps until
// cancelled.
struct InFlight {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
};

Task<void> poolFetch(InFlight* f, const Runtime* runtime, bool hang) {
    co_await this_task::switchTo(*runtime->concurrent);
    f->calls.fetch_add(1);
    // `fetch_add` returns the count before this fetch, hence the + 1.
    int inFlight = f->now.fetch_add(1) + 1;
    int most = f->most.load();
    // Raises the maximum without a lock. A failed exchange reloads `most`, and the loop ends once
    // the stored value is at least this fetch's count.
    while (inFlight > most && !f->most.compare_exchange_weak(most, inFlight)) {
    }
    // In practice only cancellation ends this sleep. It then returns instead of throwing, so the
    // count below still goes down.
    if (hang) co_await this_task::sleep(1h);
    f->now.fetch_sub(1);
}

// Only "k0" returns at once; every other key hangs until it is cancelled.
Task<int> poolValue(InFlight* f, const Runtime* runtime, std::string key) {
    co_await poolFetch(f, runtime, key != "k0");
    co_return static_cast<int>(key.size());
}

std::vector<std::string> manyKeys(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(std::string("k").append(std::to_string(i)));
    return keys;
}
}  // namespace

TEST(Concurrency, BoundedRefreshOnAThreadPool) {
    SystemRuntime rt(4);
    const Runtime* runtime = &rt.runtime();
    const Date now = rt.runtime().wall->now();
    for (bool hang : {false, true}) {
        InFlight f;
        // Fetches that return at once complete; hanging ones lose to a zero timeout and are cancelled.
        auto h = rt.spawn(BoundedRefresh::run<std::string>(
            manyKeys(40), 3, hang ? 0.0 : 3600.0, 3600, now,
            [&f, runtime, hang](std::string) { return poolFetch(&f, runtime, hang); }));
        // `run` waits for every fetch it started, so none still uses `f` when this round's record
        // goes out of scope.
        auto outcomes = h.get();
        ASSERT_EQ(outcomes.size(), 40u);
        for (const auto& [key, outcome] : outcomes)
            EXPECT_EQ(outcome, hang ? BoundedRefresh::Outcome::timedOut : BoundedRefresh::Outcome::completed);
        // Holds for the hanging round too, since a timed-out fetch gives up its slot only after it
        // has returned.
        EXPECT_LE(f.most.load(), 3);
        EXPECT_EQ(f.now.load(), 0);
    }

    InFlight f;
    auto stream = BoundedRefresh::stream<std::string, int>(
        rt.runtime(), manyKeys(200), 4, 3600, 3600, now,
        [&f, runtime](std::string key) { return poolValue(&f, runtime, std::move(key)); });
    auto first = rt.spawn([](BoundedRefresh::StreamOf<std::string, int>* s) -> Task<std::string> {
        auto next = co_await s->next();
        s->cancel();
        co_return next ? next->first : "";
    }(&stream));
    EXPECT_EQ(first.get(), "k0");  // the only fetch that does not hang
    // Cancelling the stream cancelled the hanging fetches and started no new ones.
    while (f.now.load() != 0) std::this_thread::yield();
    // Four slots plus the one refilled after "k0" make five starts; the bound is looser than that
    // but far below the 200 keys.
    EXPECT_LE(f.calls.load(), 8);
}

namespace {
// Each round goes to the pool and back to the main executor before counting, so `onMain` grows by
// exactly `hops`.
Task<SyncStageOutcome> hopping(const Runtime* runtime, std::atomic<int>* onMain, int hops, SyncStageOutcome outcome) {
    for (int i = 0; i < hops; ++i) {
        co_await this_task::switchTo(*runtime->concurrent);
        co_await this_task::switchTo(*runtime->main);
        onMain->fetch_add(1);
    }
    co_return outcome;
}
// After cancellation the sleep returns and this still ends with `changed`, yet the pass must
// report the stage as timed out.
Task<SyncStageOutcome> hanging() {
    co_await this_task::sleep(1h);
    co_return SyncStageOutcome::changed;
}
}  // namespace

// The zero duration given to the pass must not cut off the listening and ordered stages, while the
// hanging deferred one is expected to time out.
TEST(Concurrency, SyncPassWithStagesHoppingBetweenThreads) {
    SystemRuntime rt(4);
    const Runtime* runtime = &rt.runtime();
    std::atomic<int> onMain{0};
    std::vector<SyncStage> stages;
    for (int i = 0; i < 6; ++i) {
        stages.emplace_back(std::string("l").append(std::to_string(i)), SyncTier::listening, false,
                            [runtime, &onMain] { return hopping(runtime, &onMain, 20, SyncStageOutcome::pushed); });
    }
    stages.emplace_back("o", SyncTier::ordered, false,
                        [runtime, &onMain] { return hopping(runtime, &onMain, 5, SyncStageOutcome::changed); });
    stages.emplace_back("d1", SyncTier::deferred, false, [] { return hanging(); });
    std::vector<std::string> observed;
    auto h = rt.spawn(SyncPassRunner::run(stages, SyncPassReason::poll, Duration::zero(), {},
                                          [&](const std::string& id, SyncStageOutcome, Duration) {
                                              // The vector has no lock, so the pass must not call
                                              // the observer from two threads at once. It is read
                                              // only after `get` has returned.
                                              observed.push_back(id);
                                          }));
    auto report = h.get();
    // Six listening stages with 20 hops and the ordered one with 5 give 125, so no stage was cut
    // short.
    EXPECT_EQ(onMain.load(), 6 * 20 + 5);
    EXPECT_EQ(observed.size(), 8u);
    EXPECT_EQ(report.outcome("o"), SyncStageOutcome::changed);
    EXPECT_EQ(report.outcome("d1"), SyncStageOutcome::timedOut);
    EXPECT_EQ(report.timedOut, std::vector<std::string>{"d1"});
    EXPECT_TRUE(report.foundActivity());
}
