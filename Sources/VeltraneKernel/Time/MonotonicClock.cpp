/*
 * Timers live in two maps that change together under one lock: one ordered by deadline for firing,
 * one keyed by id for removal. takeDue removes due timers under that lock and its callers run them
 * after it is released, so each callback fires at most once, whichever thread takes it, and may
 * itself use the clock. The system clock drives this from its own thread, the manual clock from
 * advanceTo.
 */
#include "VeltraneKernel/Time/MonotonicClock.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace VeltraneKernel {

Duration durationFromSeconds(double seconds) {
    // Checked first, because NaN fails both comparisons below and would reach llround.
    if (!std::isfinite(seconds)) throw std::invalid_argument("time span must be a finite number of seconds");
    if (seconds <= 0) return Duration{0};
    const double nanos = seconds * 1e9;
    // The limit lies just under the 64-bit maximum of about 9.22e18, so llround cannot overflow. A
    // span of 9.3e9 seconds gives 9.3e18 and becomes the longest span.
    if (nanos >= 9.2e18) return Duration::max();
    return Duration{static_cast<Duration::rep>(std::llround(nanos))};
}

double secondsOf(Duration span) { return std::chrono::duration<double>(span).count(); }

MonotonicInstant operator+(MonotonicInstant a, Duration d) {
    // Saturates instead of wrapping for the longest spans.
    if (d > Duration::zero() && a.sinceOrigin > Duration::max() - d) return MonotonicInstant{Duration::max()};
    return MonotonicInstant{a.sinceOrigin + d};
}

MonotonicClock::TimerID MonotonicClock::addTimer(MonotonicInstant deadline, std::function<void()> fire) {
    if (deadline <= now()) {
        fire();
        // Ids start at 1, so 0 never names a pending timer and removing it does nothing.
        return 0;
    }
    TimerID id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = nextID_++;
        // The id in the key keeps timers with equal deadlines apart and fires them in the order
        // they were added.
        timers_.emplace(std::make_pair(deadline, id), std::move(fire));
        deadlines_.emplace(id, deadline);
    }
    timerAdded();
    // The clock may have passed the deadline meanwhile.
    for (auto& due : takeDue(now())) due();
    return id;
}

void MonotonicClock::removeTimer(TimerID id) {
    // Declared before the guard, hence destroyed after it; a captured object whose destructor
    // calls this clock would otherwise deadlock.
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return;
    auto timer = timers_.find({found->second, id});
    dropped = std::move(timer->second);
    timers_.erase(timer);
    deadlines_.erase(found);
}

std::size_t MonotonicClock::pendingTimers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return timers_.size();
}

std::optional<MonotonicInstant> MonotonicClock::nextDeadline() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

std::vector<std::function<void()>> MonotonicClock::takeDue(MonotonicInstant at) {
    std::vector<std::function<void()>> due;
    std::lock_guard<std::mutex> guard(lock_);
    while (!timers_.empty() && timers_.begin()->first.first <= at) {
        auto first = timers_.begin();
        // Must come before the erase from timers_, which destroys the key that holds this id.
        deadlines_.erase(first->first.second);
        due.push_back(std::move(first->second));
        timers_.erase(first);
    }
    return due;
}

// System clock

SystemMonotonicClock::~SystemMonotonicClock() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }
}

MonotonicInstant SystemMonotonicClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return MonotonicInstant{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
}

SystemMonotonicClock& SystemMonotonicClock::shared() {
    static SystemMonotonicClock clock;
    return clock;
}

void SystemMonotonicClock::timerAdded() {
    std::lock_guard<std::mutex> guard(threadLock_);
    changed_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    wake_.notify_all();
}

void SystemMonotonicClock::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Runs before threadLock_ is taken, since a callback may add a timer and timerAdded takes
        // that lock.
        for (auto& due : takeDue(now())) due();
        std::unique_lock<std::mutex> guard(threadLock_);
        // A timer added since takeDue ran restarts the pass, so its deadline is not slept through.
        if (changed_) {
            changed_ = false;
            continue;
        }
        auto next = nextDeadline();
        // The wait runs on the steady clock; a long sleep of the machine is caught by the bound.
        Duration wait = next ? std::min<Duration>(*next - now(), std::chrono::seconds(1)) : std::chrono::seconds(1);
        if (wait > Duration::zero()) wake_.wait_for(guard, stop, wait, [this] { return changed_; });
    }
}

// Manual clock

MonotonicInstant ManualMonotonicClock::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
}

void ManualMonotonicClock::advanceTo(MonotonicInstant to) {
    MonotonicInstant at;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An earlier target leaves the time as it is.
        if (to > current_) current_ = to;
        at = current_;
    }
    for (auto& due : takeDue(at)) due();
}

}  // namespace VeltraneKernel
