/*
 * Checks the Moonshine code that needs no model file: frame counts, head widths, cache spans,
 * attention masks and the filling of a transcript. Most tests are tables of inputs and expected
 * values run through one loop, with the case's label or inputs in the failure message. Masks are
 * turned into short strings first, so that a mismatch can be read directly. The transcript test
 * builds a five-entry tokenizer in memory and reuses it for its cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arch/moonshine/moonshine.h"
#include "core/session.h"
#include "tokenizer/tokenizer.h"

namespace ms = ravlin::moonshine;

namespace {

// Only the kernels and strides are set; the other hyper-parameters keep their defaults.
ms::MoonshineHParams stem(std::vector<int32_t> kernels, std::vector<int32_t> strides) {
    ms::MoonshineHParams hp;
    hp.conv_kernel_sizes = std::move(kernels);
    hp.conv_strides = std::move(strides);
    return hp;
}

// The mask as text: '.' open, 'x' hidden, rows separated by '|'.
std::string render(const std::vector<ggml_fp16_t>& mask, int32_t width) {
    std::string s;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (i > 0 && i % static_cast<size_t>(width) == 0) s += '|';
        const float v = ggml_fp16_to_fp32(mask[i]);
        // Entries must be exactly zero or negative infinity. Any other value prints as '?', which
        // no expected string contains, so it fails the comparison.
        s += v == 0.0f ? '.' : (std::isinf(v) && v < 0 ? 'x' : '?');
    }
    return s;
}

}  // namespace

TEST(MoonshineHost, EncoderFramesFromSamples) {
    struct Case {
        const char* what;
        ms::MoonshineHParams hp;
        int64_t n;
        int32_t frames;
    };
    // Each kernel of 3 with stride 1 takes two off the length: 7 -> 5 -> 3 -> 1, while 6 -> 4 -> 2
    // leaves the last kernel short of input.
    const auto unit = stem({3, 3, 3}, {1, 1, 1});
    const auto published = stem({127, 7, 3}, {64, 3, 2});
    const std::vector<Case> cases = {
        {"7 samples through 3/3/3 give one frame", unit, 7, 1},
        {"6 samples give none", unit, 6, 0},
        {"no samples", unit, 0, 0},
        {"negative count", unit, -5, 0},
        // (16000 - 127) / 64 + 1 = 249; (249 - 7) / 3 + 1 = 81; (81 - 3) / 2 + 1 = 40.
        {"one second through the published stem", published, 16000, 40},
        {"exactly the first kernel", published, 127, 0},
        // 1279 -> (1279 - 127) / 64 + 1 = 19; 19 -> 5; 5 -> 2.
        {"two frames", published, 1279, 2},
        {"one sample short of them", published, 1278, 1},
        {"ten minutes", published, 16000 * 600, 24998},
        {"fewer than three kernels", stem({3, 3}, {1, 1, 1}), 100, 0},
        {"fewer than three strides", stem({3, 3, 3}, {1, 1}), 100, 0},
        {"a zero stride has no frame", stem({3, 3, 3}, {1, 0, 1}), 100, 0},
        {"a zero kernel has no frame", stem({0, 3, 3}, {1, 1, 1}), 100, 0},
    };
    // The ten-minute case runs 9600000 -> 149999 -> 49998 -> 24998. One sample below 1279 loses a
    // frame at each step: 1278 -> 18 -> 4 -> 1.
    for (const auto& c : cases) EXPECT_EQ(ms::encoder_t_enc(c.hp, c.n), c.frames) << c.what;
}

TEST(MoonshineHost, RotaryAndPaddedHeadWidths) {
    struct Rot {
        int32_t hd;
        float factor;
        int32_t n_rot;
    };
    // The product is cut to a whole number and then to an even one, because rotation works on
    // pairs. For 20 x 0.7, a product just under 14 would be cut to 13 and then to 12, hence the
    // decimal reading.
    const std::vector<Rot> rot = {
        {64, 0.9f, 56},   // 57.6 -> 57 -> 56
        {36, 0.9f, 32},   // 32.4
        {52, 0.9f, 46},   // 46.8
        {36, 0.8f, 28},   // 28.8
        {20, 0.7f, 14},   // the stored factor's decimal value, not 13.99...
        {16, 1.0f, 16},
        {15, 1.0f, 14},   // odd widths lose a component
        {1, 1.0f, 0},
        {0, 0.9f, 0},
    };
    for (const auto& r : rot) EXPECT_EQ(ms::rotary_dims(r.hd, r.factor), r.n_rot) << r.hd << " x " << r.factor;

    struct Pad {
        int32_t hd, multiple, hp;
    };
    // Rounds up to the next multiple, so 65 with 64 gives 128. Multiples of 1, 0 or below leave
    // the width alone.
    const std::vector<Pad> pad = {
        {36, 0, 36}, {36, 1, 36}, {36, 32, 64}, {64, 32, 64}, {52, 8, 56}, {65, 64, 128}, {36, -8, 36}, {0, 32, 0},
    };
    for (const auto& p : pad) EXPECT_EQ(ms::padded_head_dim(p.hd, p.multiple), p.hp) << p.hd << " to " << p.multiple;
}

TEST(MoonshineHost, StepGraphSpan) {
    // The span is the next power of two, with a floor of 64; an exact power stays as it is. The
    // last case needs 2^31, which no longer fits in int32_t, so spans are 64-bit.
    const std::vector<std::pair<int32_t, int64_t>> cases = {
        {0, 64}, {1, 64}, {64, 64}, {65, 128}, {194, 256}, {448, 512}, {1 << 20, 1 << 20}, {(1 << 30) + 1, int64_t{1} << 31},
    };
    for (const auto& [p, span] : cases) EXPECT_EQ(ms::step_kv_span(p), span) << p;
}

TEST(MoonshineHost, Masks) {
    struct Case {
        const char* what;
        std::vector<ggml_fp16_t> mask;
        int32_t width;
        std::string expected;
    };
    // A count beyond the width opens the whole row. The cross mask keeps one entry open for a row
    // without frames, since a softmax over nothing but negative infinity has no finite result.
    const std::vector<Case> cases = {
        {"step mask before the first write", ms::prefix_mask(1, 6, 0), 6, "xxxxxx"},
        {"step mask at n_past 3", ms::prefix_mask(1, 6, 3), 6, "...xxx"},
        {"every row alike", ms::prefix_mask(3, 4, 2), 4, "..xx|..xx|..xx"},
        {"more visible than the width", ms::prefix_mask(1, 4, 9), 4, "...."},
        {"cross mask of a batch", ms::cross_padding_mask(4, {2, 4, 7}), 4, "..xx|....|...."},
        {"a row without frames keeps one entry open", ms::cross_padding_mask(3, {0, 3}), 3, ".xx|..."},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.mask, c.width), c.expected) << c.what;
    // No rows in the first call, no width in the second: both give an empty vector.
    EXPECT_TRUE(ms::prefix_mask(0, 4, 1).empty());
    EXPECT_TRUE(ms::cross_padding_mask(0, {1}).empty());
}

TEST(MoonshineHost, Transcripts) {
    ravlin::Tokenizer tok;
    // Ids are positions in this list, so {2, 3, 4} spells " hello world.". The test stops here on
    // failure because the cases below depend on the vocabulary.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"<s>", "</s>", " hello", " world", "."}, {}), RAVLIN_OK);
    struct Case {
        const char* what;
        std::vector<int32_t> ids;
        bool token_entries;
        std::string raw, text;
    };
    const std::vector<Case> cases = {
        {"one leading space goes", {2, 3, 4}, false, " hello world.", "hello world."},
        {"with token entries", {2, 4}, true, " hello.", "hello."},
        {"no leading space", {4, 3}, true, ". world", ". world"},
    };
    for (const auto& c : cases) {
        ravlin::RecognitionResult r;
        ms::fill_transcript(r, tok, c.ids, c.token_entries);
        EXPECT_TRUE(r.has_result) << c.what;
        EXPECT_EQ(r.raw_text, c.raw) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
        // ASSERT rather than EXPECT, because the next line indexes the segment.
        ASSERT_EQ(r.segments.size(), 1u) << c.what;
        const auto& seg = r.segments[0];
        EXPECT_EQ(seg.text, c.text);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 0);
        EXPECT_EQ(seg.first_token, 0);
        // The segment counts entries of r.tokens, so its count is 0 when no token entries were
        // asked for, even though there is text.
        EXPECT_EQ(seg.n_tokens, c.token_entries ? static_cast<int32_t>(c.ids.size()) : 0) << c.what;
        EXPECT_TRUE(r.words.empty());
        if (!c.token_entries) {
            EXPECT_TRUE(r.tokens.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(r.tokens.size(), c.ids.size()) << c.what;
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(r.tokens[i].id, c.ids[i]);
            EXPECT_EQ(r.tokens[i].text, tok.token(c.ids[i]));
            EXPECT_EQ(r.tokens[i].word, -1);
            EXPECT_EQ(r.tokens[i].t0_ms, 0);
            EXPECT_EQ(r.tokens[i].segment, 0);
        }
    }
    // Without ids there is no result at all: no segment is made, even with token entries
    // requested.
    ravlin::RecognitionResult empty;
    ms::fill_transcript(empty, tok, {}, true);
    EXPECT_FALSE(empty.has_result);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.text.empty());
}
