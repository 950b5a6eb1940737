/*
 * Checks how a voxtral_realtime header is read, without loading weights. Each test has the fixture
 * write a full set of GGUF keys, applies an edit to them, and runs one of two readers on the
 * result: the key reader alone, or the model header reader that also takes in the tokenizer, the
 * capabilities and the special token ids. Accepted headers are compared field by field, and
 * refused ones by their exact message. Several keys depend on each other, so one edit can break a
 * relation although its value would be fine alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_test_support.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/seams/key_file.h"
#include "fixtures/voxtral_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;
using namespace ravlin::voxtral::test;

namespace {

// Prefix of the keys that belong to this architecture. The frontend, tokenizer and capability keys
// lie outside it and are spelled out in full where they are edited.
const std::string P = "stt.voxtral_realtime.";

// Receives what read_model_header fills besides the model and its hparams. A test reaches it as
// the extra member of the result.
struct Extra {
    ravlin::Tokenizer tok;
    vr::RealtimeSpecials specials;
};

// Runs the whole header path. The geometry g shapes the keys as the fixture writes them, while the
// edit then works on the written keys, so it can drop or replace any of them. Tests that need the
// vocabulary or the special ids have to come through here.
auto header(const Edit& edit, const fx::VoxtralRealtimeGeometry& g = {}) {
    return ravlin::test_seams::read_header<vr::HParams, Extra>(
        [&](fx::GgufWriter& w) { fx::voxtral_realtime_gguf_keys(w, g); }, edit,
        [](const ravlin::Loader& l, ravlin_model& m, vr::HParams& hp, Extra& e) {
            return vr::read_model_header(l, m, e.tok, hp, e.specials);
        });
}

// Runs read_hparams only, on the bare gguf handle. No tokenizer is read, so nothing that depends
// on the vocabulary size can be refused on this path. The int merely fills the slot for extra
// results, as this reader has none.
auto read_keys(const Edit& edit) {
    return ravlin::test_seams::read_header<vr::HParams, int>(
        [](fx::GgufWriter& w) { fx::voxtral_realtime_gguf_keys(w, {}); }, edit,
        [](const ravlin::Loader& l, ravlin_model&, vr::HParams& hp, int&) { return vr::read_hparams(l.gguf, hp); });
}

}  // namespace

// The expected numbers are literals tied to the fixture's default geometry, so a change there has
// to be repeated here. They must also satisfy the relations that the refusal tests below break one
// by one.
TEST(VoxtralRealtimeHParams, ReadsEveryKey) {
    auto r = read_keys({});
    // A failed ASSERT leaves the test, so the fields below are compared only after a successful
    // read. The message tests for an empty list first because back() on an empty vector is
    // undefined.
    ASSERT_EQ(r->status, RAVLIN_OK) << (r->errors.empty() ? "" : r->errors.back());
    const vr::HParams& hp = r->hp;
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.d_model, 16);
    EXPECT_EQ(hp.encoder.n_heads, 2);
    EXPECT_EQ(hp.encoder.n_kv_heads, 2);
    EXPECT_EQ(hp.encoder.head_dim, 8);
    EXPECT_EQ(hp.encoder.ffn_dim, 32);
    EXPECT_EQ(hp.encoder.num_mel_bins, 16);
    EXPECT_EQ(hp.encoder.max_position_embeddings, 4096);
    EXPECT_EQ(hp.encoder.sliding_window, 8);
    EXPECT_FLOAT_EQ(hp.encoder.rope_theta, 1e6f);
    EXPECT_FLOAT_EQ(hp.encoder.rms_norm_eps, 1e-5f);
    EXPECT_EQ(hp.encoder.hidden_act, "silu");
    EXPECT_EQ(hp.projector.downsample_factor, 4);
    // Has to be the encoder width times the downsample factor: 16 x 4 = 64.
    EXPECT_EQ(hp.projector.input_dim, 64);
    EXPECT_EQ(hp.projector.hidden_act, "gelu");
    // Counted in mel frames and bound to twice the downsample factor. The second convolution has
    // stride 2, so 8 mel frames give 4 encoder frames, which the projector joins into one token.
    EXPECT_EQ(hp.projector.audio_length_per_tok, 8);
    expect_fixture_decoder(hp.decoder);
    EXPECT_EQ(hp.decoder.sliding_window, 64);
    EXPECT_EQ(hp.decoder.max_position_embeddings, 8192);
    EXPECT_TRUE(hp.decoder.tie_word_embeddings);
    EXPECT_EQ(hp.time.default_num_delay_tokens, 6);
    EXPECT_FLOAT_EQ(hp.time.embed_theta, 10000.0f);
    // Has to match the decoder's hidden size, here 32, or the header is refused.
    EXPECT_EQ(hp.time.embed_dim, 32);
    EXPECT_EQ(hp.time.ada_hidden, 8);
    EXPECT_EQ(hp.streaming_pad_token_id, fx::VoxtralVocab::k_streaming_pad);
    EXPECT_EQ(hp.frontend.type, "mel");
    EXPECT_EQ(hp.frontend.hop_length, 160);
    EXPECT_FLOAT_EQ(hp.frontend.global_log_mel_max, 1.5f);
    EXPECT_EQ(hp.frontend.normalize, "global");
    // 8 mel frames per token times a hop of 160 samples gives 1280 samples, which is 80 ms at
    // 16000 Hz.
    EXPECT_EQ(vr::samples_per_token(hp), 1280);

    // A null handle is a caller's mistake and gets its own status, apart from the load error a bad
    // file gets. The call comes last because it is handed the same hparams that the checks above
    // read.
    EXPECT_EQ(vr::read_hparams(nullptr, r->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Absence is accepted for these five keys, but a present key of the wrong type is not; the next
// test covers that for three of them.
TEST(VoxtralRealtimeHParams, OptionalKeysTakeTheirDefaults) {
    auto r = read_keys([](fx::GgufWriter& w) {
        // The literals are wrapped in std::string because the braced list needs one element type,
        // and P + "..." already yields a std::string.
        for (const std::string& k :
             {P + "streaming_pad_token_id", P + "decoder.tie_word_embeddings", std::string("stt.frontend.pad_mode"),
              std::string("stt.frontend.mel_norm"), std::string("stt.frontend.center")})
            fx::apply_key_edit(w, fx::KeyEdit::drop(k));
    });
    ASSERT_EQ(r->status, RAVLIN_OK) << (r->errors.empty() ? "" : r->errors.back());
    EXPECT_EQ(r->hp.streaming_pad_token_id, 32);
    // The default has to be true: a file that says false is refused, since the decoder expects a
    // tied head.
    EXPECT_TRUE(r->hp.decoder.tie_word_embeddings);
    EXPECT_EQ(r->hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(r->hp.frontend.mel_norm, "slaney");
    EXPECT_TRUE(r->hp.frontend.center);
}

// Types are matched strictly, with no conversion between them: embed_theta stored as the integer
// 10000 is refused although the number itself is right, and a pad id stored as a signed 32 is
// refused like the string "32".
TEST(VoxtralRealtimeHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // Each case pairs an edit with the message it must produce. read_keys writes the fixture's
    // keys anew on each call, so the edit of one case does not carry over into the next.
    expect_refusals(
        {
            // Key readers.
            {drop(P + "encoder.n_kv_heads"),
             "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_kv_heads\" missing or wrong type"},
            {drop(P + "projector.audio_length_per_tok"),
             "voxtral_realtime: required KV \"stt.voxtral_realtime.projector.audio_length_per_tok\" missing or wrong "
             "type"},
            {drop(P + "decoder.sliding_window"),
             "voxtral_realtime: required KV \"stt.voxtral_realtime.decoder.sliding_window\" missing or wrong type"},
            {set_u32(P + "time.embed_theta", 10000),
             "voxtral_realtime: required KV \"stt.voxtral_realtime.time.embed_theta\" missing or wrong type"},
            {drop(P + "time.ada_hidden"),
             "voxtral_realtime: required KV \"stt.voxtral_realtime.time.ada_hidden\" missing or wrong type"},
            {drop("stt.frontend.global_log_mel_max"),
             "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
            {set_str(P + "decoder.tie_word_embeddings", "yes"),
             "voxtral_realtime: optional KV \"stt.voxtral_realtime.decoder.tie_word_embeddings\" has wrong type"},
            {set_u32("stt.frontend.pad_mode", 0),
             "voxtral_realtime: optional KV \"stt.frontend.pad_mode\" has wrong type"},
            {set_str(P + "streaming_pad_token_id", "32"), "voxtral_realtime: streaming_pad_token_id wrong type"},
            {[](auto& w) { w.set_i32(P + "streaming_pad_token_id", 32); },
             "voxtral_realtime: streaming_pad_token_id wrong type"},
            // The checks, in order.
            {set_u32(P + "encoder.sliding_window", 0), "voxtral_realtime: encoder hparams must be positive"},
            {set_u32(P + "encoder.head_dim", 0), "voxtral_realtime: encoder hparams must be positive"},
            {set_u32(P + "encoder.n_kv_heads", 1), "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
            {set_u32(P + "projector.input_dim", 32),
             "voxtral_realtime: projector input_dim (32) != enc_d_model*downsample (64)"},
            {set_u32(P + "projector.downsample_factor", 0),
             "voxtral_realtime: projector input_dim (64) != enc_d_model*downsample (0)"},
            {set_u32(P + "decoder.head_dim", 0), "voxtral_realtime: decoder hparams must be positive"},
            {set_u32(P + "decoder.n_kv_heads", 3), "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
            {[](auto& w) { w.set_bool(P + "decoder.tie_word_embeddings", false); },
             "voxtral_realtime: decoder expects tied lm_head"},
            {set_str(P + "decoder.hidden_act", "gelu"), "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
            {set_str(P + "encoder.hidden_act", "gelu"), "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
            {set_str(P + "projector.hidden_act", "swish"),
             "voxtral_realtime: unsupported projector hidden_act \"swish\""},
            {set_u32(P + "time.embed_dim", 16), "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
            {set_str("stt.frontend.type", "raw"), "voxtral_realtime: unsupported frontend type \"raw\""},
            // Values every run divides by, or a window that would mask every key.
            {[](auto& w) {
                 // Both values must be zero to reach this check. With the factor alone at 0, the
                 // earlier comparison already fails, as 64 != 16 x 0; with input_dim at 0 too, 0
                 // == 16 x 0 passes and the test for a positive factor has to catch it.
                 w.set_u32(P + "projector.downsample_factor", 0);
                 w.set_u32(P + "projector.input_dim", 0);
             },
             "voxtral_realtime: projector downsample_factor must be positive (got 0)"},
            {set_u32(P + "projector.audio_length_per_tok", 0),
             "voxtral_realtime: projector audio_length_per_tok must be positive (got 0)"},
            {set_u32(P + "decoder.sliding_window", 0),
             "voxtral_realtime: decoder sliding_window must be positive (got 0)"},
            {set_u32(P + "decoder.sliding_window", 0x80000000u),
             "voxtral_realtime: KV stt.voxtral_realtime.decoder.sliding_window = 2147483648 lies outside [0, 262144] "
             "(ceiling)"},
            // The first failure wins.
            {[](auto& w) {
                 // Three faults at once. The tied head is edited last yet reported, so the order
                 // of the checks decides and not the order in which keys are written.
                 w.set_u32(P + "decoder.sliding_window", 0);
                 w.set_str("stt.frontend.type", "raw");
                 w.set_bool(P + "decoder.tie_word_embeddings", false);
             },
             "voxtral_realtime: decoder expects tied lm_head"},
        },
        read_keys);
}

TEST(VoxtralRealtimeHeader, CapabilitiesAndSpecials) {
    // An empty edit leaves the keys just as the fixture wrote them.
    const auto h = header({});
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    EXPECT_EQ(m.caps.supports_streaming, 1);
    EXPECT_EQ(m.caps.supports_spec_decode, 1);
    EXPECT_EQ(m.caps.supports_translate, 0);
    // Compares the whole mask, so bit 3 must be set and every other bit clear.
    EXPECT_EQ(m.features, uint64_t{1} << 3);
    EXPECT_FALSE(m.context_limited);
    const vr::RealtimeSpecials& s = h->extra.specials;
    EXPECT_EQ(s.bos_id, fx::VoxtralVocab::k_bos);
    EXPECT_EQ(s.streaming_pad_id, fx::VoxtralVocab::k_streaming_pad);
    EXPECT_EQ(s.eos_id, fx::VoxtralVocab::k_eos);
    EXPECT_EQ(s.n_left_pad_tokens, 32);
    // The vocabulary size comes from the tokenizer's pieces, which is why it is checked here and
    // not with read_keys.
    EXPECT_EQ(h->hp.n_vocab, fx::voxtral_vocab().size());

    // The file's capability keys win; the prompt tokens of Voxtral are not needed.
    const auto other = header([](fx::GgufWriter& w) {
        w.set_bool("stt.capability.streaming", false);
        w.set_bool("stt.capability.translate", true);
        fx::voxtral_vocab_keys(w, fx::without(fx::without(fx::voxtral_vocab(), "[INST]"), "[TRANSCRIBE]"));
    });
    ASSERT_EQ(other->status, RAVLIN_OK) << (other->errors.empty() ? "" : other->errors.back());
    EXPECT_EQ(other->model.caps.supports_streaming, 0);
    EXPECT_EQ(other->model.caps.supports_translate, 1);
    // No key for this capability was edited, so it keeps its value while the two beside it change.
    EXPECT_EQ(other->model.caps.supports_spec_decode, 1);

    // The last piece is a usable pad id.
    fx::VoxtralRealtimeGeometry g;
    // Ids count from 0, so size - 1 is the highest valid one. The next id, equal to the size, is
    // refused in the test below.
    g.streaming_pad = fx::voxtral_vocab().size() - 1;
    EXPECT_EQ(header({}, g)->status, RAVLIN_OK);
}

TEST(VoxtralRealtimeHeader, SpecialRefusals) {
    // The number of pieces, and therefore the first id that has no piece.
    const int32_t n = fx::voxtral_vocab().size();
    // The two largest values cover the sign: read as int32_t, 0x80000000 is -2147483648 and
    // 0xFFFFFFFF is -1, so an upper bound alone would let them through. The lambda is needed
    // because default arguments are not part of a function's type, so header could not be passed
    // on as a reader taking one argument.
    expect_refusals({
        {drop("tokenizer.ggml.bos_token_id"), "voxtral_realtime: tokenizer missing bos/eos id"},
        {drop("tokenizer.ggml.eos_token_id"), "voxtral_realtime: tokenizer missing bos/eos id"},
        {set_u32(P + "streaming_pad_token_id", 0x80000000u), "voxtral_realtime: invalid streaming_pad token id"},
        // An id past the embedding rows would abort the prefill.
        {set_u32(P + "streaming_pad_token_id", static_cast<uint32_t>(n)), "voxtral_realtime: invalid streaming_pad token id"},
        {set_u32(P + "streaming_pad_token_id", 0xFFFFFFFFu), "voxtral_realtime: invalid streaming_pad token id"},
    }, [](const Edit& e) { return header(e); });
}

// Hostile header values: each refused at load with one line naming its key.
TEST(VoxtralRealtimeHParams, HostileValuesAreRefusedNamingTheKey) {
    // Captures key and value by copy, since the returned edit runs after this call has ended and a
    // reference to either parameter would dangle.
    const auto set_f32 = [](const std::string& key, float v) { return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); }; };
    // A value inside its range can still fail a later rule. An audio_length_per_tok of 4096 breaks
    // the ceiling of 128, while 16 passes it and fails 2 x 4 = 8. A delay of 20 lies in [1, 30]
    // but is not a trained one. For max_position_embeddings 74 is itself refused, as the limit
    // must be exceeded. The encoder window 0x7FFFFFFF stays positive as an int32_t, so only the
    // ceiling stops it.
    expect_refusals({
        // Samples per token drive every graph: 4096 asked for a 46 GB encoder graph.
        {set_u32(P + "projector.audio_length_per_tok", 4096),
         "voxtral_realtime: KV stt.voxtral_realtime.projector.audio_length_per_tok = 4096 lies outside [0, 128] "
         "(ceiling)"},
        {set_u32(P + "projector.audio_length_per_tok", 16),
         "voxtral_realtime: projector audio_length_per_tok (16) != 2 x downsample_factor (8)"},
        // The streamed mel went to the encoder unchecked.
        {set_u32("stt.frontend.num_mels", 15),
         "voxtral_realtime: frontend num_mels (15) != encoder num_mel_bins (16)"},
        // The model's default delay gets the check a stream's own delay gets.
        {set_u32(P + "time.default_num_delay_tokens", 65536),
         "voxtral_realtime: KV stt.voxtral_realtime.time.default_num_delay_tokens = 65536 lies outside [1, 30] (the "
         "trained delays)"},
        {set_u32(P + "time.default_num_delay_tokens", 20),
         "voxtral_realtime: stt.voxtral_realtime.time.default_num_delay_tokens (20) is not a trained delay (1 to 15, "
         "or 30)"},
        {set_u32(P + "decoder.max_position_embeddings", 0),
         "voxtral_realtime: KV stt.voxtral_realtime.decoder.max_position_embeddings = 0 lies outside [1, 262144] (the "
         "context ceiling)"},
        {set_u32(P + "decoder.max_position_embeddings", 74),
         "voxtral_realtime: stt.voxtral_realtime.decoder.max_position_embeddings (74) does not exceed the 74 "
         "positions of the shortest offline clip"},
        {set_u32(P + "encoder.sliding_window", 0x7FFFFFFFu),
         "voxtral_realtime: KV stt.voxtral_realtime.encoder.sliding_window = 2147483647 lies outside [0, 65536] "
         "(ceiling)"},
        {set_f32(P + "encoder.rms_norm_eps", -1.0f),
         "voxtral_realtime: KV stt.voxtral_realtime.encoder.rms_norm_eps = -1 lies outside (0, 1]"},
        {set_f32(P + "time.embed_theta", std::numeric_limits<float>::infinity()),
         "voxtral_realtime: KV stt.voxtral_realtime.time.embed_theta = inf lies outside [1, 1e+12]"},
        {set_u32(P + "encoder.head_dim", 7),
         "voxtral_realtime: stt.voxtral_realtime.encoder.head_dim (7) must be even and at least 2 (rotary positions "
         "turn pairs)"},
    }, read_keys);
}
