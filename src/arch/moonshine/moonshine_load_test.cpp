/*
 * Checks how the keys of a GGUF file become MoonshineHParams and a filled model header, and which
 * keys are refused. The table cases start from the fixture's key set, apply one Edit to the writer
 * and read the result back, so a row states just its difference from a file that loads. read_keys
 * drives the hparams reader alone, while the header tests go through read_model_header, which also
 * fills the model's capabilities and the tokenizer. The invariants test uses no file: it marks a
 * model's capabilities and looks at which marks survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_test_support.h"
#include "fixtures/moonshine_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
using ms::test::Edit;
using ms::test::remove_key;

namespace {

// Builds the key file with the default geometry, applies the edit and parses into the caller's hp.
// The reader lambda captures hp by reference, so the parsed values can be examined after the call,
// next to the returned status and error lines.
ms::test::Outcome read_keys(const Edit& edit, ms::MoonshineHParams& hp) {
    return ms::test::read_file([](fx::GgufWriter& w) { fx::moonshine_gguf_keys(w, {}); }, edit,
                               [&](const ravlin::Loader& l) { return ms::read_moonshine_hparams(l.gguf, hp); });
}

// Prefix of the model's own keys. Keys under stt.frontend, stt.capability, general and tokenizer
// lie outside it and are spelled out in full where they are edited.
const std::string P = "stt.moonshine.";

}  // namespace

// Reads the unedited fixture, so the numbers below mirror its default geometry and must change
// together with it. The other tables lean on the same numbers, for example the width of 32 in
// their expected messages.
TEST(MoonshineHParams, ReadsEveryKey) {
    ms::MoonshineHParams hp;
    const auto out = read_keys({}, hp);
    // The last error is streamed only if there is one, since back() on an empty vector is
    // undefined.
    ASSERT_EQ(out.status, RAVLIN_OK) << (out.errors.empty() ? "" : out.errors.back());
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(hp.enc_n_layers, 2);
    EXPECT_EQ(hp.enc_d_model, 32);
    EXPECT_EQ(hp.enc_n_heads, 2);
    EXPECT_EQ(hp.enc_n_kv_heads, 2);  // absent: the head count
    EXPECT_EQ(hp.enc_ffn_dim, 64);
    EXPECT_EQ(hp.enc_activation, "gelu");
    EXPECT_EQ(hp.dec_n_kv_heads, 2);
    EXPECT_EQ(hp.dec_ffn_dim, 48);
    EXPECT_EQ(hp.dec_activation, "silu");
    EXPECT_EQ(hp.vocab_size, 32);
    EXPECT_EQ(hp.max_position_embeddings, 64);
    EXPECT_EQ(hp.bos_token_id, 1);
    EXPECT_EQ(hp.eos_token_id, 2);
    EXPECT_EQ(hp.pad_token_id, 0);
    EXPECT_EQ(hp.decoder_start_token_id, 1);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
    // The first and last channel counts equal the encoder width of 32, which the reader insists
    // on; the middle one, 48, is free.
    EXPECT_EQ(hp.conv_channels, (std::vector<int32_t>{32, 48, 32}));
    EXPECT_EQ(hp.conv_kernel_sizes, (std::vector<int32_t>{7, 3, 3}));
    EXPECT_EQ(hp.conv_strides, (std::vector<int32_t>{4, 2, 2}));
    EXPECT_EQ(hp.frontend_type, "raw");
    EXPECT_EQ(hp.sample_rate, 16000);
    // The three flags share one expectation, so a failure says that one of them is set but not
    // which.
    EXPECT_FALSE(hp.lang_detect || hp.translate || hp.timestamps);

    // A null GGUF context is a caller's mistake and has its own status, distinct from the load
    // error that a malformed file gives.
    EXPECT_EQ(ms::read_moonshine_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Files that differ from the fixture and must still load. The edit of a row makes the difference,
// and its second lambda checks what was stored.
TEST(MoonshineHParams, DefaultsAndAcceptedForms) {
    const std::vector<ravlin::moonshine::test::Accepted<ms::MoonshineHParams>> cases = {
        {"optional keys absent",
         [](auto& w) {
             // The joined key is a temporary string. It lives until the end of the full
             // expression, so the pointer from c_str() stays valid throughout the remove_key call.
             for (const char* k : {"decoder.tie_word_embeddings", "partial_rotary_factor", "rope_theta",
                                   "attention_bias", "conv_stem.groupnorm_num_groups", "conv_stem.groupnorm_eps"})
                 remove_key(w, (P + k).c_str());
         },
         [](const auto& hp) {
             // With the keys gone, the reader has to supply these values itself. Tied embeddings,
             // no attention bias and one norm group are also the values that the refusal table
             // lets through, so leaving those keys out cannot cause a refusal.
             EXPECT_TRUE(hp.tie_word_embeddings);
             EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
             EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
             EXPECT_FALSE(hp.attention_bias);
             EXPECT_EQ(hp.groupnorm_num_groups, 1);
             EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
         }},
        {"key/value heads other than the heads pass the checks",
         [](auto& w) {
             w.set_u32(P + "encoder.n_kv_heads", 1);
             // 32 is not a multiple of 7, yet the file loads: the divisibility check covers
             // n_heads, and a key/value head count is stored as given.
             w.set_u32(P + "decoder.n_kv_heads", 7);
         },
         [](const auto& hp) {
             EXPECT_EQ(hp.enc_n_kv_heads, 1);
             EXPECT_EQ(hp.dec_n_kv_heads, 7);
         }},
        {"stem arrays as u32, middle channel free",
         [](auto& w) {
             // The reader takes u32 as well as i32 elements and stores both as int32_t. The middle
             // count of 5 passes because only the outer two are compared with the encoder width.
             w.set_arr_u32(P + "conv_stem.channels", {32, 5, 32});
             w.set_arr_u32(P + "conv_stem.strides", {64, 3, 2});
         },
         [](const auto& hp) {
             EXPECT_EQ(hp.conv_channels, (std::vector<int32_t>{32, 5, 32}));
             EXPECT_EQ(hp.conv_strides, (std::vector<int32_t>{64, 3, 2}));
         }},
        {"rotary factor of exactly 1", [](auto& w) { w.set_f32(P + "partial_rotary_factor", 1.0f); },
         [](const auto& hp) { EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 1.0f); }},
        {"stored-only flags",
         [](auto& w) {
             // These flags are copied into hp without a check on their value. Translate has no
             // edit here and must stay false, which shows that the flags are read independently of
             // one another.
             w.set_bool("stt.capability.lang_detect", true);
             w.set_bool("stt.capability.timestamps", true);
         },
         [](const auto& hp) {
             EXPECT_TRUE(hp.lang_detect);
             EXPECT_TRUE(hp.timestamps);
             EXPECT_FALSE(hp.translate);
         }},
    };
    ravlin::moonshine::test::expect_accepted(cases, read_keys);
}

// Each refusal is status 4 with exactly one error line; where several things
// are wrong the first check in order speaks.
TEST(MoonshineHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    // Ordered comparisons with NaN are false, so a range test written as x <= 0 || x > 1 would let
    // it pass. Its row demands a refusal, and that needs a test that asks whether the value is
    // inside the range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Some rows sit right on a boundary. With 32 heads a head has 32 / 32 = 1 dimension, and 0.9
    // of it rounds down to 0 rotated ones; with 2 heads it has 16, of which 1e-38 also leaves 0.
    // The token ids 0x80000000 and 0xFFFFFFFF do not fit an int32_t, and the messages show them as
    // positive numbers, so the range check has to see the unsigned value before it is narrowed.
    const std::vector<ravlin::moonshine::test::Refusal> cases = {
        // Key readers.
        {[](auto& w) { remove_key(w, (P + "encoder.n_layers").c_str()); },
         "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        {[](auto& w) { w.set_i32(P + "decoder.vocab_size", 32); },
         "moonshine: required KV \"stt.moonshine.decoder.vocab_size\" missing or wrong type"},
        {[](auto& w) { remove_key(w, (P + "decoder_start_token_id").c_str()); },
         "moonshine: required KV \"stt.moonshine.decoder_start_token_id\" missing or wrong type"},
        {[](auto& w) { w.set_u32(P + "encoder.activation", 1); },
         "moonshine: required KV \"stt.moonshine.encoder.activation\" missing or wrong type"},
        {[](auto& w) { remove_key(w, "stt.frontend.type"); },
         "moonshine: required KV \"stt.frontend.type\" missing or wrong type"},
        {[](auto& w) { w.set_i32(P + "encoder.n_kv_heads", 2); },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {[](auto& w) { w.set_i32(P + "pad_head_dim_to_multiple_of", 8); },
         "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
        {[](auto& w) { w.set_f64(P + "rope_theta", 10000.0); }, "moonshine: KV stt.moonshine.rope_theta has wrong type"},
        {[](auto& w) { w.set_u32(P + "decoder.tie_word_embeddings", 1); },
         "moonshine: optional KV \"stt.moonshine.decoder.tie_word_embeddings\" has wrong type"},
        {[](auto& w) { w.set_str("stt.capability.timestamps", "yes"); },
         "moonshine: optional KV \"stt.capability.timestamps\" has wrong type"},
        {[](auto& w) { remove_key(w, (P + "conv_stem.channels").c_str()); },
         "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        {[](auto& w) { w.set_u32(P + "conv_stem.kernel_sizes", 3); },
         "moonshine: KV stt.moonshine.conv_stem.kernel_sizes is not an array"},
        {[](auto& w) { w.set_arr_f32(P + "conv_stem.strides", {4, 2, 2}); },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        // The checks, in order.
        {[](auto& w) { w.set_u32(P + "encoder.ffn_dim", 0); }, "moonshine: encoder hparams must be positive"},
        {[](auto& w) { w.set_u32(P + "encoder.n_heads", 3); },
         "moonshine: enc d_model (32) not divisible by n_heads (3)"},
        {[](auto& w) { w.set_u32(P + "decoder.max_position_embeddings", 0); },
         "moonshine: decoder hparams must be positive"},
        {[](auto& w) { w.set_u32(P + "decoder.n_heads", 5); },
         "moonshine: dec d_model (32) not divisible by n_heads (5)"},
        {[](auto& w) { w.set_u32(P + "decoder.d_model", 64); },
         "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
        {[](auto& w) { w.set_str(P + "encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {[](auto& w) { w.set_str(P + "decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {[](auto& w) { w.set_bool(P + "decoder.tie_word_embeddings", false); },
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {[](auto& w) { w.set_bool(P + "attention_bias", true); },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine: KV stt.moonshine.partial_rotary_factor = 0 lies outside (0, 1]"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", -0.5f); },
         "moonshine: KV stt.moonshine.partial_rotary_factor = -0.5 lies outside (0, 1]"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 1.5f); },
         "moonshine: KV stt.moonshine.partial_rotary_factor = 1.5 lies outside (0, 1]"},
        {[nan](auto& w) { w.set_f32(P + "partial_rotary_factor", nan); },
         "moonshine: KV stt.moonshine.partial_rotary_factor = nan lies outside (0, 1]"},
        {[](auto& w) { w.set_str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {[](auto& w) { w.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {[](auto& w) { w.set_arr_i32(P + "conv_stem.kernel_sizes", {7, 3}); },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)"},
        {[](auto& w) { w.set_arr_i32(P + "conv_stem.channels", {32, 7, 16}); },
         "moonshine: conv stem channels [32, 7, 16] disagree with enc_d_model=32"},
        {[](auto& w) { w.set_arr_i32(P + "conv_stem.channels", {16, 7, 32}); },
         "moonshine: conv stem channels [16, 7, 32] disagree with enc_d_model=32"},
        {[](auto& w) { w.set_u32(P + "conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {[](auto& w) { w.set_u32(P + "bos_token_id", 0x80000000u); },
         "moonshine: KV stt.moonshine.bos_token_id = 2147483648 lies outside [0, 1048575] (the vocabulary ceiling)"},
        {[](auto& w) { w.set_u32(P + "pad_token_id", 0xFFFFFFFFu); },
         "moonshine: KV stt.moonshine.pad_token_id = 4294967295 lies outside [0, 1048575] (the vocabulary ceiling)"},
        {[](auto& w) { w.set_arr_i32(P + "conv_stem.strides", {64, 0, 2}); },
         "moonshine: KV stt.moonshine.conv_stem.strides[1] = 0 lies outside [1, 1023] (the kernel ceiling)"},
        {[](auto& w) { w.set_f32(P + "conv_stem.groupnorm_eps", -1.0f); },
         "moonshine: KV stt.moonshine.conv_stem.groupnorm_eps = -1 lies outside (0, 1]"},
        // Heads too narrow to rotate anything.
        {[](auto& w) { w.set_u32(P + "encoder.n_heads", 32); },
         "moonshine: a head of 1 dimensions (encoder.d_model / encoder.n_heads) rotates 0 of them with "
         "partial_rotary_factor 0.9 (at least 2)"},
        {[](auto& w) { w.set_f32(P + "partial_rotary_factor", 1e-38f); },
         "moonshine: a head of 16 dimensions (encoder.d_model / encoder.n_heads) rotates 0 of them with "
         "partial_rotary_factor 1e-38 (at least 2)"},
        // First failure wins.
        {[](auto& w) {
             // The order of the edits does not matter. The encoder sizes are checked before the
             // sample rate, so the zero layer count is what gets reported.
             w.set_u32("stt.frontend.sample_rate", 22050);
             w.set_u32(P + "encoder.n_layers", 0);
         },
         "moonshine: encoder hparams must be positive"},
        {[](auto& w) {
             // Three faults at once: attention bias is checked ahead of the sample rate and the
             // group count, so it alone is reported.
             w.set_u32(P + "conv_stem.groupnorm_num_groups", 4);
             w.set_u32("stt.frontend.sample_rate", 22050);
             w.set_bool(P + "attention_bias", true);
         },
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {[](auto& w) {
             // The widths 32 and 48 are compared before the activation name is looked at.
             w.set_u32(P + "decoder.d_model", 48);
             w.set_str(P + "encoder.activation", "relu");
         },
         "moonshine: encoder d_model (32) != decoder d_model (48); cross-attn would mismatch"},
        {[](auto& w) {
             // A wrong element type is found while the keys are read, which comes before the value
             // checks. So it wins over the 3 heads that do not divide 32.
             w.set_arr_f32(P + "conv_stem.strides", {1, 1, 1});
             w.set_u32(P + "encoder.n_heads", 3);
         },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
    };
    // The hparams type is named here because a Refusal row, unlike an Accepted one, does not carry
    // it.
    ravlin::moonshine::test::expect_refusals<ms::MoonshineHParams>(cases, read_keys);
}

// Calls the invariants step on its own, without a file, to separate what it sets from what it must
// leave alone.
TEST(MoonshineHParams, InvariantsChangeOnlyTheirFields) {
    ravlin_model m;
    // Fills the capabilities with marks first. On a freshly built model, a field that was wrongly
    // reset could look the same as one that was never touched.
    ms::test::mark_capabilities(m);
    ms::apply_family_invariants(m);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    // Exact equality fails both if bit 3 is lost and if some further bit appears. The 64-bit one
    // keeps the shift valid for feature numbers above 31.
    EXPECT_EQ(m.features, (uint64_t{1} << RAVLIN_FEATURE_PNC) | (uint64_t{1} << 3));
    // Untouched.
    EXPECT_EQ(m.caps.supports_lang_detect, 1);
    EXPECT_EQ(m.caps.supports_streaming, 0);
    // A limit derived from positions is a multiple of 250 ms, so 7 cannot be mistaken for a
    // computed value.
    EXPECT_EQ(m.caps.max_audio_ms, 7);
}

// Reads whole headers. It covers the variant name with its fallback, the audio limit derived from
// the position count, and the order in which fixed capabilities and the file's own flags are
// applied.
TEST(MoonshineHParams, ModelHeader) {
    struct Case {
        // Names the row in failure messages, since the rows share the same expectations.
        const char* what;
        fx::MoonshineGeometry g;
        Edit edit;
        std::string variant;
        // Expected as positions times 250 ms: 64 * 250 = 16000. That it equals the sample rate
        // number is chance; the units differ.
        int64_t max_audio_ms;
        bool translate;
    };
    // The smallest decoder that still passes the positivity check, giving a limit of exactly one
    // 250 ms step.
    fx::MoonshineGeometry one_position;
    one_position.max_positions = 1;
    const std::vector<Case> cases = {
        {"defaults", {}, {}, "moonshine", 64 * 250, false},
        {"variant from the file", {}, [](auto& w) { w.set_str("stt.variant", "tiny"); }, "tiny", 16000, false},
        {"empty variant", {}, [](auto& w) { w.set_str("stt.variant", ""); }, "moonshine", 16000, false},
        {"translate turned back on by the file", {}, [](auto& w) { w.set_bool("stt.capability.translate", true); },
         "moonshine", 16000, true},
        {"one position is 250 ms", one_position, {}, "moonshine", 250, false},
        {"real width", fx::MoonshineGeometry::small(), {}, "moonshine", 194 * 250, false},
    };
    for (const auto& c : cases) {
        // The loader belongs to this object, so it has to outlive the header read below.
        ms::test::KeyFile f([&](fx::GgufWriter& w) { fx::moonshine_gguf_keys(w, c.g); }, c.edit);
        ravlin_model m;
        ms::test::mark_capabilities(m);
        // Leftovers planted on purpose: the read has to clear the backend name and the language
        // list instead of keeping what an earlier use of the model left there.
        m.backend_name = "stale";
        m.set_languages({"xx"});
        ravlin::Tokenizer tok;
        ms::MoonshineHParams hp;
        // An assertion rather than an expectation, because the checks below make no sense on a
        // half-filled model. It leaves the test, so later rows do not run after a failure.
        ASSERT_EQ(ms::read_model_header(f.loader, m, tok, hp), RAVLIN_OK) << c.what;
        EXPECT_EQ(m.variant, c.variant) << c.what;
        EXPECT_TRUE(m.backend_name.empty());
        EXPECT_EQ(m.caps.n_languages, 0);
        EXPECT_EQ(m.caps.max_audio_ms, c.max_audio_ms) << c.what;
        // The invariants turn translate off, and the row that sets the flag in the file expects it
        // on. The file's flags must therefore be applied after the invariants.
        EXPECT_EQ(m.caps.supports_translate, c.translate ? 1 : 0) << c.what;
        EXPECT_EQ(m.caps.sample_rate, 16000);
        EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
        EXPECT_EQ(hp.max_position_embeddings, c.g.max_positions);
        EXPECT_EQ(tok.eos_id, 2);
        // The three escaped bytes are the UTF-8 form of U+2581, the SentencePiece mark for a word
        // start, so token() gives the stored piece and not decoded text. The escape ends before
        // the h, which is not a hex digit.
        EXPECT_EQ(tok.token(3), "\xE2\x96\x81hello");
    }
}

// Failures from the capability, language, tokenizer and hparams keys all have to reach the caller
// through read_model_header.
TEST(MoonshineHParams, ModelHeaderRefusals) {
    struct Case {
        Edit edit;
        ravlin_status status;
    };
    // A tokenizer model that is not supported is told apart from a broken file: it gives the
    // not-implemented status, while missing or mistyped keys give the load error.
    const std::vector<Case> cases = {
        {[](auto& w) { w.set_u32("stt.capability.streaming", 1); }, RAVLIN_ERR_GGUF_LOAD},
        {[](auto& w) { w.set_str("general.languages", "en"); }, RAVLIN_ERR_GGUF_LOAD},
        {[](auto& w) { remove_key(w, "tokenizer.ggml.tokens"); }, RAVLIN_ERR_GGUF_LOAD},
        {[](auto& w) { w.set_str("tokenizer.ggml.model", "wordpiece"); }, RAVLIN_ERR_NOT_IMPLEMENTED},
        {[](auto& w) { w.set_u32(P + "decoder.n_heads", 3); }, RAVLIN_ERR_GGUF_LOAD},
    };
    for (const auto& c : cases) {
        ms::test::KeyFile f([](fx::GgufWriter& w) { fx::moonshine_gguf_keys(w, {}); }, c.edit);
        ravlin_model m;
        ravlin::Tokenizer tok;
        ms::MoonshineHParams hp;
        // Declared after the key file and scoped to one row, so it covers the header read and
        // nothing from the next row.
        ravlin::test_seams::LogCapture quiet;
        // An expectation, so that one wrong status does not hide the rows after it.
        EXPECT_EQ(ms::read_model_header(f.loader, m, tok, hp), c.status);
    }
}
