/*
 * Computes log-mel features from raw samples, with several padding and normalisation modes. The
 * constructor validates the configuration and prepares the window, the filterbank and, for sizes
 * that are not powers of two, the twiddle tables; the const methods then only read them. compute
 * settles the frame counts, has spectra fill a frame-major staging matrix of log energies, and
 * passes that matrix with its maximum to normalize, which writes mel-major output. The frame
 * arithmetic is shared with the prediction methods so that both give the same counts. The two
 * helpers at the end reshape a finished matrix.
 */
#include "frontend/mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "frontend/fft.h"
#include "runtime/compute.h"

namespace ravlin {

namespace {

// Slaney mel scale.
constexpr double k_f_sp = 200.0 / 3.0;
// The scale is linear up to 1000 Hz, which is 15 mel, and logarithmic above. One mel there
// multiplies the frequency by 6.4^(1/27), so 6400 Hz lies at 15 + 27 = 42 mel.
constexpr double k_min_log_hz = 1000.0;
const double k_min_log_mel = k_min_log_hz / k_f_sp;
const double k_logstep = std::log(6.4) / 27.0;

// The branch is chosen in single precision: a value just below 1000 that rounds to 1000.0f takes
// the logarithmic side.
double slaney_mel(double f) {
    if (static_cast<float>(f) < 1000.0f) return f / k_f_sp;
    return k_min_log_mel + std::log(f / k_min_log_hz) / k_logstep;
}

// Inverse of slaney_mel, with the branch taken at 15 mel.
double slaney_hz(double m) {
    if (m < k_min_log_mel) return m * k_f_sp;
    return k_min_log_hz * std::exp((m - k_min_log_mel) * k_logstep);
}

// Mel rows handled together in the second pass: one half cache line per frame.
constexpr int k_row_block = 8;

}  // namespace

// Returns num_mels rows of n_fft / 2 + 1 weights. The num_mels + 2 edges are evenly spaced in mel,
// and filter m rises from edge m to edge m + 1 and falls to edge m + 2, so neighbours overlap by
// half.
std::vector<float> slaney_mel_filterbank(int num_mels, int n_fft, int sample_rate, float f_min, float f_max) {
    const int n_bins = n_fft / 2 + 1;
    std::vector<double> edges(num_mels + 2);
    const double mel_lo = slaney_mel(f_min), mel_hi = slaney_mel(f_max);
    for (int j = 0; j < num_mels + 2; ++j) edges[j] = slaney_hz(mel_lo + j * (mel_hi - mel_lo) / (num_mels + 1));
    std::vector<float> fb(static_cast<size_t>(num_mels) * n_bins);
    for (int m = 0; m < num_mels; ++m) {
        const double lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
        // Scales each triangle to unit area over hertz: a filter 200 Hz wide peaks at 2 / 200 =
        // 0.01.
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / n_fft;
            // The smaller of the rising and falling lines is the triangle; outside it one of them
            // is negative and the maximum gives 0.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            fb[static_cast<size_t>(m) * n_bins + k] = static_cast<float>(w * enorm);
        }
    }
    return fb;
}

