/*
 * Table-driven tests of double-to-integer conversion and of saturating sums, with most attention
 * to the ends of the 64-bit range. Each failing check prints its input, which identifies the row.
 */
#include "VeltraneKernel/Core/IntegerConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VeltraneKernel {
namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(IntegerConversion, TruncationAtTheBounds) {
    // The largest double below 2^63, and -2^63 itself, still fit.
    const double belowHigh = std::nextafter(9223372036854775808.0, 0.0);
    // 2^63 is one more than the highest integer, so truncation holds it at the bound and the exact
    // form gives nullopt, while -2^63 fits. Doubles just below 2^63 are 1024 apart, which gives
    // 9223372036854774784; the next double below -2^63 is 2048 away.
    struct Case {
        double value;
        std::int64_t truncated;
        std::optional<std::int64_t> exact;
    } cases[] = {
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {-0.5, 0, 0},
        {-0.0, 0, 0},
        {belowHigh, 9223372036854774784, 9223372036854774784},
        {-9223372036854775808.0, lowest, lowest},
        {9223372036854775808.0, highest, std::nullopt},
        {-9223372036854777856.0, lowest, std::nullopt},
        {1e300, highest, std::nullopt},
        {inf, highest, std::nullopt},
        {-inf, lowest, std::nullopt},
        {nan, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(truncatedInt64(c.value), c.truncated) << c.value;
        EXPECT_EQ(exactTruncatedInt64(c.value), c.exact) << c.value;
    }
}

TEST(IntegerConversion, ClampBeforeTruncation) {
    struct Case {
        double value;
        std::int64_t expected;
    } cases[] = {{25.9, 25},   {0, 1},       {0.5, 1},    {-5, 1},    {1000, 500},
                 {500.7, 500}, {1e300, 500}, {-1e300, 1}, {inf, 500}, {nan, 1}};
    // 25.9 is inside 1 to 500 and truncates to 25, while 0.5 is raised to 1. Not a number fails
    // the comparison with the lower bound and so gives 1.
    for (const Case& c : cases) EXPECT_EQ(clampedTruncatedInt64(c.value, 1, 500), c.expected) << c.value;
}

TEST(IntegerConversion, SaturatingSums) {
    struct Case {
        std::int64_t a, b, sum;
    } cases[] = {
        {2, 3, 5},
        {highest, 1, highest},
        {highest, highest, highest},
        {lowest, -1, lowest},
        {lowest, highest, -1},
        {highest - 1, 1, highest},
        {lowest, lowest, lowest},
    };
    // Operands of opposite sign cannot overflow, so lowest plus highest is exactly -1; highest - 1
    // plus 1 reaches the bound without passing it.
    for (const Case& c : cases) EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace VeltraneKernel
