/*
 * Builds small GGUF headers, the fixture's valid keys changed by an edit, and checks what the
 * Voxtral readers make of them: the values that arrive, the defaults for absent keys, the derived
 * audio and context limits, and the message of each refusal. read_keys runs the hyperparameter
 * reader alone, while header runs the fuller reader that also fills the model, the tokenizer and
 * the prompt's control tokens. Both hand back the status, the error lines and the filled structs
 * together. The refusal tables pair an edit with its message, and expect_refusals runs them
 * through one of the two helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "arch/voxtral/voxtral_test_support.h"
#include "core/seams/key_file.h"
#include "fixtures/voxtral_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;
using namespace ravlin::voxtral::test;

namespace {

// A std::string and not a literal, so that P + "..." concatenates; two string literals cannot be
// added.
const std::string P = "stt.voxtral.";

// The fixture writes its full set of keys first and the edit then changes or drops some, so an
// empty edit leaves a header that loads. The int only fills the slot where header puts its Extra.
auto read_keys(const Edit& edit) {
    return ravlin::test_seams::read_header<vx::VoxtralHParams, int>(
        [](fx::GgufWriter& w) { fx::voxtral_gguf_keys(w, {}); }, edit,
        [](const ravlin::Loader& l, ravlin_model&, vx::VoxtralHParams& hp, int&) {
            return vx::read_voxtral_hparams(l.gguf, hp);
        });
}

struct Extra {
    ravlin::Tokenizer tok;
    vx::PromptSpecials specials;
};

// The lambda holds g by reference, and the {} default is a temporary that lives until the end of
// the calling expression, so the lambda must not be kept beyond that.
auto header(const Edit& edit, const fx::VoxtralGeometry& g = {}) {
    return ravlin::test_seams::read_header<vx::VoxtralHParams, Extra>(
        [&](fx::GgufWriter& w) { fx::voxtral_gguf_keys(w, g); }, edit,
        [](const ravlin::Loader& l, ravlin_model& m, vx::VoxtralHParams& hp, Extra& e) {
            return vx::read_voxtral_header(l, m, e.tok, hp, e.specials);
        });
}

}  // namespace

// The numbers must also agree among themselves for the load to pass: projector input_dim 32 is
// d_model 16 times downsample 2, head_dim 8 is 16 / 2 heads, and 3200 samples at hop 160 give 20
// mel frames, twice the encoder's 10 positions.
TEST(VoxtralHParams, ReadsEveryKey) {
    auto r = read_keys({});
    ASSERT_EQ(r->status, RAVLIN_OK) << (r->errors.empty() ? "" : r->errors.back());
    EXPECT_TRUE(r->errors.empty());
    const vx::VoxtralHParams& hp = r->hp;
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.d_model, 16);
    EXPECT_EQ(hp.encoder.n_heads, 2);
    EXPECT_EQ(hp.encoder.head_dim, 8);
    EXPECT_EQ(hp.encoder.ffn_dim, 32);
    EXPECT_EQ(hp.encoder.num_mel_bins, 16);
    EXPECT_EQ(hp.encoder.max_source_positions, 10);
    EXPECT_EQ(hp.encoder.activation, "gelu");
    EXPECT_EQ(hp.projector.downsample_factor, 2);
    EXPECT_EQ(hp.projector.input_dim, 32);
    EXPECT_EQ(hp.projector.hidden_act, "gelu");
    expect_fixture_decoder(hp.decoder);
    EXPECT_EQ(hp.decoder.max_position_embeddings, 2048);
    EXPECT_FALSE(hp.decoder.tie_word_embeddings);
    EXPECT_EQ(hp.audio_token_id, fx::VoxtralVocab::k_audio);
    const vx::FrontendHParams& f = hp.frontend;
    EXPECT_EQ(f.type, "mel");
    EXPECT_EQ(f.num_mels, 16);
    EXPECT_EQ(f.sample_rate, 16000);
    EXPECT_EQ(f.n_fft, 400);
    EXPECT_EQ(f.win_length, 400);
    EXPECT_EQ(f.hop_length, 160);
    EXPECT_EQ(f.window, "hann");
    EXPECT_EQ(f.normalize, "global");
    EXPECT_FLOAT_EQ(f.f_max, 8000.0f);
    EXPECT_EQ(f.pad_mode, "reflect");
    EXPECT_EQ(f.chunk_length, 0);
    EXPECT_EQ(f.n_samples, 3200);
    EXPECT_EQ(f.nb_max_frames, 20);

    // A null GGUF gets the argument status, not the load status that bad keys get. hp aliases
    // r->hp, so this call comes after the checks that read it.
    EXPECT_EQ(vx::read_voxtral_hparams(nullptr, r->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Removes the optional keys together, then writes three of them back, so that one load shows both
// defaults and explicit values. pad_mode, n_samples and nb_max_frames stay absent.
TEST(VoxtralHParams, OptionalKeysTakeTheirDefaults) {
    const auto r = read_keys([](fx::GgufWriter& w) {
        for (const char* k : {"stt.voxtral.decoder.tie_word_embeddings", "stt.frontend.pad_mode",
                              "stt.frontend.mel_norm", "stt.frontend.center", "stt.frontend.n_samples",
                              "stt.frontend.nb_max_frames"})
            fx::apply_key_edit(w, fx::KeyEdit::drop(k));
        // With n_samples absent the window has to come from chunk_length: 7 s at 16000 Hz is
        // 112000 samples, and 112000 / 160 is 700 frames. Changing this key without
        // max_source_positions would leave the window and the encoder at different lengths, which
        // is refused.
        w.set_u32("stt.frontend.chunk_length", 7);
        // 7 s windows of 700 frames fill 350 encoder positions.
        w.set_u32(P + "encoder.max_source_positions", 350);
        w.set_bool(P + "decoder.tie_word_embeddings", true);  // read, and the head stays untied
        w.set_str("stt.frontend.mel_norm", "htk");
        w.set_bool("stt.frontend.center", false);
    });
    ASSERT_EQ(r->status, RAVLIN_OK) << (r->errors.empty() ? "" : r->errors.back());
    EXPECT_TRUE(r->hp.decoder.tie_word_embeddings);
    EXPECT_EQ(r->hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(r->hp.frontend.mel_norm, "htk");
    EXPECT_FALSE(r->hp.frontend.center);
    EXPECT_EQ(r->hp.frontend.chunk_length, 7);
    // Zero means the file gave no value; the sizes worked out from chunk_length are not written
    // back here.
    EXPECT_EQ(r->hp.frontend.n_samples, 0);
    EXPECT_EQ(r->hp.frontend.nb_max_frames, 0);

    const auto plain = read_keys(drop("stt.frontend.center"));
    EXPECT_TRUE(plain->hp.frontend.center);
    EXPECT_EQ(plain->hp.frontend.mel_norm, "slaney");
}

TEST(VoxtralHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // The key readers match the stored type exactly: the i32 140 is refused for a u32 key though
    // the number would fit. A missing required key and a mistyped one share a message, whereas an
    // optional key may be absent and is refused for its type alone. 0x80000000 is reported as
    // 2147483648, so the range is checked before the value could turn negative in a signed 32-bit
    // field.
    expect_refusals(
        {
            // Key readers.
            {drop(P + "encoder.head_dim"),
             "voxtral: required KV \"stt.voxtral.encoder.head_dim\" missing or wrong type"},
            {set_str(P + "encoder.d_model", "16"),
             "voxtral: required KV \"stt.voxtral.encoder.d_model\" missing or wrong type"},
            {drop(P + "encoder.activation"),
             "voxtral: required KV \"stt.voxtral.encoder.activation\" missing or wrong type"},
            {drop(P + "audio_token_id"), "voxtral: required KV \"stt.voxtral.audio_token_id\" missing or wrong type"},
            {[](auto& w) { w.set_i32(P + "decoder.vocab_size", 140); },
             "voxtral: required KV \"stt.voxtral.decoder.vocab_size\" missing or wrong type"},
            {set_u32(P + "decoder.rope_theta", 1),
             "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
            {drop("stt.frontend.f_max"), "voxtral: required KV \"stt.frontend.f_max\" missing or wrong type"},
            {set_str(P + "decoder.tie_word_embeddings", "no"),
             "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
            {set_u32("stt.frontend.mel_norm", 1), "voxtral: optional KV \"stt.frontend.mel_norm\" has wrong type"},
            {set_str("stt.frontend.chunk_length", "30"), "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
            {[](auto& w) { w.set_i32("stt.frontend.n_samples", 3200); },
             "voxtral: \"stt.frontend.n_samples\" has wrong type"},
            {[](auto& w) { w.set_f32("stt.frontend.nb_max_frames", 20.0f); },
             "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
            // The checks, in order.
            {set_u32(P + "encoder.ffn_dim", 0), "voxtral: encoder hparams must be positive"},
            {set_u32(P + "encoder.max_source_positions", 0x80000000u),
             "voxtral: KV stt.voxtral.encoder.max_source_positions = 2147483648 lies outside [0, 65536] (ceiling)"},
            {set_u32(P + "encoder.n_heads", 3), "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
            {set_u32(P + "encoder.head_dim", 4), "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
            {set_u32(P + "projector.downsample_factor", 0), "voxtral: projector hparams must be positive"},
            {set_u32(P + "projector.input_dim", 0), "voxtral: projector hparams must be positive"},
            {set_u32(P + "projector.input_dim", 48),
             "voxtral: projector input_dim (48) != enc_d_model*downsample (32)"},
            {[](auto& w) {
                 // Both keys change together: 16 * 3 = 48 satisfies the input_dim check, so the
                 // load reaches the later divisibility check, where 10 % 3 leaves 1.
                 w.set_u32(P + "projector.downsample_factor", 3);
                 w.set_u32(P + "projector.input_dim", 48);
             },
             "voxtral: max_source_positions (10) not divisible by downsample (3)"},
            {set_u32(P + "decoder.intermediate_size", 0), "voxtral: decoder hparams must be positive"},
            {set_u32(P + "decoder.n_kv_heads", 3), "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
            {set_str(P + "decoder.hidden_act", "gelu"),
             "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
            {set_str(P + "decoder.hidden_act", "SiLU"),
             "voxtral: unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
            {set_str(P + "encoder.activation", "relu"), "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
            {set_str(P + "projector.hidden_act", "silu"),
             "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
            {set_str("stt.frontend.type", "fbank"), "voxtral: unsupported frontend type \"fbank\""},
            // The first failure wins.
            {[](auto& w) {
                 // Three faults, written in the reverse of the order in which they are checked, so
                 // the encoder's message shows that the order of the checks decides and not the
                 // order of the writes.
                 w.set_str("stt.frontend.type", "raw");
                 w.set_u32(P + "decoder.n_kv_heads", 3);
                 w.set_u32(P + "encoder.head_dim", 4);
             },
             "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        },
        read_keys);
}

TEST(VoxtralHeader, CapabilitiesLimitsAndPromptTokens) {
    const auto h = header({});
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 1);
    // Compares the whole mask, so a feature bit gained or lost fails here.
    EXPECT_EQ(m.features, (uint64_t{1} << 3) | (uint64_t{1} << RAVLIN_FEATURE_INSTRUCT));
    // Ta = 10 / 2 = 5 tokens per 20-frame window of 200 ms: 40 ms per token.
    EXPECT_EQ(m.caps.max_audio_ms, (2048 - 464) * 40);
    EXPECT_TRUE(m.context_limited);
    EXPECT_FALSE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 2048);
    EXPECT_EQ(m.prompt_tokens, 16);
    EXPECT_EQ(m.reserve_tokens, 448);
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 40.0);
    EXPECT_EQ(m.kv_values_per_token, 2 * 8 * 2 * 2);

    const vx::PromptSpecials& s = h->extra.specials;
    EXPECT_EQ(s.bos, fx::VoxtralVocab::k_bos);
    EXPECT_EQ(s.inst, fx::VoxtralVocab::k_inst);
    EXPECT_EQ(s.begin_audio, fx::VoxtralVocab::k_begin_audio);
    EXPECT_EQ(s.end_inst, fx::VoxtralVocab::k_end_inst);
    EXPECT_EQ(s.transcribe, fx::VoxtralVocab::k_transcribe);
    EXPECT_EQ(s.eos, fx::VoxtralVocab::k_eos);
    EXPECT_EQ(h->hp.bos_id, fx::VoxtralVocab::k_bos);
    EXPECT_EQ(h->hp.eos_id, fx::VoxtralVocab::k_eos);
    EXPECT_EQ(h->hp.n_vocab, fx::voxtral_vocab().size());

    // The file's capability keys overwrite the family's flags.
    const auto off = header([](fx::GgufWriter& w) {
        w.set_bool("stt.capability.translate", false);
        w.set_str("stt.variant", "voxtral-small");
    });
    ASSERT_EQ(off->status, RAVLIN_OK);
    EXPECT_EQ(off->model.caps.supports_translate, 0);
    EXPECT_EQ(off->model.variant, "voxtral-small");
}

TEST(VoxtralHeader, VocabularyRefusals) {
    // header is wrapped in a lambda because it has a second parameter, and a default argument is
    // not applied when a function is passed by name.
    expect_refusals({
        {[](auto& w) { fx::voxtral_vocab_keys(w, fx::without(fx::voxtral_vocab(), "[TRANSCRIBE]")); },
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {[](auto& w) {
             // With both tokens gone the message names [INST], so that one is looked up before
             // [/INST].
             fx::voxtral_vocab_keys(w, fx::without(fx::without(fx::voxtral_vocab(), "[/INST]"), "[INST]"));
         },
         "voxtral: control token \"[INST]\" not in tokenizer"},
        {drop("tokenizer.ggml.bos_token_id"), "voxtral: tokenizer missing bos/eos id"},
        {drop("tokenizer.ggml.eos_token_id"), "voxtral: GGUF tokenizer has no eos_token_id"},
        {set_u32("stt.voxtral.decoder.vocab_size", 500),
         "voxtral: tokenizer vocab (" + std::to_string(fx::voxtral_vocab().size()) + ") != decoder vocab_size (500)"},
    }, [](const Edit& e) { return header(e); });
}

TEST(VoxtralHeader, MaximumAudioAndLimitsFollowTheWindow) {
    // The mini 3b window: 1500 positions folded by 4 into 375 tokens of 30 s,
    // 80 ms per token; each position beyond the 464 reserved adds 80 ms.
    const auto mini = [](const std::function<void(fx::VoxtralGeometry&)>& change) {
        // change runs last and can override what is set here. head_dim moves with d_model because
        // the reader requires 64 / 2 heads = 32, and 3000 frames is both twice 1500 positions and
        // 480000 samples / 160.
        fx::VoxtralGeometry g;
        g.enc_d_model = 64;
        g.enc_head_dim = 32;
        g.max_source_positions = 1500;
        g.downsample = 4;
        g.n_samples = 480000;
        g.nb_max_frames = 3000;
        change(g);
        return g;
    };
    // One window's prompt is 375 audio tokens plus 5 others, hence 380. The limit subtracts a
    // fixed 16 instead of those 5, so a context of 828 gives 828 - 464 = 364 tokens, or 29120 ms,
    // slightly less than the 30 s window. Without a frame count there is no duration per token:
    // the limit is reported as 0 and the model as not context limited, yet the load succeeds.
    const struct {
        const char* what;
        fx::VoxtralGeometry g;
        int64_t max_audio_ms;
        bool limited;
        double ms_per_token;
    } cases[] = {
        // One window's prompt (380 positions) and the reserve of 448 fill 828.
        {"one window's prompt", mini([](auto& g) { g.max_positions = 828; }), 364 * 80, true, 80.0},
        {"ten positions more", mini([](auto& g) { g.max_positions = 838; }), 374 * 80, true, 80.0},
        {"no frames per window", mini([](auto& g) { g.nb_max_frames = -1; }), 0, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = header({}, c.g);
        ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
        EXPECT_EQ(h->model.caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(h->model.context_limited, c.limited);
        EXPECT_DOUBLE_EQ(h->model.ms_per_context_token, c.ms_per_token);
        // Runs still know their window without the frame count: W / hop frames.
        EXPECT_EQ(vx::window_geometry(h->hp).mel_frames, 3000);
    }

    // A factor above the positions (which the reader's divisibility check also
    // refuses) gives no limit rather than a division by zero tokens.
    vx::VoxtralHParams hp = read_keys({})->hp;
    // In integer division 2 / 4 is 0, so a window would hold no audio tokens at all.
    hp.encoder.max_source_positions = 2;
    hp.projector.downsample_factor = 4;
    ravlin_model m;
    vx::set_context_limits(m, hp);
    EXPECT_EQ(vx::voxtral_max_audio_ms(hp), 0);
    EXPECT_FALSE(m.context_limited);
}

// Hostile header values: each refused at load with one line naming its key.
TEST(VoxtralHParams, HostileValuesAreRefusedNamingTheKey) {
    // The returned edit runs later, so key and v are captured by value; a reference to key would
    // dangle once a temporary such as P + "..." is gone.
    const auto set_f32 = [](const std::string& key, float v) { return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); }; };
    // Ranges that start at 0 leave zero to the separate positivity check, while the context range
    // starts at 1 and refuses zero itself. 0xFFFFFFFF read as a signed 32-bit number would be -1
    // and pass a mere upper bound. Ordered comparisons with NaN are false, so rms_norm_eps needs a
    // check that accepts values inside (0, 1], not one that looks for values outside it.
    expect_refusals({
        // The window every run pads the audio to.
        {set_u32("stt.frontend.n_samples", 1u << 27),
         "voxtral: KV stt.frontend.n_samples = 134217728 lies outside [0, 2097152] (ceiling)"},
        {set_u32("stt.frontend.num_mels", 15), "voxtral: frontend num_mels (15) != encoder num_mel_bins (16)"},
        {set_u32("stt.frontend.nb_max_frames", 22),
         "voxtral: a window of 22 mel frames (stt.frontend.nb_max_frames, else n_samples / hop_length) does not fill "
         "the encoder's 20 (2 x stt.voxtral.encoder.max_source_positions)"},
        // The session-limit search walks the whole context.
        {set_u32(P + "decoder.max_position_embeddings", 1u << 26),
         "voxtral: KV stt.voxtral.decoder.max_position_embeddings = 67108864 lies outside [1, 262144] (the context "
         "ceiling)"},
        {set_u32(P + "decoder.max_position_embeddings", 0),
         "voxtral: KV stt.voxtral.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the context ceiling)"},
        {set_f32(P + "decoder.rms_norm_eps", std::nanf("")),
         "voxtral: KV stt.voxtral.decoder.rms_norm_eps = nan lies outside (0, 1]"},
        {set_u32(P + "decoder.head_dim", 7),
         "voxtral: stt.voxtral.decoder.head_dim (7) must be even and at least 2 (rotary positions turn pairs)"},
        {set_u32(P + "projector.downsample_factor", 0xFFFFFFFFu),
         "voxtral: KV stt.voxtral.projector.downsample_factor = 4294967295 lies outside [0, 64] (ceiling)"},
    }, read_keys);

    // A context below one window's prompt and the generation reserve.
    const auto h = header(set_u32(P + "decoder.max_position_embeddings", 300));
    EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
    ASSERT_EQ(h->errors.size(), 1u);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the line free. The generation reserve of 448 alone already exceeds 300.
    EXPECT_EQ(h->errors[0].rfind("voxtral: stt.voxtral.decoder.max_position_embeddings (300) is below the ", 0), 0u)
        << h->errors[0];
}
