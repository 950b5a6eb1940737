/*
 * Checks the two reductions on rows that contain NaN and infinities. The maximum is compared with
 * fixed answers in both of its modes, and the exponential sum with a plain scalar loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/vec_math.h"

namespace {
constexpr float kInf = INFINITY;
}

TEST(VecMath, MaxSkipsNanAndOptionallyInfinities) {
    struct Case {
        std::vector<float> v;
        // Expected maximum by default, and with finite_only.
        float any, finite;
    };
    // 37 entries make four blocks of eight and a tail of five. The NaN at 3 and the infinity at 20
    // fall in the blocks and the finite maximum at 35 in the tail, so both loops have to be right.
    std::vector<float> long_run(37, -3.0f);
    long_run[35] = 2.5f;
    long_run[3] = NAN;
    long_run[20] = kInf;
    const std::vector<Case> cases = {
        {{}, -kInf, -kInf},
        {{NAN, NAN}, -kInf, -kInf},
        {{1.0f, NAN, 3.0f}, 3.0f, 3.0f},
        {{kInf, 1.0f}, kInf, 1.0f},
        {{-kInf, -kInf}, -kInf, -kInf},
        {long_run, kInf, 2.5f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ravlin::vec::max_ignoring_nan(c.v.data(), c.v.size()), c.any);
        EXPECT_EQ(ravlin::vec::max_ignoring_nan(c.v.data(), c.v.size(), true), c.finite);
    }
}

TEST(VecMath, SumOfShiftedExponentialsSkipsNonFiniteEntries) {
    std::vector<float> v(1000);
    double want = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        // Values stay within 20 of zero, so after scaling by 0.5 and subtracting 10 the exponents
        // lie between -20 and 0.
        v[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 20.0);
        if (i % 97 == 5) v[i] = -kInf;
        if (i % 131 == 7) v[i] = NAN;
        // The difference is taken in float and only then widened, as sum_exp_shifted does. Taking
        // it in double would differ by more than the tolerance allows.
        if (std::isfinite(v[i])) want += std::exp(static_cast<double>(v[i] * 0.5f - 10.0f));
    }
    std::vector<float> scratch;
    const double got = ravlin::vec::sum_exp_shifted(v.data(), v.size(), 10.0f, 0.5f, scratch);
    // The vectorised sum adds in another order, so the last digits may differ.
    EXPECT_NEAR(got, want, want * 1e-13);
    const float old = v[10];
    v[10] = kInf;  // an infinite entry adds nothing
    // Entry 10 is finite in this pattern, so its share is taken out of the expected sum.
    const double without = want - (std::isfinite(old) ? std::exp(static_cast<double>(old * 0.5f - 10.0f)) : 0.0);
    EXPECT_NEAR(ravlin::vec::sum_exp_shifted(v.data(), v.size(), 10.0f, 0.5f, scratch), without, want * 1e-13);
}
