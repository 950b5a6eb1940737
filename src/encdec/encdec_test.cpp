/*
 * Checks the arithmetic and text handling of encoder-decoder decoding with tables of inputs and
 * expected results. The first four tests call pure integer helpers, with inputs at the edges of
 * their ranges. The transcript and front-end tests first write model keys with a fixture, open
 * them through KeyFile and read them back, so they also exercise the loader path. The tests share
 * no state, and each failure message names the inputs or the label of its row where one is
 * streamed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "arch/canary/canary.h"
#include "arch/cohere/cohere.h"
#include "encdec/encdec_decode.h"
#include "encdec/encdec_hparams.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/cohere_fixture.h"

namespace ed = ravlin::encdec;
namespace fx = ravlin::fixtures;
using namespace ravlin::encdec::test;

// The expected length is n / f rounded up: 3000 / 8 is exactly 375, and one more frame gives 376.
// A zero or negative count or factor expects 0, so the division must not be reached with f = 0.
TEST(EncDecFrames, PredictedEncoderLength) {
    struct Case {
        int32_t n, f, t;
    };
    const Case cases[] = {
        {1, 8, 1},  {8, 8, 1},   {9, 8, 2},     {17, 8, 3},   {3000, 8, 375}, {3001, 8, 376},
        {0, 8, 0},  {-4, 8, 0},  {5, 0, 0},     {7, 1, 7},    {100, 4, 25},   {101, 4, 26},
        {10, 3, 3}, {12, 6, 2},  {1, 2, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ed::predict_t_enc(c.n, c.f), c.t) << c.n << " / " << c.f;
}

TEST(EncDecFrames, DecoderContext) {
    struct Case {
        int32_t cap, n_ctx, ctx;
    };
    // A context from 1 up to the cap is taken as it is. Zero and negative values mean no limit of
    // their own and give the cap, as do larger values.
    const Case cases[] = {{64, 0, 64}, {64, -3, 64}, {64, 10, 10}, {64, 63, 63}, {64, 64, 64}, {64, 1000, 64}};
    for (const auto& c : cases) EXPECT_EQ(ed::decoder_context(c.cap, c.n_ctx), c.ctx) << c.n_ctx;
}

TEST(EncDecDecode, TokenBudget) {
    struct Case {
        double frame_ms;
        int32_t t_enc, n_ctx, prompt, max_new;
    };
    const int32_t big = std::numeric_limits<int32_t>::max();
    // The rows expect the larger of 512 and the duration estimate, then at most n_ctx - prompt.
    // The second row is 80 ms x 1000 = 80 s, so 960 tokens. With no room the result goes negative
    // (8 - 10 = -2) rather than stopping at 0, so callers must handle that.
    const Case cases[] = {
        {80.0, 375, 1024, 10, 512},    // 30 s: 360 tokens, below the floor
        {80.0, 1000, 4096, 10, 960},   // 80 s: 12 per second
        {80.0, 1000, 800, 10, 790},    // capped by the context
        {80.0, 1, 11, 10, 1},          // room for the first token only
        {80.0, 1, 8, 10, -2},          // no room at all
        {0.0, 600, 4096, 10, 600},     // duration unknown: one token per frame
        {0.0, 100, 4096, 10, 512},
        {1e12, 1000, big, 10, big - 10},  // saturates instead of overflowing
        {-5.0, 1000, 4096, 10, 1000},
        {std::numeric_limits<double>::quiet_NaN(), 3, 4096, 9, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ed::max_new_tokens(c.frame_ms, c.t_enc, c.n_ctx, c.prompt), c.max_new)
            << c.frame_ms << " " << c.t_enc << " " << c.n_ctx;
}

TEST(EncDecDecode, FixedStepView) {
    struct Case {
        int32_t prompt, max_new, n_ctx, len;
    };
    // The length is prompt + max_new raised to a power of two of at least 1024, then cut to n_ctx:
    // 10 + 1014 fits 1024 exactly, and one more token doubles it. In the last row the sum still
    // fits int32_t but the next power of two, 2^31, does not, so the result must fall back to
    // n_ctx.
    const Case cases[] = {
        {10, 512, 4096, 1024}, {10, 1014, 4096, 1024}, {10, 1015, 4096, 2048}, {10, 4100, 8192, 8192},
        {10, 5000, 3000, 3000}, {10, -3, 64, 64},      {10, 0, 4096, 1024},    {10, 2147483000, 2147483647, 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(ed::fixed_kv_len(c.prompt, c.max_new, c.n_ctx), c.len) << c.max_new;
}

TEST(EncDecDecode, TranscriptText) {
    const fx::CohereGeometry g = fx::CohereGeometry::tiny();
    const fx::SpVocab v = fx::cohere_vocab(g);
    KeyFile f([&](fx::GgufWriter& w) { fx::cohere_gguf_keys(w, g); }, {});
    ravlin::Tokenizer tok;
    ASSERT_EQ(tok.load(f.loader.gguf), RAVLIN_OK);
    // The three bytes are U+2581, the SentencePiece word-start mark, which decodes to a space.
    // That is where the leading space in the raw texts comes from.
    const int32_t hello = v.id("\xE2\x96\x81hello"), world = v.id("\xE2\x96\x81world");
    const int32_t pnc = v.id("<|pnc|>"), unk = v.id("<unk>"), eot = v.id("<|endoftext|>");
    const std::vector<int32_t> prefix = {hello};
    struct Case {
        const char* what;
        std::vector<int32_t> tokens;
        ed::TranscriptOptions options;
        const char* text;
        const char* raw;
    };
    // The options are the drop-controls flag, then the prefix tokens. Only the cleaned text loses
    // its leading space and the controls; the raw text keeps both and starts with the prefix, even
    // when no tokens follow.
    const std::vector<Case> cases = {
        {"one leading space goes", {hello, world}, {}, "hello world", " hello world"},
        {"controls kept", {pnc, world, unk}, {}, "<|pnc|> world<unk>", "<|pnc|> world<unk>"},
        {"controls dropped from the text only", {pnc, world, eot, unk}, {true, nullptr}, "world",
         "<|pnc|> world<|endoftext|><unk>"},
        {"prefix in the raw text only", {world}, {true, &prefix}, "world", " hello world"},
        {"nothing left", {pnc}, {true, nullptr}, "", "<|pnc|>"},
        {"no tokens", {}, {false, &prefix}, "", " hello"},
    };
    for (const auto& c : cases) {
        const ed::TranscriptText t = ed::transcript_text(tok, c.tokens, c.options);
        EXPECT_EQ(t.text, c.text) << c.what;
        EXPECT_EQ(t.raw_text, c.raw) << c.what;
    }
}

// Every front end the families accept can be built: their checks run before
// the front end's own, which would throw.
TEST(EncDecFrontend, AcceptedKeysBuildAFrontEnd) {
    fx::LogMelKeys base;
    // Entry 0 keeps the fixture's defaults; the others change one or two keys, down to a hop and a
    // window of a single sample.
    std::vector<fx::LogMelKeys> cases(5, base);
    cases[1].win_length = 512;
    cases[2].n_fft = 1024;
    cases[2].pad_mode = "constant";
    cases[3].num_mels = 80;
    cases[3].hop_length = 1;
    cases[4].win_length = 1;
    for (const auto& k : cases) {
        fx::CohereGeometry g;
        g.frontend = k;
        KeyFile f([&](fx::GgufWriter& w) { fx::cohere_gguf_keys(w, g); }, {});
        ravlin::cohere::CohereHParams co;
        // Stops the test at the first rejected key set, since the comparisons below would
        // otherwise read unfilled parameters.
        ASSERT_EQ(ravlin::cohere::read_cohere_hparams(f.loader.gguf, co), RAVLIN_OK);
        const ravlin::MelConfig c = ed::mel_config(co.frontend);
        EXPECT_EQ(c.num_mels, k.num_mels);
        EXPECT_EQ(c.n_fft, k.n_fft);
        EXPECT_EQ(c.win_length, k.win_length);
        EXPECT_EQ(c.hop_length, k.hop_length);
        EXPECT_EQ(c.sample_rate, k.sample_rate);
        EXPECT_FLOAT_EQ(c.pre_emphasis, k.pre_emphasis);
        EXPECT_FLOAT_EQ(c.f_max, k.f_max);
        // Keys without a pad mode must come out as reflect padding.
        EXPECT_EQ(c.pad_mode, k.pad_mode.empty() ? "reflect" : k.pad_mode);
        EXPECT_EQ(c.window, "hann_symmetric");
        EXPECT_EQ(c.normalize, "per_feature");
        EXPECT_NO_THROW(ravlin::MelFrontend{c});
    }
}
