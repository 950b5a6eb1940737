// Kaldi-style log mel filterbank with low-frame-rate stacking and CMVN.
#pragma once

#include <cstdint>
#include <vector>

namespace ravlin {

struct KaldiFbankParams {
    int32_t num_mels = 80;
    int32_t sample_rate = 16000;
    int32_t win_length = 400;   // frame and window length
    int32_t hop_length = 160;
    int32_t lfr_m = 1;          // frames stacked into one output row
    int32_t lfr_n = 1;          // frame stride between output rows
    int32_t feat_dim = 80;      // num_mels x lfr_m
    bool upscale_samples = false;  // samples x 32768 before analysis
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feat_dim: added to each row
    std::vector<float> cmvn_scale;  // feat_dim: multiplies each row after the shift
};

class KaldiFbankFrontend {
public:
    // Throws std::invalid_argument when the parameters cannot be used safely
    // (non-positive sizes, feat_dim != num_mels x lfr_m, CMVN vectors without
    // feat_dim entries while CMVN is on). Callers report it as a load error.
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Rows R of feat_dim floats, row-major, into `out`; a null or too short
    // input gives 0 rows and an empty vector.
    int compute(const float* samples, uint64_t n, std::vector<float>& out) const;
    // The rows `compute` gives for n samples.
    int rows_for(uint64_t n) const;

    const KaldiFbankParams& params() const { return p_; }
    int n_fft() const { return n_fft_; }
    const std::vector<float>& filterbank() const { return filterbank_; }
    const std::vector<float>& hamming_table() const { return hamming_table_; }

private:
    KaldiFbankParams p_;
    int n_fft_ = 1;
    std::vector<float> filterbank_;     // num_mels rows of n_fft/2+1 weights
    std::vector<float> hamming_table_;  // win_length samples
    std::vector<int> fb_first_, fb_last_;  // non-zero bins of each filter
};

// HTK-scale triangular filterbank of the Kaldi front-end, 20 Hz to
// sample_rate/2: num_mels rows of n_fft/2+1 weights, row-major.
std::vector<float> htk_mel_filterbank(int num_mels, int n_fft, int sample_rate);

}  // namespace ravlin
