/*
 * Turns audio samples into stacked log mel features. The constructor validates the parameters,
 * then derives the FFT size, the mel filterbank with the bin range of each filter, and the window.
 * rows_for turns a sample count into a row count, and compute relies on it both to refuse input
 * and to size its output. compute first produces one mel row per frame, then joins neighbouring
 * rows and optionally shifts and scales them. It changes no member and keeps its working buffers
 * local.
 */
#include "frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "frontend/fft.h"

namespace ravlin {

namespace {

// Converts Hz to mel; htk_hz below is its exact inverse, and the filter edges depend on the two
// staying paired.
double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double htk_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// The message is built by the caller even when the check passes, so its expressions must be valid
// for bad parameters too.
void require(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("KaldiFbankFrontend: " + what);
}

}  // namespace

std::vector<float> htk_mel_filterbank(int num_mels, int n_fft, int sample_rate) {
    const int n_bins = n_fft / 2 + 1;
    const double mel_low = htk_mel(20.0);
    const double mel_high = htk_mel(static_cast<double>(static_cast<float>(sample_rate) * 0.5f));
    // num_mels + 2 points evenly spaced in mel bound the filters, and filter i spans points i to i
    // + 2, so neighbours overlap by half.
    const double delta = (mel_high - mel_low) / (num_mels + 1);
    std::vector<float> fb(static_cast<size_t>(num_mels) * n_bins, 0.0f);
    for (int i = 0; i < num_mels; ++i) {
        const double left = htk_hz(mel_low + i * delta);
        const double centre = htk_hz(mel_low + (i + 1) * delta);
        const double right = htk_hz(mel_low + (i + 2) * delta);
        for (int j = 0; j < n_bins; ++j) {
            const double f = static_cast<double>(sample_rate) / n_fft * j;
            // Bins on an edge get no weight, and the strict comparison also keeps the divisors
            // below above zero. With 80 filters, 512 points and 16 kHz, bin 1 lies at 31.25 Hz;
            // filter 0 rises from 20 Hz to about 42.5 Hz, so the weight is about 0.5.
            if (!(f > left && f < right)) continue;
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            fb[static_cast<size_t>(i) * n_bins + j] = static_cast<float>(std::max(0.0, w));
        }
    }
    return fb;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : p_(std::move(params)) {
    require(p_.num_mels >= 1, "num_mels must be positive (got " + std::to_string(p_.num_mels) + ")");
    require(p_.win_length >= 1, "win_length must be positive (got " + std::to_string(p_.win_length) + ")");
    // The FFT size doubles up to the window length: past 2^30 it would overflow and never stop.
    require(p_.win_length <= (1 << 30), "win_length too long (got " + std::to_string(p_.win_length) + ")");
    require(p_.hop_length >= 1, "hop_length must be positive (got " + std::to_string(p_.hop_length) + ")");
    require(p_.lfr_m >= 1, "lfr_m must be positive (got " + std::to_string(p_.lfr_m) + ")");
    require(p_.lfr_n >= 1, "lfr_n must be positive (got " + std::to_string(p_.lfr_n) + ")");
    // The product is taken in 64 bits, since two large int32_t values could overflow before the
    // comparison.
    require(static_cast<int64_t>(p_.feat_dim) == static_cast<int64_t>(p_.num_mels) * p_.lfr_m,
            "feat_dim (" + std::to_string(p_.feat_dim) + ") must equal num_mels x lfr_m (" +
                std::to_string(static_cast<int64_t>(p_.num_mels) * p_.lfr_m) + ")");
    if (p_.apply_cmvn) {
        require(p_.cmvn_shift.size() == static_cast<size_t>(p_.feat_dim),
                "CMVN shift has " + std::to_string(p_.cmvn_shift.size()) + " entries, expected feat_dim (" +
                    std::to_string(p_.feat_dim) + ")");
        require(p_.cmvn_scale.size() == static_cast<size_t>(p_.feat_dim),
                "CMVN scale has " + std::to_string(p_.cmvn_scale.size()) + " entries, expected feat_dim (" +
                    std::to_string(p_.feat_dim) + ")");
    }
    // Takes the smallest power of two that holds the window: 400 gives 512, and 512 stays 512.
    // fft_radix2 needs such a length.
    n_fft_ = 1;
    while (n_fft_ < p_.win_length) n_fft_ <<= 1;
    // Must come before the filterbank is built, as it bounds that allocation. The default sizes
    // need 80 x 257 = 20560 weights.
    require(n_fft_ <= k_max_fft_points && int64_t{p_.num_mels} * (n_fft_ / 2 + 1) <= k_max_filterbank_weights,
            "win_length " + std::to_string(p_.win_length) + " and num_mels " + std::to_string(p_.num_mels) +
                " exceed the ceilings (" + std::to_string(k_max_fft_points) + " FFT points, " +
                std::to_string(k_max_filterbank_weights) + " filterbank weights)");
    require(p_.hop_length <= n_fft_, "hop_length " + std::to_string(p_.hop_length) + " exceeds the FFT frame (" +
                                         std::to_string(n_fft_) + " samples)");
    filterbank_ = htk_mel_filterbank(p_.num_mels, n_fft_, p_.sample_rate);
    // Zero weights add nothing to a sum of non-negative terms: each filter's
    // sum runs over its non-zero bins only.
    const int nb = n_fft_ / 2 + 1;
    // The ranges are half-open, [first, last). A filter too narrow to contain a bin gets 0 and 0,
    // so its sum is empty and its output is the log floor.
    fb_first_.assign(p_.num_mels, 0);
    fb_last_.assign(p_.num_mels, 0);
    for (int i = 0; i < p_.num_mels; ++i) {
        const float* row = filterbank_.data() + static_cast<size_t>(i) * nb;
        int first = nb, last = 0;
        for (int j = 0; j < nb; ++j)
            if (row[j] != 0.0f) {
                first = std::min(first, j);
                last = j + 1;
            }
        fb_first_[i] = first < last ? first : 0;
        fb_last_[i] = last;
    }
    hamming_table_.resize(p_.win_length);
    // A single-sample window would divide by win_length - 1 = 0 in the formula below.
    if (p_.win_length == 1) {
        hamming_table_[0] = 1.0f;
    } else {
        for (int j = 0; j < p_.win_length; ++j)
            hamming_table_[j] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * j / (p_.win_length - 1)));
    }
}

