/*
 * Checks the transforms and the mel front-end against slow double-precision references: direct
 * DFTs, the Slaney formula written out again, and a second implementation of the whole pipeline.
 * The transforms are tested first, then the filterbank and window tables, then complete feature
 * matrices, and last the frame counts, refused input, threading and layout helpers. The pipeline
 * reference borrows the window and filterbank of the MelFrontend under test, so a mistake in those
 * tables can show only in the tests made for them.
 */
#include "frontend/mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "frontend/fft.h"
#include "frontend/test_reference.h"

namespace ravlin {
namespace {

using test_ref::test_signal;

// ---- transforms -------------------------------------------------------------

TEST(FrontendFft, ComplexRadix2MatchesDirectDft) {
    // A fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    // Length 1 is the edge case in which the output must equal the input.
    for (int n : {1, 2, 4, 8, 64, 512}) {
        std::vector<std::complex<double>> x(n);
        for (auto& v : x) v = {u(rng), u(rng)};
        const auto X = test_ref::dft(x, n);
        const Radix2Plan plan(n);
        for (bool tabulated : {false, true}) {
            // Both variants work in place, so re and im are filled afresh for each of them.
            std::vector<double> re(n), im(n);
            for (int i = 0; i < n; ++i) {
                re[i] = x[i].real();
                im[i] = x[i].imag();
            }
            if (tabulated)
                plan.transform(re.data(), im.data());
            else
                fft_radix2(re.data(), im.data(), n);
            for (int k = 0; k < n; ++k) {
                // The bound grows with n because n inputs of magnitude about 1 can add up in a
                // single bin: 1e-10 * 512 allows 5.12e-8.
                EXPECT_NEAR(re[k], X[k].real(), 1e-10 * n) << "n=" << n << " k=" << k << " tabulated " << tabulated;
                EXPECT_NEAR(im[k], X[k].imag(), 1e-10 * n) << "n=" << n << " k=" << k << " tabulated " << tabulated;
            }
        }
    }
    // 12 = 4 * 3 is not a power of two, so no radix-2 plan exists for it.
    EXPECT_THROW(Radix2Plan(12), std::invalid_argument);
}

TEST(FrontendFft, RealPowerMatchesDirectDftIncludingDcAndNyquist) {
    for (int n : {1, 2, 4, 16, 256, 512}) {
        std::vector<double> x(n);
        // The constant 0.25 lands in bin 0 and the alternating +-0.5 in bin n/2. Both bins are
        // purely real and have no mirrored partner, which makes them the special cases of a
        // real-input transform.
        for (int i = 0; i < n; ++i) x[i] = 0.25 + 0.5 * ((i % 2) ? -1.0 : 1.0) + std::sin(0.37 * i * i);  // DC + Nyquist
        const auto ref = test_ref::power(x);
        RealFftPower fft(n);
        std::vector<double> scratch(fft.scratch_size());
        std::vector<float> p(n / 2 + 1);
        fft.power(x.data(), scratch.data(), p.data());
        double peak = *std::max_element(ref.begin(), ref.end());
        // The result is float, hence the relative part. The share of the peak covers bins where
        // cancellation leaves almost nothing and a purely relative bound could not be met.
        for (size_t k = 0; k < ref.size(); ++k)
            EXPECT_NEAR(p[k], ref[k], 1e-6 * ref[k] + 1e-9 * peak) << "n=" << n << " k=" << k;
    }
    // 400 = 16 * 25 keeps an odd factor, so this class refuses it; the mixed-radix functions below
    // accept that length.
    EXPECT_THROW(RealFftPower(400), std::invalid_argument);
}

TEST(FrontendFft, MixedRadixMatchesDirectDft) {
    // The lengths cover powers of two, odd lengths, and even ones that halve down to an odd rest:
    // 12 ends at 3, and 100 and 400 end at 25.
    for (int n : {1, 2, 3, 6, 12, 25, 100, 400, 512}) {
        std::vector<float> cos_t(n), sin_t(n);
        for (int i = 0; i < n; ++i) {
            cos_t[i] = static_cast<float>(std::cos(2.0 * M_PI * i / n));
            sin_t[i] = static_cast<float>(std::sin(2.0 * M_PI * i / n));
        }
        const auto sig = test_signal(n, 11 + n);
        // Only the first n values of `in` are set and only the first 2n of `out` are read back.
        // The call takes no separate scratch buffer, so do not shrink these sizes without checking
        // what the transform itself uses.
        std::vector<float> in(2 * n), out(8 * n);
        std::copy(sig.begin(), sig.end(), in.begin());
        std::vector<std::complex<double>> x(sig.begin(), sig.end());
        const auto X = test_ref::dft(x, n);
        mixed_radix_fft_f32(in.data(), n, cos_t.data(), sin_t.data(), n, out.data());
        double peak = 0;
        for (auto& v : X) peak = std::max(peak, std::abs(v));
        for (int k = 0; k < n; ++k) {
            // The output is interleaved: the real part of bin k is at 2k and the imaginary part at
            // 2k + 1.
            EXPECT_NEAR(out[2 * k], X[k].real(), 2e-6 * peak) << "n=" << n << " k=" << k;
            EXPECT_NEAR(out[2 * k + 1], X[k].imag(), 2e-6 * peak) << "n=" << n << " k=" << k;
        }
    }
}

TEST(FrontendFft, MixedRadixDoubleMatchesDirectDft) {
    // Lengths with odd remainders 5 and 25, a power of two, an odd length, on
    // tables of the transform's own length or of a multiple, over strided input.
    struct Case { int n, table_len, stride; };
    // A longer table is read with a step: for n = 80 and table_len = 400, the angle 2 pi j / 80 is
    // entry 5j.
    for (const Case& c : {Case{160, 160, 1}, Case{400, 400, 1}, Case{512, 512, 1}, Case{25, 25, 1},
                          Case{400, 800, 2}, Case{80, 400, 3}}) {
        std::vector<double> cos_t(c.table_len), nsin_t(c.table_len);
        for (int i = 0; i < c.table_len; ++i) {
            cos_t[i] = std::cos(2.0 * M_PI * i / c.table_len);
            // This version takes the sine already negated, so cosine and table value together form
            // exp(-2 pi i j / N). The float version above is given the plain sine.
            nsin_t[i] = -std::sin(2.0 * M_PI * i / c.table_len);
        }
        const auto sig = test_signal(static_cast<size_t>(c.n) * c.stride, 5 + c.n);
        std::vector<double> x(sig.begin(), sig.end());
        std::vector<std::complex<double>> frame(c.n);
        // The direct DFT has no stride, so the samples the transform should pick are gathered
        // first. For n = 80 and stride 3 the last one is index 237 of 240.
        for (int j = 0; j < c.n; ++j) frame[j] = x[static_cast<size_t>(j) * c.stride];
        const auto X = test_ref::dft(frame, c.n);
        std::vector<double> re(c.n), im(c.n), scratch(2 * c.n);
        mixed_radix_fft_f64(x.data(), c.n, c.stride, cos_t.data(), nsin_t.data(), c.table_len, re.data(), im.data(),
                            scratch.data());
        double peak = 0;
        for (auto& v : X) peak = std::max(peak, std::abs(v));
        for (int k = 0; k < c.n; ++k) {
            // Double tables and double arithmetic allow a bound far tighter than the 2e-6 of the
            // float version.
            EXPECT_NEAR(re[k], X[k].real(), 1e-12 * peak) << "n=" << c.n << " k=" << k;
            EXPECT_NEAR(im[k], X[k].imag(), 1e-12 * peak) << "n=" << c.n << " k=" << k;
        }
    }
}

// ---- filterbank and window ----------------------------------------------------

// Slaney scale written from its definition, independent of the front-end.
double slaney_mel_ref(double f) {
    // Linear up to 1000 Hz, which is mel 15, then logarithmic with 27 mels for each factor of 6.4.
    // So 6400 Hz is 15 + 27 = 42 mels.
    const double f_sp = 200.0 / 3.0;
    return f < 1000.0 ? f / f_sp : 1000.0 / f_sp + std::log(f / 1000.0) * 27.0 / std::log(6.4);
}
// Inverse of slaney_mel_ref, switching branch at mel 15: m = 42 gives 1000 * exp(log(6.4)) = 6400
// Hz.
double slaney_hz_ref(double m) {
    const double f_sp = 200.0 / 3.0;
    return m < 1000.0 / f_sp ? m * f_sp : 1000.0 * std::exp((m - 1000.0 / f_sp) * std::log(6.4) / 27.0);
}

TEST(MelFrontend, SlaneyFilterbankMatchesItsFormula) {
    struct Case { int mels, n_fft, rate; float f_min, f_max; };
    for (const Case& c : {Case{80, 400, 16000, 0, 8000}, Case{128, 512, 16000, 0, 8000}, Case{40, 512, 16000, 20, 7600}}) {
        MelConfig cfg;
        cfg.num_mels = c.mels;
        cfg.n_fft = c.n_fft;
        cfg.win_length = c.n_fft;
        cfg.sample_rate = c.rate;
        cfg.f_min = c.f_min;
        cfg.f_max = c.f_max;
        MelFrontend fe(cfg);
        const int nb = c.n_fft / 2 + 1;
        ASSERT_EQ(fe.filterbank().size(), static_cast<size_t>(c.mels) * nb);
        const double lo = slaney_mel_ref(c.f_min), hi = slaney_mel_ref(c.f_max);
        double max_err = 0;
        for (int m = 0; m < c.mels; ++m) {
            // The filters share c.mels + 2 points equally spaced in mels, and filter m takes
            // points m, m + 1 and m + 2 as left edge, peak and right edge. With 80 filters the
            // last one ends at 81/81 of the range, exactly f_max.
            const double h0 = slaney_hz_ref(lo + m * (hi - lo) / (c.mels + 1));
            const double h1 = slaney_hz_ref(lo + (m + 1) * (hi - lo) / (c.mels + 1));
            const double h2 = slaney_hz_ref(lo + (m + 2) * (hi - lo) / (c.mels + 1));
            for (int k = 0; k < nb; ++k) {
                const double f = k * static_cast<double>(c.rate) / c.n_fft;
                // The smaller of the rising and falling slopes is the triangle: 1 at h1, and
                // negative outside h0 to h2, where the outer max turns it into 0.
                const double tri = std::max(0.0, std::min((f - h0) / (h1 - h0), (h2 - f) / (h2 - h1)));
                // A triangle of base h2 - h0 and height 2 / (h2 - h0) has area 1, which is the
                // Slaney normalisation.
                const double want = tri * 2.0 / (h2 - h0);
                // The error is taken relative to the peak of its own row, so that tall narrow
                // filters and low wide ones are held to the same bound.
                max_err = std::max(max_err, std::abs(fe.filterbank()[m * nb + k] - want) / (2.0 / (h2 - h0)));
            }
            // Row bounds cover every non-zero weight and start on a multiple of 4.
            EXPECT_EQ(fe.fb_first()[m] % 4, 0);
            for (int k = 0; k < nb; ++k)
                if (fe.filterbank()[m * nb + k] != 0.0f) {
                    // fb_first is inclusive and fb_last is one past the end.
                    EXPECT_GE(k, fe.fb_first()[m]);
                    EXPECT_LT(k, fe.fb_last()[m]);
                }
        }
        EXPECT_LT(max_err, 1e-6) << c.mels << " mels";
    }
}

TEST(MelFrontend, WindowKindsAndPlacement) {
    // `f` is a plain function pointer, so the lambdas in the table must not capture anything.
    struct Case { const char* kind; int n_fft, win; double (*f)(int, int); };
    // Periodic kinds divide by N and symmetric ones by N - 1, so only a symmetric Hann returns to
    // 0 at its last sample. "hann" is none of the named kinds and tests the fallback to symmetric
    // Hann.
    const Case cases[] = {
        {"hann_periodic", 400, 400, [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / N); }},
        {"hamming_periodic", 512, 400, [](int i, int N) { return 0.54 - 0.46 * std::cos(2 * M_PI * i / N); }},
        {"hann_symmetric", 512, 400, [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / (N - 1)); }},
        {"hann", 512, 320, [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / (N - 1)); }},
    };
    for (const Case& c : cases) {
        MelConfig cfg;
        cfg.window = c.kind;
        cfg.n_fft = c.n_fft;
        cfg.win_length = c.win;
        MelFrontend fe(cfg);
        // A shorter window sits in the middle of the frame: for 400 in 512 it covers indices 56 to
        // 455 and the rest must be 0.
        const int off = (c.n_fft - c.win) / 2;
        for (int i = 0; i < c.n_fft; ++i) {
            const double want = (i >= off && i < off + c.win) ? c.f(i - off, c.win) : 0.0;
            ASSERT_NEAR(fe.window_table()[i], want, 1e-15) << c.kind << " i=" << i;
        }
    }
    // An explicit window shorter than win_length: the rest stays 0; offset 0
    // without padding, centred otherwise.
    for (const char* pad : {"none", "constant"}) {
        MelConfig cfg;
        cfg.pad_mode = pad;
        cfg.window_values = {1, 2, 3};
        MelFrontend fe(cfg);
        // Centring goes by win_length and not by the number of values given: the three values
        // start at 56, where a full window of 400 would start.
        const int off = std::string(pad) == "none" ? 0 : (512 - 400) / 2;
        for (int i = 0; i < 512; ++i) {
            const double want = (i >= off && i < off + 3) ? i - off + 1 : 0.0;
            ASSERT_EQ(fe.window_table()[i], want) << pad << " i=" << i;
        }
    }
    // A one-sample symmetric window is [1] rather than 0/0.
    MelConfig one;
    one.n_fft = 4;
    one.win_length = 1;
    MelFrontend fe1(one);
    // (4 - 1) / 2 = 1 is the index of the only window sample.
    EXPECT_EQ(fe1.window_table()[1], 1.0);
}

