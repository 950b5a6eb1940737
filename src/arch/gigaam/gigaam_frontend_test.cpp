/*
 * Checks the mel front end against a slow double-precision version of the same formula, then its
 * frame counts, refusals, log limits and independence from the worker count. The helpers supply
 * hyper-parameters, a ready front end and noise from fixed seeds, so a failure repeats from run to
 * run. The reference shares no code with the front end: it sums the DFT directly instead of
 * calling the FFT, so an error in the transform, the padding or the layout shows up as a numeric
 * difference.
 */
#include "arch/gigaam/gigaam_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/seams/test_files.h"

namespace ravlin::gigaam {
namespace {

// Sets the four values the front end reads; other hyper-parameters keep their defaults.
GigaamHParams geometry(int mels, int n_fft, int win, int hop) {
    GigaamHParams hp;
    hp.num_mels = mels;
    hp.n_fft = n_fft;
    hp.win_length = win;
    hp.hop_length = hop;
    return hp;
}

// A front end with a random positive filterbank and a Hann-like window.
GigaamMelFrontend make_frontend(const GigaamHParams& hp, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> window(static_cast<size_t>(hp.win_length));
    // The divisor is the window length, not the length minus one, so this is the periodic form:
    // for 400 samples it starts at 0 and reaches 1 at i = 200.
    for (int i = 0; i < hp.win_length; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / std::max(hp.win_length, 2)));
    std::vector<float> fb(static_cast<size_t>(hp.num_mels) * (hp.n_fft / 2 + 1));
    // About three weights in ten are non-zero, and none is negative, so a mel sum cannot cancel
    // out.
    for (float& v : fb) v = u(rng) < 0.3f ? u(rng) : 0.0f;
    GigaamMelFrontend fe;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(fe.init(hp, window, fb), RAVLIN_OK);
    return fe;
}

std::vector<float> noise(int64_t n, unsigned seed, float scale = 0.3f) {
    std::vector<float> x(static_cast<size_t>(n), 0.0f);
    // Silence is returned early because normal_distribution requires a standard deviation above
    // zero.
    if (scale == 0.0f) return x;
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, scale);
    // The slow sine adds a strong low-frequency peak, so the spectrum is not flat.
    for (int64_t i = 0; i < n; ++i) x[i] = g(rng) + 0.7f * scale * static_cast<float>(std::sin(0.03 * i));
    return x;
}

// Log-mel features written from the definition in double precision: direct DFT
// of each windowed, zero-extended frame, filterbank product, clamped ln.
std::vector<double> reference(const GigaamHParams& hp, const std::vector<float>& window, const std::vector<float>& fb,
                              const std::vector<float>& x) {
    const int N = hp.n_fft, W = hp.win_length, H = hp.hop_length, B = N / 2 + 1, M = hp.num_mels;
    // There is no guard for short input: the caller must pass at least one full window.
    const int64_t T = (static_cast<int64_t>(x.size()) - W) / H + 1;
    std::vector<double> out(static_cast<size_t>(M) * T);
    std::vector<double> frame(N), power(B);
    for (int64_t t = 0; t < T; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0);
        for (int i = 0; i < W; ++i) frame[i] = static_cast<double>(x[t * H + i]) * window[i];
        for (int k = 0; k < B; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < N; ++j) {
                // The sign of the angle only flips the sign of im, so it has no effect on the
                // power.
                const double a = -2.0 * M_PI * static_cast<double>(j) * k / N;
                re += frame[j] * std::cos(a);
                im += frame[j] * std::sin(a);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < M; ++m) {
            double s = 0;
            for (int k = 0; k < B; ++k) s += static_cast<double>(fb[static_cast<size_t>(m) * B + k]) * power[k];
            out[static_cast<size_t>(m) * T + t] = std::log(std::min(std::max(s, 1e-9), 1e9));
        }
    }
    return out;
}

