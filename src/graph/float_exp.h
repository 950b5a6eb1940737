// exp(x) for the one-pass kernels: float arithmetic the compiler vectorises.
#pragma once

#include <cstdint>

namespace ravlin::graph {

// Callers vectorise it where comparisons may be taken as not trapping; the
// same options here let it inline there.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// exp(x) in float arithmetic the compiler vectorises (about one ulp; a finite
// argument clamped to where float's exp is finite and normal). Defined for
// every float: NaN gives NaN, +inf gives +inf and -inf gives 0.
inline float exp_of(float x) {
    float c = x < -87.0f ? -87.0f : x;
    c = c > 88.0f ? 88.0f : c;
    float k = __builtin_floorf(c * 1.44269504088896341f + 0.5f);
    const float r = c - k * 0.693359375f + k * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // NaN stays in p; k only needs to be a value the conversion to int is defined for.
    k = k == k ? k : 0.0f;
    const float y = p * __builtin_bit_cast(float, (static_cast<int32_t>(k) + 127) << 23);
    constexpr float inf = __builtin_inff();
    return x == inf ? inf : (x == -inf ? 0.0f : y);
}

#pragma GCC pop_options

}  // namespace ravlin::graph
