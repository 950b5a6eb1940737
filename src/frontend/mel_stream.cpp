/*
 * Computes log-mel frames of a growing recording in pieces. The caller asks complete_frames how
 * far it may go, append_frames recomputes from slightly before the first new frame and keeps only
 * the new columns, and drop_before trims the held rows. Sample and frame positions are absolute.
 */
#include "frontend/mel_stream.h"

#include <algorithm>

namespace ravlin::mel_stream {
namespace {

constexpr int64_t k_frames_per_thread = 64;

}  // namespace

int64_t complete_frames(int64_t samples, int32_t hop, int32_t n_fft, bool ended) {
    if (hop < 1 || samples < 1) return 0;
    const int64_t whole = samples / hop;
    if (ended) return whole;
    const int64_t half = std::max(n_fft, 0) / 2;
    if (samples < half) return 0;
    // For 1000 samples, hop 160 and n_fft 512: (1000 - 256) / 160 + 1 = 5, below the 6 whole hops.
    return std::min((samples - half) / hop + 1, whole);
}

int64_t first_needed_sample(int64_t have, int32_t hop) { return std::max<int64_t>(int64_t(hop) * (have - 2), 0); }

ravlin_status append_frames(const MelFrontend& fe, const std::vector<float>& pcm, int64_t pcm_first, int64_t have,
                            int64_t target, int threads, std::vector<float>& scratch, std::vector<float>& frames) {
    if (target <= have) return RAVLIN_OK;
    const int32_t hop = fe.config().hop_length;
    const int64_t start = first_needed_sample(have, hop);
    const int64_t end = pcm_first + static_cast<int64_t>(pcm.size());
    if (start < pcm_first || start >= end) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A live stream adds a few frames a call: threads would cost more than they save.
    const int workers = target - have < k_frames_per_thread ? 1 : threads;
    int mels = 0, n_out = 0;
    if (const int st = fe.compute(pcm.data() + (start - pcm_first), uint64_t(end - start), scratch, mels, n_out, workers))
        return static_cast<ravlin_status>(st);
    // Column j of the output is absolute frame start / hop + j.
    const int64_t first_col = have - start / hop, n_new = target - have;
    // For have = 10 and hop 160, start is 1280 (frame 8), so first_col is 2 and the two lead-in
    // columns are discarded.
    if (first_col < 0 || first_col + n_new > n_out) return RAVLIN_ERR_INVALID_ARGUMENT;
    const size_t old = frames.size();
    frames.resize(old + size_t(n_new) * size_t(mels));
    float* dst = frames.data() + old;
    for (int64_t j = 0; j < n_new; ++j)
        for (int m = 0; m < mels; ++m) dst[j * mels + m] = scratch[size_t(m) * size_t(n_out) + size_t(first_col + j)];
    return RAVLIN_OK;
}

void drop_before(std::vector<float>& rows, int64_t& first, int64_t keep, int64_t width) {
    if (keep <= first || width < 1) return;
    const int64_t held = static_cast<int64_t>(rows.size()) / width;
    // Limited to the rows held, so `first` may end up below `keep`.
    const int64_t n = std::min(keep - first, held);
    rows.erase(rows.begin(), rows.begin() + n * width);
    first += n;
}

}  // namespace ravlin::mel_stream
