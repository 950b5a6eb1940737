/*
 * Turns PCM samples into log-mel features in two threaded passes over one shared power buffer.
 * init must succeed first: it checks geometry and table sizes, then stores the tables and works
 * out the FFT twiddles. In compute the first pass writes one power-spectrum row per frame, and the
 * second multiplies blocks of those rows by the filterbank and takes the clamped log. Workers
 * write disjoint rows or columns, so neither pass takes a lock.
 */
#include "arch/gigaam/gigaam_frontend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "frontend/fft.h"
#include "runtime/blas.h"
#include "runtime/compute.h"

namespace ravlin::gigaam {

namespace {

// Keeps the log finite: a silent frame has zero power, which becomes ln 1e-9, about -20.72,
// instead of minus infinity.
constexpr float kPowerFloor = 1e-9f;
constexpr float kPowerCeiling = 1e9f;
// Frames per block of the filterbank product.
constexpr int64_t kProductFrames = 256;

}  // namespace

ravlin_status check_frontend_geometry(const GigaamHParams& hp) {
    if (hp.n_fft < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "gigaam: stt.frontend.n_fft must be positive, got %d", hp.n_fft);
    if (hp.hop_length < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "gigaam: stt.frontend.hop_length must be positive, got %d",
                                hp.hop_length);
    if (hp.win_length > hp.n_fft)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "gigaam: stt.frontend.win_length=%d exceeds stt.frontend.n_fft=%d",
                                hp.win_length, hp.n_fft);
    return RAVLIN_OK;
}

ravlin_status GigaamMelFrontend::init(const GigaamHParams& hp, std::vector<float> window,
                                      std::vector<float> filterbank) {
    // Cleared before the checks, so a failed second init leaves an object that refuses compute
    // although the earlier tables are still stored.
    ready_ = false;
    if (const ravlin_status st = check_frontend_geometry(hp); st != RAVLIN_OK) return st;
    // The spectrum of real input is symmetric, so n_fft/2 + 1 bins carry it all: 201 for 400, 13
    // for the odd size 25.
    const int bins = hp.n_fft / 2 + 1;
    // Negative sizes become 0 before the cast, which would otherwise wrap them to huge unsigned
    // values.
    const size_t want_window = static_cast<size_t>(std::max(hp.win_length, 0));
    const size_t want_fb = static_cast<size_t>(std::max(hp.num_mels, 0)) * static_cast<size_t>(bins);
    if (window.size() != want_window || filterbank.size() != want_fb)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "gigaam: front-end tables have the wrong size (window=%zu expected=%zu, "
                                "filterbank=%zu expected=%zu)",
                                window.size(), want_window, filterbank.size(), want_fb);
    n_bins_ = bins;
    n_mels_ = hp.num_mels;
    n_fft_ = hp.n_fft;
    win_length_ = hp.win_length;
    hop_length_ = hp.hop_length;
    window_ = std::move(window);
    filterbank_ = std::move(filterbank);
    cos_.resize(static_cast<size_t>(n_fft_));
    sin_.resize(static_cast<size_t>(n_fft_));
    for (int i = 0; i < n_fft_; ++i) {
        // Each angle is computed directly in double and rounded once, so no error builds up along
        // the table.
        const double a = 2.0 * M_PI * i / n_fft_;
        cos_[i] = static_cast<float>(std::cos(a));
        sin_[i] = static_cast<float>(std::sin(a));
    }
    ready_ = true;
    return RAVLIN_OK;
}

int64_t GigaamMelFrontend::n_frames_for(int64_t n_samples) const {
    // hop_length_ is 0 until init succeeds, so the ready_ test also guards the division. Without
    // the length test, 399 samples under a 400 window and hop 160 would truncate -1/160 to 0 and
    // count as one frame.
    if (!ready_ || n_samples < win_length_) return 0;
    return (n_samples - win_length_) / hop_length_ + 1;
}

ravlin_status GigaamMelFrontend::compute(const float* pcm, int64_t n_samples, std::vector<float>& out,
                                         int& n_frames, int n_threads) const {
    if (!ready_ || !pcm) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples < win_length_)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "gigaam: %lld samples are fewer than one %d-sample window",
                                static_cast<long long>(n_samples), win_length_);
    const int64_t T = n_frames_for(n_samples);
    const int N = n_fft_, B = n_bins_, M = n_mels_, W = win_length_, H = hop_length_;
    std::vector<float> power(static_cast<size_t>(T) * B);

    int workers = n_threads >= 1 ? n_threads : default_n_threads(8);
    // T is at least 1 after the length check above, so the clamp's bounds are in order.
    workers = static_cast<int>(std::clamp<int64_t>(workers, 1, T));
    run_on_threads(workers, [&](int w) {
        std::vector<float> frame(2 * static_cast<size_t>(N));
        std::vector<float> spec(8 * static_cast<size_t>(N));
        for (int64_t t = w; t < T; t += workers) {
            const float* x = pcm + t * H;
            // The buffer is reused from frame to frame, and samples W to N - 1 must be zero
            // padding for the transform.
            std::fill(frame.begin(), frame.begin() + N, 0.0f);
            for (int i = 0; i < W; ++i) frame[i] = x[i] * window_[i];
            mixed_radix_fft_f32(frame.data(), N, cos_.data(), sin_.data(), N, spec.data());
            float* row = power.data() + t * B;
            for (int k = 0; k < B; ++k) row[k] = spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1];
        }
    });

    // out = filterbank (M x B) times the power rows (T x B) transposed, then
    // the clamped log, in blocks of frames (columns) of one fixed width dealt
    // round-robin: every block is the same product whatever the worker count.
    out.assign(static_cast<size_t>(M) * T, 0.0f);
    // Rounds up, so a short last block is counted: 298 frames give 2 blocks, of 256 and 42.
    const int64_t blocks = (T + kProductFrames - 1) / kProductFrames;
    run_on_threads(workers, [&](int w) {
        for (int64_t b = w; b < blocks && M > 0; b += workers) {
            const int64_t t0 = b * kProductFrames, cols = std::min(kProductFrames, T - t0);
            // The output stride is the full T while the pointer starts at column t0, so a block
            // fills columns t0 to t0 + cols - 1 of each mel row and leaves its neighbours alone.
            blas::sgemm(false, true, M, static_cast<int>(cols), B, 1.0f, filterbank_.data(), B, power.data() + t0 * B, B,
                        0.0f, out.data() + t0, static_cast<int>(T));
            for (int m = 0; m < M; ++m) {
                float* row = out.data() + static_cast<size_t>(m) * T + t0;
                for (int64_t t = 0; t < cols; ++t)
                    row[t] = std::log(std::min(std::max(row[t], kPowerFloor), kPowerCeiling));
            }
        }
    });
    n_frames = static_cast<int>(T);
    return RAVLIN_OK;
}

}  // namespace ravlin::gigaam