TEST(GigaamFrontend, MatchesDoublePrecisionDefinition) {
    struct Case {
        int mels, n_fft, win, hop;
    };
    // 400 (radix 2 down to 25), a power of two with a shorter window, odd sizes.
    for (const Case c : {Case{64, 400, 400, 160}, Case{16, 512, 400, 128}, Case{8, 25, 25, 10}, Case{4, 3, 2, 1}}) {
        const GigaamHParams hp = geometry(c.mels, c.n_fft, c.win, c.hop);
        // Seeded by the FFT size, so each case draws its own tables.
        std::mt19937 rng(c.n_fft);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> window(c.win), fb(static_cast<size_t>(c.mels) * (c.n_fft / 2 + 1));
        // Values from 0.2 to 1.2 let every sample of the window count, and their irregular order
        // would expose a shifted window.
        for (float& v : window) v = 0.2f + u(rng);
        for (float& v : fb) v = u(rng);
        GigaamMelFrontend fe;
        ASSERT_EQ(fe.init(hp, window, fb), RAVLIN_OK);
        // The 3 extra samples fall short of another hop in the first three cases, which give 8
        // frames. With hop 1 they add frames: 12 samples under a window of 2 give 11.
        const auto x = noise(c.win + 7 * c.hop + 3, 5);
        std::vector<float> out;
        int T = 0;
        ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), out, T, 3), RAVLIN_OK);
        ASSERT_EQ(T, (static_cast<int>(x.size()) - c.win) / c.hop + 1) << "n_fft=" << c.n_fft;
        const auto ref = reference(hp, window, fb, x);
        ASSERT_EQ(out.size(), ref.size());
        // The comparison is between logs, so 2e-4 allows a relative error of about 0.02% in the
        // mel power.
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[i], ref[i], 2e-4) << "n_fft=" << c.n_fft << " i=" << i;
    }
}

