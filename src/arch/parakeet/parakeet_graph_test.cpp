/*
 * Checks the host side of the encoder graphs against results worked out by hand. Most tests build
 * hyper-parameters with a small helper, let the geometry function pick a layout for a frame count,
 * and pass that geometry on to the mask, size or positional functions, so a wrong geometry also
 * shows up further down. Masks are compared as text pictures, or by running a softmax over each
 * row. The offline-limit test changes a process-wide environment variable and clears it again,
 * because the functions under test read it on each call. Warnings and info lines are checked
 * through a log capture that lives for one scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_graph.h"
#include "core/seams/test_files.h"
#include "ggml.h"
#include "runtime/compute.h"

namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;

namespace {

// Added to an attention score, this gives a softmax weight of zero. Infinity equals itself, so
// picture() can test for it with ==.
constexpr float X = -std::numeric_limits<float>::infinity();  // a masked cell

// With subsampling 8 and hop 160, one encoder frame covers 1280 samples, or 80 ms at 16 kHz. The
// sample counts in OfflineVariantPastTheLimit depend on these values.
pk::ParakeetHParams contexts(int32_t style, int32_t left, int32_t right) {
    pk::ParakeetHParams hp;
    hp.att_context_style = style;
    hp.att_context_left = left;
    hp.att_context_right = right;
    hp.d_model = 8;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    return hp;
}

// Rows of `cols` values as text, masked cells as '-', open cells as '0'.
std::string picture(const std::vector<float>& m, size_t cols) {
    std::string s;
    for (size_t i = 0; i < m.size(); ++i) {
        // A '?' marks a value that is neither open nor masked. The tests fill buffers with 1.0
        // beforehand, so a cell the mask function skipped appears as '?' and fails the comparison.
        s += m[i] == 0.0f ? '0' : (m[i] == X ? '-' : '?');
        if ((i + 1) % cols == 0 && i + 1 < m.size()) s += '|';
    }
    return s;
}

// A softmax over every row of a mask: NaN rows are rows nothing can attend to.
bool every_row_finite(const std::vector<float>& m, size_t cols) {
    for (size_t r = 0; r < m.size() / cols; ++r) {
        // The maximum is subtracted before exponentiating. A row with three open cells has maximum
        // 0 and sum 3, so its log is finite. In a fully masked row the maximum is -inf, -inf minus
        // -inf is NaN, and the NaN carries through to the isfinite check.
        double mx = -INFINITY, sum = 0.0;
        for (size_t c = 0; c < cols; ++c) mx = std::max(mx, static_cast<double>(m[r * cols + c]));
        for (size_t c = 0; c < cols; ++c) sum += std::exp(m[r * cols + c] - mx);
        if (!std::isfinite(std::log(sum) + mx)) return false;
    }
    return true;
}

}  // namespace

TEST(ParakeetGraph, AttentionGeometryFollowsStyleAndLength) {
    using L = pk::AttentionLayout;
    struct Case {
        const char* what;
        pk::ParakeetHParams hp;
        int32_t T, B;
        bool buffered;
        L layout;
        // Expected window_block, window_left, window_span, pos_rows and positional centre, in that
        // order; the first three are 0 unless the layout is blocked.
        int32_t block, left, span, P, centre;
        std::array<int64_t, 4> mask;
        bool chunked, full;
    };
    // A reach of 256 covers a distance of at most 256, so 257 frames is the longest utterance this
    // window sees whole. In the second set, right context 13 makes chunks of 14 frames, left 70 is
    // 5 such chunks, and a span is 70 + 14 = 84 keys.
    const auto r256 = contexts(pk::k_style_regular, 256, 256);
    const auto cl = contexts(pk::k_style_chunked_limited, 70, 13);
    // A band has left + right + 1 positions: 256 + 256 + 1 = 513, centred on row 256. Blocks have
    // span + block - 1: 640 + 128 - 1 = 767, centred on 256 + 127 = 383. The last mask extent is
    // blocks times batch: 641 frames in blocks of 128 make 6 blocks, times 2 utterances is 12. The
    // switch points are tested on both sides, such as 640 and 641, or 1008 (12 spans of 84) and
    // 1009.
    const std::vector<Case> cases = {
        {"window covers the utterance", r256, 257, 1, false, L::full, 0, 0, 0, 513, 256, {0, 0, 0, 0}, false, true},
        {"band just past the window", r256, 258, 1, false, L::band, 0, 0, 0, 513, 256, {0, 0, 0, 0}, false, false},
        {"band up to one span", r256, 640, 1, false, L::band, 0, 0, 0, 513, 256, {0, 0, 0, 0}, false, false},
        {"blocked past one span", r256, 641, 2, false, L::blocked, 128, 256, 640, 767, 383, {640, 128, 1, 12}, false,
         false},
        {"small window, blocks of 16", contexts(0, 64, 16), 97, 1, false, L::blocked, 16, 64, 96, 111, 79,
         {96, 16, 1, 7}, false, false},
        {"small window, one span", contexts(0, 64, 16), 96, 1, false, L::band, 0, 0, 0, 81, 64, {0, 0, 0, 0}, false,
         false},
        {"right context past the left", contexts(0, 10, 20), 100, 1, false, L::band, 0, 0, 0, 31, 10, {0, 0, 0, 0},
         false, false},
        {"unlimited context", contexts(0, -1, -1), 50, 1, false, L::full, 0, 0, 0, 99, 49, {0, 0, 0, 0}, false, false},
        {"cache-aware square up to 12 spans", cl, 1008, 1, false, L::square_mask, 0, 0, 0, 2015, 1007,
         {1008, 1008, 1, 1}, true, false},
        {"cache-aware blocks past 12 spans", cl, 1009, 1, false, L::blocked, 14, 70, 84, 97, 83, {84, 14, 1, 73}, true,
         false},
        {"cache-aware left cut to whole chunks", contexts(1, 75, 13), 2000, 1, false, L::blocked, 14, 70, 84, 97, 83,
         {84, 14, 1, 143}, true, false},
        {"cache-aware without contexts", contexts(1, -1, -1), 30, 1, false, L::square_mask, 0, 0, 0, 59, 29,
         {30, 30, 1, 1}, true, false},
        {"buffered window", contexts(2, 70, 13), 40, 1, true, L::square_mask, 0, 0, 0, 79, 70, {40, 40, 1, 1}, true,
         false},
        {"buffered model offline", contexts(2, -1, -1), 40, 1, false, L::full, 0, 0, 0, 79, 39, {0, 0, 0, 0}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pk::AttentionGeometry g = pk::choose_attention_geometry(c.hp, c.T, c.B, c.buffered);
        EXPECT_EQ(g.layout, c.layout);
        EXPECT_EQ(g.window_block, c.block);
        EXPECT_EQ(g.window_left, c.left);
        EXPECT_EQ(g.window_span, c.span);
        EXPECT_EQ(g.pos_rows, c.P);
        EXPECT_EQ(g.mask_ne, c.mask);
        EXPECT_EQ(g.chunked, c.chunked);
        EXPECT_EQ(g.full_attention, c.full);
        // A window that covers the utterance reports -1 in place of its configured 256. Otherwise
        // the configured value stays, even where the blocks use less: left 75 is still reported as
        // 75 while window_left is 70.
        EXPECT_EQ(g.att_left, c.full ? -1 : c.hp.att_context_left);
        EXPECT_EQ(pk::positional_centre(g, c.hp, g.pos_rows), c.centre);
        // Layouts without a mask have four zero extents, so the product is 0 floats, which is the
        // size the function must report for them.
        EXPECT_EQ(pk::attention_mask_floats(g), c.mask[0] * c.mask[1] * c.mask[2] * c.mask[3]);
    }
}

TEST(ParakeetGraph, WindowMasksByHand) {
    // Five frames in chunks of 2 need 3 blocks, so 6 rows, each with 2 x (1 + 1) = 4 keys.
    std::vector<float> m(6 * 4, 1.0f);
    // Chunks of 2 with one left chunk over 5 frames, 3 of them valid: block i sees keys (i - 1) * 2 ...
    EXPECT_EQ(pk::compute_chunked_limited_window_mask(m.data(), 3, 5, 2, 1), 3);
    // Block 0 starts at key -2, so its first two columns lie before the audio and are masked.
    // Block 1 covers keys 0 to 3: query 2 sees the valid keys 0 to 2, while query 3 is padding and
    // keeps column 0.
    EXPECT_EQ(picture(m, 4), "--00|--00|000-|0---|0---|0---");

    // Blocks of 2 with one frame either side, 4 of 5 frames valid.
    std::fill(m.begin(), m.end(), 1.0f);
    pk::compute_local_window_mask(m.data(), 4, 5, 2, 1, 1);
    // Here each query has its own reach inside the block. Block 1 covers keys 1 to 4: query 2 sees
    // 1 to 3, and query 3 would see 2 to 4 but loses key 4, which is past the valid length.
    EXPECT_EQ(picture(m, 4), "-00-|-000|000-|-00-|0---|0---");

    // Chunks of 2 with left 1 and right 1 over 6 frames, 5 valid: the padded row keeps column 0.
    std::vector<float> rc(36, 1.0f);
    pk::compute_chunked_limited_with_rc_mask(rc.data(), 6, 1, 2, 1, 5);
    // The chunk starting at 2 sees keys 1 to 4. The one starting at 4 would reach from 3 to 6 but
    // is cut at the valid length 5, leaving keys 3 and 4.
    EXPECT_EQ(picture(rc, 6), "000---|000---|-0000-|-0000-|---00-|0-----");
    EXPECT_TRUE(every_row_finite(rc, 6));

    // The square mask of the cache-aware style: chunks of 2, one left chunk.
    std::vector<float> sq(25, 1.0f);
    pk::fill_chunked_square_mask(sq.data(), 5, 2, 1);
    // Query 4 is in chunk 2; one chunk back starts at key 2, so keys 0 and 1 are masked. There is
    // no valid length here, so no row counts as padding.
    EXPECT_EQ(picture(sq, 5), "00---|00---|0000-|0000-|--000");
}

TEST(ParakeetGraph, MasksLeaveNoRowFullyMasked) {
    struct Case {
        const char* what;
        int32_t T, valid;
    };
    // With a valid length of 0 each row is a padded row, so the result depends entirely on column
    // 0 being left open.
    for (const Case& c : std::vector<Case>{{"no padding", 9, 9}, {"padded", 9, 4}, {"one valid", 9, 1}, {"none", 9, 0}}) {
        SCOPED_TRACE(c.what);
        // 9 frames in blocks of 3 give 3 blocks of 3 rows; a row has 3 x (2 + 1) = 9 keys here and
        // 3 + 2 + 1 = 6 in the local window below.
        std::vector<float> a(static_cast<size_t>(3 * 3 * 9));
        pk::compute_chunked_limited_window_mask(a.data(), c.valid, c.T, 3, 2);
        EXPECT_TRUE(every_row_finite(a, 9));
        std::vector<float> b(static_cast<size_t>(3 * 3 * 6));
        pk::compute_local_window_mask(b.data(), c.valid, c.T, 3, 2, 1);
        EXPECT_TRUE(every_row_finite(b, 6));
        std::vector<float> rc(static_cast<size_t>(c.T * c.T));
        pk::compute_chunked_limited_with_rc_mask(rc.data(), c.T, 2, 3, 1, c.valid);
        EXPECT_TRUE(every_row_finite(rc, 9));
    }
    // Unlimited contexts of the cache-aware style: one chunk (no right limit) or every earlier chunk (no left limit).
    std::vector<float> sq(16);
    pk::fill_chunked_square_mask(sq.data(), 4, 0, 0);
    EXPECT_EQ(picture(sq, 4), "0000|0000|0000|0000");
    // Chunks of one frame with unlimited left context give a lower triangle: query i sees keys 0
    // to i.
    pk::fill_chunked_square_mask(sq.data(), 4, 1, -1);
    EXPECT_EQ(picture(sq, 4), "0---|00--|000-|0000");
    // The same unlimited case through the geometry: a right context of -1 gives a chunk length of
    // 0, which opens each key.
    const pk::ParakeetHParams hp = contexts(pk::k_style_chunked_limited, -1, -1);
    const pk::AttentionGeometry g = pk::choose_attention_geometry(hp, 4, 1, false);
    pk::fill_attention_mask(sq.data(), g, hp, 4, {4});
    EXPECT_EQ(picture(sq, 4), "0000|0000|0000|0000");
}

TEST(ParakeetGraph, BatchMasksGetOneSlicePerUtterance) {
    struct Case {
        pk::ParakeetHParams hp;
        int32_t T;
    };
    // Both lengths are past the point where blocks take over: 150 frames exceed the 96-key span,
    // and 1100 exceed 12 spans of 84.
    for (const Case& c : {Case{contexts(0, 64, 16), 150}, Case{contexts(1, 70, 13), 1100}}) {
        const pk::AttentionGeometry g = pk::choose_attention_geometry(c.hp, c.T, 3, false);
        ASSERT_EQ(g.layout, pk::AttentionLayout::blocked);
        std::vector<float> all(static_cast<size_t>(pk::attention_mask_floats(g)), 7.0f);
        // One utterance at full length, one short and one empty. The fill raises the 0 to 1, so
        // the reference mask below is built with the same minimum.
        const std::vector<int32_t> valid = {c.T, 40, 0};
        pk::fill_attention_mask(all.data(), g, c.hp, c.T, valid);
        // The blocks of one utterance lie together in the buffer, so utterance b starts at b times
        // a third of the floats.
        const size_t slice = all.size() / 3;
        for (size_t b = 0; b < 3; ++b) {
            std::vector<float> one(slice);
            const int32_t v = std::max(valid[b], 1);
            if (c.hp.att_context_style == pk::k_style_chunked_limited)
                pk::compute_chunked_limited_window_mask(one.data(), v, c.T, 14, 5);
            else
                pk::compute_local_window_mask(one.data(), v, c.T, g.window_block, 64, 16);
            EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(b * slice)))
                << "utterance " << b;
        }
    }
}

TEST(ParakeetGraph, PositionalTableRows) {
    std::vector<float> table, inv;
    // Three rows with top 1 hold positions 1, 0 and -1. With d_model 4 the inverse frequencies are
    // 10000^0 = 1 and 10000^(-2/4) = 0.01.
    pk::fill_positional_table(table, inv, 3, 4, 1);
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[1], 0.01, 1e-8);
    ASSERT_EQ(table.size(), 12u);
    for (int r = 0; r < 3; ++r) {
        const double pos = 1 - r;
        const double want[4] = {std::sin(pos), std::cos(pos), std::sin(pos * 0.01), std::cos(pos * 0.01)};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(table[static_cast<size_t>(r * 4 + k)], want[k], 1e-6) << r << "," << k;
    }
    // The centre row of a band holds position 0: sin 0, cos 1.
    const pk::ParakeetHParams hp = contexts(0, 3, 2);
    // Five frames reach a distance of 4, past the left context of 3, so this is a band with 3 + 2
    // + 1 = 6 rows and position 0 in row 3. The exact comparisons below hold because sin 0 and cos
    // 0 have exact float values.
    const pk::AttentionGeometry g = pk::choose_attention_geometry(hp, 5, 1, false);
    pk::fill_positional_table(table, inv, g.pos_rows, 8, pk::positional_centre(g, hp, g.pos_rows));
    ASSERT_EQ(g.pos_rows, 6);
    EXPECT_EQ(table[3 * 8 + 0], 0.0f);
    EXPECT_EQ(table[3 * 8 + 1], 1.0f);
}

TEST(ParakeetGraph, StageLengths) {
    struct Case {
        const char* what;
        int32_t style;
        bool masking;
        int32_t n_samples, n_frames;
        std::array<int32_t, 4> want;
    };
    // A regular stage maps n to (n - 1) / 2 + 1, so 25 becomes 13; the causal style maps n to n /
    // 2 + 1, so 100 becomes 51. With length masking 16000 / 160 = 100 replaces the 101 frames
    // given. For 0 frames, -1 / 2 truncates to 0 and the stage length is 1.
    const std::vector<Case> cases = {
        {"regular", 0, false, 0, 100, {100, 50, 25, 13}},
        {"causal", 1, false, 0, 100, {100, 51, 26, 14}},
        {"length masking counts samples", 0, true, 16000, 101, {100, 50, 25, 13}},
        {"one frame", 0, false, 0, 1, {1, 1, 1, 1}},
        {"no frame rounds toward zero", 0, false, 0, 0, {0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        pk::ParakeetHParams hp = contexts(c.style, 70, 13);
        hp.length_masking = c.masking;
        EXPECT_EQ(pk::pre_encode_stage_lengths(hp, c.n_samples, c.n_frames), c.want) << c.what;
    }
    // The last two lengths come from the mel length directly: 99 / 4 + 1 = 25 and 99 / 8 + 1 = 13.
    EXPECT_EQ(pk::pre_encode_mask_lengths({100, 50, 25, 13}, 100), (std::array<int32_t, 5>{50, 25, 13, 25, 13}));
}

TEST(ParakeetGraph, PromptOneHot) {
    std::vector<float> out;
    ASSERT_TRUE(pk::fill_prompt_one_hot(out, 3, 2, 3, {1}));  // one id serves every utterance
    // The prompt row varies fastest: 3 floats per frame and 6 per utterance, with the 1 in row 1
    // each time.
    EXPECT_EQ(out, (std::vector<float>{0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 3, 2, 3, {0, 2, 3}));  // the third is out of range
    // The first two utterances were written before id 3 was refused, so their ones remain and the
    // last six floats are zero. A caller must not use the buffer after a false result.
    EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 3, 2, 1, {}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 3, 2, 1, {-1}));
    EXPECT_TRUE(pk::fill_prompt_one_hot(out, 3, 0, 2, {2}));  // no frames: only the ids are checked
    // With no utterances the empty id list is not an error, unlike in the call above with one
    // utterance.
    EXPECT_TRUE(pk::fill_prompt_one_hot(out, 3, 2, 0, {}));
}

TEST(ParakeetGraph, FullAttentionLimit) {
    struct Case {
        const char* text;
        double want;
        bool warns;
    };
    // A leading blank is accepted but a trailing one is not, and "0" is a valid limit rather than
    // a way to ask for the default.
    const std::vector<Case> cases = {
        {nullptr, 120, false}, {"", 120, false}, {"0", 0, false},     {"5", 5, false},  {"2.5", 2.5, false},
        {" 7", 7, false},      {"-5", 120, true}, {"-1", 120, true}, {"inf", 120, true}, {"nan", 120, true},
        {"10s", 120, true},    {"abc", 120, true}, {"7 ", 120, true},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the line count from including earlier warnings.
        LogCapture log;
        EXPECT_EQ(pk::parse_full_attention_max_seconds(c.text), c.want) << (c.text ? c.text : "null");
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u) << (c.text ? c.text : "null");
    }
    LogCapture log;
    pk::parse_full_attention_max_seconds("-5");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_WARN);
    EXPECT_EQ(log.lines()[0].second,
              "parakeet: ignoring RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S=\"-5\" (want seconds >= 0); using 120 s");
}

TEST(ParakeetGraph, OfflineVariantPastTheLimit) {
    pk::ParakeetHParams hp = contexts(pk::k_style_chunked_limited_with_rc, -1, -1);
    const std::optional<pk::ParakeetHParams> variant = pk::make_offline_variant(hp);
    const std::optional<pk::ParakeetHParams> none;
    // 8 x 160 x 256 = 327680 samples; 120 s = 1920000 samples.
    EXPECT_FALSE(pk::offline_runs_windowed(hp, variant, 1920000, 120));
    EXPECT_TRUE(pk::offline_runs_windowed(hp, variant, 1920001, 120));
    EXPECT_FALSE(pk::offline_runs_windowed(hp, variant, 327680, 0));
    EXPECT_TRUE(pk::offline_runs_windowed(hp, variant, 327681, 0));
    EXPECT_FALSE(pk::offline_runs_windowed(hp, none, 1 << 30, 0));
    // Addresses are compared because the functions return a reference to one of their arguments,
    // so both objects must outlive the result.
    EXPECT_EQ(&pk::offline_hparams(hp, variant, 327681, 0), &*variant);
    EXPECT_EQ(&pk::offline_hparams(hp, variant, 327680, 0), &hp);

    // The variable may already be set in the environment that started the tests, and the default
    // limit is needed first.
    unsetenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S");
    {
        LogCapture log;
        EXPECT_EQ(&pk::run_hparams(hp, variant, 1920000), &hp);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(&pk::run_hparams(hp, variant, 1920001), &*variant);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_INFO);
        EXPECT_EQ(log.lines()[0].second,
                  "parakeet: 120.0 s is past the 120 s full-attention limit; offline encoder uses local attention "
                  "[256, 256]");
    }
    setenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S", "0", 1);
    EXPECT_EQ(pk::offline_full_attention_max_seconds(), 0.0);
    EXPECT_EQ(&pk::run_hparams(hp, variant, 327681), &*variant);
    setenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S", "-1", 1);
    {
        LogCapture log;
        EXPECT_EQ(&pk::run_hparams(hp, variant, 327681), &hp);  // ignored: 120 s
        EXPECT_TRUE(log.contains("ignoring RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S=\"-1\""));
    }
    unsetenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S");
    // Without the variant the variable is not read at all.
    setenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S", "bad", 1);
    {
        // Reading "bad" would log a warning, so an empty log shows that the variable was left
        // alone.
        LogCapture log;
        EXPECT_EQ(&pk::run_hparams(hp, none, 1 << 30), &hp);
        EXPECT_TRUE(log.lines().empty());
    }
    unsetenv("RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S");
}

TEST(ParakeetGraph, KeyValueElementType) {
    EXPECT_EQ(pk::kv_element_type(0), ravlin::k_ggml_type_auto);
    EXPECT_EQ(pk::kv_element_type(1), GGML_TYPE_F32);
    // A value outside the known settings falls back to the automatic type instead of failing.
    EXPECT_EQ(pk::kv_element_type(2), GGML_TYPE_F16);
    EXPECT_EQ(pk::kv_element_type(3), ravlin::k_ggml_type_auto);
}