// ---- the whole front-end against a double-precision reference ------------------

// Pre-emphasis, padding, window, |DFT|^2, filterbank, logarithm and
// normalisation, all in double, following the documented settings.
std::vector<double> reference_features(const MelConfig& c, const std::vector<double>& window,
                                       const std::vector<float>& fb, const std::vector<float>& x, int& frames) {
    const int64_t n = static_cast<int64_t>(x.size());
    const int half = c.n_fft / 2, hop = c.hop_length, M = c.num_mels, nb = c.n_fft / 2 + 1;
    std::vector<double> y(n);
    // The first sample has no predecessor and passes unchanged. Padding is added after this step,
    // so reflected samples are already pre-emphasised.
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] - (i > 0 ? static_cast<double>(c.pre_emphasis) * x[i - 1] : 0.0);
    std::vector<double> s;
    int F;
    if (c.pad_mode == "none") {
        s = y;
        // Only win_length samples have to fit, not n_fft. With 8000 samples, window 400 and hop
        // 160 this gives 48 frames; the last starts at 7520 and, with n_fft 512, reads up to 8032,
        // beyond the audio.
        F = static_cast<int>((n - c.win_length) / hop + 1);
    } else {
        // Reflection does not repeat the edge sample: the left side runs from y[half] down to
        // y[1], the right side from y[n - 2] downwards. It therefore needs more than `half`
        // samples.
        for (int i = 0; i < half; ++i) s.push_back(c.pad_mode == "constant" ? 0.0 : y[half - i]);
        s.insert(s.end(), y.begin(), y.end());
        for (int i = 0; i < half; ++i) s.push_back(c.pad_mode == "constant" ? 0.0 : y[n - 2 - i]);
        // The two counts differ when n is a multiple of the hop: 6400 / 160 gives 40 frames with
        // ceil_frames and 41 without.
        F = static_cast<int>(c.ceil_frames ? (n + hop - 1) / hop : n / hop + 1);
    }
    s.resize(s.size() + c.n_fft, 0.0);  // anything read past the padding is 0
    std::vector<double> v(static_cast<size_t>(M) * F);
    for (int t = 0; t < F; ++t) {
        std::vector<double> frame(c.n_fft);
        for (int i = 0; i < c.n_fft; ++i) frame[i] = s[static_cast<size_t>(t) * hop + i] * window[i];
        const auto P = test_ref::power(frame);
        for (int m = 0; m < M; ++m) {
            double e = 0;
            for (int k = 0; k < nb; ++k) e += fb[m * nb + k] * P[k];
            double l;
            // The modes differ in how they avoid log(0). The log10 modes clamp at 1e-10, giving
            // -10, or -100 in decibels; the natural logarithm adds 2^-24 to the energy unless a
            // clamp is configured.
            if (c.normalize == "per_utterance" || c.normalize == "global")
                l = std::log10(std::max(e, 1e-10));
            else if (c.normalize == "sentence_mean")
                l = 10 * std::log10(std::max(e, c.log_clamp_min > 0 ? c.log_clamp_min : 1e-10));
            else
                l = c.log_clamp_min > 0 ? std::log(std::max(e, static_cast<double>(c.log_clamp_min)))
                                        : std::log(e + std::ldexp(1.0, -24));
            v[m * F + t] = l;
        }
    }
    if (c.normalize == "per_utterance" || c.normalize == "global") {
        // The last frame is dropped before the maximum is taken, so a loud final frame cannot
        // raise the floor of the others.
        const int K = F - 1;
        double mx = -INFINITY;
        for (int m = 0; m < M; ++m)
            for (int t = 0; t < K; ++t) mx = std::max(mx, v[m * F + t]);
        // The floor lies 8 decades below the maximum. A maximum of 1.0 gives a floor of -7, and
        // the scaling below maps the two to 1.25 and -0.75.
        const double floor_v = c.normalize == "global" ? c.global_log_mel_max - 8.0 : mx - 8.0;
        std::vector<double> o(static_cast<size_t>(M) * K);
        for (int m = 0; m < M; ++m)
            for (int t = 0; t < K; ++t) o[m * K + t] = (std::max(v[m * F + t], floor_v) + 4.0) / 4.0;
        frames = K;
        return o;
    }
    if (c.normalize == "sentence_mean") {
        // The range limit refers to the maximum of the whole matrix and must be applied before the
        // row means are removed, since the clamped values enter those means.
        double g = -INFINITY;
        for (double a : v) g = std::max(g, a);
        for (double& a : v)
            if (c.top_db > 0) a = std::max(a, g - c.top_db);
        for (int m = 0; m < M; ++m) {
            double mean = 0;
            for (int t = 0; t < F; ++t) mean += v[m * F + t] / F;
            for (int t = 0; t < F; ++t) v[m * F + t] -= mean;
        }
    } else if (c.normalize == "none") {
        // Frames from n / hop on are blanked. For 8000 samples that is frame 50 of 51; with
        // ceil_frames and a whole number of hops there is none.
        if (c.pad_mode != "none")
            for (int m = 0; m < M; ++m)
                for (int t = static_cast<int>(n / hop); t < F; ++t) v[m * F + t] = 0;
    } else {
        // With zero padding the last frame is left out of the statistics and written as 0.
        // Otherwise its value would shift the mean and deviation of each row.
        const int Fs = c.pad_mode == "constant" ? F - 1 : F;
        for (int m = 0; m < M; ++m) {
            double mean = 0, var = 0;
            for (int t = 0; t < Fs; ++t) mean += v[m * F + t] / Fs;
            for (int t = 0; t < Fs; ++t) var += (v[m * F + t] - mean) * (v[m * F + t] - mean);
            // Sample deviation, dividing by Fs - 1, with a single frame handled apart to avoid
            // 0/0. The 1e-5 added below keeps a row of equal values from dividing by zero.
            const double sd = Fs > 1 ? std::sqrt(var / (Fs - 1)) : 0.0;
            for (int t = 0; t < Fs; ++t) v[m * F + t] = (v[m * F + t] - mean) / (sd + 1e-5);
            for (int t = Fs; t < F; ++t) v[m * F + t] = 0;
        }
    }
    frames = F;
    return v;
}

