// Row arithmetic a decoder step applies to its fresh heads, shared by the
// step's heads node and the attention node that takes the heads itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "ggml.h"

namespace ravlin::graph {

constexpr int64_t kMaxHeadDim = 512;

// The NEOX rotation of ggml_rope_ext with no scaling: pair (i, i + n/2) turns
// by pos · theta^(-2i/n), the angles taken as ggml takes them.
inline void rotation_angles(int32_t pos, int64_t n, float theta, float* cos, float* sin) {
    const float scale = std::pow(theta, -2.0f / static_cast<float>(n));
    float a = static_cast<float>(pos);
    for (int64_t i = 0; i < n / 2; ++i) {
        cos[i] = std::cos(a);
        sin[i] = std::sin(a);
        a *= scale;
    }
}

// Row y of n turned by the angles' cos and sin (n / 2 each).
inline void rotate_row(float* y, const float* cos, const float* sin, int64_t n) {
    const int64_t h = n / 2;
    for (int64_t i = 0; i < h; ++i) {
        const float x0 = y[i], x1 = y[i + h];
        y[i] = x0 * cos[i] - x1 * sin[i];
        y[i + h] = x0 * sin[i] + x1 * cos[i];
    }
}

// Row `row` of head `head` of sequence `seq` of an F16 or F32 cache [n, rows, heads, seqs], from F32 y.
inline void store_row(const float* y, const ggml_tensor* cache, int64_t row, int64_t head, int64_t seq, int64_t n) {
    char* p = static_cast<char*>(cache->data) + row * cache->nb[1] + head * cache->nb[2] + seq * cache->nb[3];
    if (cache->type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(y, reinterpret_cast<ggml_fp16_t*>(p), n);
    else std::memcpy(p, y, size_t(n) * sizeof(float));
}

}  // namespace ravlin::graph
