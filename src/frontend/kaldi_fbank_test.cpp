/*
 * Checks KaldiFbankFrontend against a slow double-precision reference written out from the
 * formulas. The reference rebuilds each frame step by step and takes its spectrum from
 * test_ref::power, so it shares no filterbank or window table with the class under test. Further
 * tests compare stacked rows with the plain frames they are made of, and cover short input,
 * constant input and refused parameters. Expected counts rest on the default parameters: 16 kHz, a
 * 400-sample window and a 160-sample hop.
 */
#include "frontend/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "frontend/test_reference.h"

namespace ravlin {
namespace {

// Sample rate, window and hop keep their defaults. feat_dim has to equal mels * lfr_m, or the
// constructor throws.
KaldiFbankParams params(int mels, int lfr_m, int lfr_n, bool upscale = true) {
    KaldiFbankParams p;
    p.num_mels = mels;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    p.feat_dim = mels * lfr_m;
    p.upscale_samples = upscale;
    return p;
}

// HTK filter written from its definition.
double htk_weight(int i, double f, int mels, int rate) {
    // Natural-log form of the mel scale, with its inverse below.
    auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    // mels + 2 corners lie evenly in mel between 20 Hz and half the sample rate; filter i uses
    // corners i, i + 1 and i + 2. Its slopes are linear in hertz and its peak is 1, with no area
    // normalisation.
    const double lo = mel(20.0), hi = mel(rate / 2.0), d = (hi - lo) / (mels + 1);
    const double l = hz(lo + i * d), c = hz(lo + (i + 1) * d), r = hz(lo + (i + 2) * d);
    if (f <= l || f >= r) return 0.0;
    return f <= c ? (f - l) / (c - l) : (r - f) / (r - c);
}

// Frame features in double: DC removal, pre-emphasis, symmetric Hamming,
// |DFT|^2 of the zero-padded frame, HTK filters, natural log.
std::vector<std::vector<double>> reference_frames(const KaldiFbankParams& p, const std::vector<float>& x) {
    const int L = p.win_length;
    // Smallest power of two that holds the window: 400 samples give 512.
    int n_fft = 1;
    while (n_fft < L) n_fft *= 2;
    // Needs at least L samples, since the subtraction is unsigned and would wrap.
    const int T = static_cast<int>((x.size() - L) / p.hop_length + 1);
    std::vector<std::vector<double>> out(T, std::vector<double>(p.num_mels));
    for (int t = 0; t < T; ++t) {
        std::vector<double> f(L);
        double mean = 0;
        for (int j = 0; j < L; ++j) {
            f[j] = x[t * p.hop_length + j] * (p.upscale_samples ? 32768.0 : 1.0);
            mean += f[j] / L;
        }
        for (double& v : f) v -= mean;
        // Runs backwards so that f[j - 1] still holds its value from before pre-emphasis.
        for (int j = L - 1; j >= 1; --j) f[j] -= 0.97 * f[j - 1];
        // The first sample acts as its own predecessor. This comes after the loop because j = 1
        // needs the unscaled f[0].
        f[0] *= 1.0 - 0.97;
        std::vector<double> frame(n_fft, 0.0);
        for (int j = 0; j < L; ++j) frame[j] = f[j] * (0.54 - 0.46 * std::cos(2 * M_PI * j / (L - 1)));
        const auto P = test_ref::power(frame);
        for (int i = 0; i < p.num_mels; ++i) {
            double e = 0;
            for (int k = 0; k <= n_fft / 2; ++k) e += htk_weight(i, k * double(p.sample_rate) / n_fft, p.num_mels, p.sample_rate) * P[k];
            // The floor is the single-precision epsilon, so an empty filter gives about -15.94
            // instead of minus infinity.
            out[t][i] = std::log(std::max(e, 1.1920929e-07));
        }
    }
    return out;
}

TEST(KaldiFbank, HtkFilterbankMatchesItsFormula) {
    for (int mels : {23, 80}) {
        KaldiFbankFrontend fe(params(mels, 1, 1));
        ASSERT_EQ(fe.n_fft(), 512);  // 400-sample window
        // One weight per mel and bin: 512 / 2 + 1 = 257 bins, spaced 16000 / 512 = 31.25 Hz apart.
        ASSERT_EQ(fe.filterbank().size(), static_cast<size_t>(mels) * 257);
        for (int i = 0; i < mels; ++i)
            for (int k = 0; k < 257; ++k)
                ASSERT_NEAR(fe.filterbank()[i * 257 + k], htk_weight(i, k * 16000.0 / 512, mels, 16000), 1e-6)
                    << "row " << i << " bin " << k;
        // 0.54 - 0.46 = 0.08 at both ends shows that the window is symmetric; a periodic one would
        // not return to 0.08 at index 399.
        EXPECT_NEAR(fe.hamming_table()[0], 0.08, 1e-7);
        EXPECT_NEAR(fe.hamming_table()[399], 0.08, 1e-7);
    }
}

TEST(KaldiFbank, MatchesDoublePrecisionReference) {
    for (bool upscale : {true, false}) {
        SCOPED_TRACE(upscale ? "upscaled" : "unscaled");
        const KaldiFbankParams p = params(80, 1, 1, upscale);
        KaldiFbankFrontend fe(p);
        const auto x = test_ref::test_signal(4000, 17);
        std::vector<float> out;
        const int R = fe.compute(x.data(), x.size(), out);
        const auto ref = reference_frames(p, x);
        ASSERT_EQ(R, static_cast<int>(ref.size()));
        // 3600 / 160 rounds down to 22, so 23 whole windows fit.
        ASSERT_EQ(R, (4000 - 400) / 160 + 1);
        double worst = 0;
        for (int t = 0; t < R; ++t)
            for (int i = 0; i < 80; ++i) worst = std::max(worst, std::abs(out[t * 80 + i] - ref[t][i]));
        // The bound applies to the largest single difference, in natural-log units, not to an
        // average.
        EXPECT_LT(worst, 2e-4);
    }
}

TEST(KaldiFbank, LowFrameRateStackingAndCmvn) {
    const auto x = test_ref::test_signal(16000, 23);
    std::vector<float> plain;
    ASSERT_EQ(KaldiFbankFrontend(params(80, 1, 1)).compute(x.data(), x.size(), plain), 98);

    KaldiFbankParams p = params(80, 7, 6);
    KaldiFbankFrontend fe(p);
    std::vector<float> lfr;
    // 98 frames taken 6 at a time give 17 rows, the last one partial; each row holds 7 x 80 = 560
    // values.
    ASSERT_EQ(fe.compute(x.data(), x.size(), lfr), 17);
    ASSERT_EQ(lfr.size(), 17u * 560);
    // Copies the k-th 80-value slot of a stacked row, to be compared bit for bit with a plain
    // frame.
    auto frame_of = [&](int row, int k) {
        return std::vector<float>(lfr.begin() + row * 560 + k * 80, lfr.begin() + row * 560 + (k + 1) * 80);
    };
    auto plain_frame = [&](int t) { return std::vector<float>(plain.begin() + t * 80, plain.begin() + (t + 1) * 80); };
    // Slot k of row r holds frame 6r + k - 3, held within 0 to 97. Row 0 would start at frame -3,
    // so frame 0 fills its first four slots.
    const int row0[] = {0, 0, 0, 0, 1, 2, 3};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(frame_of(0, k), plain_frame(row0[k])) << k;
    // The last row runs past the end and repeats frame 97.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(frame_of(16, k), plain_frame(std::min(16 * 6 + k - 3, 97))) << k;

    p.apply_cmvn = true;
    // Each column gets its own shift and scale, so a misplaced index would show. The shift is
    // added before the scale multiplies.
    for (int k = 0; k < 560; ++k) {
        p.cmvn_shift.push_back(-0.01f * k);
        p.cmvn_scale.push_back(1.0f + 0.001f * k);
    }
    std::vector<float> norm;
    ASSERT_EQ(KaldiFbankFrontend(p).compute(x.data(), x.size(), norm), 17);
    for (int r = 0; r < 17; ++r)
        for (int k = 0; k < 560; ++k)
            ASSERT_FLOAT_EQ(norm[r * 560 + k], (lfr[r * 560 + k] - 0.01f * k) * (1.0f + 0.001f * k));
}

TEST(KaldiFbank, ShortAndDegenerateInputs) {
    KaldiFbankFrontend fe(params(80, 7, 6));
    const auto x = test_ref::test_signal(400, 29);
    // The stale value shows that a refused call also empties the output.
    std::vector<float> out = {1.0f};
    EXPECT_EQ(fe.compute(nullptr, 400, out), 0);
    EXPECT_TRUE(out.empty());
    out = {1.0f};
    // One sample short of a window.
    EXPECT_EQ(fe.compute(x.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());
    // Exactly one window: one row, frame 0 seven times.
    ASSERT_EQ(fe.compute(x.data(), 400, out), 1);
    for (int k = 1; k < 7; ++k)
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 80, out.begin() + k * 80)) << k;
    // Constant samples vanish with the DC offset: every bin at the floor.
    const std::vector<float> flat(800, 0.25f);
    // 800 samples hold three frames, fewer than the step of 6, so they make one row.
    ASSERT_EQ(fe.compute(flat.data(), flat.size(), out), 1);
    for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-07f));
}