// One configuration with its input length and permitted error; `name` is what a failure prints.
struct MelCase {
    const char* name;
    MelConfig cfg;
    size_t samples;
    double tol;  // absolute, on the output values (decibels for "sentence_mean")
};

// Hop, sample rate and filterbank edges stay at the MelConfig defaults, so the cases run with hop
// 160 at 16 kHz up to 8000 Hz.
MelConfig make(int n_fft, int win, int mels, float pre, const char* pad, const char* window, const char* norm) {
    MelConfig c;
    c.n_fft = n_fft;
    c.win_length = win;
    c.num_mels = mels;
    c.pre_emphasis = pre;
    c.pad_mode = pad;
    c.window = window;
    c.normalize = norm;
    return c;
}

std::vector<MelCase> mel_cases() {
    std::vector<MelCase> cases;
    // Whisper: 400-point mixed-radix path, log10 with the maximum clamp.
    cases.push_back({"whisper", make(400, 400, 80, 0, "reflect", "hann_periodic", "per_utterance"), 8000, 1e-5});
    MelConfig g = make(400, 400, 128, 0, "reflect", "hann_periodic", "global");
    // Unlike the default 1.5, this puts the floor at 0.5 - 8 = -7.5.
    g.global_log_mel_max = 0.5f;
    cases.push_back({"global_max", g, 6400, 1e-5});
    // Transducer families: 512-point path, pre-emphasis, zero padding, per-feature.
    cases.push_back({"per_feature_constant", make(512, 400, 128, 0.97f, "constant", "hann_symmetric", "per_feature"),
                     8000, 1e-5});
    cases.push_back({"per_feature_reflect", make(512, 400, 80, 0.97f, "reflect", "hann", "per_feature"), 8000, 1e-5});
    cases.push_back({"ln_none_constant", make(512, 400, 128, 0, "constant", "hann_symmetric", "none"), 8000, 1e-5});
    MelConfig lc = make(400, 400, 80, 0, "reflect", "hann_periodic", "none");
    lc.log_clamp_min = 1e-5f;
    cases.push_back({"ln_clamped_mixed", lc, 6400, 5e-5});
    MelConfig sm = make(512, 400, 80, 0, "reflect", "hamming_periodic", "sentence_mean");
    sm.top_db = 20.0f;
    cases.push_back({"decibel_top_db", sm, 8000, 1e-4});
    MelConfig sm2 = make(400, 400, 64, 0.97f, "constant", "hamming_periodic", "sentence_mean");
    sm2.log_clamp_min = 1e-6f;
    cases.push_back({"decibel_mixed", sm2, 8000, 5e-4});
    // Uncentred framing with a model-supplied window and filterbank.
    MelConfig nw = make(512, 400, 64, 0.97f, "none", "hann", "per_feature");
    nw.window_values.resize(400);
    for (int i = 0; i < 400; ++i) nw.window_values[i] = static_cast<float>(std::sin(M_PI * (i + 0.5) / 400));
    nw.mel_filterbank = slaney_mel_filterbank(64, 512, 16000, 0, 8000);
    // Scales the weights by 1.000 to 1.006 depending on position, so the supplied table is not
    // identical to the built-in one.
    for (size_t i = 0; i < nw.mel_filterbank.size(); ++i) nw.mel_filterbank[i] *= 1.0f + 0.001f * (i % 7);
    cases.push_back({"unpadded_explicit_tables", nw, 8000, 1e-5});
    MelConfig ce = make(400, 400, 80, 0, "reflect", "hann_periodic", "none");
    ce.ceil_frames = true;
    cases.push_back({"ceil_frames", ce, 6400, 5e-5});
    // Odd length with padding: the last frame reaches one sample past the padding.
    cases.push_back({"odd_n_fft_constant", make(399, 399, 40, 0, "constant", "hann_periodic", "none"), 3200, 1e-5});
    cases.push_back({"odd_n_fft_reflect", make(399, 399, 40, 0, "reflect", "hann_periodic", "none"), 3200, 1e-5});
    return cases;
}

