/*
 * Checks the integer arithmetic behind the streaming encoder and decoder: frame counts, attention
 * masks, context sums, token budgets, window plans and self-attention windows. No model file is
 * loaded; with_windows fills the few hyper-parameters that the cases need, and mask_text turns a
 * mask into a string that can be compared at a glance. Tests walk tables of inputs and expected
 * results and print the input on a mismatch. The window plan test builds its expectations from the
 * frame count and context helpers that earlier tests pin to fixed numbers, so a fault in those
 * helpers shows up in both places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace mss = ravlin::moonshine_streaming;

namespace {

// `windows` is a flat list of left and right pairs, two entries per encoder layer, so {16, 4, 16,
// 0} describes two layers. A test that needs another position cap overwrites
// max_position_embeddings afterwards.
mss::MoonshineStreamingHParams with_windows(std::vector<int32_t> windows, int32_t frame_len = 80) {
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = frame_len;
    // The size has to be read before the next line moves the vector away.
    hp.enc_n_layers = static_cast<int32_t>(windows.size() / 2);
    hp.sliding_windows = std::move(windows);
    hp.max_position_embeddings = 4096;
    return hp;
}

// Row-major T x T mask as text: '.' open, 'x' hidden, rows separated by '|'.
std::string mask_text(int32_t t, int32_t left, int32_t right) {
    // 7.0 is neither open (0) nor hidden (minus infinity), so a cell that the builder leaves
    // unwritten comes out as '?' and fails the comparison.
    std::vector<float> m(static_cast<size_t>(t) * static_cast<size_t>(t), 7.0f);
    mss::build_sliding_window_mask(t, left, right, m.data());
    std::string s;
    for (size_t i = 0; i < m.size(); ++i) {
        if (i > 0 && i % static_cast<size_t>(t) == 0) s += '|';
        s += m[i] == 0.0f ? '.' : (std::isinf(m[i]) && m[i] < 0 ? 'x' : '?');
    }
    return s;
}

}  // namespace

TEST(MoonshineStreamingHost, EncoderFrames) {
    const auto hp = with_windows({1, 1});
    // Whole blocks of 80 samples are counted first, then divided by four rounding up: 400 samples
    // are 5 blocks and 2 frames, 1040 are 13 blocks and 4 frames. Fewer than 80 samples give no
    // frame.
    const std::vector<std::pair<int64_t, int32_t>> cases = {
        {0, 0}, {-1, 0}, {79, 0}, {80, 1}, {160, 1}, {320, 1}, {400, 2}, {960, 3}, {1040, 4}, {1280, 4}, {16000, 50},
    };
    for (const auto& [n, t] : cases) EXPECT_EQ(mss::encoder_t_enc(hp, n), t) << n;
    auto no_frames = hp;
    no_frames.frame_len = 0;
    EXPECT_EQ(mss::encoder_t_enc(no_frames, 1000), 0);
    // 100 samples pad to 160: two embedder frames, one encoder frame.
    const std::vector<float> samples(100, 0.5f);
    const auto padded = mss::right_pad_pcm(samples.data(), 100, 80);
    // Fatal, because the next lines index up to element 100.
    ASSERT_EQ(padded.size(), 160u);
    EXPECT_EQ(padded[99], 0.5f);
    EXPECT_EQ(padded[100], 0.0f);
    EXPECT_EQ(mss::encoder_t_enc(hp, static_cast<int64_t>(padded.size())), 1);
    // A length that is already a multiple gains nothing, and a frame length of 0 leaves the
    // samples unpadded.
    EXPECT_EQ(mss::right_pad_pcm(samples.data(), 80, 80).size(), 80u);
    EXPECT_EQ(mss::right_pad_pcm(samples.data(), 100, 0).size(), 100u);
}

TEST(MoonshineStreamingHost, SlidingWindowMasks) {
    struct Case {
        const char* what;
        int32_t t, left, right;
        std::string mask;
    };
    // A window counts the frame itself, so left 3 reaches two frames back and right 2 one ahead:
    // in the second case row 2 sees frames 0 to 3 and hides frame 4.
    const std::vector<Case> cases = {
        {"each frame sees itself", 3, 1, 1, ".xx|x.x|xx."},
        {"two back, one ahead", 5, 3, 2, "..xxx|...xx|....x|x....|xx..."},
        {"one frame", 1, 4, 4, "."},
        // A window below 1 counts as 1: no row is hidden whole.
        {"zero windows", 3, 0, 0, ".xx|x.x|xx."},
        {"negative left", 3, -2, 2, "..x|x..|xx."},
        {"negative right", 3, 2, -1, ".xx|..x|x.."},
        {"windows wider than the input", 3, 9, 9, "...|...|..."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_text(c.t, c.left, c.right), c.mask) << c.what;
    std::vector<float> untouched(4, 7.0f);
    // With no frames the builder must not touch the buffer.
    mss::build_sliding_window_mask(0, 1, 1, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

TEST(MoonshineStreamingHost, DumpedBlocks) {
    // Collects the chosen indices of an n-block encoder. With 8 blocks all are taken; the larger
    // cases take five, at i * (n - 1) / 4 rounded to the nearest index, halves going to the even
    // one.
    const auto chosen = [](int32_t n) {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < n; ++i)
            if (mss::dump_block_index(i, n)) out.push_back(i);
        return out;
    };
    EXPECT_EQ(chosen(12), (std::vector<int32_t>{0, 3, 6, 8, 11}));  // 2.75, 5.5, 8.25
    EXPECT_EQ(chosen(10), (std::vector<int32_t>{0, 2, 4, 7, 9}));   // 2.25, 4.5 (to even), 6.75
    EXPECT_EQ(chosen(8), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(chosen(14), (std::vector<int32_t>{0, 3, 6, 10, 13}));  // 3.25, 6.5 (to even), 9.75
    EXPECT_EQ(chosen(1), (std::vector<int32_t>{0}));
}

TEST(MoonshineStreamingHost, ContextSums) {
    struct Case {
        std::vector<int32_t> windows;
        int32_t c, a;
    };
    // Each layer adds its window minus one, as the frame itself is no context: three left windows
    // of 16 give 3 * 15 = 45, and right windows 4, 4 and 0 give 3 + 3 + 0 = 6.
    const std::vector<Case> cases = {
        {{16, 4, 16, 4, 16, 0}, 45, 6},
        {{1, 1, 1, 1}, 0, 0},
        {{0, 0, -5, 3}, 0, 2},  // windows below 1 count as 1
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto hp = with_windows(c.windows);
        EXPECT_EQ(mss::left_context(hp), c.c);
        EXPECT_EQ(mss::lookahead(hp), c.a);
    }
    EXPECT_EQ(mss::samples_per_frame(with_windows({1, 1}, 80)), 320);
}

TEST(MoonshineStreamingHost, DecodeBudget) {
    struct Case {
        int32_t frame_len, p, t, budget;
        const char* limit;
    };
    // The budget is the smaller of the position cap P and a term that grows with the frame count.
    // At equality the cap is the one named: P = 57 leaves 56 as the generation budget, P = 56
    // reports the position cap.
    const std::vector<Case> cases = {
        {80, 448, 250, 56, "generation budget"},  // 320 * 250 * 13 / 32000 + 24 = 32 + 24
        {80, 57, 250, 56, "generation budget"},
        {80, 56, 250, 56, "position cap"},        // lowered to P
        {80, 40, 250, 40, "position cap"},
        {80, 448, 0, 24, "generation budget"},
        {80, 448, 8, 25, "generation budget"},    // 33280 / 32000 -> 1
        {0, 448, 250, 448, "position cap"},       // no frame length: P
        {80, 448, 30000, 448, "position cap"},
    };
    for (const auto& c : cases) {
        auto hp = with_windows({1, 1}, c.frame_len);
        hp.max_position_embeddings = c.p;
        const int32_t budget = mss::decode_budget(hp, c.t);
        EXPECT_EQ(budget, c.budget) << c.frame_len << " " << c.p << " " << c.t;
        EXPECT_STREQ(mss::budget_limit_name(c.p, budget), c.limit) << c.p << " " << c.t;
    }
    EXPECT_STREQ(mss::budget_limit_name(0, 24), "generation budget");
}

TEST(MoonshineStreamingHost, EncoderWindowSetting) {
    // Leading digits are enough ("64frames" is 64). Text without a number, and values outside 1 to
    // 1048576, fall back to 1024.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {nullptr, 1024}, {"", 1024}, {"abc", 1024}, {"0", 1024}, {"-4", 1024}, {"1048577", 1024},
        {"99999999999999999999", 1024}, {"1", 1}, {"4", 4}, {"1048576", 1048576}, {"64frames", 64}, {" 12", 12},
    };
    for (const auto& [text, w] : cases) EXPECT_EQ(mss::encoder_window_frames(text), w) << (text ? text : "(unset)");

    ::setenv("RAVLIN_MOONSHINE_STREAMING_ENC_WINDOW", "4", 1);
    // The variable has to be read at each call: a value cached here would make the check after
    // unsetenv fail.
    EXPECT_EQ(mss::encoder_window_frames_from_env(), 4);
    ::unsetenv("RAVLIN_MOONSHINE_STREAMING_ENC_WINDOW");
    EXPECT_EQ(mss::encoder_window_frames_from_env(), 1024);
}

// The windows tile the output rows once, in order; each carries C + 4 frames of
// left context and A of look-ahead where the audio has them, and the encoder
// gives each pass exactly its frame count.
TEST(MoonshineStreamingHost, EncoderWindowPlan) {
    struct Case {
        std::vector<int32_t> windows;
        int64_t n_samples;  // a multiple of frame_len
        int32_t window;
        size_t passes;
    };
    // The pass count is the frame count over the window, rounded up: 50 frames in windows of 4
    // take 13 passes, 51 frames in windows of 7 take 8.
    const std::vector<Case> cases = {
        {{3, 2, 2, 2}, 80 * 200, 4, 13},  // T = 50 frames, C = 3, A = 2
        {{3, 2, 2, 2}, 80 * 201, 4, 13},  // not a multiple of S: the last frame is partial
        {{3, 2, 2, 2}, 80 * 203, 7, 8},
        {{16, 4, 16, 0}, 80 * 1000, 32, 8},
        {{1, 1}, 80 * 40, 1, 10},
        {{3, 2, 2, 2}, 80 * 40, 3, 0},    // (3 + 4) + 3 + 3 >= 10 frames: one pass
        {{3, 2, 2, 2}, 80 * 52, 4, 0},    // 13 frames: (3 + 4) + 4 + 2 = 13, still one pass
        {{3, 2, 2, 2}, 80 * 56, 4, 4},    // 14 frames: windowed
    };
    for (const auto& c : cases) {
        const auto hp = with_windows(c.windows);
        const int32_t t = mss::encoder_t_enc(hp, c.n_samples);
        const int32_t left = mss::left_context(hp) + mss::k_conv_context;
        const int32_t ahead = mss::lookahead(hp);
        const auto plan = mss::plan_encoder_windows(hp, c.n_samples, c.window);
        ASSERT_EQ(plan.size(), c.passes) << c.n_samples << " in " << c.window;
        // An empty plan stands for a single pass over the whole input, chosen when the first
        // window with its context already covers all frames.
        if (plan.empty()) {
            EXPECT_GE(left + c.window + ahead, t);
            continue;
        }
        int32_t next_row = 0;
        for (const auto& w : plan) {
            EXPECT_EQ(w.dst_row, next_row);
            EXPECT_EQ(w.first_frame + w.src_row, w.dst_row);
            // Left context is cut at the start of the audio. In the first case C + 4 is 7, so the
            // window at row 4 skips 4 rows and the one at row 8 skips 7, starting at frame 1.
            EXPECT_EQ(w.src_row, std::min(w.dst_row, left));
            EXPECT_GE(w.end_frame, std::min(t, w.dst_row + w.n_rows + ahead));
            EXPECT_LE(w.src_row + w.n_rows, w.end_frame - w.first_frame);
            EXPECT_EQ(w.sample_begin, int64_t{w.first_frame} * 320);
            EXPECT_LE(w.sample_end, c.n_samples);
            // A cut inside an embedder block would lose its samples to the rounding down in
            // encoder_t_enc.
            EXPECT_EQ(w.sample_end % 80, 0);
            EXPECT_EQ(mss::encoder_t_enc(hp, w.sample_end - w.sample_begin), w.end_frame - w.first_frame);
            next_row += w.n_rows;
        }
        EXPECT_EQ(next_row, t);
        EXPECT_EQ(plan.back().sample_end, c.n_samples);
    }
}

TEST(MoonshineStreamingHost, BatchedSelfWindow) {
    const std::vector<std::pair<int32_t, int32_t>> capacity = {{64, 64}, {448, 448}, {4096, 2048}, {2048, 2048}, {1, 1}};
    for (const auto& [p, k] : capacity) EXPECT_EQ(mss::batch_self_capacity(p), k) << p;
    // The start is the largest power of two that fits both the capacity and 64, and at least 1: a
    // capacity of 63 gives 32.
    const std::vector<std::pair<int32_t, int32_t>> first = {{2048, 64}, {64, 64}, {63, 32}, {20, 16}, {1, 1}, {0, 1}};
    for (const auto& [k, w] : first) EXPECT_EQ(mss::initial_self_window(k), w) << k;
    struct Grow {
        int32_t w, j, k, grown;
    };
    // The window doubles until position j lies inside it, then is cut to the capacity: 64 at j =
    // 128 needs 256, as 128 itself holds only positions 0 to 127. A window of 0 grows as if from
    // 1, so j = 3 gives 4.
    const std::vector<Grow> grow = {
        {64, 64, 2048, 128}, {64, 100, 2048, 128}, {64, 128, 2048, 256}, {64, 300, 2048, 512},
        {64, 1500, 2048, 2048}, {64, 100, 100, 100}, {16, 16, 20, 20}, {0, 3, 8, 4},
    };
    for (const auto& g : grow) EXPECT_EQ(mss::grown_self_window(g.w, g.j, g.k), g.grown) << g.w << " at " << g.j;
}
