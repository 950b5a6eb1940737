#include "arch/granite/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "frontend/mel.h"

namespace ravlin::granite_conformer {

int32_t block_count(int32_t T, int32_t c) {
    if (T < 1 || c < 1) return 0;
    return static_cast<int32_t>((int64_t{T} + c - 1) / c);
}

int32_t last_block_valid(int32_t T, int32_t c) {
    const int32_t n = block_count(T, c);
    return n > 0 ? T - c * (n - 1) : 0;
}

std::vector<int32_t> precompute_pos_rows(int32_t c, int32_t max_pos_emb) {
    if (c < 1) return {};
    std::vector<int32_t> rows(static_cast<size_t>(2 * int64_t{c} - 1));
    for (size_t j = 0; j < rows.size(); ++j) rows[j] = max_pos_emb + c - 1 - static_cast<int32_t>(j);
    return rows;
}

std::vector<float> precompute_last_block_mask(int32_t c, int32_t valid) {
    if (c < 1) return {};
    std::vector<float> mask(static_cast<size_t>(c) * c, 0.0f);
    if (valid > 0 && valid < c)
        for (int32_t q = 0; q < c; ++q)
            for (int32_t k = valid; k < c; ++k) mask[static_cast<size_t>(q) * c + k] = -INFINITY;
    return mask;
}

ravlin_status pair_frames(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const char* tag,
                          std::vector<float>& rows, int32_t& n_rows) {
    if (n_mels < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int32_t N = n_frames - (n_frames & 1);
    if (N < 2) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int64_t stride = static_cast<int64_t>(mel.size() / static_cast<size_t>(n_mels));
    if (N > stride)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: mel buffer stride (%d) < expected frames (%d)", tag,
                                static_cast<int>(std::min<int64_t>(stride, std::numeric_limits<int32_t>::max())), N);
    const int32_t out_rows = N / 2;
    const size_t width = 2 * static_cast<size_t>(n_mels);
    rows.resize(static_cast<size_t>(out_rows) * width);
    // A transpose in tiles of rows, so that the bin rows read and the output
    // rows written stay in cache.
    constexpr int32_t k_tile = 32;
    for (int32_t i0 = 0; i0 < out_rows; i0 += k_tile) {
        const int32_t i1 = std::min(out_rows, i0 + k_tile);
        for (int32_t j = 0; j < n_mels; ++j) {
            const float* bin = mel.data() + static_cast<size_t>(j) * static_cast<size_t>(stride);
            for (int32_t i = i0; i < i1; ++i) {
                float* row = rows.data() + static_cast<size_t>(i) * width;
                row[j] = bin[2 * i];
                row[n_mels + j] = bin[2 * i + 1];
            }
        }
    }
    n_rows = out_rows;
    return RAVLIN_OK;
}

ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        const char* tag, std::vector<float>& rows, int32_t& n_rows) {
    if (!pcm || n < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int mels = 0, frames = 0;
    if (int st = frontend.compute(pcm, static_cast<uint64_t>(n), mel, mels, frames, threads); st != 0)
        return static_cast<ravlin_status>(st);
    return pair_frames(mel, mels, frames, tag, rows, n_rows);
}

void fold_batch_norm(const float* gamma, const float* beta, const float* mean, const float* var, int64_t n,
                     float* scale, float* shift) {
    for (int64_t c = 0; c < n; ++c) {
        const double s = static_cast<double>(gamma[c]) / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        scale[c] = static_cast<float>(s);
        shift[c] = static_cast<float>(static_cast<double>(beta[c]) - static_cast<double>(mean[c]) * s);
    }
}

}  // namespace ravlin::granite_conformer