TEST(MelFrontend, MatchesDoublePrecisionReferenceForEverySetting) {
    for (const MelCase& c : mel_cases()) {
        SCOPED_TRACE(c.name);
        MelFrontend fe(c.cfg);
        const auto x = test_signal(c.samples, 3);
        std::vector<float> out;
        int mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 3), 0);
        int ref_frames = 0;
        const auto ref = reference_features(c.cfg, fe.window_table(), fe.filterbank(), x, ref_frames);
        ASSERT_EQ(mels, c.cfg.num_mels);
        ASSERT_EQ(frames, ref_frames);
        ASSERT_EQ(out.size(), ref.size());
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            // Needed as a check of its own: std::max(worst, NaN) returns `worst`, so a NaN would
            // otherwise pass unnoticed.
            ASSERT_TRUE(std::isfinite(out[i])) << i;
            worst = std::max(worst, std::abs(out[i] - ref[i]));
        }
        EXPECT_LT(worst, c.tol);
    }
}

TEST(MelFrontend, FrameCountsOfTheModes) {
    // Whisper: 30 s give 3001 frames, of which 3000 are kept.
    MelFrontend whisper(make(400, 400, 80, 0, "reflect", "hann_periodic", "per_utterance"));
    const auto x = test_signal(480000, 5);
    std::vector<float> out;
    int mels = 0, frames = 0;
    EXPECT_EQ(whisper.n_frames_for(480000), 3001);
    ASSERT_EQ(whisper.compute(x.data(), x.size(), out, mels, frames), 0);
    EXPECT_EQ(frames, 3000);
    EXPECT_EQ(out.size(), 80u * 3000);
    // An explicit keep count.
    ASSERT_EQ(whisper.compute(x.data(), 16000, out, mels, frames, 2, 50), 0);
    // 16000 samples give 101 frames, of which the default would keep 100.
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(out.size(), 80u * 50);

    // "none" with zero padding: 101 frames, the last one all zeros.
    MelFrontend none(make(512, 400, 128, 0.97f, "constant", "hann", "none"));
    ASSERT_EQ(none.compute(x.data(), 16000, out, mels, frames), 0);
    ASSERT_EQ(frames, 101);
    // Rows are 101 values long, so index 100 of each row is the final frame.
    for (int m = 0; m < 128; ++m) EXPECT_EQ(out[m * 101 + 100], 0.0f);

    // n_frames_for agrees with compute for the modes that keep every frame.
    for (const char* pad : {"none", "constant", "reflect"})
        for (const char* norm : {"none", "per_feature", "sentence_mean"})
            for (bool ceil : {false, true})
                for (size_t n : {size_t(1600), size_t(1601), size_t(1759)}) {
                    // The lengths are an exact multiple of the hop, one sample past it, and one
                    // sample short of the next multiple, 1760.
                    MelConfig c = make(512, 400, 16, 0, pad, "hann", norm);
                    c.ceil_frames = ceil;
                    MelFrontend fe(c);
                    ASSERT_EQ(fe.compute(x.data(), n, out, mels, frames, 1), 0);
                    EXPECT_EQ(frames, fe.n_frames_for(n)) << pad << " " << norm << " " << n;
                    // Only exact multiples tell the two rounding rules apart: 1600 samples give 10
                    // frames here instead of 11, whereas 1601 give 11 either way.
                    if (ceil && std::string(pad) != "none" && n % 160 == 0) {
                        EXPECT_EQ(frames, static_cast<int>(n / 160));
                    }
                }
}