// Throws std::invalid_argument for sizes it cannot work with. The checks come before the tables
// are allocated, so an oversized configuration fails without a large allocation.
MelFrontend::MelFrontend(const MelConfig& config) : config_(config) {
    const MelConfig& c = config_;
    if (c.n_fft < 1) throw std::invalid_argument("MelFrontend: n_fft must be positive (got " + std::to_string(c.n_fft) + ")");
    if (c.win_length < 0 || c.win_length > c.n_fft)
        throw std::invalid_argument("MelFrontend: win_length (" + std::to_string(c.win_length) +
                                    ") must lie in 0 .. n_fft (" + std::to_string(c.n_fft) + ")");
    if (c.hop_length < 1)
        throw std::invalid_argument("MelFrontend: hop_length must be positive (got " + std::to_string(c.hop_length) + ")");
    // The hop sizes the padding some families add: it gets the FFT's ceiling.
    if (c.hop_length > k_max_fft_points)
        throw std::invalid_argument("MelFrontend: hop_length " + std::to_string(c.hop_length) +
                                    " exceeds the ceiling (" + std::to_string(k_max_fft_points) + " samples)");
    if (c.num_mels < 1)
        throw std::invalid_argument("MelFrontend: num_mels must be positive (got " + std::to_string(c.num_mels) + ")");
    // The weight count is formed in 64 bits, as two valid ints can overflow an int when
    // multiplied.
    if (c.n_fft > k_max_fft_points ||
        int64_t{c.num_mels} * (c.n_fft / 2 + 1) > k_max_filterbank_weights)
        throw std::invalid_argument("MelFrontend: n_fft " + std::to_string(c.n_fft) + " and num_mels " +
                                    std::to_string(c.num_mels) + " exceed the ceilings (" +
                                    std::to_string(k_max_fft_points) + " points, " +
                                    std::to_string(k_max_filterbank_weights) + " filterbank weights)");
    n_bins_ = c.n_fft / 2 + 1;
    // An empty filterbank asks for the Slaney one built below; a supplied one must match the
    // configured shape exactly.
    if (!c.mel_filterbank.empty() && c.mel_filterbank.size() != static_cast<size_t>(c.num_mels) * n_bins_)
        throw std::invalid_argument("MelFrontend: mel filterbank has " + std::to_string(c.mel_filterbank.size()) +
                                    " weights, expected num_mels x (n_fft/2+1) = " +
                                    std::to_string(static_cast<size_t>(c.num_mels) * n_bins_));

    // Strings not named here fall through to Reflect, and below to PerFeature.
    pad_ = c.pad_mode == "none" ? Pad::None : c.pad_mode == "constant" ? Pad::Constant : Pad::Reflect;
    norm_ = c.normalize == "per_utterance"   ? Norm::PerUtterance
            : c.normalize == "global"        ? Norm::Global
            : c.normalize == "sentence_mean" ? Norm::SentenceMean
            : c.normalize == "none"          ? Norm::None
                                             : Norm::PerFeature;

    // Window, centred in the FFT frame.
    window_table_.assign(c.n_fft, 0.0);
    // A 400-sample window in a 512-point frame starts at 56 and has zeros on both sides.
    const int offset = (c.n_fft - c.win_length) / 2;
    if (c.window_values.empty()) {
        const int N = c.win_length;
        for (int i = 0; i < N; ++i) {
            double w;
            // The periodic windows divide by N, the default symmetric Hann by N - 1, which is why
            // N == 1 needs its own value. With N = 0 the loop does not run and the table stays
            // zero.
            if (c.window == "hamming_periodic")
                w = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / N);
            else if (c.window == "hann_periodic")
                w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / N);
            else
                w = N == 1 ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (N - 1));
            window_table_[offset + i] = w;
        }
    } else {
        // Without padding, a supplied window starts at the frame's first sample, so frame t weighs
        // samples t * hop to t * hop + win_length - 1, the span the unpadded frame count assumes.
        const int start = pad_ == Pad::None ? 0 : offset;
        // Values beyond win_length are ignored; missing ones stay zero.
        const size_t count = std::min(c.window_values.size(), static_cast<size_t>(c.win_length));
        for (size_t i = 0; i < count; ++i) window_table_[start + i] = c.window_values[i];
    }

    filterbank_ = c.mel_filterbank.empty()
                      ? slaney_mel_filterbank(c.num_mels, c.n_fft, c.sample_rate, c.f_min, c.f_max)
                      : c.mel_filterbank;

    // Non-zero range of each filter (a NaN counts as non-zero).
    const size_t rows = filterbank_.size() / n_bins_;
    fb_first_.assign(rows, 0);
    fb_last_.assign(rows, 0);
    for (size_t m = 0; m < rows; ++m) {
        const float* row = filterbank_.data() + m * n_bins_;
        int first = -1, last = -1;
        for (int k = 0; k < n_bins_; ++k) {
            if (!(row[k] == 0.0f)) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // The start is rounded down to a multiple of 4, so a first weight at bin 6 gives a
            // start of 4; the extra bins carry zero weights. The end is exclusive, and an all-zero
            // filter keeps the empty range 0 to 0.
            fb_first_[m] = first & ~3;
            fb_last_[m] = last + 1;
        }
    }

    // Only the mixed-radix path reads these tables; power-of-two sizes use a RealFftPower plan.
    if (!is_power_of_two(c.n_fft)) {
        twiddle_cos_.resize(c.n_fft);
        twiddle_sin_.resize(c.n_fft);
        for (int i = 0; i < c.n_fft; ++i) {
            const double a = 2.0 * M_PI * i / c.n_fft;
            twiddle_cos_[i] = static_cast<float>(std::cos(a));
            twiddle_sin_[i] = static_cast<float>(std::sin(a));
        }
    }
}

