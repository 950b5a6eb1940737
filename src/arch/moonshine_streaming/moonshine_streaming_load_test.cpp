/*
 * Checks how the streaming model's hyperparameters are read from GGUF keys, accepted, defaulted or
 * refused with an exact message. The table cases start from one fixture key set, apply a small
 * edit to it, read the result back through a loader and compare the fields or the error text. The
 * unedited values therefore form the baseline for the expected numbers further down, so a change
 * to the fixture ripples through the tests. The last two tests go past the plain key reader to the
 * audio limit, the capability flags and the model header with its tokenizer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "arch/moonshine/moonshine_test_support.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace mss = ravlin::moonshine_streaming;
using ravlin::moonshine::test::Edit;
using ravlin::moonshine::test::remove_key;

namespace {

// Writes the fixture keys, lets the edit change them, then parses the loaded file into hp. The
// outcome carries the status and the error messages, while the parsed values come back through hp.
// The table helpers below take this function as a parameter, so its signature has to fit both of
// them.
ravlin::moonshine::test::Outcome read_keys(const Edit& edit, mss::MoonshineStreamingHParams& hp) {
    return ravlin::moonshine::test::read_file(
        [](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_keys(w, {}); }, edit,
        [&](const ravlin::Loader& l) { return mss::read_moonshine_streaming_hparams(l.gguf, hp); });
}

// Kept as a std::string so that P + "name" builds a full key. Being at namespace scope, it can be
// used by the edit lambdas without a capture.
const std::string P = "stt.moonshine_streaming.";

}  // namespace

// The edit is empty, so this pins the fixture itself. The refusal messages below quote the same
// numbers, for example d_model 32 against 2 heads of 16.
TEST(MoonshineStreamingHParams, ReadsEveryKey) {
    mss::MoonshineStreamingHParams hp;
    const auto out = read_keys({}, hp);
    // Stops here on failure, since the field checks would only add noise. The guard on the empty
    // list keeps back() from being called with no errors recorded.
    ASSERT_EQ(out.status, RAVLIN_OK) << (out.errors.empty() ? "" : out.errors.back());
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(hp.enc_n_layers, 2);
    EXPECT_EQ(hp.enc_d_model, 32);
    EXPECT_EQ(hp.enc_n_heads, 2);
    EXPECT_EQ(hp.enc_n_kv_heads, 2);
    EXPECT_EQ(hp.enc_head_dim, 16);
    EXPECT_EQ(hp.enc_ffn_dim, 64);
    EXPECT_FLOAT_EQ(hp.frame_ms, 5.0f);
    // Agrees with frame_ms: 5 ms at 16000 Hz is 80 samples.
    EXPECT_EQ(hp.frame_len, 80);
    // Two entries per encoder layer, left width then right width: layer 0 has 4 and 2, layer 1 has
    // 3 and 1. The order matters because the mask and context code index by even and odd position.
    EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{4, 2, 3, 1}));
    EXPECT_EQ(hp.dec_n_layers, 2);
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_EQ(hp.dec_head_dim, 16);
    EXPECT_EQ(hp.dec_ffn_dim, 48);
    EXPECT_EQ(hp.vocab_size, 32);
    EXPECT_EQ(hp.max_position_embeddings, 64);
    EXPECT_FALSE(hp.tie_word_embeddings);
    EXPECT_EQ(hp.eos_token_id, 2);
    EXPECT_EQ(hp.decoder_start_token_id, 1);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(hp.encoder_hidden_size, 32);
    EXPECT_FALSE(hp.adapter_has_proj);
    EXPECT_TRUE(hp.streaming);
    // With this key set the adapter's frame limit equals max_position_embeddings.
    EXPECT_EQ(mss::adapter_max_frames(hp), 64);

    // A null GGUF handle is reported as a bad argument, which is a different status from the load
    // error that a bad key gives.
    EXPECT_EQ(mss::read_moonshine_streaming_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Each case is a label, an edit that must still load, and a check on the parsed fields. It covers
// the tolerant side of the reader; the next test covers the strict side.
TEST(MoonshineStreamingHParams, DefaultsAndAcceptedForms) {
    const std::vector<ravlin::moonshine::test::Accepted<mss::MoonshineStreamingHParams>> cases = {
        {"optional keys absent",
         [](auto& w) {
             // These keys are dropped together in one file, so the case also shows that no default
             // depends on another of them being present.
             for (const char* k : {"encoder.n_kv_heads", "decoder.n_kv_heads", "decoder.tie_word_embeddings",
                                   "partial_rotary_factor", "rope_theta", "attention_bias", "cmvn_eps",
                                   "encoder_hidden_size", "adapter_has_proj", "pad_head_dim_to_multiple_of"})
                 remove_key(w, (P + k).c_str());
         },
         [](const auto& hp) {
             // Without their own keys both key/value head counts come out as 2, the same as the
             // head counts of the fixture.
             EXPECT_EQ(hp.enc_n_kv_heads, 2);
             EXPECT_EQ(hp.dec_n_kv_heads, 2);
             EXPECT_FALSE(hp.tie_word_embeddings);
             EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
             EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
             EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
             // The fallback equals encoder.d_model, which is the value the later agreement check
             // demands.
             EXPECT_EQ(hp.encoder_hidden_size, 32);
             EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
             EXPECT_TRUE(hp.streaming);
         }},
        {"windows as i32, negative values kept", [](auto& w) { w.set_arr_i32(P + "encoder.sliding_windows", {-3, 0, 5, 2}); },
         [](const auto& hp) { EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{-3, 0, 5, 2})); }},
        {"encoder wider than its heads",
         [](auto& w) {
             // 40 is more than 2 heads * 16 = 32, and the encoder accepts that. The decoder is
             // stricter and needs equality, as a refusal below shows. encoder_hidden_size has to
             // move along with d_model, or the agreement check would refuse the file first.
             w.set_u32(P + "encoder.d_model", 40);
             w.set_u32(P + "encoder_hidden_size", 40);
         },
         [](const auto& hp) { EXPECT_EQ(hp.enc_d_model, 40); }},
        {"rotary factor of exactly 1", [](auto& w) { w.set_f32(P + "partial_rotary_factor", 1.0f); },
         [](const auto& hp) { EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 1.0f); }},
        {"stored-only keys",
         [](auto& w) {
             // These values are read and stored without being refused, even where they differ from
             // the baseline: one key/value head against two heads, or an adapter projection flag
             // that is set.
             w.set_bool("stt.capability.streaming", false);
             w.set_bool("stt.capability.lang_detect", true);
             w.set_u32(P + "encoder.n_kv_heads", 1);
             w.set_bool(P + "adapter_has_proj", true);
         },
         [](const auto& hp) {
             EXPECT_FALSE(hp.streaming);
             EXPECT_TRUE(hp.lang_detect);
             EXPECT_EQ(hp.enc_n_kv_heads, 1);
             EXPECT_TRUE(hp.adapter_has_proj);
         }},
    };
    ravlin::moonshine::test::expect_accepted(cases, read_keys);
}

// Each entry pairs an edit with the complete message it must produce, so rewording a message in
// the reader means changing it here too. The wrong-type cases show that no conversion takes place:
// a u32 5 is refused where a float is wanted, and an i32 2 where a u32 is.
TEST(MoonshineStreamingHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // NaN compares false with everything, so a range check written as "below the minimum or above
    // the maximum" would let it through. The cases that use it capture it by value.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Large values show which check speaks first. A head_dim of 4096 is under the 16384 ceiling,
    // so the width relation reports it as 2 * 4096 against 32; 0x40000000 is over the ceiling and
    // is named itself, before 2 * 2^30 could overflow 32 bits. A window of 4294967293 in a u32
    // array is refused, although its bits read as i32 would be -3, a value accepted above from an
    // i32 array. A rotary factor of 1e-38 is inside (0, 1] but leaves 0 of 16 dimensions to
    // rotate.
    const std::vector<ravlin::moonshine::test::Refusal> cases = {
        // Key readers.
        {[](auto& w) { remove_key(w, (P + "encoder.head_dim").c_str()); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.head_dim\" missing or wrong type"},
        {[](auto& w) { w.set_u32(P + "encoder.frame_ms", 5); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
        {[](auto& w) { remove_key(w, (P + "eos_token_id").c_str()); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.eos_token_id\" missing or wrong type"},
        {[](auto& w) { remove_key(w, "stt.frontend.sample_rate"); },
         "moonshine_streaming: required KV \"stt.frontend.sample_rate\" missing or wrong type"},
        {[](auto& w) { w.set_i32(P + "decoder.n_kv_heads", 2); },
         "moonshine_streaming: KV stt.moonshine_streaming.decoder.n_kv_heads has wrong type"},
        {[](auto& w) { w.set_u32(P + "cmvn_eps", 0); }, "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
        {[](auto& w) { w.set_i32(P + "encoder_hidden_size", 32); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder_hidden_size has wrong type"},
        {[](auto& w) { w.set_str(P + "adapter_has_proj", "no"); },
         "moonshine_streaming: optional KV \"stt.moonshine_streaming.adapter_has_proj\" has wrong type"},
        {[](auto& w) { w.set_u32("stt.capability.streaming", 1); },
         "moonshine_streaming: optional KV \"stt.capability.streaming\" has wrong type"},
        {[](auto& w) { remove_key(w, (P + "encoder.sliding_windows").c_str()); },
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {[](auto& w) { w.set_u32(P + "encoder.sliding_windows", 4); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {[](auto& w) { w.set_arr_f32(P + "encoder.sliding_windows", {4, 2, 3, 1}); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        // The checks, in order.
        {[](auto& w) { w.set_u32(P + "encoder.head_dim", 0); }, "moonshine_streaming: encoder hparams must be positive"},
        {[](auto& w) { w.set_u32(P + "encoder.n_heads", 3); },
         "moonshine_streaming: encoder d_model (32) < n_heads (3) * head_dim (16)"},
        {[](auto& w) { w.set_u32(P + "encoder.head_dim", 4096); },
         "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (4096)"},
        {[](auto& w) { w.set_u32(P + "encoder.head_dim", 0x40000000u); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.head_dim = 1073741824 lies outside [0, 16384] (the "
         "width ceiling)"},
        {[](auto& w) { w.set_u32(P + "decoder.vocab_size", 0); }, "moonshine_streaming: decoder hparams must be positive"},
        {[](auto& w) { w.set_u32(P + "decoder.max_position_embeddings", 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {[](auto& w) { w.set_u32(P + "decoder.max_position_embeddings", 0x80000000u); },
         "moonshine_streaming: KV stt.moonshine_streaming.decoder.max_position_embeddings = 2147483648 lies outside [0, "
         "1048576] (the position ceiling)"},
        {[](auto& w) { w.set_u32(P + "decoder.head_dim", 8); },
         "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (8)"},
        {[](auto& w) { w.set_str(P + "encoder.activation", "silu"); },
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"silu\")"},
        {[](auto& w) { w.set_str(P + "decoder.activation", "swiglu"); },
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"swiglu\")"},
        {[](auto& w) { w.set_bool(P + "decoder.tie_word_embeddings", true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {[](auto& w) { w.set_bool(P + "attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine_streaming: KV stt.moonshine_streaming.partial_rotary_factor = 0 lies outside (0, 1]"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 1.0001f); },
         "moonshine_streaming: KV stt.moonshine_streaming.partial_rotary_factor = 1.0001 lies outside (0, 1]"},
        {[nan](auto& w) { w.set_f32(P + "partial_rotary_factor", nan); },
         "moonshine_streaming: KV stt.moonshine_streaming.partial_rotary_factor = nan lies outside (0, 1]"},
        {[](auto& w) { w.set_str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {[](auto& w) { w.set_u32("stt.frontend.sample_rate", 24000); },
         "moonshine_streaming: unsupported sample_rate=24000 (only 16000 Hz)"},
        {[](auto& w) { w.set_u32(P + "encoder.frame_len", 0); }, "moonshine_streaming: invalid encoder frame_len=0"},
        {[](auto& w) { w.set_arr_u32(P + "encoder.sliding_windows", {4, 2, 3}); },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {[](auto& w) { w.set_arr_u32(P + "encoder.sliding_windows", {}); },
         "moonshine_streaming: encoder.sliding_windows length 0 != 2 * n_layers (2)"},
        {[](auto& w) { w.set_u32(P + "encoder_hidden_size", 64); },
         "moonshine_streaming: encoder_hidden_size (64) disagrees with encoder.d_model (32)"},
        {[](auto& w) { w.set_u32(P + "decoder_start_token_id", 0x80000000u); },
         "moonshine_streaming: KV stt.moonshine_streaming.decoder_start_token_id = 2147483648 lies outside [0, 1048575] "
         "(the vocabulary ceiling)"},
        {[](auto& w) { w.set_u32(P + "bos_token_id", 0xFFFFFFFFu); },
         "moonshine_streaming: KV stt.moonshine_streaming.bos_token_id = 4294967295 lies outside [0, 1048575] (the "
         "vocabulary ceiling)"},
        {[](auto& w) { w.set_arr_u32(P + "encoder.sliding_windows", {4, 2, 4294967293u, 1}); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows[2] = 4294967293 lies outside "
         "[-2147483648, 65536] (the stream ceiling)"},
        // The per-frame normalisation's epsilon, and a decoder head too narrow to rotate.
        {[](auto& w) { w.set_f32(P + "cmvn_eps", -1.0f); },
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps = -1 lies outside (0, 1]"},
        {[nan](auto& w) { w.set_f32(P + "cmvn_eps", nan); },
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps = nan lies outside (0, 1]"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 1e-38f); },
         "moonshine_streaming: a head of 16 dimensions (decoder.head_dim) rotates 0 of them with "
         "partial_rotary_factor 1e-38 (at least 2)"},
        // First failure wins.
        {[](auto& w) {
             // Three faults in one file. The decoder relation, 2 * 8 = 16 against 32, is the one
             // reported, which fixes its place ahead of the sample rate and frame length checks.
             w.set_u32("stt.frontend.sample_rate", 24000);
             w.set_u32(P + "encoder.frame_len", 0);
             w.set_u32(P + "decoder.head_dim", 8);
         },
         "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (8)"},
        {[](auto& w) {
             // One window entry where 2 * 2 = 4 are needed, plus a hidden size that disagrees with
             // d_model. The length check has to come first.
             w.set_u32(P + "encoder_hidden_size", 16);
             w.set_arr_u32(P + "encoder.sliding_windows", {1});
         },
         "moonshine_streaming: encoder.sliding_windows length 1 != 2 * n_layers (2)"},
    };
    ravlin::moonshine::test::expect_refusals<mss::MoonshineStreamingHParams>(cases, read_keys);
}

// Covers the capability values that hold for the family whatever the file says, then the audio
// limit as a pure function of two fields.
TEST(MoonshineStreamingHParams, InvariantsAndMaximumAudio) {
    ravlin_model m;
    ravlin::moonshine::test::mark_capabilities(m);
    // Gets the model but no hyperparameters, so it has nothing to compute an audio limit from. The
    // 7 expected below is therefore not a value derived from keys; the header test checks the
    // derived one.
    mss::apply_family_invariants(m);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.supports_streaming, 1);
    // The whole word is compared, so an extra feature bit fails the test as surely as a missing
    // one.
    EXPECT_EQ(m.features, (uint64_t{1} << RAVLIN_FEATURE_PNC) | (uint64_t{1} << 3));
    EXPECT_EQ(m.caps.supports_lang_detect, 1);
    EXPECT_EQ(m.caps.max_audio_ms, 7);

    struct Case {
        int32_t p, frame_len;
        int64_t ms;
    };
    // The limit is the smaller of two bounds: samples per position at 16 samples per millisecond,
    // and 250 ms per position. For 448 positions of 80 samples that is min(8960, 112000). With
    // 2000 samples the first bound grows to 224000, so 112000 wins. In the last row the product of
    // the two fields is about 4.6e18, and a further factor of 4 would leave the int64 range, so
    // the order of the arithmetic matters there.
    const std::vector<Case> cases = {
        {448, 80, 8960},           // min(448 * 80 * 4 / 16, 448 * 250)
        {448, 2000, 448 * 250},    // long frames: the position bound
        {1, 3, 0},                 // 12 samples are under a millisecond
        {0, 80, 0},
        {64, 0, 0},
        {INT32_MAX, INT32_MAX, int64_t{INT32_MAX} * 250},  // 64-bit arithmetic
    };
    // A fresh struct per case, with just these two fields set, keeps one case from leaking into
    // the next.
    for (const auto& c : cases) {
        mss::MoonshineStreamingHParams hp;
        hp.max_position_embeddings = c.p;
        hp.frame_len = c.frame_len;
        EXPECT_EQ(mss::moonshine_streaming_max_audio_ms(hp), c.ms) << c.p << " x " << c.frame_len;
    }
}

// Reads a whole header and checks what ends up in the model, the tokenizer and the capabilities
// together.
TEST(MoonshineStreamingHParams, ModelHeader) {
    struct Case {
        const char* what;
        Edit edit;
        std::string variant;
        bool translate;
        bool streaming;
    };
    // A missing variant and an empty one both end as the family name, while other text is taken as
    // it stands. The capability keys in the file override the family values: translate goes from 0
    // to 1 and streaming from 1 to 0.
    const std::vector<Case> cases = {
        {"defaults", {}, "moonshine-streaming", false, true},
        {"empty variant", [](auto& w) { w.set_str("stt.variant", ""); }, "moonshine-streaming", false, true},
        {"variant from the file", [](auto& w) { w.set_str("stt.variant", "small"); }, "small", false, true},
        {"the file turns translate on", [](auto& w) { w.set_bool("stt.capability.translate", true); },
         "moonshine-streaming", true, true},
        {"and streaming off", [](auto& w) { w.set_bool("stt.capability.streaming", false); }, "moonshine-streaming",
         false, false},
    };
    for (const auto& c : cases) {
        ravlin::moonshine::test::KeyFile f([](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_keys(w, {}); }, c.edit);
        ravlin_model m;
        ravlin::moonshine::test::mark_capabilities(m);
        // A leftover value, so that the check for an empty name below proves the header read
        // clears it.
        m.backend_name = "stale";
        ravlin::Tokenizer tok;
        mss::MoonshineStreamingHParams hp;
        ASSERT_EQ(mss::read_model_header(f.loader, m, tok, hp), RAVLIN_OK) << c.what;
        EXPECT_EQ(m.variant, c.variant) << c.what;
        EXPECT_TRUE(m.backend_name.empty());
        EXPECT_EQ(m.caps.supports_translate, c.translate ? 1 : 0) << c.what;
        EXPECT_EQ(m.caps.supports_streaming, c.streaming ? 1 : 0) << c.what;
        // 64 positions * 80 samples * 4 / 16 = 1280 ms, well under the other bound of 64 * 250 =
        // 16000 ms.
        EXPECT_EQ(m.caps.max_audio_ms, 64 * 80 * 4 / 16);
        // The escaped bytes are U+2581 in UTF-8, the mark SentencePiece vocabularies use for a
        // word start. Finding the token shows that the tokenizer was filled from the same file.
        EXPECT_EQ(tok.find("\xE2\x96\x81world"), 4);
    }
    // A refused hyperparameter must fail the whole header read with the load status, not leave a
    // model with a zero frame length.
    ravlin::moonshine::test::KeyFile bad([](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_keys(w, {}); },
                                         [](auto& w) { w.set_u32(P + "encoder.frame_len", 0); });
    ravlin_model m;
    ravlin::Tokenizer tok;
    mss::MoonshineStreamingHParams hp;
    ravlin::test_seams::LogCapture quiet;
    EXPECT_EQ(mss::read_model_header(bad.loader, m, tok, hp), RAVLIN_ERR_GGUF_LOAD);
}