TEST(MelFrontend, RejectsInputsItCannotFrame) {
    const auto x = test_signal(4000, 9);
    struct Case { const char* name; MelConfig cfg; const float* data; uint64_t n; int keep; };
    const MelConfig base = make(512, 400, 16, 0, "constant", "hann", "per_feature");
    // Why the less obvious rows fail: reflecting half = 256 samples needs y[256], which 256
    // samples do not have. 159 zero-padded samples make one frame, and none remains for the
    // statistics. 1600 samples make 11 frames, fewer than the 12 to keep. 400 unpadded samples
    // make one frame, and the clamp mode drops it.
    const Case cases[] = {
        {"empty", base, x.data(), 0, 0},
        {"null samples", base, nullptr, 100, 0},
        {"shorter than the window", make(512, 400, 16, 0, "none", "hann", "none"), x.data(), 399, 0},
        {"reflect shorter than half a frame", make(512, 400, 16, 0, "reflect", "hann", "none"), x.data(), 256, 0},
        {"one padded frame", base, x.data(), 159, 0},
        {"keep above the frame count", make(400, 400, 16, 0, "reflect", "hann", "per_utterance"), x.data(), 1600, 12},
        {"no frame left to keep", make(400, 400, 16, 0, "none", "hann", "global"), x.data(), 400, 0},
    };
    for (const Case& c : cases) {
        MelFrontend fe(c.cfg);
        // Marker values that no successful call would leave behind, so a write before the
        // rejection becomes visible.
        std::vector<float> out = {42.0f};
        int mels = -7, frames = -7;
        EXPECT_EQ(fe.compute(c.data, c.n, out, mels, frames, 1, c.keep), 1) << c.name;
        EXPECT_EQ(out, std::vector<float>{42.0f}) << c.name;
        EXPECT_EQ(mels, -7) << c.name;
        EXPECT_EQ(frames, -7) << c.name;
    }
    // The shortest accepted inputs.
    std::vector<float> out;
    int mels = 0, frames = 0;
    // One sample more than the rejected 256 is enough, because index 256 now exists. Likewise 400
    // unpadded samples fill exactly one window.
    EXPECT_EQ(MelFrontend(make(512, 400, 16, 0, "reflect", "hann", "none")).compute(x.data(), 257, out, mels, frames), 0);
    EXPECT_EQ(MelFrontend(make(512, 400, 16, 0, "none", "hann", "none")).compute(x.data(), 400, out, mels, frames), 0);
    EXPECT_EQ(frames, 1);
}

