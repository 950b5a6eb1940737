/*
 * Supplies the instants and random bits behind the clock and random source interfaces. The system
 * versions ask the platform on each call, while the manual clock and the seeded source answer from
 * state that their own calls change.
 */
#include "VeltraneKernel/Time/Clock.h"

#include <cmath>
#include <stdexcept>

#include "VeltraneKernel/Hashing/Hashing.h"

namespace VeltraneKernel {

Date Date::fromTimePoint(std::chrono::system_clock::time_point t) {
    std::chrono::duration<double> since1970 = t.time_since_epoch();
    return fromTimeIntervalSince1970(since1970.count());
}

Date SystemClock::now() const { return Date::fromTimePoint(std::chrono::system_clock::now()); }

Date ManualClock::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
}

void ManualClock::advance(double by) {
    // NaN needs its own test because NaN < 0 is false.
    if (std::isnan(by) || by < 0) throw std::invalid_argument("ManualClock: cannot advance by a negative or NaN amount");
    std::lock_guard<std::mutex> guard(lock_);
    current_ = current_.addingTimeInterval(by);
}

std::uint64_t SystemRandomSource::next() {
    std::uint64_t value = 0;
    secureRandomBytes(&value, sizeof value);
    return value;
}

std::uint64_t SeededRandomSource::next() {
    // The addition wraps modulo 2^64, and only this counter carries over between calls; the mixing
    // below works on a copy.
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace VeltraneKernel