TEST(KaldiFbank, ConstructorRejectsUnsafeParameters) {
    struct Case { const char* name; void (*edit)(KaldiFbankParams&); };
    // Each edit starts from valid parameters and breaks one setting. Where a factor of feat_dim
    // becomes 0, feat_dim is set to 0 as well, so that the width mismatch is not what triggers the
    // refusal. A window of 2^30 + 1 would need an FFT of 2^31 points, which does not fit in an
    // int.
    const Case cases[] = {
        {"feat_dim mismatch", [](KaldiFbankParams& p) { p.feat_dim = 81; }},
        {"lfr_n 0", [](KaldiFbankParams& p) { p.lfr_n = 0; }},
        {"lfr_m 0", [](KaldiFbankParams& p) { p.lfr_m = 0; p.feat_dim = 0; }},
        {"hop 0", [](KaldiFbankParams& p) { p.hop_length = 0; }},
        {"window 0", [](KaldiFbankParams& p) { p.win_length = 0; }},
        {"window past the largest FFT", [](KaldiFbankParams& p) { p.win_length = (1 << 30) + 1; }},
        {"no mels", [](KaldiFbankParams& p) { p.num_mels = 0; p.feat_dim = 0; }},
        {"short CMVN shift", [](KaldiFbankParams& p) { p.apply_cmvn = true; p.cmvn_shift.assign(79, 0); p.cmvn_scale.assign(80, 1); }},
        {"short CMVN scale", [](KaldiFbankParams& p) { p.apply_cmvn = true; p.cmvn_shift.assign(80, 0); p.cmvn_scale.assign(40, 1); }},
    };
    for (const Case& c : cases) {
        KaldiFbankParams p = params(80, 1, 1);
        c.edit(p);
        EXPECT_THROW(KaldiFbankFrontend{p}, std::invalid_argument) << c.name;
    }
    // Without CMVN the vectors are not needed.
    EXPECT_NO_THROW(KaldiFbankFrontend{params(80, 1, 1)});
}

}  // namespace
}  // namespace ravlin
