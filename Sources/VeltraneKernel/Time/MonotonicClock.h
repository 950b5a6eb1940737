#pragma once
// A monotonic clock that keeps counting while the machine sleeps, with timers, and a manual one for
// tests. Time spans are exact: whole nanoseconds.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace VeltraneKernel {

using Duration = std::chrono::nanoseconds;

// Seconds as a time span: zero or less gives zero, a huge value the longest span, and a value that
// is not finite throws std::invalid_argument.
Duration durationFromSeconds(double seconds);
double secondsOf(Duration span);

struct MonotonicInstant {
    Duration sinceOrigin{0};

    friend MonotonicInstant operator+(MonotonicInstant a, Duration d);
    friend Duration operator-(MonotonicInstant a, MonotonicInstant b) { return a.sinceOrigin - b.sinceOrigin; }
    auto operator<=>(const MonotonicInstant&) const = default;
};

class MonotonicClock {
public:
    using TimerID = std::uint64_t;

    virtual ~MonotonicClock() = default;
    virtual MonotonicInstant now() const = 0;
    // Calls `fire` once the clock has reached the deadline; at once, on the calling thread, when it
    // already has. `fire` runs with no lock held and must not block.
    TimerID addTimer(MonotonicInstant deadline, std::function<void()> fire);
    // Forgets a timer that has not fired yet; an unknown or fired timer is ignored.
    void removeTimer(TimerID id);
    std::size_t pendingTimers() const;
    std::optional<MonotonicInstant> nextDeadline() const;

protected:
    // Takes out, in deadline order, the timers due at `at`.
    std::vector<std::function<void()>> takeDue(MonotonicInstant at);
    // Called after a timer was added, outside the lock.
    virtual void timerAdded() {}

private:
    mutable std::mutex lock_;
    TimerID nextID_ = 1;
    std::map<std::pair<MonotonicInstant, TimerID>, std::function<void()>> timers_;
    std::unordered_map<TimerID, MonotonicInstant> deadlines_;
};

// CLOCK_BOOTTIME, which counts the time the machine was asleep. Timers fire on one thread of the
// clock's own, started with the first timer.
class SystemMonotonicClock final : public MonotonicClock {
public:
    SystemMonotonicClock() = default;
    ~SystemMonotonicClock() override;
    MonotonicInstant now() const override;

    static SystemMonotonicClock& shared();

private:
    void timerAdded() override;
    void loop(std::stop_token stop);

    std::mutex threadLock_;
    std::condition_variable_any wake_;
    bool changed_ = false;
    std::jthread thread_;
};

// Stands still until advanced; advancing fires the timers that became due. Safe from any thread.
class ManualMonotonicClock final : public MonotonicClock {
public:
    MonotonicInstant now() const override;
    // Moves to `to` (never backwards) and fires the due timers.
    void advanceTo(MonotonicInstant to);
    void advance(Duration by) { advanceTo(now() + by); }

private:
    mutable std::mutex lock_;
    MonotonicInstant current_;
};

}  // namespace VeltraneKernel
