#pragma once
// Doubles to 64-bit integers and integer sums that never overflow: the one rule for counts held as
// floats (metric rows, imported totals, wire numbers) and for counts summed from untrusted records.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace VeltraneKernel {

namespace detail {
// -2^63 and 2^63, both exact as doubles.
inline constexpr double int64Low = -9223372036854775808.0;
inline constexpr double int64High = 9223372036854775808.0;
}  // namespace detail

// The whole part (truncated toward zero); nullopt when the value is not finite or its whole part
// lies outside the 64-bit range.
constexpr std::optional<std::int64_t> exactTruncatedInt64(double value) {
    // No double lies strictly between -2^63 - 2048 and -2^63, so the bounds are exact.
    if (!(value >= detail::int64Low && value < detail::int64High)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The whole part, held at the nearest bound beyond the range; not a number gives 0.
constexpr std::int64_t truncatedInt64(double value) {
    if (value != value) return 0;
    if (value <= detail::int64Low) return std::numeric_limits<std::int64_t>::min();
    if (value >= detail::int64High) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

// The value clamped to lo…hi while still a double (not a number gives lo), then truncated, so
// 1e300 with hi 500 gives 500.
constexpr std::int64_t clampedTruncatedInt64(double value, std::int64_t lo, std::int64_t hi) {
    if (!(value >= static_cast<double>(lo))) return lo;
    if (value >= static_cast<double>(hi)) return hi;
    const std::int64_t whole = truncatedInt64(value);
    return whole < lo ? lo : whole > hi ? hi : whole;
}

// a + b, held at the nearest bound when the exact sum leaves the 64-bit range.
constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace VeltraneKernel
