/*
 * Reduces rows of floats that may hold NaN or infinities. The exponential sum first replaces such
 * entries in a scratch buffer, because the summing function is built with fast math and may assume
 * finite input. The maximum works on eight lanes at a time and finishes the remainder one by one.
 */
#include "base/vec_math.h"

#include <cmath>

namespace ravlin::vec {

double sum_exp_finite(const float* d, size_t n);  // vec_math_fast.cpp

double sum_exp_shifted(const float* x, size_t n, float m, float scale, std::vector<float>& scratch) {
    // The buffer only grows. Entries past `n` may be left from a longer row and are not read.
    if (scratch.size() < n) scratch.resize(n);
    float* d = scratch.data();
    // Non-finite entries become a difference whose exp is exactly 0 in double.
    for (size_t i = 0; i < n; ++i) {
        // The scaled value is tested rather than x[i], since the product can overflow to infinity.
        const float y = x[i] * scale;
        d[i] = std::isfinite(y) ? y - m : -1.0e4f;
    }
    return sum_exp_finite(d, n);
}

float max_ignoring_nan(const float* x, size_t n, bool finite_only) {
    // Eight lanes: one AVX2 register (wider vectors split badly there).
    typedef float v8 __attribute__((vector_size(32)));
    typedef int v8i __attribute__((vector_size(32)));
    constexpr float kNegInf = -INFINITY;
    constexpr float kInf = INFINITY;
    v8 m;
    for (int k = 0; k < 8; ++k) m[k] = kNegInf;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 v;
        // Copying lets `x` have any float alignment, where a vector load through a cast pointer
        // would need 32 bytes.
        __builtin_memcpy(&v, x + i, sizeof v);
        if (finite_only) {
            // NaN fails both comparisons and an infinity fails one, so these lanes become -inf and
            // cannot win.
            const v8i ok = (v < kInf) & (v > kNegInf);
            v = ok ? v : kNegInf;
        }
        // The operand order matters: a comparison with NaN is false and keeps `m`, which therefore
        // never becomes NaN.
        m = v > m ? v : m;
    }
    float r = kNegInf;
    for (int k = 0; k < 8; ++k) r = m[k] > r ? m[k] : r;
    for (; i < n; ++i) {
        const float v = x[i];
        if (finite_only && !std::isfinite(v)) continue;
        r = v > r ? v : r;
    }
    return r;
}

}  // namespace ravlin::vec
