// Log-mel front-end: one channel of float PCM into a mel-major matrix of
// log-mel features (mel rows x frame columns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravlin {

struct MelConfig {
    int32_t sample_rate = 16000;   // Hz; places the built-in filterbank
    int32_t num_mels = 128;        // output rows
    int32_t n_fft = 512;           // n_fft/2+1 frequency bins
    int32_t win_length = 400;      // at most n_fft
    int32_t hop_length = 160;      // frame advance
    float pre_emphasis = 0.97f;    // y[i] = x[i] - c*x[i-1]; 0 = off
    float f_min = 0.0f;            // built-in filterbank edges, Hz
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";        // "none", "constant", else reflect
    std::string window = "hann_symmetric";   // "hamming_periodic", "hann_periodic", else symmetric Hann
    std::string normalize = "per_feature";   // "per_utterance", "global", "sentence_mean", "none", else per-feature
    float global_log_mel_max = 1.5f;         // fixed maximum of "global"
    std::vector<float> mel_filterbank;       // num_mels x (n_fft/2+1), row-major; empty = Slaney
    float log_clamp_min = 0.0f;              // > 0: lower clamp before the logarithm
    float top_db = 0.0f;                     // > 0: dynamic range of "sentence_mean"
    std::vector<float> window_values;        // explicit window; empty = from `window`
    bool ceil_frames = false;                // padded modes: ceil(n/hop) frames instead of n/hop + 1
};

// The sample rate, sizes, pre-emphasis and normalisation of a family's
// hyper-parameter record whose fields carry these names; every other setting
// at its default.
template <typename HParams>
MelConfig mel_config_of(const HParams& hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.normalize = hp.normalize;
    return c;
}

class MelFrontend {
public:
    // Throws std::invalid_argument when the settings cannot be used safely
    // (n_fft < 1, win_length outside 0 .. n_fft, hop_length < 1,
    // num_mels < 1, an explicit filterbank of the wrong size). The values
    // come from model files: callers report the failure as a load error.
    explicit MelFrontend(const MelConfig& config);

    // Features of n samples into `out` (mel-major, element (m, t) at
    // m * frames + t). threads <= 0: default (up to 8); keep <= 0: default
    // kept frame count of the clamp modes. Returns 0, or 1 for rejected input
    // (then `out` and both counts are left as they were).
    int compute(const float* samples, uint64_t n, std::vector<float>& out, int& mels_out, int& frames_out,
                int threads = 0, int keep = 0) const;

    // Frame count `compute` produces for n samples (before the clamp modes
    // drop frames).
    int n_frames_for(uint64_t n) const;
    // Frame count `compute` hands back for n samples with the default keep
    // (the clamp modes drop the last frame); 0 when it refuses the input.
    int frames_out_for(uint64_t n) const;

    // Drops the trailing frames past n / hop_length that centred framing adds;
    // returns the new frame count.
    int drop_nemo_padding_frame(std::vector<float>& features, int frames, uint64_t n) const;

    const MelConfig& config() const { return config_; }
    int n_bins() const { return n_bins_; }
    const std::vector<double>& window_table() const { return window_table_; }
    const std::vector<float>& filterbank() const { return filterbank_; }
    const std::vector<int32_t>& fb_first() const { return fb_first_; }
    const std::vector<int32_t>& fb_last() const { return fb_last_; }

private:
    enum class Pad { None, Constant, Reflect };
    enum class Norm { PerUtterance, Global, SentenceMean, None, PerFeature };

    // Log mel energies of every frame into a frame-major matrix; returns the
    // maximum the normalisation needs (-inf when it needs none). T is the
    // precision of the frame: double on the power-of-two path.
    template <typename T>
    double spectra(const float* samples, uint64_t n, int frames, int keep, int workers, float* stage) const;
    // The normalisation of the mode, into the mel-major output.
    void normalize(const float* stage, int frames, int keep, uint64_t n, int workers, double max_value,
                   float* out) const;

    MelConfig config_;
    Pad pad_;
    Norm norm_;
    int n_bins_;
    std::vector<double> window_table_;
    std::vector<float> filterbank_;
    std::vector<int32_t> fb_first_, fb_last_;
    std::vector<float> twiddle_cos_, twiddle_sin_;  // only for lengths that are not powers of two
};

// A mel-major matrix (`mels` rows of `frames` values, as `compute` writes it)
// as `frames` rows of `mels` values; empty when `mel_major` is shorter.
void to_frame_major(const std::vector<float>& mel_major, int mels, int frames, std::vector<float>& out);

// Slaney-scale filterbank with Slaney area normalisation, num_mels rows of
// n_fft/2+1 weights, row-major.
std::vector<float> slaney_mel_filterbank(int num_mels, int n_fft, int sample_rate, float f_min, float f_max);

}  // namespace ravlin
