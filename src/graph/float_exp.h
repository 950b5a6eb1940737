// exp(x) for the one-pass kernels: float arithmetic the compiler vectorises.
#pragma once

#include <cstdint>

namespace ravlin::graph {

// Callers vectorise it where comparisons may be taken as not trapping; the
// same options here let it inline there.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// exp(x) in float arithmetic the compiler vectorises (about one ulp; the
// argument clamped to where float's exp is finite and normal).
inline float exp_of(float x) {
    x = x < -87.0f ? -87.0f : x;
    x = x > 88.0f ? 88.0f : x;
    const float k = __builtin_floorf(x * 1.44269504088896341f + 0.5f);
    const float r = x - k * 0.693359375f + k * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * __builtin_bit_cast(float, (static_cast<int32_t>(k) + 127) << 23);
}

#pragma GCC pop_options

}  // namespace ravlin::graph