namespace {

// For n = 16000, win = 400 and hop = 160 this gives 98 frames unpadded, 100 with ceil_frames and
// 101 otherwise. The unpadded case tests the length first because n - win is unsigned.
uint64_t frames_u64(uint64_t n, bool unpadded, bool ceil_frames, int win, int hop) {
    if (unpadded) return n < static_cast<uint64_t>(win) ? 0 : (n - win) / hop + 1;
    if (ceil_frames) return (n + hop - 1) / hop;
    return n / hop + 1;
}

}  // namespace

// Saturates at the int32 maximum instead of wrapping. It does not apply the minimum-length checks
// of compute.
int MelFrontend::n_frames_for(uint64_t n) const {
    const uint64_t f =
        frames_u64(n, pad_ == Pad::None, config_.ceil_frames, config_.win_length, config_.hop_length);
    return static_cast<int>(std::min<uint64_t>(f, std::numeric_limits<int32_t>::max()));
}

// Repeats the length checks of compute and its default for keep, so 0 stands for input that is too
// short. The limit compute places on frames times mels is not part of it.
int MelFrontend::frames_out_for(uint64_t n) const {
    const MelConfig& c = config_;
    if (n == 0 || (pad_ == Pad::None && n < static_cast<uint64_t>(c.win_length))) return 0;
    // Reflection reads up to n_fft / 2 samples past the edge sample, so a 512-point FFT needs at
    // least 257 samples.
    if (pad_ == Pad::Reflect && n < static_cast<uint64_t>(c.n_fft / 2 + 1)) return 0;
    const int F = n_frames_for(n);
    if (pad_ == Pad::None ? F < 1 : F < 2) return 0;
    return norm_ == Norm::PerUtterance || norm_ == Norm::Global ? F - 1 : F;
}