TEST(GigaamFrontend, FrameCountsAndShortInput) {
    const GigaamHParams hp = geometry(4, 400, 400, 160);
    const GigaamMelFrontend fe = make_frontend(hp);
    struct Case {
        int64_t n;
        int frames;  // 0: refused
    };
    // The lengths sit on the edges of the formula: 399 is one short of a window, 559 is one short
    // of a second frame and 560 reaches it. For 16000, 15600 / 160 rounds down to 97, plus 1 gives
    // 98.
    for (const Case c : {Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{16000, 98}}) {
        EXPECT_EQ(fe.n_frames_for(c.n), c.frames) << "n=" << c.n;
        const auto x = noise(c.n, 2);
        // Marker values in out and T show that a refused call leaves both untouched.
        std::vector<float> out = {42.0f};
        int T = -1;
        const ravlin_status st = fe.compute(x.data(), c.n, out, T, 2);
        if (c.frames == 0) {
            EXPECT_EQ(st, RAVLIN_ERR_INVALID_ARGUMENT) << "n=" << c.n;
            EXPECT_EQ(T, -1);
            EXPECT_EQ(out, std::vector<float>{42.0f});
        } else {
            EXPECT_EQ(st, RAVLIN_OK) << "n=" << c.n;
            EXPECT_EQ(T, c.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(4 * c.frames));
        }
    }
    std::vector<float> out;
    int T = 0;
    EXPECT_EQ(fe.compute(nullptr, 1000, out, T, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    const auto x = noise(1000, 3);
    // The samples are valid here, so the refusal comes from the missing init alone.
    EXPECT_EQ(GigaamMelFrontend{}.compute(x.data(), 1000, out, T, 1), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(GigaamFrontend, LogIsClampedAtBothEnds) {
    const GigaamHParams hp = geometry(6, 400, 400, 160);
    const GigaamMelFrontend fe = make_frontend(hp);
    struct Case {
        const char* name;
        float amplitude;
        float want;
    };
    // Zero input gives zero power and lands on the floor. Noise of scale 1e6 gives bin powers
    // around 1e14, so the weighted sums lie far above the ceiling.
    for (const Case c : {Case{"silence", 0.0f, std::log(1e-9f)}, Case{"huge input", 1e6f, std::log(1e9f)}}) {
        const std::vector<float> x = noise(2000, 6, c.amplitude);
        std::vector<float> out;
        int T = 0;
        ASSERT_EQ(fe.compute(x.data(), 2000, out, T, 1), RAVLIN_OK);
        for (float v : out) EXPECT_FLOAT_EQ(v, c.want) << c.name;
    }
}

TEST(GigaamFrontend, OutputDoesNotDependOnWorkers) {
    const GigaamHParams hp = geometry(64, 400, 400, 160);
    const GigaamMelFrontend fe = make_frontend(hp, 4);
    // 48077 samples make 298 frames, more than one 256-frame block, so the filterbank pass is
    // split between workers too.
    const auto x = noise(16000 * 3 + 77, 8);
    std::vector<float> one;
    int T1 = 0;
    ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), one, T1, 1), RAVLIN_OK);
    // 0 asks for the default worker count.
    for (int workers : {0, 2, 3, 4}) {
        std::vector<float> out;
        int T = 0;
        ASSERT_EQ(fe.compute(x.data(), static_cast<int64_t>(x.size()), out, T, workers), RAVLIN_OK);
        EXPECT_EQ(T, T1);
        // Exact float equality is intended: the block width is fixed, so changing the worker count
        // must not change a single rounding.
        EXPECT_EQ(out, one) << workers << " workers";
    }
}

TEST(GigaamFrontend, GeometryTheLoadRefuses) {
    struct Case {
        int n_fft, win, hop;
        const char* message;  // null: accepted
    };
    // {1, 1, 1} is the smallest geometry here that is accepted. In the row with n_fft 0 the window
    // is 0 as well, so the n_fft message is the one that must appear.
    const Case cases[] = {
        {400, 400, 160, nullptr},
        {512, 400, 160, nullptr},
        {1, 1, 1, nullptr},
        {400, 401, 160, "gigaam: stt.frontend.win_length=401 exceeds stt.frontend.n_fft=400"},
        {0, 0, 160, "gigaam: stt.frontend.n_fft must be positive, got 0"},
        {-4, 0, 160, "gigaam: stt.frontend.n_fft must be positive, got -4"},
        {400, 400, 0, "gigaam: stt.frontend.hop_length must be positive, got 0"},
    };
    for (const Case& c : cases) {
        test_seams::LogCapture log;
        const GigaamHParams hp = geometry(4, c.n_fft, c.win, c.hop);
        const ravlin_status want = c.message ? RAVLIN_ERR_GGUF_LOAD : RAVLIN_OK;
        EXPECT_EQ(check_frontend_geometry(hp), want) << c.n_fft << "/" << c.win << "/" << c.hop;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
        }
        // The front end itself refuses the same geometry.
        GigaamMelFrontend fe;
        // A non-positive n_fft gets an empty table. For -4 the formula would give -1 bins, and a
        // negative vector size would wrap to a huge one. init refuses the geometry before it looks
        // at the tables.
        const int bins = c.n_fft > 0 ? c.n_fft / 2 + 1 : 0;
        EXPECT_EQ(fe.init(hp, std::vector<float>(std::max(c.win, 0), 1.0f), std::vector<float>(4 * bins, 1.0f)), want);
        EXPECT_EQ(fe.ready(), c.message == nullptr);
    }
    // Tables of the wrong size.
    const GigaamHParams hp = geometry(4, 400, 400, 160);
    test_seams::LogCapture log;
    GigaamMelFrontend fe;
    // Each call gets one table right and one short: 399 window samples for 400, then 200 bins per
    // mel for 201.
    EXPECT_EQ(fe.init(hp, std::vector<float>(399, 1.0f), std::vector<float>(4 * 201, 1.0f)), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(fe.init(hp, std::vector<float>(400, 1.0f), std::vector<float>(4 * 200, 1.0f)), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("gigaam: front-end tables have the wrong size"));
    EXPECT_FALSE(fe.ready());
}

}  // namespace
}  // namespace ravlin::gigaam
