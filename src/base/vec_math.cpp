#include "base/vec_math.h"

#include <cmath>

namespace ravlin::vec {

double sum_exp_finite(const float* d, size_t n);  // vec_math_fast.cpp

double sum_exp_shifted(const float* x, size_t n, float m, float scale, std::vector<float>& scratch) {
    if (scratch.size() < n) scratch.resize(n);
    float* d = scratch.data();
    // Non-finite entries become a difference whose exp is exactly 0 in double.
    for (size_t i = 0; i < n; ++i) {
        const float y = x[i] * scale;
        d[i] = std::isfinite(y) ? y - m : -1.0e4f;
    }
    return sum_exp_finite(d, n);
}

float max_ignoring_nan(const float* x, size_t n, bool finite_only) {
    typedef float v16 __attribute__((vector_size(64)));
    typedef int v16i __attribute__((vector_size(64)));
    constexpr float kNegInf = -INFINITY;
    constexpr float kInf = INFINITY;
    v16 m;
    for (int k = 0; k < 16; ++k) m[k] = kNegInf;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v16 v;
        __builtin_memcpy(&v, x + i, sizeof v);
        if (finite_only) {
            const v16i ok = (v < kInf) & (v > kNegInf);
            v = ok ? v : kNegInf;
        }
        m = v > m ? v : m;
    }
    float r = kNegInf;
    for (int k = 0; k < 16; ++k) r = m[k] > r ? m[k] : r;
    for (; i < n; ++i) {
        const float v = x[i];
        if (finite_only && !std::isfinite(v)) continue;
        r = v > r ? v : r;
    }
    return r;
}

}  // namespace ravlin::vec