// Returns 0 on success and 1 when the input or keep is refused; refusals come before the first
// write, so the outputs then keep their old contents. keep matters only in the per_utterance and
// global modes.
int MelFrontend::compute(const float* samples, uint64_t n, std::vector<float>& out, int& mels_out, int& frames_out,
                         int threads, int keep) const {
    const MelConfig& c = config_;
    if (!samples || n == 0) return 1;
    if (pad_ == Pad::None && n < static_cast<uint64_t>(c.win_length)) return 1;
    const uint64_t frames64 = frames_u64(n, pad_ == Pad::None, c.ceil_frames, c.win_length, c.hop_length);
    if (pad_ == Pad::None ? frames64 < 1 : frames64 < 2) return 1;
    if (pad_ == Pad::Reflect && n < static_cast<uint64_t>(c.n_fft / 2 + 1)) return 1;
    // The whole matrix must be addressable with int frame counts.
    if (frames64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() / c.num_mels)) return 1;
    // The check above makes the cast exact and keeps F * num_mels within int32: 80 mels allow at
    // most 26843545 frames.
    const int F = static_cast<int>(frames64);
    const bool clamp_mode = norm_ == Norm::PerUtterance || norm_ == Norm::Global;
    // The clamp modes drop the last frame by default: 16000 samples at hop 160 give F = 101 and K
    // = 100. An explicit keep may go up to F.
    const int K = clamp_mode ? (keep > 0 ? keep : F - 1) : F;
    if (clamp_mode && (K < 1 || K > F)) return 1;

    int W = compute_threads(threads);
    // More workers than frames would leave some with nothing to do.
    W = std::clamp(W, 1, F);

    // Frame-major staging matrix; every element is written by the frame pass.
    std::unique_ptr<float[]> stage(new float[static_cast<size_t>(F) * c.num_mels]);
    // The FFT size decides the precision: double samples for the power-of-two plan, float for the
    // mixed-radix transform.
    const double max_value = is_power_of_two(c.n_fft) ? spectra<double>(samples, n, F, K, W, stage.get())
                                                      : spectra<float>(samples, n, F, K, W, stage.get());
    // The second pass writes every output element, so existing storage is reused.
    out.resize(static_cast<size_t>(c.num_mels) * (clamp_mode ? K : F));
    normalize(stage.get(), F, K, n, W, max_value, out.data());
    mels_out = c.num_mels;
    frames_out = clamp_mode ? K : F;
    return 0;
}

namespace {

// Reads the pre-emphasised, padded signal without materialising it.
template <typename T>
struct SignalReader {
    // Borrowed, so the samples must outlive the reader.
    const float* x;
    int64_t n;
    T coef;
    int64_t lead;      // padding samples in front
    int64_t tail;      // padding samples behind (reflect only; others are zeros)
    bool reflect;

    // Needs 0 <= q < n. Sample 0 has no predecessor and passes through unchanged.
    T y(int64_t q) const {
        if (coef == T(0) || q == 0) return static_cast<T>(x[q]);
        return static_cast<T>(x[q]) - coef * static_cast<T>(x[q - 1]);
    }
    // Maps a padded position to the signal. Reflection mirrors the pre-emphasised values and does
    // not repeat the edge sample: position -1 reads y(1), and with n = 1000 position 1000 reads
    // y(998).
    T at(int64_t p) const {
        const int64_t q = p - lead;
        if (q >= 0 && q < n) return y(q);
        if (!reflect) return T(0);
        if (q < 0) return y(-q);
        const int64_t i = q - n;
        // An odd n_fft may reach one sample past the padding: it reads as 0.
        return i < tail ? y(n - 2 - i) : T(0);
    }
    // len samples from padded position p, times the window.
    void frame(int64_t p, int len, const double* win, T* dst) const {
        const int64_t q = p - lead;
        // The direct path needs the whole frame inside the signal, and q >= 1 because pre-emphasis
        // reads s[-1]. Other frames go through at() sample by sample, with the same arithmetic.
        if (q >= 1 && q + len <= n) {
            const float* s = x + q;
            if (coef == T(0)) {
                for (int i = 0; i < len; ++i) dst[i] = static_cast<T>(s[i]) * static_cast<T>(win[i]);
            } else {
                for (int i = 0; i < len; ++i)
                    dst[i] = (static_cast<T>(s[i]) - coef * static_cast<T>(s[i - 1])) * static_cast<T>(win[i]);
            }
            return;
        }
        for (int i = 0; i < len; ++i) dst[i] = at(p + i) * static_cast<T>(win[i]);
    }
};

}  // namespace

