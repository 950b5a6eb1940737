/*
 * Loads small generated GGUF headers and checks the fields, limits, feature bits and error lines
 * that come out. A MossGeometry describes the model, an Edit changes the keys written for it, and
 * header() runs the real load on the result while capturing its status and log. Refusals are
 * compared as whole lists of lines, so an additional line fails a test as much as a wrong one. The
 * tests of session limits and file ids load a valid header once and then change copies of its
 * hparams.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "arch/moss/moss.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/moss_fixture.h"

namespace fx = ravlin::fixtures;
namespace mo = ravlin::moss;
using namespace ravlin::audio_llm::test;

namespace {

// Holds what one load leaves behind, also when it was refused, so that a test can look at the
// status, the lines and the fields together.
struct Header {
    ravlin_model model;
    ravlin::Tokenizer tok;
    mo::MossHParams hp;
    Logged outcome;
};

// Begins with a default-constructed geometry. The expected lines count on its values, such as
// hidden_size 16 and merge 4 in the adaptor row, so changing those defaults changes the texts to
// expect.
fx::MossGeometry with(const std::function<void(fx::MossGeometry&)>& change) {
    fx::MossGeometry g;
    change(g);
    return g;
}

std::unique_ptr<Header> header(const fx::MossGeometry& g, const Edit& edit = {}) {
    auto h = std::make_unique<Header>();
    // Set beforehand: the hotword test sets or clears it.
    h->model.features = uint64_t{1} << RAVLIN_FEATURE_VOCABULARY;
    // The edit works on keys that moss_gguf_keys has written: it can drop, retype or overwrite
    // them. The geometry is captured by value.
    KeyFile f([g](fx::GgufWriter& w) { fx::moss_gguf_keys(w, g); }, edit);
    // The loader belongs to f, so the load has to finish within this function; its results live in
    // h and outlast the file.
    h->outcome = logged([&] { return mo::read_moss_header(f.loader, h->model, h->tok, h->hp); });
    return h;
}

bool has_bit(const ravlin_model& m, int bit) { return (m.features >> bit) & 1u; }

const std::string k_p = "stt.moss.";

}  // namespace

TEST(MossHParams, ReadsTheTinyModel) {
    const fx::MossGeometry g = fx::MossGeometry::tiny();
    const fx::LmVocab v = fx::moss_vocab(g);
    const fx::MossPrompt prompt = fx::moss_prompt(g);
    const auto h = header(g);
    // A failed load prints its first error line; the guard keeps the message from indexing an
    // empty list.
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << (h->outcome.errors.empty() ? "" : h->outcome.errors[0]);
    EXPECT_TRUE(h->outcome.errors.empty());
    const mo::MossHParams& hp = h->hp;
    const mo::MossEncoder& e = hp.encoder;
    // Fields and numbers pair up by position, so a new field must go into both lists at the same
    // place. The 64 is adaptor_input_dim, which has to equal hidden_size 16 x merge 4.
    EXPECT_EQ(std::vector<int32_t>({e.n_layers, e.d_model, e.n_heads, e.ffn_dim, e.num_mel_bins, e.max_source_positions,
                                    hp.adaptor_input_dim, hp.audio_merge_size}),
              std::vector<int32_t>({1, 16, 2, 32, 8, 8, 64, 4}));
    EXPECT_EQ(e.activation, "gelu");
    const ravlin::audio_llm::DecoderKeys& d = hp.decoder;
    // Here too the order pairs the lists. The vocabulary size is taken from the fixture, so the
    // test does not depend on how many pieces it has.
    EXPECT_EQ(std::vector<int32_t>({d.n_layers, d.hidden_size, d.intermediate_size, d.n_heads, d.n_kv_heads,
                                    d.head_dim, d.max_position_embeddings, d.vocab_size}),
              std::vector<int32_t>({1, 16, 32, 2, 1, 8, 4096, v.size()}));
    EXPECT_EQ(d.hidden_act, "silu");
    EXPECT_TRUE(d.tie_word_embeddings);
    EXPECT_EQ(hp.audio_token_id, v.id("<|audio|>"));
    EXPECT_FLOAT_EQ(hp.audio_tokens_per_second, 12.5f);
    EXPECT_EQ(hp.time_marker_every_seconds, 1);
    EXPECT_TRUE(hp.enable_time_marker);
    EXPECT_EQ(hp.prompt_prefix_tokens, prompt.prefix);
    EXPECT_EQ(hp.prompt_suffix_tokens, prompt.suffix);
    // The fixture's digit ids equal the character codes 48 to 57, and the index of each entry is
    // the digit it stands for.
    EXPECT_EQ(hp.digit_tokens, (std::vector<int32_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(hp.prompt_instruction, "Transcribe with speakers.");
    EXPECT_EQ(hp.prompt_instruction_head_tokens, prompt.head);
    EXPECT_EQ(hp.prompt_instruction_tail_tokens, prompt.tail);
    EXPECT_EQ(hp.frontend.n_samples, 2560);
    EXPECT_EQ(hp.frontend.num_mels, 8);
    // eos_id and tokenizer_vocab have no moss key: read_moss_header copies them from the
    // tokenizer, so these lines also show that the tokenizer was read.
    EXPECT_EQ(hp.eos_id, v.id("<|im_end|>"));
    EXPECT_EQ(hp.tokenizer_vocab, v.size());

    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "moss-transcribe-diarize");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_SEGMENT);
    // 0x48 comes from the family's fixed settings. 0x80 was set before the load, so this shows
    // that a matching suffix leaves it set; the rows that clear it are in the next test.
    EXPECT_EQ(m.features, 0x48u | 0x80u) << "bits 3 and 6, and 7 by the hotword test";
    EXPECT_TRUE(m.context_limited);
    EXPECT_FALSE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 4096);
    const int32_t K = static_cast<int32_t>(prompt.prefix.size() + prompt.suffix.size());
    EXPECT_EQ(m.prompt_tokens, K);
    EXPECT_EQ(m.reserve_tokens, 256);
    EXPECT_GT(m.caps.max_audio_ms, 0);
    // The relation is checked instead of a fixed number, because the prompt length K comes from
    // the fixture. The divisor is the positions left after the prompt and the 256 reserved for
    // output.
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, (m.caps.max_audio_ms + 0.5) / (4096 - K - 256));
    // Keys and values (2) x 1 key-value head x head_dim 8 x 1 layer.
    EXPECT_EQ(m.kv_values_per_token, 2 * 1 * 8 * 1);

    // A null context is refused before any key is read, with a different status from that of a bad
    // file.
    EXPECT_EQ(mo::read_moss_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(MossHParams, OptionalKeysAndTheInstructionArrays) {
    // Both keys default to true when absent. For tie_word_embeddings the successful load already
    // depends on that, since check_hparams refuses false.
    const auto defaults = header(fx::MossGeometry::tiny(), [](fx::GgufWriter& w) {
        for (const char* key : {"stt.moss.decoder.tie_word_embeddings", "stt.moss.enable_time_marker"})
            fx::apply_key_edit(w, fx::KeyEdit::drop(key));
    });
    ASSERT_EQ(defaults->outcome.status, RAVLIN_OK);
    EXPECT_TRUE(defaults->hp.decoder.tie_word_embeddings);
    EXPECT_TRUE(defaults->hp.enable_time_marker);

    // The instruction and both arrays stay only together; hotwords follow the rebuild test.
    struct Case {
        const char* what;
        fx::MossGeometry g;
        Edit edit;
        // The two flags are separate because an instruction can be read without trouble and still
        // fail the rebuild; those rows expect true, false.
        bool instruction_kept, hotwords;
    };
    const fx::MossGeometry tiny = fx::MossGeometry::tiny();
    const std::vector<Case> cases = {
        {"the file's suffix is head + instruction + tail", tiny, {}, true, true},
        {"tail missing", tiny, drop(k_p + "prompt_instruction_tail_tokens"), false, false},
        {"head missing", tiny, drop(k_p + "prompt_instruction_head_tokens"), false, false},
        {"tail of another type", tiny, retype(k_p + "prompt_instruction_tail_tokens"), false, false},
        {"no instruction keys", with([](auto& g) { g.instruction_keys = false; }), {}, false, false},
        {"a suffix one id longer",
         tiny,
         [](fx::GgufWriter& w) {
             // Repeats the last id, so every id stays valid and the arrays still load. Only the
             // comparison with head + instruction + tail can notice the difference.
             std::vector<int32_t> s = fx::moss_prompt(fx::MossGeometry::tiny()).suffix;
             s.push_back(s.back());
             w.set_arr_i32("stt.moss.prompt_suffix_tokens", s);
         },
         true, false},
        {"an empty instruction", tiny, set_str(k_p + "prompt_instruction", ""), true, false},
        {"a vocabulary that cannot encode", with([](auto& g) { g.vocab.merges = false; }), {}, true, false},
        {"an instruction that is not UTF-8", with([](auto& g) { g.instruction = "Transcribe \xFF\xFE"; }), {}, true, false},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what;
        // The tail array stands for the whole set. The text would not do: in the row with an empty
        // instruction it is empty although both arrays were kept.
        EXPECT_EQ(!h->hp.prompt_instruction_tail_tokens.empty(), c.instruction_kept) << c.what;
        // With only the tail missing, the file still holds the text and the head, so this checks
        // that they were cleared and not merely left unread.
        if (!c.instruction_kept) {
            EXPECT_TRUE(h->hp.prompt_instruction.empty()) << c.what;
            EXPECT_TRUE(h->hp.prompt_instruction_head_tokens.empty()) << c.what;
        }
        // header() sets this bit before the load, so a false here means that the load cleared it,
        // not that nobody touched it.
        EXPECT_EQ(has_bit(h->model, RAVLIN_FEATURE_VOCABULARY), c.hotwords) << c.what;
        // Asking again with the loaded tokenizer and hparams must agree with the bit.
        EXPECT_EQ(mo::moss_supports_hotwords(h->tok, h->hp), c.hotwords) << c.what;
    }
}

TEST(MossHParams, EveryRefusalIsALoadErrorWithItsLine) {
    struct Case {
        fx::MossGeometry g;
        Edit edit;
        std::string line;
    };
    const fx::MossGeometry tiny = fx::MossGeometry::tiny();
    // The vocabulary size goes into the expected texts below, so they follow the fixture when it
    // changes.
    const int32_t V = fx::moss_vocab(tiny).size();
    // The reader's line for a required key, which is the same whether the key is absent or of
    // another type. Optional keys differ: absence is accepted, and only a wrong type is refused.
    const auto required = [](const std::string& key) { return "moss: required KV \"" + key + "\" missing or wrong type"; };
    const std::vector<Case> cases = {
        // The digit check comes before the front-end keys, which are then not read.
        {tiny,
         [](fx::GgufWriter& w) {
             w.set_arr_i32("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56});
             fx::apply_key_edit(w, fx::KeyEdit::drop("stt.frontend.type"));
         },
         "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {tiny, [](fx::GgufWriter& w) { w.set_arr_i32("stt.moss.prompt_prefix_tokens", {}); },
         "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
        {tiny, drop(k_p + "prompt_suffix_tokens"), "moss: missing required KV stt.moss.prompt_suffix_tokens"},
        {tiny, retype(k_p + "digit_tokens"), "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
        {tiny, [](fx::GgufWriter& w) { w.set_arr_u32("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56, 57}); },
         "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
        {tiny, retype(k_p + "prompt_instruction"), "moss: optional KV \"stt.moss.prompt_instruction\" has wrong type"},
        {tiny, retype(k_p + "enable_time_marker"), "moss: optional KV \"stt.moss.enable_time_marker\" has wrong type"},
        {tiny, drop(k_p + "audio_tokens_per_second"), required(k_p + "audio_tokens_per_second")},
        {tiny, drop("stt.frontend.f_min"), required("stt.frontend.f_min")},
        {tiny, retype("stt.frontend.n_samples"), "moss: \"stt.frontend.n_samples\" has wrong type"},
        // The checks, in order.
        {with([](auto& g) { g.num_mel_bins = 0; }), {}, "moss: encoder hparams must be positive"},
        {with([](auto& g) { g.enc_heads = 3; }), {}, "moss: encoder d_model (16) not divisible by n_heads (3)"},
        {with([](auto& g) { g.enc_activation = "relu"; }), {}, "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {with([](auto& g) { g.adaptor_input_dim = 4 * 16 + 1; }), {}, "moss: adaptor_input_dim (65) != dec_hidden (16) * merge (4)"},
        {with([](auto& g) {
             // The merge is not among the values of the positive check, so 0 gets as far as the
             // adaptor comparison. Setting adaptor_input_dim to 64 fixes the first number in the
             // expected line.
             g.merge = 0;
             g.adaptor_input_dim = 64;
         }),
         {}, "moss: adaptor_input_dim (64) != dec_hidden (16) * merge (0)"},
        {with([](auto& g) { g.decoder.intermediate_size = 0; }), {}, "moss: decoder hparams must be positive"},
        {with([](auto& g) {
             // 4 heads cannot be shared evenly among 3 key-value heads; both counts are positive,
             // so the earlier check lets them through.
             g.decoder.n_heads = 4;
             g.decoder.n_kv_heads = 3;
         }),
         {}, "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {with([](auto& g) { g.decoder.hidden_act = "relu"; }), {}, "moss: unsupported decoder hidden_act \"relu\" (only silu/swish)"},
        {with([](auto& g) { g.frontend.type = "fbank"; }), {}, "moss: unsupported frontend type \"fbank\""},
        {with([](auto& g) { g.decoder.tie_word_embeddings = false; }), {},
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {with([](auto& g) {
             // Only the encoder is narrowed. An adaptor_input_dim of 64 still equals 16 x 4, so
             // the load passes the adaptor check and reaches the comparison of the two widths.
             g.enc_d_model = 8;
             g.adaptor_input_dim = 64;
         }),
         {}, "moss: encoder d_model (8) != decoder hidden_size (16)"},
        // Header facts.
        {with([V](auto& g) { g.decoder.vocab_size = V + 1; }), {},
         "moss: tokenizer vocab (" + std::to_string(V) + ") != decoder vocab_size (" + std::to_string(V + 1) + ")"},
        {with([](auto& g) { g.vocab.eos.clear(); }), {}, "moss: GGUF tokenizer has no eos_token_id"},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        // Comparing the whole list proves that the load stopped at its first failure: a later
        // check that also logged would add an entry.
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
}

TEST(MossHParams, MaximumAudioAndSessionLimits) {
    const auto h = header(fx::MossGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    // The prompt length that the load counts as fixed. The rows below are offsets from it, so they
    // do not depend on the fixture's prompt.
    const int32_t K = static_cast<int32_t>(h->hp.prompt_prefix_tokens.size() + h->hp.prompt_suffix_tokens.size());
    // At 12.5 tokens a second with a marker every second, 28 tokens last 2.24 s and so pass two
    // markers of one digit each: 28 + 2 = 30 positions, which is 286 - 256. The row with a single
    // token lasts 80 ms, and (80 + 0.5) / 1 gives its 80.5.
    const struct {
        int32_t positions, hop, rate;
        int64_t ms;
        double tokens;
        double ms_per_token;  // 0: no limits
    } cases[] = {
        // K + 256 positions leave no audio; the limits then use merge x 2 x hop per token.
        {K + 256, 160, 16000, 0, 0.0, 80.0},
        // One more position: one token, no marker before the first second.
        {K + 257, 160, 16000, 80, 1.0, 80.5},
        // 30 positions of span: 28 tokens and the markers "1" and "2" (29 tokens would need 31).
        {K + 286, 160, 16000, 28 * 80, 28.0, (28 * 80 + 0.5) / 30.0},
        {K + 257, 0, 16000, 0, 0.0, 0.0},
        {K + 257, 160, 0, 0, 0.0, 0.0},
        {0, 160, 16000, 0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        // A copy for each row keeps the prompt, digits and marker settings of the tiny model and
        // varies just three fields. Setting them here also reaches values such as a zero rate
        // without going through the checks of a load.
        mo::MossHParams hp = h->hp;
        hp.decoder.max_position_embeddings = c.positions;
        hp.frontend.hop_length = c.hop;
        hp.frontend.sample_rate = c.rate;
        const mo::MaxAudio max = mo::moss_max_audio_ms(hp);
        EXPECT_EQ(max.ms, c.ms) << c.positions;
        EXPECT_DOUBLE_EQ(max.tokens, c.tokens) << c.positions;
        // A fresh model, so that context_limited is true only if this call set it.
        ravlin_model m;
        mo::set_session_limits(m, hp);
        // Also holds for the rows without limits, because the maximum is stored before
        // set_session_limits returns early.
        EXPECT_EQ(m.caps.max_audio_ms, c.ms);
        EXPECT_EQ(m.context_limited, c.ms_per_token > 0.0) << c.positions;
        // For those rows the remaining fields were never written, so there is nothing to compare.
        if (c.ms_per_token == 0.0) continue;
        EXPECT_EQ(m.prompt_tokens, K);
        EXPECT_EQ(m.reserve_tokens, 256);
        EXPECT_DOUBLE_EQ(m.ms_per_context_token, c.ms_per_token) << c.positions;
    }
}

TEST(MossHParams, FileIdsMustLieInsideTheVocabulary) {
    const auto h = header(fx::MossGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    // Valid ids end at V - 1, which makes V the smallest id that must be refused and the tightest
    // test of the upper limit.
    const int32_t V = h->hp.decoder.vocab_size;
    const std::string v = std::to_string(V);
    // The unchanged ids must pass first; otherwise the rows below could fail for a reason other
    // than their own change.
    EXPECT_EQ(mo::check_file_token_ids(h->hp), RAVLIN_OK);
    const struct {
        // Changes a copy after loading, so the range test made while reading plays no part. That
        // is how the negative id -3 gets as far as this check.
        std::function<void(mo::MossHParams&)> change;
        std::string line;
    } cases[] = {
        {[V](auto& hp) { hp.audio_token_id = V; }, "moss: stt.moss.audio_token_id (" + v + ") is outside the vocabulary (" + v + ")"},
        {[](auto& hp) { hp.prompt_prefix_tokens[1] = -3; }, "moss: stt.moss.prompt_prefix_tokens[1] (-3) is outside the vocabulary (" + v + ")"},
        {[V](auto& hp) { hp.prompt_suffix_tokens.back() = V + 7; },
         "moss: stt.moss.prompt_suffix_tokens[" + std::to_string(h->hp.prompt_suffix_tokens.size() - 1) + "] (" +
             std::to_string(V + 7) + ") is outside the vocabulary (" + v + ")"},
        {[V](auto& hp) { hp.prompt_instruction_tail_tokens[0] = V; },
         "moss: stt.moss.prompt_instruction_tail_tokens[0] (" + v + ") is outside the vocabulary (" + v + ")"},
        {[V](auto& hp) { hp.digit_tokens[9] = V; }, "moss: stt.moss.digit_tokens[9] (" + v + ") is outside the vocabulary (" + v + ")"},
    };
    for (const auto& c : cases) {
        mo::MossHParams hp = h->hp;
        c.change(hp);
        const Logged l = logged([&] { return mo::check_file_token_ids(hp); });
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        // The line gives the array index as well as the value, so a bad entry can be found in a
        // long prompt.
        EXPECT_EQ(l.errors, std::vector<std::string>{c.line});
    }
}

// Hostile header values: each refused at load with one line naming its key.
TEST(MossHParams, HostileValuesAreRefusedNamingTheKey) {
    // Both helpers return an edit that runs later, inside header(), so key and value are captured
    // by value.
    const auto set_f32 = [](const std::string& key, float v) { return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); }; };
    const auto ids = [](const std::string& key, std::vector<int32_t> v) {
        return [key, v](fx::GgufWriter& w) { w.set_arr_i32(key, v); };
    };
    // The rows cover the kinds of limit a key can break: a number above its ceiling, a zero below
    // a minimum of 1, a negative id, an array of 5000 entries where 4096 are allowed, and two keys
    // that disagree. NaN has its own row because it compares false with either bound, so a test
    // for values outside the range could let it through.
    const struct {
        Edit edit;
        std::string line;
    } cases[] = {
        // Every chunk is padded to this many samples before the encoder runs.
        {set_u32("stt.frontend.n_samples", 1u << 27),
         "moss: KV stt.frontend.n_samples = 134217728 lies outside [0, 960000] (ceiling)"},
        {set_u32("stt.frontend.num_mels", 16), "moss: frontend num_mels (16) != encoder num_mel_bins (8)"},
        {set_f32(k_p + "decoder.rms_norm_eps", -1.0f), "moss: KV stt.moss.decoder.rms_norm_eps = -1 lies outside (0, 1]"},
        {set_f32(k_p + "decoder.rms_norm_eps", std::nanf("")),
         "moss: KV stt.moss.decoder.rms_norm_eps = nan lies outside (0, 1]"},
        {set_f32(k_p + "audio_tokens_per_second", 1e30f),
         "moss: KV stt.moss.audio_tokens_per_second = 1e+30 lies outside [0, 1000]"},
        {set_u32(k_p + "audio_merge_size", 0x7FFFFFFFu),
         "moss: KV stt.moss.audio_merge_size = 2147483647 lies outside [0, 64] (ceiling)"},
        {set_u32(k_p + "decoder.max_position_embeddings", 0),
         "moss: KV stt.moss.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the context ceiling)"},
        {ids(k_p + "digit_tokens", {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "moss: KV stt.moss.digit_tokens[0] = -1 lies outside [0, 4194303] (the vocabulary ceiling)"},
        {ids(k_p + "prompt_prefix_tokens", std::vector<int32_t>(5000, 1)),
         "moss: KV stt.moss.prompt_prefix_tokens has 5000 entries, outside [1, 4096] (ceiling)"},
    };
    for (const auto& c : cases) {
        const auto h = header(fx::MossGeometry::tiny(), c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(h->outcome.errors, std::vector<std::string>{c.line});
    }
    // A context the fixed prompt and the output reserve fill.
    const auto h = header(fx::MossGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    // K + 256, the prompt and the output reserve together.
    const int64_t reserve = static_cast<int64_t>(h->hp.prompt_prefix_tokens.size() + h->hp.prompt_suffix_tokens.size()) + 256;
    // The context is exactly as large as what is already spoken for, so 0 positions remain where 1
    // is needed. That is why the same number appears twice in the expected line; K + 257 would
    // hold one audio token.
    const auto full = header(fx::MossGeometry::tiny(),
                             set_u32(k_p + "decoder.max_position_embeddings", static_cast<uint32_t>(reserve)));
    EXPECT_EQ(full->outcome.errors,
              std::vector<std::string>{"moss: stt.moss.decoder.max_position_embeddings (" + std::to_string(reserve) +
                                       ") leaves no room for 1 audio position(s) after the " + std::to_string(reserve) +
                                       " positions of the prompt and the output reserve"});
}
