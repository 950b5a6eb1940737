/*
 * Connects executors and clocks into runtimes, and controls how the threaded one shuts down and
 * how the manual one moves time.
 */
#include "VeltraneKernel/Concurrency/Runtime.h"

namespace VeltraneKernel {

SystemRuntime::SystemRuntime(unsigned concurrentThreads)
    : pool_(concurrentThreads ? concurrentThreads : std::max(1u, std::thread::hardware_concurrency())),
      runtime_{&main_, &pool_, &SystemMonotonicClock::shared(), &wall_},
      mainThread_([this](std::stop_token stop) { main_.run(stop); }) {}

SystemRuntime::~SystemRuntime() {
    mainThread_.request_stop();
    // The main thread must be gone first, because the loop below drives `main_` from this thread.
    if (mainThread_.joinable()) mainThread_.join();
    // Let work still under way on either executor run out here, so that none of it is left behind.
    while (true) {
        // The main queue is checked again after the pool, as a pool job may have posted to it in
        // between.
        if (main_.runUntilIdle() == 0 && pool_.isIdle() && main_.runUntilIdle() == 0) break;
        std::this_thread::yield();
    }
}

ManualRuntime::ManualRuntime(Date wallStart)
    : wall_(wallStart), runtime_{&executor_, &executor_, &monotonic_, &wall_} {}

void ManualRuntime::advance(Duration by) {
    runUntilIdle();
    const MonotonicInstant target = monotonic_.now() + by;
    while (true) {
        auto next = monotonic_.nextDeadline();
        // With deadlines at 1 s and 2 s, advancing 5 s steps to 1, 2 and 5.
        MonotonicInstant step = next && *next <= target ? *next : target;
        const Duration moved = step - monotonic_.now();
        // An overdue deadline must not move the wall clock back.
        if (moved > Duration::zero()) wall_.advance(secondsOf(moved));
        monotonic_.advanceTo(step);
        runUntilIdle();
        if (step >= target) break;
    }
}

std::int64_t ManualRuntime::elapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_.now().sinceOrigin).count();
}

}  // namespace VeltraneKernel
