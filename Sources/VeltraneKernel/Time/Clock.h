#pragma once
// Sources of the current time and of random numbers, passed to whatever needs them so that a manual
// clock or a seeded source makes results repeatable.

#include <cstdint>
#include <limits>
#include <mutex>

#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
public:
    Date now() const override;
};

// Reports a set instant until advanced. Shared by reference (hold it in a std::shared_ptr); safe to
// read and advance from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date now) : current_(now) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Date now() const override;
    // Moves the clock forward; a negative or not-a-number amount throws std::invalid_argument and
    // leaves the clock unchanged (it never moves backwards).
    void advance(double by);

private:
    mutable std::mutex lock_;
    Date current_;
};

// A standard uniform random bit generator of 64-bit values, so the standard distributions and
// shuffles work on it.
class RandomSource {
public:
    using result_type = std::uint64_t;
    virtual ~RandomSource() = default;
    virtual std::uint64_t next() = 0;

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return next(); }
};

// 64 bits from the operating system's secure generator per call.
class SystemRandomSource final : public RandomSource {
public:
    std::uint64_t next() override;
};

// SplitMix64 from a seed taken as the state directly (a seed of 0 is valid). Not for concurrent use.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() override;

    std::uint64_t state;
};

}  // namespace VeltraneKernel
