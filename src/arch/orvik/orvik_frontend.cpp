/*
 * Turns one frame of samples into log-mel vectors and one log energy, working in double until the
 * final casts. The samples are laid behind the carried audio context so that a transform window
 * can reach back before the frame, and the context then moves on by one frame. Frames of a stream
 * must therefore arrive in order, each once, with buffers already resized for the same model.
 */
#include "arch/orvik/orvik_frontend.h"

#include <algorithm>
#include <cmath>

#include "frontend/fft.h"

namespace ravlin::orvik {

void FrontendBuffers::resize(const HParams& hp) {
    const size_t n = static_cast<size_t>(hp.n_fft);
    re.assign(n, 0.0);
    im.assign(n, 0.0);
    scratch.assign(2 * n, 0.0);
    windowed.assign(n, 0.0);
    power.assign(static_cast<size_t>(hp.n_bins), 0.0);
    frame_audio.assign(static_cast<size_t>(hp.context_samples + hp.frame_samples), 0.0f);
}

float frame_features(const HParams& hp, const HostTables& t, const float* samples, float* audio_context,
                     FrontendBuffers& buf, float* mel) {
    const int n_fft = hp.n_fft, n_bins = hp.n_bins, ctx = hp.context_samples, frame = hp.frame_samples;
    float* audio = buf.frame_audio.data();
    std::copy(audio_context, audio_context + ctx, audio);
    std::copy(samples, samples + frame, audio + ctx);
    const double mel_floor = hp.mel_floor;
    for (int m = 0; m < hp.mel_frames_per_frame; ++m) {
        const float* src = audio + static_cast<size_t>(m) * hp.hop_length;
        for (int i = 0; i < n_fft; ++i) buf.windowed[i] = static_cast<double>(src[i]) * t.window[i];
        mixed_radix_fft_f64(buf.windowed.data(), n_fft, 1, t.dft_cos.data(), t.dft_sin.data(), n_fft, buf.re.data(),
                            buf.im.data(), buf.scratch.data());
        for (int j = 0; j < n_bins; ++j) buf.power[j] = buf.re[j] * buf.re[j] + buf.im[j] * buf.im[j];
        float* out = mel + static_cast<size_t>(m) * hp.num_mels;
        for (int b = 0; b < hp.num_mels; ++b) {
            const double* band = t.mel_filterbank.data() + static_cast<size_t>(b) * n_bins;
            double e = 0.0;  // the bins outside the band's range add nothing
            for (int j = t.band_begin[b]; j < t.band_end[b]; ++j) e += band[j] * buf.power[j];
            // A band energy of 1 gives (0 + 4) * 0.25 = 1 and 1e-4 gives 0; mel_floor bounds the
            // logarithm from below.
            out[b] = static_cast<float>((std::log10(std::max(mel_floor, e)) + 4.0) * 0.25);
        }
    }
    // Also right when the context is longer than the frame: with ctx 4 and frame 2, positions 2 to
    // 5 are kept.
    std::copy(audio + frame, audio + frame + ctx, audio_context);
    double sum = 0.0;
    for (int i = 0; i < frame; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const float rms = static_cast<float>(std::sqrt(sum / frame));
    return std::log(std::max(hp.log_energy_floor, rms));
}

}  // namespace ravlin::orvik
