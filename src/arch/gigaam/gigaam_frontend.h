// GigaAM's own log-mel front end: uncentred frames under the model's stored
// window, an FFT of the model's size (any size, not only powers of two), the
// power spectrum projected on the stored mel filterbank, natural log clamped
// to [ln 1e-9, ln 1e9]. No pre-emphasis, dither or normalisation.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "ravlin.h"

namespace ravlin::gigaam {

// The front-end geometry the load accepts: n_fft >= 1, hop_length >= 1 and a
// window no longer than the FFT (each frame buffer holds n_fft samples).
// Status 4 with an error line naming the first failing value.
ravlin_status check_frontend_geometry(const GigaamHParams& hp);

class GigaamMelFrontend {
public:
    // Sizes from the hyper-parameters; the window (win_length floats) and the
    // filterbank (num_mels rows of n_fft/2 + 1 floats) as read from the model.
    // Status 4 with an error line for a geometry check_frontend_geometry
    // refuses or a table of the wrong size; the front end is then unusable.
    ravlin_status init(const GigaamHParams& hp, std::vector<float> window, std::vector<float> filterbank);

    bool ready() const { return ready_; }
    int n_bins() const { return n_bins_; }
    int n_mels() const { return n_mels_; }
    int n_fft() const { return n_fft_; }
    int win_length() const { return win_length_; }
    int hop_length() const { return hop_length_; }

    // 0 when n_samples < win_length, else (n_samples - win_length) / hop_length + 1.
    int64_t n_frames_for(int64_t n_samples) const;

    // Log-mel features, mel-major: mel m of frame t at out[m * T + t]. Frames are
    // dealt round-robin to the workers (n_threads, or up to 8 when below 1; at
    // most T) for the transforms, then in contiguous blocks for the filterbank
    // product; the output does not depend on their number. Status 1 (with `out`
    // and `n_frames` untouched) for null samples, fewer than win_length of them
    // or a front end that was not initialised.
    ravlin_status compute(const float* pcm, int64_t n_samples, std::vector<float>& out, int& n_frames,
                          int n_threads) const;

private:
    bool ready_ = false;
    int n_bins_ = 0, n_mels_ = 0, n_fft_ = 0, win_length_ = 0, hop_length_ = 0;
    std::vector<float> window_;
    std::vector<float> filterbank_;         // n_mels rows of n_bins
    std::vector<float> cos_, sin_;          // cos and sin of 2*pi*i/n_fft, i < n_fft
};

}  // namespace ravlin::gigaam