TEST(MelFrontend, SingleFrameStatisticsStayFinite) {
    const auto x = test_signal(400, 13);
    for (const char* pad : {"none", "constant"}) {
        // none: one frame of 400 samples; constant: two frames, statistics over one.
        MelFrontend fe(make(512, 400, 32, 0.97f, pad, "hann", "per_feature"));
        std::vector<float> out;
        int mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), std::string(pad) == "none" ? 400 : 160, out, mels, frames), 0);
        // A single frame equals its own mean, so each value is 0 / (0 + 1e-5) = 0; in the
        // zero-padded case the excluded second frame is 0 as well.
        for (float v : out) EXPECT_EQ(v, 0.0f) << pad;
    }
}

TEST(MelFrontend, ConstructorRejectsUnsafeSettings) {
    struct Case { const char* name; void (*edit)(MelConfig&); };
    // Each edit breaks one setting of the default configuration. That one needs 128 * 257
    // filterbank weights: the first wrong table is one bin short per row, the second has a row too
    // many.
    const Case cases[] = {
        {"n_fft 0", [](MelConfig& c) { c.n_fft = 0; }},
        {"n_fft negative", [](MelConfig& c) { c.n_fft = -512; }},
        {"window longer than the FFT", [](MelConfig& c) { c.win_length = 513; }},
        {"negative window", [](MelConfig& c) { c.win_length = -1; }},
        {"hop 0", [](MelConfig& c) { c.hop_length = 0; }},
        {"no mel channels", [](MelConfig& c) { c.num_mels = 0; }},
        {"filterbank too small", [](MelConfig& c) { c.mel_filterbank.assign(128 * 256, 0.1f); }},
        {"filterbank too large", [](MelConfig& c) { c.mel_filterbank.assign(129 * 257, 0.1f); }},
    };
    for (const Case& c : cases) {
        MelConfig cfg;
        c.edit(cfg);
        EXPECT_THROW(MelFrontend{cfg}, std::invalid_argument) << c.name;
    }
    MelConfig ok;
    // The exact size must pass, which shows that the two refusals above are about size and not
    // about a flat table.
    ok.mel_filterbank.assign(128 * 257, 0.1f);
    EXPECT_NO_THROW(MelFrontend{ok});
}

