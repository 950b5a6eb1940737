// Granite Speech 5 CTC host front end: log-mel frames over a whole number of
// stacks, deltas of window 3 and stacking into encoder rows.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/log.h"
#include "frontend/mel.h"

namespace ravlin::granite5_ctc {

// Turns one utterance's samples into stacked encoder rows. The frame count is fixed first, rounded
// up to whole stacks; the mel front end then delivers exactly that many frames, one row per bin,
// and deltas are taken along each bin before everything is transposed into frame order. The two
// helpers at the end derive the row count and the time per output frame from the same
// hyper-parameters, so they must follow any change to the rounding.
ravlin_status compute_encoder_input(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                    int64_t n, int32_t threads, std::vector<float>& rows, int32_t& n_rows) {
    if (!samples || n < 1 || hp.hop_length < 1 || hp.stack_factor < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int64_t hop = hp.hop_length, F = hp.stack_factor;
    const int64_t N = n / hop;
    if (N < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Rounds up to whole stacks: 16160 samples at hop 160 give N = 101, and F = 4 makes D = 104.
    const int64_t D = (N + F - 1) / F * F;
    if (D > std::numeric_limits<int32_t>::max()) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Enough samples for the front end to deliver D frames.
    std::vector<float> padded;
    const float* pcm = samples;
    uint64_t count = static_cast<uint64_t>(n);
    // Frame D - 1 starts at sample hop * (D - 1), so one sample more is the least that reaches it:
    // 103 * 160 + 1 = 16481 for D = 104. Otherwise the caller's buffer is used without a copy.
    if (n <= hop * (D - 1)) {
        padded.assign(static_cast<size_t>(hop * (D - 1) + 1), 0.0f);
        std::copy(samples, samples + n, padded.begin());
        pcm = padded.data();
        count = padded.size();
    }
    std::vector<float> mel;
    int mels = 0, frames = 0;
    if (int st = frontend.compute(pcm, count, mel, mels, frames, threads, static_cast<int>(D)); st != 0)
        return static_cast<ravlin_status>(st);
    // The loops below index mel as b * D + t, so another shape would read out of place.
    if (mels != hp.num_mels || frames != D)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "granite5_ctc: frontend produced [%d, %d], expected [%d, %lld]",
                                mels, frames, hp.num_mels, static_cast<long long>(D));
    const int64_t m = mels, E = hp.deltas ? m : 0;
    const int64_t width = F * (m + E);
    if (width != hp.input_dim)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "granite5_ctc: stacked width %lld != encoder input_dim %d",
                                static_cast<long long>(width), hp.input_dim);
    std::vector<float> delta;
    if (E > 0) {
        delta.resize(mel.size());
        for (int64_t b = 0; b < m; ++b) {
            const float* x = mel.data() + b * D;
            float* d = delta.data() + b * D;
            // Half the difference of the two neighbours, with the index clamped at both ends:
            // frame 0 gets (x[1] - x[0]) / 2, and a single frame gets 0.
            for (int64_t t = 0; t < D; ++t) d[t] = (x[std::min(t + 1, D - 1)] - x[std::max<int64_t>(t - 1, 0)]) * 0.5f;
        }
    }
    const int64_t G = D / F;
    rows.resize(static_cast<size_t>(G * width));
    // Frame t is part t % F of row t / F: [mel | delta]. A transpose in tiles
    // of frames, so that the bin rows read and the rows written stay in cache.
    constexpr int64_t k_tile = 64;
    for (int64_t t0 = 0; t0 < D; t0 += k_tile) {
        const int64_t t1 = std::min(D, t0 + k_tile);
        for (int64_t b = 0; b < m; ++b) {
            const float* x = mel.data() + b * D;
            const float* d = E > 0 ? delta.data() + b * D : nullptr;
            for (int64_t t = t0; t < t1; ++t) {
                // With F = 2 and m = E = 80, frame 5 lands in row 2, part 1, at 2 * 320 + 160 =
                // 800.
                float* part = rows.data() + (t / F) * width + (t % F) * (m + E);
                part[b] = x[t];
                if (d) part[m + b] = d[t];
            }
        }
    }
    n_rows = static_cast<int32_t>(G);
    return RAVLIN_OK;
}

int64_t encoder_frames_for(const Granite5CtcHParams& hp, int64_t n) {
    if (n <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0) return 0;
    return (n / hp.hop_length + hp.stack_factor - 1) / hp.stack_factor;
}

double ms_per_encoder_frame(const Granite5CtcHParams& hp) {
    if (hp.sample_rate < 1) return 0.0;
    std::vector<int32_t> blocks = hp.subsample_layers;
    // A repeated block counts once, as plan_stages halves once per block. Hop 160, F = 4, two
    // blocks and 16000 Hz give 160 ms.
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());  // the list is sorted
    return static_cast<double>(hp.hop_length) * hp.stack_factor * std::ldexp(1.0, static_cast<int>(blocks.size())) *
           1000.0 / hp.sample_rate;
}

}  // namespace ravlin::granite5_ctc
