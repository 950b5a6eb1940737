/*
 * Checks the host side of a run without loading a model: the language slot, the window plan,
 * stitching, token times and the keep-warm thread. The window tests build on each other, from the
 * bounds of plan_windows through the ranges of encoder_windows to stitch_window, which must
 * restore the frames of a single pass. Expected numbers are worked out for 4 mel frames per
 * encoder frame, 50 frames of context and at most 625 frames in one pass, so a change of these
 * constants in the code needs new values here.
 */
#include <gtest/gtest.h>

#include "arch/gigaam/gigaam.h"
#include "core/seams/test_family.h"
#include "core/session.h"
#include "graph/block_test_support.h"
#include "tokenizer/tokenizer.h"

namespace gg = ravlin::gigaam;

// Covers the inputs that mean slot 0, the shift by one for listed codes and the exact,
// case-sensitive match.
TEST(GigaamRun, LanguageSlot) {
    gg::GigaamHParams hp;
    hp.language_codes = {"ru", "en", "kk"};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    struct Case {
        const char* language;
        ravlin_status status;
        int32_t slot;
    };
    const std::vector<Case> cases = {
        {nullptr, RAVLIN_OK, 0}, {"", RAVLIN_OK, 0},   {"auto", RAVLIN_OK, 0},
        {"ru", RAVLIN_OK, 1},    {"kk", RAVLIN_OK, 3}, {"xx", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, 0},
        {"RU", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, 0},
    };
    for (const Case& c : cases) {
        p.language = c.language;
        // Starting from -1 shows that the function writes the slot even when it returns an error.
        int32_t slot = -1;
        EXPECT_EQ(gg::language_slot(hp, &p, slot), c.status) << (c.language ? c.language : "(null)");
        EXPECT_EQ(slot, c.slot) << (c.language ? c.language : "(null)");
    }
    int32_t slot = -1;
    EXPECT_EQ(gg::language_slot(hp, nullptr, slot), RAVLIN_OK);
    EXPECT_EQ(slot, 0);
    // Without codes any language gives slot 0.
    p.language = "xx";
    EXPECT_EQ(gg::language_slot(gg::GigaamHParams{}, &p, slot), RAVLIN_OK);
    EXPECT_EQ(slot, 0);
}

// 625 frames still fit one pass and 626 need two cores. With L = 1 a core holds at most 525
// frames, so 1050 splits into two and 1051 into three.
TEST(GigaamRun, WindowPlan) {
    struct Case {
        int32_t n, L;
        std::vector<int32_t> bounds;
    };
    const std::vector<Case> cases = {
        {625, 1, {}},
        {100, 4, {}},
        {626, 1, {0, 313, 626}},
        {626, 4, {0, 313, 626}},
        {1050, 1, {0, 525, 1050}},
        {1051, 1, {0, 350, 700, 1051}},
        {15000, 2, {}},  // filled below from the formula
    };
    for (const Case& c : cases) {
        const std::vector<int32_t> b = gg::plan_windows(c.n, c.L);
        // Empty bounds mean a single pass only up to 625 frames; the long case goes on to the
        // formula, which gives (15000 - 2 + 525) / 524 = 29 cores.
        if (!c.bounds.empty() || c.n <= 625) {
            EXPECT_EQ(b, c.bounds) << c.n;
            continue;
        }
        // c = (n - L + 525) / (526 - L) cores, b_k = k n / c.
        const int32_t cores = (c.n - c.L + 525) / (526 - c.L);
        ASSERT_EQ(b.size(), static_cast<size_t>(cores) + 1);
        for (int32_t k = 0; k <= cores; ++k) EXPECT_EQ(b[k], static_cast<int32_t>(int64_t{k} * c.n / cores));
    }
}