TEST(MelFrontend, ThreadCountsAndConcurrentCallsGiveIdenticalResults) {
    const auto x = test_signal(24000, 21);
    // 400 and 512 take the two transform paths, mixed-radix and power-of-two.
    for (int n_fft : {400, 512}) {
        MelFrontend fe(make(n_fft, 400, 80, 0.97f, "reflect", "hann", "per_feature"));
        std::vector<float> one;
        int mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), one, mels, frames, 1), 0);
        // 1000 is far more than the 151 frames of this input, so it also covers having more
        // threads than work. Equality is exact: the split must not alter a single bit.
        for (int threads : {2, 3, 8, 1000}) {
            std::vector<float> many;
            ASSERT_EQ(fe.compute(x.data(), x.size(), many, mels, frames, threads), 0);
            EXPECT_EQ(many, one) << n_fft << " with " << threads << " threads";
        }
        std::vector<std::vector<float>> results(4);
        std::vector<std::thread> callers;
        // `results` has its final size before the first thread starts. Each thread holds a
        // reference to its own element, so the vector must not grow while they run.
        for (auto& r : results)
            callers.emplace_back([&fe, &x, &r] {
                int m = 0, f = 0;
                fe.compute(x.data(), x.size(), r, m, f, 2);
            });
        // All callers must be joined before the results are read, and a std::thread destroyed
        // while still joinable would end the program.
        for (auto& t : callers) t.join();
        for (auto& r : results) EXPECT_EQ(r, one) << n_fft;
    }
}

