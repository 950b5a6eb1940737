// ECAPA-TDNN run: the host-side inputs of the graph (frame-count check,
// reflect gathers, the first layer's im2col windows).
#include <algorithm>
#include <cstring>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "base/log.h"

namespace ravlin::ecapa_tdnn {

int64_t stage_padding(const HParams& hp, int stage) {
    const auto b = static_cast<size_t>(stage);
    return (int64_t{hp.kernel_sizes[b]} - 1) * hp.dilations[b] / 2;
}

int32_t reflect_index(int64_t u, int32_t frames) {
    if (frames <= 1) return 0;
    const int64_t period = 2 * (int64_t{frames} - 1);
    int64_t r = u % period;
    if (r < 0) r += period;
    return static_cast<int32_t>(r < frames ? r : period - r);
}

ravlin_status check_frame_count(const HParams& hp, int32_t frames) {
    for (int b = 0; b <= k_blocks; ++b) {
        const int64_t pad = stage_padding(hp, b);
        if (pad >= frames)
            return log_error_status(RAVLIN_ERR_AUDIO_TOO_SHORT, "%s run: T=%d is too short for reflect padding %lld",
                                    k_tag, frames, static_cast<long long>(pad));
    }
    return RAVLIN_OK;
}

void build_reflect_indices(int32_t frames, int64_t pad, std::vector<int32_t>& out) {
    out.resize(static_cast<size_t>(frames + 2 * pad));
    for (size_t p = 0; p < out.size(); ++p) out[p] = reflect_index(static_cast<int64_t>(p) - pad, frames);
}

void build_blk0_im2col(const HParams& hp, const std::vector<float>& mel, int32_t frames, std::vector<float>& out) {
    const size_t M = static_cast<size_t>(hp.num_mels);
    const int32_t k = hp.kernel_sizes[0], d = hp.dilations[0];
    const size_t R = static_cast<size_t>(im2col_width(hp.num_mels, k));
    const int64_t pad = stage_padding(hp, 0);
    out.assign(static_cast<size_t>(frames) * R, 0.0f);
    for (int32_t t = 0; t < frames; ++t) {
        float* row = out.data() + static_cast<size_t>(t) * R;
        for (int32_t i = 0; i < k; ++i) {
            const int32_t src = reflect_index(int64_t{t} - pad + int64_t{i} * d, frames);
            std::memcpy(row + static_cast<size_t>(i) * M, mel.data() + static_cast<size_t>(src) * M, M * sizeof(float));
        }
    }
}

}  // namespace ravlin::ecapa_tdnn
