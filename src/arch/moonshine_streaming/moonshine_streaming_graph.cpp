// Moonshine Streaming graph geometry computed on the host: encoder frames, the
// sliding-window masks and the blocks whose outputs are dumped.
#include <cmath>

#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace ravlin::moonshine_streaming {

int32_t encoder_t_enc(const MoonshineStreamingHParams& hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
    const int64_t n = n_samples / hp.frame_len;
    const int64_t t1 = (n + 1) / 2;
    return static_cast<int32_t>((t1 + 1) / 2);
}

void build_sliding_window_mask(int32_t t, int32_t left, int32_t right, float* out) {
    if (t < 1 || !out) return;
    const int64_t l = left < 1 ? 1 : left;
    const int64_t r = right < 1 ? 1 : right;
    for (int64_t q = 0; q < t; ++q) {
        float* row = out + q * t;
        for (int64_t k = 0; k < t; ++k) {
            const int64_t back = q - k;
            const bool open = (back >= 0 && back < l) || (back < 0 && -back < r);
            row[k] = open ? 0.0f : -INFINITY;
        }
    }
}

bool dump_block_index(int32_t block, int32_t n_blocks) {
    if (n_blocks <= 8 || block == 0 || block == n_blocks - 1) return true;
    const double last = n_blocks - 1;
    for (double q : {0.25, 0.5, 0.75})
        if (block == static_cast<int32_t>(std::nearbyint(q * last))) return true;
    return false;
}

}  // namespace ravlin::moonshine_streaming