// 626 encoder frames (2501 mel frames): window 0 encodes frames 0 ... 362,
// window 1 frames 263 ... 625 to the end; with L = 4 the start 263 becomes 260.
TEST(GigaamRun, WindowsOfLongAudio) {
    // 2497 is the smallest and 2500 the largest mel count with 625 frames, since 2496 / 4 and 2499
    // / 4 both give 624.
    EXPECT_EQ(gg::encoder_frames(2497), 625);
    EXPECT_EQ(gg::encoder_frames(2500), 625);
    EXPECT_EQ(gg::encoder_frames(2501), 626);
    EXPECT_EQ(gg::encoder_frames(0), 0);
    EXPECT_TRUE(gg::encoder_windows(2500, 1).empty());

    std::vector<gg::EncoderWindow> w = gg::encoder_windows(2501, 1);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>({w[0].core_begin, w[0].core_end, w[0].begin, w[0].end, w[0].mel_begin, w[0].mel_frames}),
              std::vector<int32_t>({0, 313, 0, 363, 0, 4 * 363}));
    // The last window takes 2501 - 1052 = 1449 mel frames, 3 fewer than four for each of its 363
    // frames.
    EXPECT_EQ(std::vector<int32_t>({w[1].core_begin, w[1].core_end, w[1].begin, w[1].end, w[1].mel_begin, w[1].mel_frames}),
              std::vector<int32_t>({313, 626, 263, 626, 4 * 263, 2501 - 4 * 263}));
    w = gg::encoder_windows(2501, 4);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1].begin, 260);
    EXPECT_EQ(w[1].mel_begin, 1040);

    // Every plan: cores tile the frames, windows stay within one pass, each
    // starts at a multiple of L, and its mel slice gives exactly its frames.
    for (const int32_t L : {1, 2, 4, 8}) {
        // 2501 leaves a single mel frame for the last encoder frame, while 2504 fills it.
        for (const int32_t t_mel : {2501, 2504, 4200, 10001, 60000}) {
            const int32_t n = gg::encoder_frames(t_mel);
            const auto windows = gg::encoder_windows(t_mel, L);
            ASSERT_FALSE(windows.empty());
            int32_t next = 0;
            for (const gg::EncoderWindow& x : windows) {
                EXPECT_EQ(x.core_begin, next);
                next = x.core_end;
                EXPECT_LE(x.begin, x.core_begin);
                EXPECT_GE(x.end, x.core_end);
                EXPECT_EQ(x.begin % L, 0);
                // A core of at most 526 - L frames, 50 of context on each side and up to L - 1
                // from alignment add up to 625, so this limit has room to spare.
                EXPECT_LE(x.frames(), 625 + L);
                EXPECT_EQ(gg::encoder_frames(x.mel_frames), x.frames()) << t_mel << " " << L;
                EXPECT_LE(x.mel_begin + x.mel_frames, t_mel);
            }
            // Together with the check of core_begin this shows that the cores cover all frames
            // without gap or overlap.
            EXPECT_EQ(next, n);
        }
    }
}

// 4200 mel frames give 1050 encoder frames, and L = 2 splits them into three windows.
TEST(GigaamRun, StitchedWindowsEqualOnePass) {
    const int32_t t_mel = 4200, d = 3;
    const int32_t n = gg::encoder_frames(t_mel);
    // The -1 never occurs in a window output, so a row that no window writes is noticed.
    std::vector<float> merged(static_cast<size_t>(n) * d, -1.0f);
    for (const gg::EncoderWindow& w : gg::encoder_windows(t_mel, 2)) {
        // A window output whose frame j holds the global frame number w.begin + j.
        std::vector<float> out(static_cast<size_t>(w.frames()) * d);
        // Each value names its global frame and column, so a wrong source or target offset shows
        // up as a wrong number. The largest, 10492, is exact in a float, which allows the
        // comparison with ASSERT_EQ.
        for (int32_t j = 0; j < w.frames(); ++j)
            for (int32_t c = 0; c < d; ++c) out[static_cast<size_t>(j) * d + c] = static_cast<float>((w.begin + j) * 10 + c);
        gg::stitch_window(merged, d, w, out.data());
    }
    for (int32_t f = 0; f < n; ++f)
        for (int32_t c = 0; c < d; ++c) ASSERT_EQ(merged[static_cast<size_t>(f) * d + c], static_cast<float>(f * 10 + c));
}

TEST(GigaamRun, TokensEvery40Ms) {
    ravlin::Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b"}, {}), RAVLIN_OK);
    ravlin::RecognitionResult r;
    // Frame 25 starts at 25 * 40 = 1000 ms and the token lasts one frame.
    gg::fill_transcript(r, tok, {0, 1}, {0, 25});
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[1].t0_ms, 1000);
    EXPECT_EQ(r.tokens[1].t1_ms, 1040);
    EXPECT_EQ(r.text, "ab");
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_TOKEN);
}

TEST(GigaamRun, KeepWarmSpinsOnlyForGpuTypeBackends) {
    using ravlin::BackendKind;
    using ravlin::block_test::ScopedEnv;
    struct Case {
        BackendKind kind;
        int forced;  // the GPU-kind seam: -1 off, 1 every kind counts as a GPU
        const char* off;
        bool want;
    };
    // The last two rows force the CPU to count as a GPU: the answer follows the forced kind, and
    // the environment flag still wins over it.
    const std::vector<Case> cases = {
        {BackendKind::none, -1, nullptr, false}, {BackendKind::cpu, -1, nullptr, false},
        {BackendKind::accel, -1, nullptr, false}, {BackendKind::cuda, -1, nullptr, true},
        {BackendKind::vulkan, -1, nullptr, true}, {BackendKind::cuda, -1, "1", false},
        {BackendKind::cpu, 1, nullptr, true},    {BackendKind::cpu, 1, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ravlin::kind_name(c.kind) << " forced " << c.forced << " off "
                                        << (c.off ? c.off : "-"));
        ScopedEnv env("RAVLIN_GIGAAM_NO_KEEP_WARM", c.off);
        ravlin::test_seams::ScopedGpuKind gpu(c.forced);
        EXPECT_EQ(gg::keep_warm_wanted(c.kind), c.want);
    }
    gg::HostKeepWarm spin;
    EXPECT_FALSE(spin.running());
    spin.start();
    EXPECT_TRUE(spin.running());
    spin.stop();
    EXPECT_FALSE(spin.running());
    spin.stop();  // stopping again is harmless
    spin.start();  // and it starts again after a stop
    EXPECT_TRUE(spin.running());
}
