// Granite Speech 5 CTC encoder: the stage plan and the per-stage masks.
#include <algorithm>
#include <cmath>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/log.h"

namespace ravlin::granite5_ctc {

ravlin_status plan_stages(const Granite5CtcHParams& hp, int32_t T, const std::vector<int32_t>& lengths,
                          StagePlan& plan) {
    plan = StagePlan{};
    if (T < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    plan.B = std::max<int32_t>(1, static_cast<int32_t>(lengths.size()));
    plan.frame_masks = std::any_of(lengths.begin(), lengths.end(), [T](int32_t l) { return l != T; });
    std::vector<int32_t> working = lengths.empty() ? std::vector<int32_t>{T} : lengths;
    int32_t T_cur = T;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        if (plan.stages.empty() || plan.stages.back().T_s != T_cur)
            plan.stages.push_back({T_cur, granite_conformer::block_count(T_cur, hp.context_size), working});
        plan.block_stage.push_back(static_cast<int32_t>(plan.stages.size() - 1));
        if (!std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i)) continue;
        for (int32_t& l : working) l /= 2;
        if (T_cur < 2)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                    "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                                    "subsampling block %d (T_enc=%d)",
                                    i, T);
        T_cur /= 2;
    }
    plan.T_out = T_cur;
    plan.out_lengths = working;
    return RAVLIN_OK;
}

std::vector<float> precompute_pad_mask(int32_t c, int32_t T_s, const std::vector<int32_t>& lengths) {
    const int32_t n_blocks = granite_conformer::block_count(T_s, c);
    if (n_blocks < 1) return {};
    const size_t B = std::max<size_t>(1, lengths.size());
    const size_t slice = static_cast<size_t>(c) * c;
    std::vector<float> mask(B * n_blocks * slice, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        const int64_t valid = lengths.empty() ? T_s : std::min<int64_t>(T_s, lengths[b]);
        for (int32_t j = 0; j < n_blocks; ++j) {
            const int64_t v = std::clamp<int64_t>(valid - int64_t{j} * c, 0, c);
            float* s = mask.data() + (b * n_blocks + j) * slice;
            for (int32_t q = 0; q < c; ++q)
                for (int64_t k = v; k < c; ++k) s[static_cast<size_t>(q) * c + k] = -1e30f;
        }
    }
    return mask;
}

std::vector<float> precompute_frame_mask(int32_t T_s, const std::vector<int32_t>& lengths) {
    if (T_s < 1) return {};
    const size_t B = std::max<size_t>(1, lengths.size());
    std::vector<float> mask(B * T_s, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        const int64_t valid = lengths.empty() ? T_s : std::clamp<int64_t>(lengths[b], 0, T_s);
        std::fill(mask.begin() + static_cast<int64_t>(b) * T_s, mask.begin() + static_cast<int64_t>(b) * T_s + valid,
                  1.0f);
    }
    return mask;
}

}  // namespace ravlin::granite5_ctc
