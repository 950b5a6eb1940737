/*
 * Tests the header side of the Qwen3-ASR loader on small key sets written by a fixture. A geometry
 * describes a model, an optional edit then drops, retypes or overwrites single keys, and header()
 * runs the real reader and keeps the results with the status and logged errors. One group of tests
 * checks the values read and the defaults; another feeds faulty files and compares the error lines
 * exactly. The session limits and the token id check are also called directly, with
 * hyperparameters changed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/qwen3_asr_fixture.h"

namespace fx = ravlin::fixtures;
namespace q = ravlin::qwen3_asr;
using namespace ravlin::audio_llm::test;

namespace {

// The outputs of one header read, kept together so that a test can inspect them after the file is
// gone. outcome holds the returned status and the error lines logged during the call.
struct Header {
    ravlin_model model;
    ravlin::Tokenizer tok;
    q::QwenAsrHParams hp;
    q::ChatTokens chat;
    Logged outcome;
};

// Starts from a default-constructed geometry, not from tiny(). The expected lines below quote
// widths such as 8 and 16, so a change to those defaults changes the texts too.
fx::Qwen3AsrGeometry with(const std::function<void(fx::Qwen3AsrGeometry&)>& change) {
    fx::Qwen3AsrGeometry g;
    change(g);
    return g;
}

// Writes the keys for g, applies the edit and reads the result back. The KeyFile ends with this
// function, so tests see just what the reader stored in the Header.
std::unique_ptr<Header> header(const fx::Qwen3AsrGeometry& g, const Edit& edit = {}) {
    auto h = std::make_unique<Header>();
    KeyFile f([g](fx::GgufWriter& w) { fx::qwen3_asr_gguf_keys(w, g); }, edit);
    h->outcome = logged([&] { return q::read_qwen3_asr_header(f.loader, h->model, h->tok, h->hp, h->chat); });
    return h;
}

const std::string k_p = "stt.qwen3_asr.";

}  // namespace

// Covers the straight path from file to model: hyperparameters, frontend, chat ids, then the
// limits derived from them. Status is asserted first, with the logged error as its message,
// because the remaining values mean little after a failed read.
TEST(Qwen3AsrHParams, ReadsTheTinyModel) {
    const fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    const fx::LmVocab v = fx::qwen3_asr_vocab(g);
    const auto h = header(g);
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << (h->outcome.errors.empty() ? "" : h->outcome.errors[0]);
    EXPECT_TRUE(h->outcome.errors.empty());
    const q::QwenAsrHParams& hp = h->hp;
    const q::QwenAsrEncoder& e = hp.encoder;
    // Comparing whole vectors prints both lists on a mismatch; the two must keep the same field
    // order. The numbers satisfy the cross checks: d_model 8 divides by 2 heads, and output_dim 16
    // equals the decoder's hidden_size below.
    EXPECT_EQ(std::vector<int32_t>({e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.num_mel_bins, e.downsample_hidden,
                                    e.output_dim, e.max_source_positions, e.n_window, e.n_window_infer,
                                    e.conv_chunksize}),
              std::vector<int32_t>({1, 8, 2, 16, 8, 4, 16, 1500, 4, 400, 500}));
    EXPECT_EQ(e.activation, "gelu");
    const q::QwenAsrDecoder& d = hp.decoder;
    // The sections 2, 1 and 1 add up to 4, half of head_dim 8, as the loader demands.
    EXPECT_EQ(std::vector<int32_t>({d.n_layers, d.hidden_size, d.intermediate_size, d.n_heads, d.n_kv_heads,
                                    d.head_dim, d.rope_mrope_section_t, d.rope_mrope_section_h,
                                    d.rope_mrope_section_w, d.max_position_embeddings, d.vocab_size}),
              std::vector<int32_t>({1, 16, 32, 2, 1, 8, 2, 1, 1, 4096, v.size()}));
    EXPECT_EQ(d.hidden_act, "silu");
    EXPECT_FLOAT_EQ(d.rms_norm_eps, 1e-6f);
    EXPECT_FLOAT_EQ(d.rope_theta, 1e6f);
    EXPECT_TRUE(d.rope_mrope_interleaved);
    EXPECT_TRUE(d.tie_word_embeddings);
    EXPECT_EQ(hp.audio_token_id, v.id("<|audio_pad|>"));
    EXPECT_EQ(hp.audio_start_token_id, v.id("<|audio_start|>"));
    EXPECT_EQ(hp.audio_end_token_id, v.id("<|audio_end|>"));
    const ravlin::audio_llm::FrontendKeys& f = hp.frontend;
    EXPECT_EQ(f.type, "mel");
    // The lengths agree with each other: 30 s at 16000 Hz is 480000 samples, and 480000 / 160 is
    // 3000 frames.
    EXPECT_EQ(std::vector<int32_t>({f.num_mels, f.sample_rate, f.n_fft, f.win_length, f.hop_length, f.chunk_length,
                                    f.n_samples, f.nb_max_frames}),
              std::vector<int32_t>({8, 16000, 400, 400, 160, 30, 480000, 3000}));
    EXPECT_EQ(f.window, "hann_periodic");
    EXPECT_EQ(f.normalize, "global");
    EXPECT_EQ(f.pad_mode, "reflect");
    EXPECT_EQ(f.mel_norm, "slaney");
    EXPECT_TRUE(f.center);
    EXPECT_FLOAT_EQ(f.f_max, 8000.0f);
    EXPECT_EQ(hp.eos_id, v.id("<|im_end|>"));
    EXPECT_EQ(hp.tokenizer_vocab, v.size());

    // The newline is expected at id 10, the value of '\n', although the loader looks it up under
    // its byte-level spelling. The other ids are taken from the fixture's vocabulary by name.
    const q::ChatTokens& c = h->chat;
    EXPECT_EQ(std::vector<int32_t>({c.im_start, c.im_end, c.newline, c.system, c.user, c.assistant}),
              std::vector<int32_t>({v.id("<|im_start|>"), v.id("<|im_end|>"), '\n', v.id("system"), v.id("user"),
                                    v.id("assistant")}));

    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "qwen3-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    // Compared for equality rather than by mask, so an extra feature bit fails the test as well.
    EXPECT_EQ(m.features, 0x188u);
    // (4096 - 304) positions x 8 frames x 10 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 3792 * 80);
    EXPECT_TRUE(m.context_limited);
    EXPECT_FALSE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 4096);
    // The 304 positions subtracted above include 48 for the prompt, yet a run holds back 15. Both
    // numbers are pinned so that they are not mixed up.
    EXPECT_EQ(m.prompt_tokens, 15) << "what a run holds back: the fixed prompt";
    EXPECT_EQ(m.reserve_tokens, 256) << "and the minimum output";
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 80.0);
    EXPECT_EQ(m.kv_values_per_token, 2 * 1 * 8 * 1);

    // A variant named in the file wins over the family name expected above.
    EXPECT_EQ(header(g, set_str("stt.variant", "qwen3-asr-0.6b"))->model.variant, "qwen3-asr-0.6b");
    // A null context is turned away before any key is read.
    EXPECT_EQ(q::read_qwen3_asr_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Removes the optional keys together and expects the load to succeed. The two decoder flags must
// default to true, since check_hparams refuses false for both of them.
TEST(Qwen3AsrHParams, OptionalKeysTakeTheirDefaults) {
    const Edit drops = [](fx::GgufWriter& w) {
        for (const char* key : {"stt.qwen3_asr.decoder.rope_mrope_interleaved", "stt.qwen3_asr.decoder.tie_word_embeddings",
                                "stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center",
                                "stt.frontend.chunk_length", "stt.frontend.n_samples", "stt.frontend.nb_max_frames"})
            fx::apply_key_edit(w, fx::KeyEdit::drop(key));
    };
    // The geometry asks for "constant" and the edit then drops that key. Seeing "reflect" below
    // shows that the value comes from the reader's default and not from the file.
    const auto h = header(with([](auto& g) { g.frontend.pad_mode = "constant"; }), drops);
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    EXPECT_TRUE(h->hp.decoder.rope_mrope_interleaved);
    EXPECT_TRUE(h->hp.decoder.tie_word_embeddings);
    EXPECT_EQ(h->hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(h->hp.frontend.mel_norm, "slaney");
    EXPECT_TRUE(h->hp.frontend.center);
    // The three length keys read as 0 when absent; nothing is derived from the sample rate in
    // their place.
    EXPECT_EQ(h->hp.frontend.chunk_length, 0);
    EXPECT_EQ(h->hp.frontend.n_samples, 0);
    EXPECT_EQ(h->hp.frontend.nb_max_frames, 0);
}

// Each row gives a geometry, an edit and the one line expected. Rows under "in order" follow the
// sequence of check_hparams, and a row needs to break one rule at a time, or an earlier check
// would answer for it.
TEST(Qwen3AsrHParams, EveryRefusalIsALoadErrorWithItsLine) {
    struct Case {
        fx::Qwen3AsrGeometry g;
        Edit edit;
        std::string line;
    };
    const fx::Qwen3AsrGeometry tiny = fx::Qwen3AsrGeometry::tiny();
    // V is measured on tiny(), while the row that uses it starts from the default geometry, so
    // both must produce vocabularies of the same size.
    const int32_t V = fx::qwen3_asr_vocab(tiny).size();
    // Absence and a wrong type share one text for required keys, so dropped and retyped keys can
    // use the same helper.
    const auto required = [](const std::string& key) {
        return "qwen3_asr: required KV \"" + key + "\" missing or wrong type";
    };
    // Optional keys can fail on their type alone, because a missing one falls back to its default.
    const auto optional = [](const std::string& key) { return "qwen3_asr: optional KV \"" + key + "\" has wrong type"; };
    // The i32 row holds the harmless value 5 and is still refused, which shows that the stored
    // type counts and not just the value. In the mrope row t becomes 3, so the sum is 3+1+1 = 5
    // against 8/2 = 4.
    const std::vector<Case> cases = {
        // Key readers.
        {tiny, drop(k_p + "encoder.n_window"), required(k_p + "encoder.n_window")},
        {tiny, retype(k_p + "encoder.activation"), required(k_p + "encoder.activation")},
        {tiny, retype(k_p + "decoder.rms_norm_eps"), required(k_p + "decoder.rms_norm_eps")},
        {tiny, drop(k_p + "audio_end_token_id"), required(k_p + "audio_end_token_id")},
        {tiny, retype(k_p + "decoder.rope_mrope_interleaved"), optional(k_p + "decoder.rope_mrope_interleaved")},
        {tiny, retype(k_p + "decoder.tie_word_embeddings"), optional(k_p + "decoder.tie_word_embeddings")},
        {tiny, drop("stt.frontend.dither"), required("stt.frontend.dither")},
        {tiny, retype("stt.frontend.pad_mode"), optional("stt.frontend.pad_mode")},
        {tiny, retype("stt.frontend.center"), optional("stt.frontend.center")},
        {tiny, retype("stt.frontend.chunk_length"), "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {tiny, set_i32("stt.frontend.n_samples", 5), "qwen3_asr: \"stt.frontend.n_samples\" has wrong type"},
        // The checks, in order.
        {with([](auto& g) { g.enc_ffn = 0; }), {}, "qwen3_asr: encoder hparams must be positive"},
        {with([](auto& g) { g.downsample_hidden = 0; }), {}, "qwen3_asr: encoder hparams must be positive"},
        {tiny, set_u32(k_p + "encoder.output_dim", 0), "qwen3_asr: encoder hparams must be positive"},
        {with([](auto& g) { g.enc_heads = 3; }), {}, "qwen3_asr: encoder d_model (8) not divisible by n_heads (3)"},
        {with([](auto& g) { g.decoder.head_dim = 0; }), {}, "qwen3_asr: decoder hparams must be positive"},
        {with([](auto& g) { g.decoder.n_kv_heads = 0; }), {}, "qwen3_asr: decoder hparams must be positive"},
        {with([](auto& g) {
             // Both counts are positive, so the earlier check lets them by; 3 does not divide by
             // 2, which leaves the divisibility rule to answer.
             g.decoder.n_heads = 3;
             g.decoder.n_kv_heads = 2;
         }),
         {}, "qwen3_asr: n_heads (3) not divisible by n_kv_heads (2)"},
        {with([](auto& g) { g.decoder.hidden_act = "gelu"; }), {},
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {with([](auto& g) { g.enc_activation = "relu"; }), {},
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {with([](auto& g) { g.frontend.type = "fbank"; }), {}, "qwen3_asr: unsupported frontend type \"fbank\""},
        {with([](auto& g) { g.decoder.tie_word_embeddings = false; }), {},
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
        {with([](auto& g) { g.mrope_t = 3; }), {},
         "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
        {with([](auto& g) { g.mrope_interleaved = false; }), {},
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {with([](auto& g) { g.output_dim = 12; }), {},
         "qwen3_asr: enc_output_dim (12) != dec_hidden (16); audio injection requires matching dims"},
        {with([](auto& g) { g.num_mel_bins = 16; }), {},
         "qwen3_asr: frontend num_mels (8) != encoder num_mel_bins (16)"},
        // Header facts.
        {with([](auto& g) {
             // This file has two faults: its vocabulary lacks the newline piece and the edit drops
             // a required key. Expecting just the piece's line pins down that chat tokens are
             // resolved before the hyperparameters are read.
             g.vocab.kind = fx::LmVocabKind::chars;
             g.vocab.pieces = {"a", "system", "user", "assistant"};
         }),
         drop(k_p + "encoder.n_window"), "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {with([](auto& g) { g.vocab.words = {"system", "user"}; }), {},
         "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
        {with([V](auto& g) { g.decoder.vocab_size = V - 1; }), {},
         "qwen3_asr: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V - 1) + ")"},
        {with([](auto& g) { g.vocab.eos.clear(); }), {}, "qwen3_asr: GGUF tokenizer has no eos_token_id"},
    };
    // Comparing the whole error list, not searching in it, also proves that nothing else is logged
    // after the first refusal.
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
}

// Calls the two limit functions directly on hand-made hyperparameters. Zero hop, rate or positions
// would be stopped earlier in a real load, so this is the way to reach their guards.
TEST(Qwen3AsrHParams, MaximumAudioAndSessionLimits) {
    // The length is (positions - 304) x hop x 8000 / rate. For 305 positions that is 1 x 160 x
    // 8000 / 16000 = 80 ms, and doubling the hop to 320 gives 160 ms per token. At 304 the length
    // is 0 but the context limits are still published, so max_ms and limits are separate columns.
    const struct {
        int32_t positions, hop, rate;
        int64_t max_ms;
        bool limits;
    } cases[] = {
        {304, 160, 16000, 0, true},   // 48 + 256 positions leave no audio
        {305, 160, 16000, 80, true},  // one token of 8 frames
        {4096, 320, 16000, 3792 * 160, true},
        {305, 0, 16000, 0, false},
        {305, 160, 0, 0, false},
        {0, 160, 16000, 0, false},
    };
    for (const auto& c : cases) {
        q::QwenAsrHParams hp;
        hp.decoder.max_position_embeddings = c.positions;
        // Unlike the tiny model, no factor here is 1, so leaving one out of the cache size would
        // change the expected 2 x 2 x 4 x 3 = 48.
        hp.decoder.n_kv_heads = 2;
        hp.decoder.head_dim = 4;
        hp.decoder.n_layers = 3;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = c.rate;
        EXPECT_EQ(q::qwen3_asr_max_audio_ms(hp), c.max_ms) << c.positions << " " << c.hop << " " << c.rate;
        ravlin_model m;
        // A value the function cannot produce, so a result of 0 proves that the field was written
        // and not just left alone.
        m.caps.max_audio_ms = -1;
        q::set_session_limits(m, hp);
        EXPECT_EQ(m.caps.max_audio_ms, c.max_ms);
        EXPECT_EQ(m.context_limited, c.limits);
        // Without limits the remaining fields are not written, so there is nothing to compare.
        if (!c.limits) continue;
        EXPECT_EQ(m.max_context, c.positions);
        EXPECT_EQ(m.prompt_tokens, 15);
        EXPECT_EQ(m.reserve_tokens, 256);
        EXPECT_DOUBLE_EQ(m.ms_per_context_token, c.hop * 8.0 * 1000.0 / c.rate);
        EXPECT_EQ(m.kv_values_per_token, 2 * 2 * 4 * 3);
    }
}

// The header read and the vocabulary check treat the same id differently, and this test holds both
// sides: loading succeeds, while check_file_token_ids refuses.
TEST(Qwen3AsrHParams, AudioIdsMustLieInsideTheVocabulary) {
    const auto h = header(fx::Qwen3AsrGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    const int32_t V = h->hp.decoder.vocab_size;
    EXPECT_EQ(q::check_file_token_ids(h->hp), RAVLIN_OK);

    // An id past the vocabulary (and below the header's ceiling) loads for metadata.
    const auto past = header(fx::Qwen3AsrGeometry::tiny(), set_u32(k_p + "audio_token_id", 1u << 20));
    // 1 << 20 is 1048576, under the header's ceiling of 4194303 but far past this small
    // vocabulary.
    ASSERT_EQ(past->outcome.status, RAVLIN_OK) << "metadata loads stay unchanged";
    // The first row keeps the bad id as loaded. The second repairs it so that the check moves on
    // to the end id, set to V: ids start at 0, so V is the first one outside.
    const struct {
        std::function<void(q::QwenAsrHParams&)> change;
        std::string line;
    } cases[] = {
        {[](auto&) {},
         "qwen3_asr: stt.qwen3_asr.audio_token_id (1048576) is outside the vocabulary (" + std::to_string(V) + ")"},
        {[&](auto& hp) {
             hp.audio_token_id = 0;
             hp.audio_end_token_id = V;
         },
         "qwen3_asr: stt.qwen3_asr.audio_end_token_id (" + std::to_string(V) + ") is outside the vocabulary (" +
             std::to_string(V) + ")"},
    };
    for (const auto& c : cases) {
        // Each row works on its own copy, so the changes of one do not reach the next.
        q::QwenAsrHParams hp = past->hp;
        c.change(hp);
        const Logged l = logged([&] { return q::check_file_token_ids(hp); });
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(l.errors, std::vector<std::string>{c.line});
    }
}

// Hostile header values: each refused at load with one line naming its key.
TEST(Qwen3AsrHParams, HostileValuesAreRefusedNamingTheKey) {
    // Key and value are captured by copy because the edit runs later, when the file is written.
    const auto set_f32 = [](const std::string& key, float v) { return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); }; };
    // 9 / 2 truncates to 4, which equals the section sum 2+1+1, so the mrope comparison alone
    // would accept this width.
    const auto odd_head = with([](auto& g) { g.decoder.head_dim = 9; });
    struct Case {
        fx::Qwen3AsrGeometry g;
        Edit edit;
        std::string line;
    };
    const fx::Qwen3AsrGeometry tiny = fx::Qwen3AsrGeometry::tiny();
    // Most rows fail on a key's own range, and the text shows which ends are open: rms_norm_eps
    // excludes 0 and includes 1. NaN has its own row because it compares false with any bound, so
    // a test for "below or above" would miss it. 0xFFFFFFFF must appear as 4294967295 and not as
    // -1, which shows it is judged before narrowing to a signed id. The value 304 lies inside its
    // range and fails later, as 304 - 304 leaves no audio position.
    const std::vector<Case> cases = {
        {tiny, set_u32("stt.frontend.n_samples", 1u << 27),
         "qwen3_asr: KV stt.frontend.n_samples = 134217728 lies outside [0, 33554432] (ceiling)"},
        {tiny, set_f32(k_p + "decoder.rms_norm_eps", -1.0f),
         "qwen3_asr: KV stt.qwen3_asr.decoder.rms_norm_eps = -1 lies outside (0, 1]"},
        {tiny, set_f32(k_p + "decoder.rms_norm_eps", std::nanf("")),
         "qwen3_asr: KV stt.qwen3_asr.decoder.rms_norm_eps = nan lies outside (0, 1]"},
        {tiny, set_f32(k_p + "decoder.rope_theta", 0.0f),
         "qwen3_asr: KV stt.qwen3_asr.decoder.rope_theta = 0 lies outside [1, 1e+12]"},
        {tiny, set_u32(k_p + "decoder.max_position_embeddings", 0),
         "qwen3_asr: KV stt.qwen3_asr.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the context "
         "ceiling)"},
        {tiny, set_u32(k_p + "decoder.max_position_embeddings", 1u << 26),
         "qwen3_asr: KV stt.qwen3_asr.decoder.max_position_embeddings = 67108864 lies outside [1, 262144] (the "
         "context ceiling)"},
        {tiny, set_u32(k_p + "decoder.max_position_embeddings", 304),
         "qwen3_asr: stt.qwen3_asr.decoder.max_position_embeddings (304) leaves no room for 1 audio position(s) after the "
         "304 positions of the prompt and the output reserve"},
        {tiny, set_u32(k_p + "decoder.n_layers", 0x7FFFFFFFu),
         "qwen3_asr: KV stt.qwen3_asr.decoder.n_layers = 2147483647 lies outside [0, 512] (ceiling)"},
        {tiny, set_u32(k_p + "audio_token_id", 0xFFFFFFFFu),
         "qwen3_asr: KV stt.qwen3_asr.audio_token_id = 4294967295 lies outside [0, 4194303] (the vocabulary "
         "ceiling)"},
        {tiny, set_u32(k_p + "encoder.n_window", 0),
         "qwen3_asr: KV stt.qwen3_asr.encoder.n_window = 0 lies outside [1, 4096] (ceiling)"},
        // An odd head width passes every divisibility rule; the rotation turns pairs.
        {odd_head, {},
         "qwen3_asr: stt.qwen3_asr.decoder.head_dim (9) must be even and at least 2 (rotary positions turn pairs)"},
    };
    // Same strict comparison as for the plain refusals: one load error and exactly one line, even
    // when the value is extreme.
    for (const auto& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
}