// Fills stage, F rows of num_mels log energies: window, power spectrum, filterbank, logarithm.
// Returns the maximum over the frames the normalisation looks at, or minus infinity in modes that
// need none. T is double exactly when n_fft is a power of two, and selects the transform as well
// as the precision.
template <typename T>
double MelFrontend::spectra(const float* samples, uint64_t n, int F, int K, int W, float* stage) const {
    constexpr bool pow2 = std::is_same_v<T, double>;
    const MelConfig& c = config_;
    const int M = c.num_mels;
    const int nfft = c.n_fft;
    const int nb = n_bins_;
    const int hop = c.hop_length;
    const int half = nfft / 2;

    // With padding, half a frame in front centres frame t on sample t * hop; without it, frame t
    // starts there.
    const SignalReader<T> reader{samples,
                                 static_cast<int64_t>(n),
                                 static_cast<T>(c.pre_emphasis),
                                 pad_ == Pad::None ? 0 : half,
                                 half,
                                 pad_ == Pad::Reflect};

    const double db_floor = c.log_clamp_min > 0 ? static_cast<double>(c.log_clamp_min) : static_cast<double>(1e-10f);
    const float lcm = c.log_clamp_min;
    // The clamp modes use log10, sentence_mean uses decibels, and the rest use the natural
    // logarithm.
    auto log_of = [&](double e) -> float {
        switch (norm_) {
            case Norm::PerUtterance:
            case Norm::Global:
                return static_cast<float>(std::log10(std::max(e, 1e-10)));
            case Norm::SentenceMean:
                return static_cast<float>(10.0 * std::log10(std::max(e, db_floor)));
            default:
                // The power-of-two path takes this logarithm in single precision, the other in
                // double. Without a positive clamp, adding 2^-24 keeps the logarithm of zero
                // finite, at about -16.64.
                if (pow2) {
                    const float ef = static_cast<float>(e);
                    return lcm > 0 ? std::log(std::max(ef, lcm)) : std::log(ef + 0x1p-24f);
                }
                return static_cast<float>(lcm > 0 ? std::log(std::max(e, static_cast<double>(lcm)))
                                                  : std::log(e + 0x1p-24));
        }
    };
    // Frames whose values enter the maximum the normalisation needs.
    const int max_frames = norm_ == Norm::SentenceMean ? F : (norm_ == Norm::PerUtterance ? K : 0);

    std::unique_ptr<RealFftPower> plan;
    if constexpr (pow2) plan = std::make_unique<RealFftPower>(nfft);

    // Frames dealt round-robin; each worker writes whole frame rows of the
    // frame-major staging matrix, so workers meet at most at row boundaries
    // (a mel-major layout would have them share a cache line per channel).
    std::vector<double> maxima(W, -std::numeric_limits<double>::infinity());
    // The lambda captures locals by reference and maxima is read right after the call, so the
    // workers must have finished when it returns.
    run_on_threads(W, [&](int w) {
        // Buffers belong to one worker and are reused for all its frames; the plan and tables are
        // shared.
        std::vector<T> frame(pow2 ? nfft : 2 * nfft);
        std::vector<double> scratch(pow2 ? plan->scratch_size() : 0);
        std::vector<float> fft_out(pow2 ? 0 : 8 * static_cast<size_t>(nfft));
        std::vector<float> power(nb);
        double mx = -std::numeric_limits<double>::infinity();
        // With W = 4, worker 1 takes frames 1, 5, 9 and so on.
        for (int t = w; t < F; t += W) {
            reader.frame(static_cast<int64_t>(t) * hop, nfft, window_table_.data(), frame.data());
            if constexpr (pow2) {
                plan->power(frame.data(), scratch.data(), power.data());
            } else {
                mixed_radix_fft_f32(frame.data(), nfft, twiddle_cos_.data(), twiddle_sin_.data(), nfft,
                                    fft_out.data());
                // The transform leaves interleaved real and imaginary parts. Bins above n_fft / 2
                // mirror the lower ones for real input and are not needed.
                for (int k = 0; k < nb; ++k) {
                    const float re = fft_out[2 * k], im = fft_out[2 * k + 1];
                    power[k] = re * re + im * im;
                }
            }
            float* row = stage + static_cast<size_t>(t) * M;
            for (int m = 0; m < M; ++m) {
                const float* fb = filterbank_.data() + static_cast<size_t>(m) * nb;
                double e;
                if constexpr (pow2) {
                    float acc = 0.0f;  // single-precision filterbank product
                    for (int k = fb_first_[m]; k < fb_last_[m]; ++k) acc += fb[k] * power[k];
                    e = acc;
                } else {
                    double acc = 0.0;
                    for (int k = fb_first_[m]; k < fb_last_[m]; ++k) acc += static_cast<double>(power[k]) * fb[k];
                    e = acc;
                }
                row[m] = log_of(e);
            }
            // In per_utterance mode a dropped frame must not raise the maximum: with F = 101 and K
            // = 100, frame 100 is left out.
            if (t < max_frames)
                for (int m = 0; m < M; ++m) mx = std::max(mx, static_cast<double>(row[m]));
        }
        // Stored once per worker, so the shared vector is not written inside the frame loop.
        maxima[w] = mx;
    });
    return *std::max_element(maxima.begin(), maxima.end());
}

