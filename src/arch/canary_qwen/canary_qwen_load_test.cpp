/*
 * Tests the header loading and the two numeric helpers on small synthetic GGUF headers. `header`
 * writes the keys for a geometry, applies an optional edit, runs `read_canary_qwen_header` and
 * keeps its outputs together with the status and logged errors. Refusals are compared with the
 * complete list of error lines, so both the wording and the number of lines are fixed. The limit,
 * batch-norm and position tests call their functions directly with hand-computed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "arch/canary_qwen/canary_qwen.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/canary_qwen_fixture.h"

namespace fx = ravlin::fixtures;
namespace cq = ravlin::canary_qwen;
using namespace ravlin::audio_llm::test;
using Ids = std::vector<int32_t>;

namespace {

// Everything the header reader writes, plus its status and log. After a refusal the fields hold
// only what was read before it, so tests look at `outcome` first.
struct Header {
    ravlin_model model;
    ravlin::Tokenizer tok;
    cq::CanaryQwenHParams hp;
    cq::ChatTokens chat;
    Ids prefix, suffix;
    Logged outcome;
};

// Changes one aspect of the default geometry. The expected messages rely on its other values, such
// as 2 decoder heads and a width of 16.
fx::CanaryQwenGeometry with(const std::function<void(fx::CanaryQwenGeometry&)>& change) {
    fx::CanaryQwenGeometry g;
    change(g);
    return g;
}

// The geometry changes what the fixture writes, while `edit` changes single keys, which allows
// wrong types and missing keys that a geometry cannot express.
std::unique_ptr<Header> header(const fx::CanaryQwenGeometry& g, const Edit& edit = {}) {
    auto h = std::make_unique<Header>();
    KeyFile f([g](fx::GgufWriter& w) { fx::canary_qwen_gguf_keys(w, g); }, edit);
    h->outcome = logged([&] {
        return cq::read_canary_qwen_header(f.loader, h->model, h->tok, h->hp, h->chat, h->prefix, h->suffix);
    });
    return h;
}

// Uses each character's value as its token id, which matches the fixture's vocabulary for the
// plain ASCII text used here.
Ids bytes(const std::string& s) { return Ids(s.begin(), s.end()); }

const std::string k_p = "stt.canary_qwen.";

}  // namespace

// Follows one good header through every output: hyperparameters, chat ids, prompt segments and
// session limits.
TEST(CanaryQwenHParams, ReadsTheTinyModel) {
    const fx::CanaryQwenGeometry g = fx::CanaryQwenGeometry::tiny();
    const fx::LmVocab v = fx::canary_qwen_vocab(g);
    const auto h = header(g, set_str("stt.variant", ""));
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << (h->outcome.errors.empty() ? "" : h->outcome.errors[0]);
    EXPECT_TRUE(h->outcome.errors.empty());
    const cq::CanaryQwenHParams& hp = h->hp;
    const cq::CanaryQwenEncoder& e = hp.encoder;
    // Packing the integers into one vector compares them all at once and prints both lists on a
    // mismatch; the two orders must agree.
    EXPECT_EQ(Ids({e.n_layers, e.d_model, e.n_heads, e.d_ff, e.conv_kernel, e.subsampling_factor,
                   e.subsampling_channels, e.pos_emb_max_len}),
              Ids({1, 16, 2, 32, 3, 8, 4, 5000}));
    EXPECT_EQ(hp.perception.output_dim, 16);
    // Ids are looked up in the fixture's vocabulary, so the test does not depend on where special
    // tokens are placed.
    EXPECT_EQ(hp.perception.audio_locator_id, v.id("<|audio_locator|>"));
    const ravlin::audio_llm::DecoderKeys& d = hp.decoder;
    EXPECT_EQ(Ids({d.n_layers, d.hidden_size, d.intermediate_size, d.n_heads, d.n_kv_heads, d.head_dim,
                   d.max_position_embeddings, d.vocab_size}),
              Ids({1, 16, 32, 2, 1, 8, 4096, v.size()}));
    EXPECT_FLOAT_EQ(d.rms_norm_eps, 1e-6f);
    EXPECT_FLOAT_EQ(d.rope_theta, 1e6f);
    EXPECT_TRUE(d.tie_word_embeddings);
    const ravlin::audio_llm::FrontendKeys& f = hp.frontend;
    EXPECT_EQ(Ids({f.sample_rate, f.num_mels, f.n_fft, f.win_length, f.hop_length}), Ids({16000, 128, 512, 400, 160}));
    EXPECT_FLOAT_EQ(f.pre_emphasis, 0.97f);
    EXPECT_EQ(f.pad_mode, "constant");
    EXPECT_EQ(f.normalize, "per_feature");
    EXPECT_EQ(f.window, "hann_symmetric") << "no key: the family's window";
    EXPECT_EQ(hp.tokenizer_vocab, v.size());
    EXPECT_EQ(hp.eos_id, v.id("<|im_end|>"));
    // The fixture has no start token. That is accepted and kept as -1, while a missing end token
    // is refused in the table further down.
    EXPECT_EQ(hp.bos_id, -1);

    EXPECT_EQ(Ids({h->chat.im_start, h->chat.im_end, h->chat.user, h->chat.assistant}),
              Ids({v.id("<|im_start|>"), v.id("<|im_end|>"), v.id("user"), v.id("assistant")}));
    // [im_start] "user" "\n" then the bytes of "Transcribe the following: " (no merge spans them).
    Ids prefix = {v.id("<|im_start|>"), v.id("user"), '\n'};
    for (int32_t b : bytes("Transcribe the following: ")) prefix.push_back(b);
    EXPECT_EQ(h->prefix, prefix);
    // Also shows that each encode call replaces the ids of the one before; otherwise the first
    // newline would turn up again before "assistant".
    EXPECT_EQ(h->suffix, Ids({v.id("<|im_end|>"), '\n', v.id("<|im_start|>"), v.id("assistant"), '\n'}));

    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    // 288 is the prompt reserve of 32 plus the output reserve of 256, and 80 is the length in
    // milliseconds of one encoder frame.
    EXPECT_EQ(m.caps.max_audio_ms, (4096 - 288) * 80);
    EXPECT_TRUE(m.context_limited);
    EXPECT_FALSE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 4096);
    EXPECT_EQ(m.prompt_tokens, 32);
    EXPECT_EQ(m.reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 80.0);
    // Key and value, one key/value head of size 8, one layer: 16 values.
    EXPECT_EQ(m.kv_values_per_token, 2 * 1 * 8 * 1);

    // A variant named in the file is kept as it stands.
    EXPECT_EQ(header(g, set_str("stt.variant", "canary-qwen-1b"))->model.variant, "canary-qwen-1b");
    EXPECT_EQ(cq::read_canary_qwen_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Covers the keys with looser rules: the projection width, the locator's integer type and the
// tied-embeddings flag.
TEST(CanaryQwenHParams, KeysThatMayBeAbsentOrSigned) {
    // No projection width: the required reader's line is logged, the model loads with the decoder's width.
    const auto no_width = header(with([](auto& g) { g.write_output_dim = false; }));
    EXPECT_EQ(no_width->outcome.status, RAVLIN_OK);
    EXPECT_EQ(no_width->outcome.errors,
              std::vector<std::string>{"canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or "
                                       "wrong type"});
    // The decoder's hidden size, filled in once the chain has read it.
    EXPECT_EQ(no_width->hp.perception.output_dim, 16);
    // Stored as 0 it means the same, without a line.
    const auto zero = header(fx::CanaryQwenGeometry::tiny(), set_u32(k_p + "perception.output_dim", 0));
    EXPECT_EQ(zero->outcome.status, RAVLIN_OK);
    EXPECT_TRUE(zero->outcome.errors.empty());
    EXPECT_EQ(zero->hp.perception.output_dim, 16);

    // The same id stored as a signed integer must load to the same value.
    const auto signed_locator = header(with([](auto& g) { g.locator_signed = true; }));
    EXPECT_EQ(signed_locator->outcome.status, RAVLIN_OK);
    EXPECT_EQ(signed_locator->hp.perception.audio_locator_id, fx::canary_qwen_vocab({}).id("<|audio_locator|>"));
    // With the flag dropped, the optional reader supplies its default of true.
    const auto untied = header(fx::CanaryQwenGeometry::tiny(), drop(k_p + "decoder.tie_word_embeddings"));
    EXPECT_EQ(untied->outcome.status, RAVLIN_OK);
    EXPECT_TRUE(untied->hp.decoder.tie_word_embeddings);
}

// Each case breaks one rule and expects exactly one line. Because loading stops at the first
// failed check, a case has to satisfy every check that comes before its own.
TEST(CanaryQwenHParams, EveryRefusalIsALoadErrorWithItsLine) {
    struct Case {
        fx::CanaryQwenGeometry g;
        Edit edit;
        std::string line;
    };
    const fx::CanaryQwenGeometry tiny = fx::CanaryQwenGeometry::tiny();
    // The size is taken from the fixture, so the vocabulary messages stay right if its tokens
    // change.
    const int32_t V = fx::canary_qwen_vocab(tiny).size();
    const auto required = [](const std::string& key) {
        return "canary_qwen: required KV \"" + key + "\" missing or wrong type";
    };
    const std::string locator = "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id";
    const std::string heads = "canary_qwen: encoder n_heads and decoder n_heads / n_kv_heads must be positive";
    // The cases go from single keys, through relations between keys, to facts that need the
    // tokenizer. The relational ones miss by simple numbers: 2 heads do not divide by 3, and 2 x 4
    // = 8 is not the width of 16.
    const std::vector<Case> cases = {
        {tiny, drop(k_p + "encoder.conv_kernel"), required(k_p + "encoder.conv_kernel")},
        {tiny, drop(k_p + "decoder.head_dim"), required(k_p + "decoder.head_dim")},
        {tiny, retype(k_p + "decoder.rope_theta"), required(k_p + "decoder.rope_theta")},
        {tiny, retype(k_p + "decoder.tie_word_embeddings"),
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {tiny, drop("stt.frontend.pad_mode"), required("stt.frontend.pad_mode")},
        {tiny, retype("stt.frontend.normalize"), required("stt.frontend.normalize")},
        {tiny, set_i32(k_p + "perception.audio_locator_id", -1), "canary_qwen: audio_locator_id must be >= 0"},
        {tiny, set_str(k_p + "perception.audio_locator_id", "7"), locator},
        {tiny, drop(k_p + "perception.audio_locator_id"), locator},
        {tiny, [](fx::GgufWriter& w) { w.set_f32("stt.canary_qwen.perception.audio_locator_id", 3.0f); }, locator},
        // Zero head counts before any division by them.
        {with([](auto& g) { g.encoder.n_heads = 0; }), {}, heads},
        {with([](auto& g) { g.decoder.n_heads = 0; }), {}, heads},
        {with([](auto& g) { g.decoder.n_kv_heads = 0; }), {}, heads},
        {with([](auto& g) { g.decoder.n_kv_heads = 3; }), {},
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"},
        {with([](auto& g) { g.decoder.head_dim = 4; }), {}, "canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"},
        {tiny, set_u32(k_p + "perception.output_dim", 12),
         "canary_qwen: perception.output_dim(12) must equal dec.hidden(16) for direct concat into LM embedding stream"},
        {with([](auto& g) { g.encoder.subsampling_factor = 4; }), {},
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {with([](auto& g) { g.frontend.num_mels = 80; }), {},
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        // Header facts.
        {with([V](auto& g) { g.decoder.vocab_size = V - 1; }), {},
         "canary_qwen: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V - 1) + ")"},
        {with([](auto& g) { g.vocab.eos.clear(); }), {}, "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {with([](auto& g) {
             // The end token has to move to a piece that still exists, because the end-token check
             // runs before the chat pieces are looked up and would otherwise refuse with a
             // different line.
             g.vocab.specials = {"<|endoftext|>", "<|im_start|>", "<|audio_locator|>"};
             g.vocab.eos = "<|endoftext|>";
         }),
         {}, "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
        {with([](auto& g) { g.vocab.merges = false; }), {},
         "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time"},
    };
    // Comparing the whole vector also catches a second, unexpected line.
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
}

// Fills the hyperparameters by hand, which allows zero factors and rates and a context that
// `check_hparams` would refuse.
TEST(CanaryQwenHParams, MaximumAudioAndContextLimits) {
    // The first two rows sit on either side of the reserve: 288 positions leave no frame, and 289
    // leave one frame of 8 x 160 = 1280 samples, or 80 ms. The last three set one divisor or
    // factor to zero and expect 0 instead of a division.
    const struct {
        int32_t positions, factor, hop, rate;
        int64_t ms;
    } cases[] = {
        {288, 8, 160, 16000, 0},  // 32 + 256 reserved
        {289, 8, 160, 16000, 80},
        {4096, 8, 160, 16000, 304640},
        {289, 0, 160, 16000, 0},
        {289, 8, 0, 16000, 0},
        {289, 8, 160, 0, 0},
    };
    for (const auto& c : cases) {
        cq::CanaryQwenHParams hp;
        hp.decoder.max_position_embeddings = c.positions;
        // Chosen with the two values below so that the cache size comes to 2 x 2 x 4 x 3 = 48 and
        // each factor counts.
        hp.decoder.n_kv_heads = 2;
        hp.decoder.head_dim = 4;
        hp.decoder.n_layers = 3;
        hp.encoder.subsampling_factor = c.factor;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = c.rate;
        EXPECT_EQ(cq::canary_qwen_max_audio_ms(hp), c.ms) << c.positions << " " << c.factor << " " << c.hop;
        // A fresh model for every case, so limits left by an earlier row cannot hide a skipped
        // assignment.
        ravlin_model m;
        cq::set_session_limits(m, hp);
        // The number of positions is left out on purpose: the row with 288 still counts as
        // context-limited although its maximum is 0 ms.
        const bool limits = c.factor > 0 && c.hop > 0 && c.rate > 0;
        EXPECT_EQ(m.context_limited, limits);
        EXPECT_EQ(m.caps.max_audio_ms, c.ms);
        if (!limits) continue;
        EXPECT_EQ(m.prompt_tokens, 32);
        EXPECT_EQ(m.reserve_tokens, 256);
        EXPECT_DOUBLE_EQ(m.ms_per_context_token, 80.0);
        EXPECT_EQ(m.kv_values_per_token, 2 * 2 * 4 * 3);
    }
}

// Checks both halves of the locator rule: the header reader lets an id past the vocabulary
// through, and `check_file_token_ids` refuses it.
TEST(CanaryQwenHParams, LocatorMustLieInsideTheVocabulary) {
    const auto h = header(fx::CanaryQwenGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    EXPECT_EQ(cq::check_file_token_ids(h->hp), RAVLIN_OK);
    const std::string v = std::to_string(h->hp.decoder.vocab_size);
    // An id past the vocabulary loads for metadata; load_weights refuses it.
    const auto past = header(fx::CanaryQwenGeometry::tiny(), set_u32(k_p + "perception.audio_locator_id", 1u << 20));
    // 1 << 20 is 1048576, which is under the reader's fixed ceiling of 4194303 but beyond the
    // fixture's vocabulary, so only the later check can catch it.
    ASSERT_EQ(past->outcome.status, RAVLIN_OK);
    const Logged l = logged([&] { return cq::check_file_token_ids(past->hp); });
    EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(l.errors, std::vector<std::string>{"canary_qwen: stt.canary_qwen.perception.audio_locator_id (1048576) is "
                                                 "outside the vocabulary (" + v + ")"});
}

// Three channels check the folding for a positive, a negative and a larger mean, and the last one
// for a negative gamma.
TEST(CanaryQwenPreparation, FoldedBatchNorm) {
    const float gamma[] = {2.0f, 1.0f, -0.5f};
    const float beta[] = {0.5f, 0.0f, 1.0f};
    const float mean[] = {1.0f, -2.0f, 4.0f};
    // Taking the epsilon off the first two variances makes the roots come out as 2 and 0.5, so the
    // scales are 2 / 2 = 1 and 1 / 0.5 = 2. The third keeps its epsilon, which shows that it is
    // really added.
    const float var[] = {4.0f - 1e-5f, 0.25f - 1e-5f, 1.0f};
    float scale[3], shift[3];
    cq::fuse_batch_norm(gamma, beta, mean, var, 3, scale, shift);
    // gamma / sqrt(var + 1e-5) and beta - mean x scale.
    EXPECT_FLOAT_EQ(scale[0], 1.0f);
    // 0.5 - 1 x 1 = -0.5; the second shift is 0 - (-2) x 2 = 4.
    EXPECT_FLOAT_EQ(shift[0], -0.5f);
    EXPECT_FLOAT_EQ(scale[1], 2.0f);
    EXPECT_FLOAT_EQ(shift[1], 4.0f);
    EXPECT_FLOAT_EQ(scale[2], -0.5f / std::sqrt(1.00001f));
    // 1 - 4 x scale with a scale of about -0.5, so the two signs cancel and the result is close to
    // 3.
    EXPECT_FLOAT_EQ(shift[2], 1.0f + 2.0f / std::sqrt(1.00001f));
}

// Checks the row count, the row order and the sine and cosine columns, then the widths that do not
// split into pairs.
TEST(CanaryQwenPreparation, RelativePositionTable) {
    std::vector<float> table, inv_freq;
    cq::build_relpos_emb_host(table, inv_freq, 6, 1);
    // One frame gives the single offset 0, where every sine is 0 and every cosine 1.
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1, 0, 1}));
    ASSERT_EQ(inv_freq.size(), 3u);

    cq::build_relpos_emb_host(table, inv_freq, 4, 3);
    // Three frames give 2 x 3 - 1 = 5 offsets, each with 4 columns.
    ASSERT_EQ(table.size(), 5u * 4u);
    const double w[] = {1.0, std::exp(2.0 * -std::log(10000.0) / 4.0)};  // 1 and 0.01
    for (int r = 0; r < 5; ++r) {
        const int p = 2 - r;  // rows for the positions 2, 1, 0, -1, -2
        for (int i = 0; i < 2; ++i) {
            // Sines take the even columns and cosines the odd ones. The first row, for position 2,
            // holds sin 2, cos 2, sin 0.02 and cos 0.02.
            EXPECT_NEAR(table[r * 4 + 2 * i], std::sin(p * w[i]), 1e-6) << r << " " << i;
            EXPECT_NEAR(table[r * 4 + 2 * i + 1], std::cos(p * w[i]), 1e-6) << r << " " << i;
        }
    }
    EXPECT_NEAR(inv_freq[1], 0.01f, 1e-7f);

    cq::build_relpos_emb_host(table, inv_freq, 3, 2);
    // Two frames give 3 rows of 3 columns: one sine and cosine pair and one column left over.
    ASSERT_EQ(table.size(), 9u);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(table[r * 3 + 2], 0.0f) << "an odd width leaves its last column 0";
    cq::build_relpos_emb_host(table, inv_freq, 1, 2);
    // A width of 1 has no complete pair, so all 3 rows are zero and there are no frequencies.
    // Since the vectors are reused between calls, the empty list also shows that old contents are
    // dropped.
    EXPECT_EQ(table, std::vector<float>(3, 0.0f));
    EXPECT_TRUE(inv_freq.empty());
}

// Hostile header values: each refused at load with one line naming its key.
TEST(CanaryQwenHParams, HostileValuesAreRefusedNamingTheKey) {
    // The key and value are captured by copy because the edit runs later, when `header` builds the
    // file.
    const auto set_f32 = [](const std::string& key, float v) { return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); }; };
    struct Case {
        fx::CanaryQwenGeometry g;
        Edit edit;
        std::string line;
    };
    const fx::CanaryQwenGeometry tiny = fx::CanaryQwenGeometry::tiny();
    // The two context cases fail at different places: 0 is outside the key's own range, while 288
    // is inside it but leaves nothing after the reserves. The epsilon range is open at 0, and
    // infinity is above the closed limit for `f_max`.
    const std::vector<Case> cases = {
        // A decoder context of 0 used to load and refuse every clip as too long.
        {tiny, set_u32(k_p + "decoder.max_position_embeddings", 0),
         "canary_qwen: KV stt.canary_qwen.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the context "
         "ceiling)"},
        {tiny, set_u32(k_p + "decoder.max_position_embeddings", 288),
         "canary_qwen: stt.canary_qwen.decoder.max_position_embeddings (288) leaves no room for 1 audio position(s) after "
         "the 288 positions of the prompt and the output reserve"},
        {tiny, set_f32(k_p + "decoder.rms_norm_eps", 0.0f),
         "canary_qwen: KV stt.canary_qwen.decoder.rms_norm_eps = 0 lies outside (0, 1]"},
        {tiny, set_f32("stt.frontend.f_max", std::numeric_limits<float>::infinity()),
         "canary_qwen: KV stt.frontend.f_max = inf lies outside [0, 384000]"},
        {tiny, set_u32(k_p + "perception.audio_locator_id", 0xFFFFFFFFu),
         "canary_qwen: KV stt.canary_qwen.perception.audio_locator_id = 4294967295 lies outside [-2147483648, "
         "4194303] (the vocabulary ceiling)"},
        {tiny, set_u32(k_p + "encoder.n_layers", 0x7FFFFFFFu),
         "canary_qwen: KV stt.canary_qwen.encoder.n_layers = 2147483647 lies outside [0, 512] (ceiling)"},
        {with([](auto& g) {
             // 16 heads of size 1 still multiply to the hidden width of 16, and 16 divides by 1,
             // so the earlier head checks pass and the rotary check is the one that refuses.
             g.decoder.n_heads = 16;
             g.decoder.n_kv_heads = 1;
             g.decoder.head_dim = 1;
         }),
         {},
         "canary_qwen: stt.canary_qwen.decoder.head_dim (1) must be even and at least 2 (rotary positions turn pairs)"},
    };
    for (const auto& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        // The key's full name and the rejected value are part of the expected text, so a change to
        // the reader's wording or bounds shows up here.
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
}