TEST(MelFrontend, DropNemoPaddingFrame) {
    MelConfig c = make(512, 400, 3, 0, "constant", "hann", "none");
    MelFrontend fe(c);
    std::vector<float> v = {0, 1, 2, 10, 11, 12, 20, 21, 22};  // 3 channels x 3 frames
    EXPECT_EQ(fe.drop_nemo_padding_frame(v, 3, 480), 3);  // 480/160 = 3 frames: unchanged
    EXPECT_EQ(v.size(), 9u);
    EXPECT_EQ(fe.drop_nemo_padding_frame(v, 3, 320), 2);
    // 320 / 160 = 2 frames remain. Shortening the rows also moves them: the second row started at
    // index 3 and now starts at 2, so cutting the tail of the vector would not be enough.
    EXPECT_EQ(v, (std::vector<float>{0, 1, 10, 11, 20, 21}));
}

TEST(MelFrontend, FrameMajorTranspose) {
    const std::vector<float> v = {0, 1, 2, 10, 11, 12};  // 2 bands x 3 frames
    std::vector<float> out = {99};
    to_frame_major(v, 2, 3, out);
    EXPECT_EQ(out, (std::vector<float>{0, 10, 1, 11, 2, 12}));
    to_frame_major(v, 3, 3, out);  // claims more values than there are
    // 3 x 3 asks for 9 values and only 6 exist. The output must be emptied and not keep the result
    // of the call before.
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ravlin