// Transposes the frame-major stage into mel-major out and normalises it in place there. out must
// hold num_mels * cols values, where cols is K in the clamp modes and F otherwise.
void MelFrontend::normalize(const float* stage, int F, int K, uint64_t n, int W, double max_value,
                            float* out) const {
    const MelConfig& c = config_;
    const int M = c.num_mels;
    const bool clamp_mode = norm_ == Norm::PerUtterance || norm_ == Norm::Global;
    const int cols = clamp_mode ? K : F;

    // Clamp modes: floor of the kept values.
    const double floor_v = norm_ == Norm::Global ? static_cast<double>(c.global_log_mel_max) - 8.0 : max_value - 8.0;
    // "sentence_mean": lower bound of the dynamic range.
    const bool top_db = norm_ == Norm::SentenceMean && c.top_db > 0;
    // Used only when top_db is on: a peak of -5 dB with top_db = 80 gives a lower bound of -85 dB.
    const float db_low = static_cast<float>(max_value - c.top_db);
    // "none": frames past the signal are zeroed in the padded modes.
    const int64_t valid = pad_ == Pad::None ? F : static_cast<int64_t>(n / c.hop_length);
    // per-feature: statistics over F' frames.
    const int Fs = pad_ == Pad::Constant ? F - 1 : F;
    // Added to the deviation so that a constant row divides by 1e-5 and becomes 0.
    const double eps = static_cast<double>(1e-5f);

    // Rounded up, so 20 mels make three blocks, the last with four rows. Each block goes to one
    // worker and output rows are not shared, so no locking is needed.
    const int blocks = (M + k_row_block - 1) / k_row_block;
    const int workers = std::clamp(W, 1, blocks);
    run_on_threads(workers, [&](int w) {
        for (int b = w; b < blocks; b += workers) {
            // Transpose a block of channels into its output rows, then
            // normalise each row where it is contiguous.
            const int m0 = b * k_row_block;
            const int rows = std::min(k_row_block, M - m0);
            for (int t = 0; t < cols; ++t) {
                // Stage rows are M values apart and output rows cols apart; mixing up the two
                // strides would scramble the matrix.
                const float* src = stage + static_cast<size_t>(t) * M + m0;
                for (int r = 0; r < rows; ++r) out[static_cast<size_t>(m0 + r) * cols + t] = src[r];
            }
            for (int r = 0; r < rows; ++r) {
                float* o = out + static_cast<size_t>(m0 + r) * cols;
                switch (norm_) {
                    case Norm::PerUtterance:
                    case Norm::Global:
                        // With a maximum of 1.0 the floor is -7, so values land between (-7 + 4) /
                        // 4 = -0.75 and (1 + 4) / 4 = 1.25. In global mode the floor comes from
                        // the configured maximum, and values may exceed it.
                        for (int t = 0; t < K; ++t)
                            o[t] = static_cast<float>((std::max(static_cast<double>(o[t]), floor_v) + 4.0) * 0.25);
                        break;
                    case Norm::SentenceMean: {
                        double sum = 0.0;
                        for (int t = 0; t < F; ++t) {
                            // Clipping comes before the sum, so the mean is that of the clipped
                            // values.
                            if (top_db) o[t] = std::max(o[t], db_low);
                            sum += o[t];
                        }
                        const double mean = sum / F;
                        for (int t = 0; t < F; ++t) o[t] = static_cast<float>(o[t] - mean);
                        break;
                    }
                    case Norm::None:
                        // 16000 samples at hop 160 give F = 101 and valid = 100, so frame 100 is
                        // zeroed. Without padding valid equals F and nothing changes.
                        for (int64_t t = valid; t < F; ++t) o[t] = 0.0f;
                        break;
                    case Norm::PerFeature: {
                        // Fs is at least 1, because compute refuses fewer than two frames in the
                        // padded modes and fewer than one otherwise, so the mean is defined. The
                        // deviation divides by Fs - 1, the sample estimate.
                        double sum = 0.0, sq = 0.0;
                        for (int t = 0; t < Fs; ++t) sum += o[t];
                        const double mean = sum / Fs;
                        for (int t = 0; t < Fs; ++t) sq += (o[t] - mean) * (o[t] - mean);
                        // One frame has no spread: sigma 0 keeps the output finite.
                        const double dev = (Fs > 1 ? std::sqrt(sq / (Fs - 1)) : 0.0) + eps;
                        for (int t = 0; t < Fs; ++t) o[t] = static_cast<float>((o[t] - mean) / dev);
                        // In constant padding the last frame is left out of the statistics and
                        // written as zero.
                        for (int t = Fs; t < F; ++t) o[t] = 0.0f;
                        break;
                    }
                }
            }
        }
    });
}