int KaldiFbankFrontend::rows_for(uint64_t n) const {
    const int L = p_.win_length;
    // Must precede the subtraction, which would wrap around for unsigned n below L.
    if (n < static_cast<uint64_t>(L)) return 0;
    // With the default sizes, 16000 samples give 15600 / 160 + 1 = 98 frames; a partial frame at
    // the end is dropped. An lfr_n of 6 then gives 98 / 6 rounded up, 17 rows.
    const uint64_t T64 = (n - L) / p_.hop_length + 1;
    const uint64_t R64 = (T64 - 1 + p_.lfr_n) / p_.lfr_n;
    // Both matrices must be addressable with int counts.
    if (T64 > static_cast<uint64_t>(INT32_MAX / p_.num_mels) || R64 > static_cast<uint64_t>(INT32_MAX / p_.feat_dim))
        return 0;
    return static_cast<int>(R64);
}

int KaldiFbankFrontend::compute(const float* x, uint64_t n, std::vector<float>& out) const {
    // Cleared before the checks, so refused input does not leave rows from an earlier call.
    out.clear();
    if (!x || rows_for(n) < 1) return 0;
    const int L = p_.win_length;
    // Must stay the same formula as in rows_for, whose bound on it makes the cast to int below
    // valid.
    const uint64_t T64 = (n - L) / p_.hop_length + 1;
    const int M = p_.num_mels;
    const int nb = n_fft_ / 2 + 1;
    const int T = static_cast<int>(T64);

    std::vector<float> feats(static_cast<size_t>(T) * M);
    std::vector<float> frame(L);
    std::vector<double> re(n_fft_), im(n_fft_);
    std::vector<float> power(nb);
    // Brings samples in -1 to 1 to the range of 16-bit integers.
    const float scale = p_.upscale_samples ? 32768.0f : 1.0f;
    const float keep0 = 1.0f - 0.97f;
    for (int t = 0; t < T; ++t) {
        const float* src = x + static_cast<uint64_t>(t) * p_.hop_length;
        double sum = 0.0;
        for (int j = 0; j < L; ++j) {
            frame[j] = src[j] * scale;
            sum += frame[j];
        }
        const float mean = static_cast<float>(sum / L);
        for (int j = 0; j < L; ++j) frame[j] -= mean;
        // Runs backwards so that frame[j - 1] still holds its value from before the filter.
        for (int j = L - 1; j >= 1; --j) frame[j] -= 0.97f * frame[j - 1];
        // The first sample has no predecessor and is filtered against itself, x - 0.97x. This has
        // to follow the loop, which still needs the unscaled frame[0].
        frame[0] *= keep0;
        for (int j = 0; j < L; ++j) {
            re[j] = frame[j] * hamming_table_[j];
            im[j] = 0.0;
        }
        // The transform overwrote both buffers for the previous frame, so the padding past the
        // window must be cleared again each time.
        std::fill(re.begin() + L, re.end(), 0.0);
        std::fill(im.begin() + L, im.end(), 0.0);
        fft_radix2(re.data(), im.data(), n_fft_);
        for (int j = 0; j < nb; ++j) power[j] = static_cast<float>(re[j] * re[j] + im[j] * im[j]);
        float* row = feats.data() + static_cast<size_t>(t) * M;
        for (int i = 0; i < M; ++i) {
            const float* fb = filterbank_.data() + static_cast<size_t>(i) * nb;
            float e = 0.0f;
            for (int j = fb_first_[i]; j < fb_last_[i]; ++j) e += fb[j] * power[j];
            // The floor keeps the logarithm finite: a silent frame gives about -15.94 instead of
            // minus infinity.
            row[i] = std::log(std::max(e, 1.1920929e-07f));
        }
    }

    const int R = rows_for(n);
    const int D = p_.feat_dim;
    out.assign(static_cast<size_t>(R) * D, 0.0f);
    // Centres the stack on frame r * lfr_n; an even lfr_m takes one more frame after it than
    // before.
    const int back = (p_.lfr_m - 1) / 2;
    for (int r = 0; r < R; ++r) {
        float* dst = out.data() + static_cast<size_t>(r) * D;
        for (int k = 0; k < p_.lfr_m; ++k) {
            // Positions outside the signal repeat the first or last frame. With lfr_m = 7, lfr_n =
            // 6 and T = 98, row 0 takes frames 0, 0, 0, 0, 1, 2, 3 and row 16 takes 93 to 97, then
            // 97 twice more.
            const int64_t src = std::clamp<int64_t>(static_cast<int64_t>(r) * p_.lfr_n + k - back, 0, T - 1);
            std::copy_n(feats.data() + src * M, M, dst + static_cast<size_t>(k) * M);
        }
        // Applied after stacking because the vectors have feat_dim entries, so each position in
        // the stack has its own shift and scale.
        if (p_.apply_cmvn)
            for (int k = 0; k < D; ++k) dst[k] = (dst[k] + p_.cmvn_shift[k]) * p_.cmvn_scale[k];
    }
    return R;
}

}  // namespace ravlin