// Cuts a mel-major matrix to n / hop frames and returns the new count. A matrix that is already
// short enough, or too small for the given frame count, is left alone. Input shorter than one hop
// ends up with no frames.
int MelFrontend::drop_nemo_padding_frame(std::vector<float>& features, int frames, uint64_t n) const {
    const uint64_t V = n / static_cast<uint64_t>(config_.hop_length);
    if (frames <= 0 || static_cast<uint64_t>(frames) <= V) return frames;
    const size_t M = static_cast<size_t>(config_.num_mels);
    if (features.size() < M * frames) return frames;  // not a matrix of this front-end
    const size_t v = static_cast<size_t>(V);
    // Compacts in place: with 101 frames cut to 100, row 1 moves from offset 101 to 100. Rows must
    // move in ascending order, as each lands at or before its source and may overwrite only data
    // already moved or dropped. Row 0 is already in place.
    for (size_t m = 1; m < M; ++m)
        std::copy(features.begin() + m * frames, features.begin() + m * frames + v, features.begin() + m * v);
    features.resize(M * v);
    return static_cast<int>(V);
}

// Transposes so that the mels of one frame lie next to each other. Negative sizes count as 0, and
// a matrix too small for the sizes empties out. out must not be the input vector, since elements
// are written while others are still to be read.
void to_frame_major(const std::vector<float>& mel_major, int mels, int frames, std::vector<float>& out) {
    const size_t M = static_cast<size_t>(std::max(mels, 0)), T = static_cast<size_t>(std::max(frames, 0));
    if (mel_major.size() < M * T) {  // not a matrix of that size
        out.clear();
        return;
    }
    out.resize(M * T);
    for (size_t m = 0; m < M; ++m)
        for (size_t t = 0; t < T; ++t) out[t * M + m] = mel_major[m * T + t];
}

}  // namespace ravlin
