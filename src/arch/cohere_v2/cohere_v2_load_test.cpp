/*
 * Tests how cv::read_header and cv::read_hparams turn the keys of a GGUF file into
 * hyperparameters, a tokenizer and model capabilities, and how they refuse bad ones. Most tests
 * describe a model as a Geometry, let the fixture write its keys, apply an optional Edit on the
 * stored keys, and load the result through header(), which gathers status, parsed values and log
 * lines in one Header. The accepted cases then inspect the parsed values, while the refused cases
 * compare the exact error text. Two further tests stand apart: one covers the float to double
 * conversion, the other checks that the fixture's front-end tables match the sizes read from the
 * keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/cohere_v2_text.h"
#include "audio_llm/audio_llm_test_support.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/cohere_v2_fixture.h"
#include "runtime/weights.h"

namespace fx = ravlin::fixtures;
namespace cv = ravlin::cohere_v2;
using namespace ravlin::audio_llm::test;

namespace {

using Geometry = fx::CohereV2Geometry;

// Everything one load leaves behind. After a refusal only status, errors and warnings are examined
// by the tests; model, hp and text may then be partly filled, because reading stops at the first
// failure.
struct Header {
    ravlin_model model;
    cv::HParams hp;
    cv::TextProcessor text;
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors, warnings;
};

// Starts from the default Geometry and hands back a changed copy, so a table row states just what
// differs from the tiny model and rows cannot affect each other.
Geometry with(const std::function<void(Geometry&)>& change) {
    Geometry g;
    change(g);
    return g;
}

// Runs one load from start to end. A Geometry change is written as a consistent set of keys, while
// edit alters the keys themselves, which is how a test gets a missing key or one of the wrong
// type. The result lives on the heap, so the caller can keep it after the KeyFile and the log
// capture are gone.
std::unique_ptr<Header> header(const Geometry& g, const Edit& edit = {}) {
    KeyFile f([g](fx::GgufWriter& w) { fx::cohere_v2_gguf_keys(w, g); }, edit);
    auto h = std::make_unique<Header>();
    // The capture has to exist before read_header runs, or the lines it logs would be missed.
    ravlin::test_seams::LogCapture log;
    h->status = cv::read_header(f.loader, h->model, h->hp, h->text);
    // Errors and warnings are kept apart and in the order logged. Lines of other levels are
    // dropped, so extra informational output does not break the exact comparisons in the tests.
    for (const auto& [level, text] : log.lines()) {
        if (level == RAVLIN_LOG_ERROR) h->errors.push_back(text);
        if (level == RAVLIN_LOG_WARN) h->warnings.push_back(text);
    }
    return h;
}

// Key and value are captured by copy, because the Edit runs later, inside header(), when the
// arguments of this call may be gone.
Edit set_f32(const std::string& key, float v) {
    return [key, v](fx::GgufWriter& w) { w.set_f32(key, v); };
}

// Prefix of the model's own keys. Keys under "stt.frontend.", "stt.capability.", "general." and
// "tokenizer.ggml." lie outside it and are spelled out where used.
const std::string k_p = "stt.cohere_v2.";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// Baseline for the other tests: the unchanged tiny Geometry must load without an error or a
// warning. If this fails, failures in the tables below say little, since their rows are small
// changes to the same model.
TEST(CohereV2HParams, ReadsTheTinyModel) {
    const Geometry g;
    const auto h = header(g);
    // The test stops here on a refusal, as the values below would mean nothing. The emptiness
    // check keeps the message from indexing an empty vector when a load fails without logging.
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors[0]);
    EXPECT_TRUE(h->errors.empty());
    EXPECT_TRUE(h->warnings.empty());
    const cv::HParams& hp = h->hp;
    // The two lists match by position, so a field added to one needs its value at the same place
    // in the other. The numbers depend on each other: 2 heads of 8 give the width 16, and factor 4
    // with stride 2 gives 2 stages.
    EXPECT_EQ(std::vector<int32_t>({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_d_ff,
                                    hp.enc_max_positions, hp.conv_kernel, hp.subsampling_factor,
                                    hp.subsampling_channels, hp.subsampling_kernel, hp.subsampling_stride,
                                    hp.subsampling_stages, hp.n_mels}),
              std::vector<int32_t>({2, 16, 2, 8, 32, 5000, 3, 4, 4, 3, 2, 2, 16}));
    EXPECT_TRUE(hp.enc_mlp_bias && hp.enc_attn_out_bias && hp.conv_bias);
    // Compared with no tolerance, so a reader that rescaled or rounded one of these values would
    // fail.
    EXPECT_EQ(std::vector<float>({hp.enc_ffn_residual_scale, hp.enc_rms_norm_eps, hp.enc_rope_theta, hp.conv_bn_eps,
                                  hp.dec_rms_norm_eps, hp.dec_rope_theta, hp.chunk_max_clip_s, hp.chunk_overlap_s,
                                  hp.boundary_gn_eps, hp.pre_emphasis, hp.f_min, hp.f_max, hp.dither}),
              std::vector<float>({0.5f, 1e-5f, 10000.0f, 1e-5f, 1e-5f, 10000.0f, 30.0f, 5.0f, 1e-5f, 0.97f, 0.0f,
                                  8000.0f, 0.0f}));
    // The vocabulary size comes from the fixture's piece list rather than a literal, so adding a
    // piece to the fixture does not break the expectations.
    const int32_t V = static_cast<int32_t>(g.vocab.pieces.size());
    EXPECT_EQ(std::vector<int32_t>({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_d_ff, hp.dec_max_positions, hp.vocab_size,
                                    hp.decoder_start_id, hp.max_length}),
              std::vector<int32_t>({2, 16, 2, 1, 8, 32, 1024, V, g.vocab.id("<|startoftranscript|>"), 64}));
    // Start and bos are the same token in this vocabulary: decoder_start_id above is also expected
    // to be the id of "<|startoftranscript|>".
    EXPECT_EQ(std::vector<int32_t>({hp.eos_id, hp.bos_id, hp.pad_id, hp.unk_id}),
              std::vector<int32_t>({g.vocab.id("<|endoftext|>"), g.vocab.id("<|startoftranscript|>"),
                                    g.vocab.id("<pad>"), g.vocab.id("<unk>")}));
    EXPECT_EQ(hp.prefix_ids, g.prefix_ids);
    EXPECT_EQ(hp.languages, g.languages);
    EXPECT_EQ(hp.language_ids, g.language_ids);
    EXPECT_EQ(hp.auto_language_id, g.vocab.id("<|auto|>"));
    EXPECT_EQ(hp.styles, g.styles);
    EXPECT_EQ(hp.style_ids, g.style_ids);
    EXPECT_EQ(hp.default_style, "verbatim");
    EXPECT_EQ(hp.no_space_languages, std::vector<std::string>({"ja", "zh"}));
    // Layers 0 and 1 are indices into the 2 encoder layers; the refusal table shows that index 2
    // is turned down for both. The timestamp factor 4 has to equal the subsampling factor checked
    // above.
    EXPECT_EQ(std::vector<int32_t>({hp.chunk_energy_window, hp.ctc_layer, hp.ctc_n_classes, hp.ctc_blank_id,
                                    hp.boundary_layer, hp.boundary_hidden, hp.boundary_kernel, hp.boundary_mel_kernel,
                                    hp.ts_subsampling_factor, hp.ts_window_frames, hp.ts_min_duration_frames}),
              std::vector<int32_t>({1600, 0, g.vocab.ctc_n_classes(), g.vocab.n_labels, 1, 8, 3, 3, 4, 8, 1}));
    EXPECT_EQ(hp.boundary_dilations, std::vector<int32_t>({1, 2}));
    EXPECT_EQ(hp.ts_penalty, 0.1);  // the decimal the float stands for, not its exact value
    EXPECT_EQ(std::vector<int32_t>({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}),
              std::vector<int32_t>({16000, 64, 48, 32}));
    EXPECT_EQ(hp.pad_mode, "constant");
    EXPECT_EQ(hp.normalize, "per_feature");
    // The tokenizer and the decoder must agree on the size: the refusal table turns down a
    // vocab_size one above or one below the number of pieces.
    EXPECT_EQ(h->text.n_pieces(), V);

    const ravlin_model& m = h->model;
    // This is the default name. The next test shows that an empty stt.variant leaves it in place
    // and a non-empty one replaces it.
    EXPECT_EQ(m.variant, "cohere-transcribe-2.0");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_WORD);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    // Checks the unsupported bits as well as the supported ones: of bits 0 to 15 exactly 2, 3 and
    // 11 may be set, so a feature switched on by accident fails too. The streamed bit tells which
    // one.
    for (unsigned bit = 0; bit < 16; ++bit)
        EXPECT_EQ(ravlin_model_supports(&m, bit), bit == 2 || bit == 3 || bit == 11) << bit;
    EXPECT_FALSE(m.context_limited);

    // A null GGUF handle is a caller's mistake, not a bad file, so it gets a different status from
    // the load errors and logs nothing. A fresh capture is needed because the one in header()
    // ended with that call.
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(cv::read_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines().empty());
}

// Variations the loader must accept, several of them the nearest good neighbour of a row in the
// refusal table. Such pairs fix where a limit lies, so change both sides when a limit moves.
TEST(CohereV2HParams, AcceptedVariationsAndDefaults) {
    // Builds an Edit that removes several keys in one go. The list is copied into the inner
    // lambda, since the Edit runs long after this call has returned.
    const auto drops = [](std::vector<std::string> keys) -> Edit {
        return [keys](fx::GgufWriter& w) {
            for (const auto& k : keys) fx::apply_key_edit(w, fx::KeyEdit::drop(k));
        };
    };
    // One accepted model: the Geometry that is written, the Edit on its keys, and a check of what
    // the load produced. An empty {} in the second or third place means the tiny model or no edit.
    const struct Case {
        const char* name;
        Geometry g;
        Edit edit;
        std::function<void(const Header&)> check;
    } cases[] = {
        {"optional keys absent take their defaults",
         with([](Geometry& g) {
             // These are the opposite of the expected defaults. If a key were still read instead
             // of being absent, the check would see false or "reflect" and fail.
             g.enc_mlp_bias = g.enc_attn_out_bias = g.conv_bias = false;
             g.pad_mode = "reflect";
         }),
         drops({k_p + "encoder.mlp_bias", k_p + "encoder.attention_output_bias", k_p + "encoder.conv_bias",
                k_p + "encoder.attention_bias", k_p + "encoder.qk_norm", k_p + "decoder.mlp_bias",
                k_p + "decoder.attention_bias", k_p + "decoder.tied_head", "stt.frontend.pad_mode"}),
         [](const Header& h) {
             // The other dropped keys are tested through the OK status alone. A default of false
             // for qk_norm or tied_head, or of true for attention_bias or the decoder's mlp_bias,
             // would hit one of the refusals listed in the next test.
             EXPECT_TRUE(h.hp.enc_mlp_bias && h.hp.enc_attn_out_bias && h.hp.conv_bias);
             EXPECT_EQ(h.hp.pad_mode, "constant");
         }},
        {"the bias switches as written", with([](Geometry& g) { g.enc_mlp_bias = g.conv_bias = false; }), {},
         [](const Header& h) {
             EXPECT_FALSE(h.hp.enc_mlp_bias);
             // Left at true between two switches set to false, so a reader that mixed up the three
             // keys would be noticed.
             EXPECT_TRUE(h.hp.enc_attn_out_bias);
             EXPECT_FALSE(h.hp.conv_bias);
         }},
        {"tokenizer ids stored as int32", {},
         [](fx::GgufWriter& w) {
             // The three ids differ from one another, so reading one key in place of another would
             // show in the check.
             w.set_i32("tokenizer.ggml.eos_token_id", 1);
             w.set_i32("tokenizer.ggml.bos_token_id", 3);
             w.set_i32("tokenizer.ggml.padding_token_id", 2);
         },
         [](const Header& h) {
             EXPECT_EQ(std::vector<int32_t>({h.hp.eos_id, h.hp.bos_id, h.hp.pad_id}), std::vector<int32_t>({1, 3, 2}));
         }},
        {"factor 8 with stride 2 has three stages",
         with([](Geometry& g) { g.subsampling_factor = g.ts_subsampling_factor = 8; }), {},
         [](const Header& h) { EXPECT_EQ(h.hp.subsampling_stages, 3); }},
        {"1025 CTC classes with blank 1024",
         with([](Geometry& g) {
             // The blank here is the last class, 1025 - 1 = 1024. The refusal table moves the
             // blank of the tiny model to 0 and expects the load to fail.
             g.ctc_n_classes = 1025;
             g.ctc_blank_id = 1024;
         }),
         {}, [](const Header& h) { EXPECT_EQ(h.hp.ctc_blank_id, 1024); }},
        {"ten prefix ids with max_length 13",
         with([](Geometry& g) {
             // Together with the refused max_length 12 for the same ten ids, this fixes the limit:
             // 10 + 3 = 13 is the smallest length accepted. Repeating one id ten times is allowed,
             // as prefix ids need not be distinct.
             g.prefix_ids.assign(10, g.vocab.id("<|startoftranscript|>"));
             g.max_length = 13;
         }),
         {}, [](const Header& h) { EXPECT_EQ(h.hp.prefix_ids.size(), 10u); }},
        {"d_model 1024 as 8 heads of 128",
         with([](Geometry& g) {
             // 8 heads of 128 make 1024, so width and heads agree. encoder_d_model is the
             // decoder's record of the encoder width and has to change along with it, or the
             // decoder layout check refuses the file.
             g.enc_d_model = g.encoder_d_model = 1024;
             g.enc_n_heads = 8;
             g.enc_head_dim = 128;
         }),
         {}, [](const Header& h) { EXPECT_EQ(h.hp.enc_d_model, 1024); }},
        {"n_fft 512 over a 400-sample window",
         with([](Geometry& g) {
             // The window may be shorter than the transform: 400 samples fit into 512. The refusal
             // table has n_fft 400 with the same window, and a window of 65 over the tiny
             // transform of 64.
             g.n_fft = 512;
             g.win_length = 400;
         }),
         {}, [](const Header& h) { EXPECT_EQ(h.hp.n_fft, 512); }},
        {"no languages at all", with([](Geometry& g) { g.languages.clear(), g.language_ids.clear(); }), {},
         [](const Header& h) { EXPECT_TRUE(h.hp.languages.empty()); }},
        {"dilations themselves are free above 0", with([](Geometry& g) { g.boundary_dilations = {1, 4, 9}; }), {},
         [](const Header& h) { EXPECT_EQ(h.hp.boundary_dilations, std::vector<int32_t>({1, 4, 9})); }},
        {"an empty stt.variant keeps the default", {}, set_str("stt.variant", ""),
         [](const Header& h) { EXPECT_EQ(h.model.variant, "cohere-transcribe-2.0"); }},
        {"a named variant", {}, set_str("stt.variant", "cohere-transcribe-2.1"),
         [](const Header& h) { EXPECT_EQ(h.model.variant, "cohere-transcribe-2.1"); }},
        {"the file's translate capability wins", {}, set_bool("stt.capability.translate", true),
         [](const Header& h) { EXPECT_EQ(h.model.caps.supports_translate, 1); }},
        {"the file's languages", {}, [](fx::GgufWriter& w) { w.set_arr_str("general.languages", {"en", "ja"}); },
         [](const Header& h) { EXPECT_EQ(h.model.languages(), std::vector<std::string>({"en", "ja"})); }},
    };
    // A refused row ends the whole test at the ASSERT, so check() is not run on a half-read header
    // and later rows are not tried. SCOPED_TRACE adds the row's name to failures inside check() as
    // well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = header(c.g, c.edit);
        ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors[0]);
        EXPECT_TRUE(h->errors.empty());
        c.check(*h);
    }
}

// Each row must be refused with the load status and exactly one error line, compared word for
// word. Changing a message or the order of the loader's checks therefore means changing this
// table. Where one change would trip an earlier check, the row adjusts a second field to keep that
// check quiet.
TEST(CohereV2HParams, EveryRefusalIsALoadErrorWithOneLine) {
    // Rows that use this unchanged model do their damage through the Edit, for faults a Geometry
    // cannot express, such as an absent key, a wrong type or an array that is one entry short.
    const Geometry tiny;
    const int32_t V = static_cast<int32_t>(tiny.vocab.pieces.size());
    const std::string Vs = std::to_string(V);
    const auto required = [](const std::string& key) {
        return "cohere_v2: required KV \"" + key + "\" missing or wrong type";
    };
    const auto optional = [](const std::string& key) { return "cohere_v2: optional KV \"" + key + "\" has wrong type"; };
    const auto token = [](const std::string& key) { return "cohere_v2: missing or malformed token id \"" + key + "\""; };
    // The message lists all the values of the layout, not just the bad one. Compare a row with the
    // accepted set to find its fault: cross heads 2, encoder_d_model 16, mlp_bias 0,
    // attention_bias 0, tied 1, rope neox.
    const auto layout = [](const std::string& values) { return "cohere_v2: unsupported decoder layout (" + values + ")"; };
    const auto frontend = [](const std::string& values) { return "cohere_v2: unsupported frontend (" + values + ")"; };
    // Takes just the last part of the key and adds the common prompt prefix itself. It captures Vs
    // by reference, so it must not outlive this test. The id is signed, which lets the same helper
    // describe both -1 and V + 3.
    const auto out_of_vocab = [&](int32_t id, const std::string& key) {
        return "cohere_v2: prompt token id " + std::to_string(id) + " of \"stt.cohere_v2.prompt." + key +
               "\" is outside the vocabulary (" + Vs + " tokens)";
    };
    // This line and the ones after it are shared by several conditions of a group. A matching row
    // proves that the group refused the model, not which condition did, so each row should break a
    // single rule.
    const std::string enc_dims = "cohere_v2: invalid encoder dimensions";
    const std::string sub = "cohere_v2: invalid subsampling parameters";
    const std::string dec_dims = "cohere_v2: invalid decoder dimensions";
    const std::string prompt = "cohere_v2: malformed prompt KVs";
    const std::string heads = "cohere_v2: invalid word-timestamp head parameters";
    const std::string chunker = "cohere_v2: invalid chunker parameters";
    const std::string fe_dims = "cohere_v2: invalid frontend dimensions";
    using G = Geometry;
    // A broken model and the one line it must log. A row that breaks two things expects the
    // message of whichever is checked first.
    const struct Case {
        Geometry g;
        Edit edit;
        std::string line;
    } cases[] = {
        // Key readers.
        {tiny, drop(k_p + "encoder.n_layers"), required(k_p + "encoder.n_layers")},
        {tiny, set_i32(k_p + "encoder.d_ff", 32), required(k_p + "encoder.d_ff")},
        {tiny, retype(k_p + "encoder.rms_norm_eps"), required(k_p + "encoder.rms_norm_eps")},
        {tiny, set_u32(k_p + "chunk.overlap_s", 5), required(k_p + "chunk.overlap_s")},
        {tiny, drop(k_p + "decoder_start_token_id"), required(k_p + "decoder_start_token_id")},
        {tiny, drop(k_p + "prompt.auto_language_token_id"), required(k_p + "prompt.auto_language_token_id")},
        {tiny, retype(k_p + "prompt.default_transcript_style"), required(k_p + "prompt.default_transcript_style")},
        {tiny, drop(k_p + "ctc.blank_id"), required(k_p + "ctc.blank_id")},
        {tiny, drop("stt.frontend.f_max"), required("stt.frontend.f_max")},
        {tiny, retype(k_p + "encoder.mlp_bias"), optional(k_p + "encoder.mlp_bias")},
        {tiny, retype(k_p + "decoder.tied_head"), optional(k_p + "decoder.tied_head")},
        {tiny, retype("stt.frontend.pad_mode"), optional("stt.frontend.pad_mode")},
        {tiny, drop("tokenizer.ggml.eos_token_id"), token("tokenizer.ggml.eos_token_id")},
        {tiny, retype("tokenizer.ggml.padding_token_id"), token("tokenizer.ggml.padding_token_id")},
        {tiny, drop("tokenizer.ggml.unknown_token_id"), token("tokenizer.ggml.unknown_token_id")},
        {tiny, [](fx::GgufWriter& w) { w.set_arr_u32("stt.cohere_v2.prompt.prefix_token_ids", {4}); },
         "cohere_v2: missing or malformed int32 array \"stt.cohere_v2.prompt.prefix_token_ids\""},
        {tiny, drop(k_p + "ts.boundary.dilations"),
         "cohere_v2: missing or malformed int32 array \"stt.cohere_v2.ts.boundary.dilations\""},
        {tiny, retype(k_p + "prompt.languages"),
         "cohere_v2: missing or malformed string array \"stt.cohere_v2.prompt.languages\""},
        {tiny, drop(k_p + "no_space_languages"),
         "cohere_v2: missing or malformed string array \"stt.cohere_v2.no_space_languages\""},
        // The first failure stops the reading.
        {with([](G& g) { g.ffn_act = "gelu"; }), drop(k_p + "encoder.d_model"), required(k_p + "encoder.d_model")},
        // Immediate checks.
        {with([](G& g) { g.ffn_act = "gelu"; }), {}, "cohere_v2: unsupported encoder ffn_act \"gelu\""},
        {with([](G& g) { g.norm = "layer_norm"; }), {}, "cohere_v2: unsupported encoder norm \"layer_norm\""},
        {with([](G& g) { g.rope_style = "gptj"; }), {}, "cohere_v2: unsupported encoder rope_style \"gptj\""},
        {with([](G& g) { g.conv_act = "relu"; }), {}, "cohere_v2: unsupported encoder conv_act \"relu\""},
        {with([](G& g) { g.subsampling_act = "relu"; }), {}, "cohere_v2: unsupported subsampling_act \"relu\""},
        {with([](G& g) { g.attention_bias = true; }), {}, "cohere_v2: encoder q/k/v biases are not supported"},
        {with([](G& g) { g.qk_norm = false; }), {}, "cohere_v2: encoder without qk_norm is not supported"},
        {with([](G& g) { g.cross_n_heads = 1; }), {},
         layout("cross heads 1, encoder_d_model 16, mlp_bias 0, attention_bias 0, tied 1, rope neox")},
        {with([](G& g) { g.encoder_d_model = 8; }), {},
         layout("cross heads 2, encoder_d_model 8, mlp_bias 0, attention_bias 0, tied 1, rope neox")},
        {with([](G& g) { g.dec_mlp_bias = true; }), {},
         layout("cross heads 2, encoder_d_model 16, mlp_bias 1, attention_bias 0, tied 1, rope neox")},
        {with([](G& g) { g.dec_attention_bias = true; }), {},
         layout("cross heads 2, encoder_d_model 16, mlp_bias 0, attention_bias 1, tied 1, rope neox")},
        {with([](G& g) { g.tied_head = false; }), {},
         layout("cross heads 2, encoder_d_model 16, mlp_bias 0, attention_bias 0, tied 0, rope neox")},
        {with([](G& g) { g.dec_rope_style = "normal"; }), {},
         layout("cross heads 2, encoder_d_model 16, mlp_bias 0, attention_bias 0, tied 1, rope normal")},
        {with([](G& g) { g.boundary_gn_groups = 2; }), {}, "cohere_v2: unsupported boundary head (groups 2, act gelu_erf)"},
        {with([](G& g) { g.boundary_act = "gelu"; }), {}, "cohere_v2: unsupported boundary head (groups 1, act gelu)"},
        {with([](G& g) { g.frontend_type = "fbank"; }), {},
         frontend("type fbank, window hann, normalize per_feature, pad constant, mels 16 vs encoder 16")},
        {with([](G& g) { g.frontend_window = "hamming"; }), {},
         frontend("type mel, window hamming, normalize per_feature, pad constant, mels 16 vs encoder 16")},
        {with([](G& g) { g.normalize = "global"; }), {},
         frontend("type mel, window hann, normalize global, pad constant, mels 16 vs encoder 16")},
        {with([](G& g) { g.pad_mode = "reflect"; }), {},
         frontend("type mel, window hann, normalize per_feature, pad reflect, mels 16 vs encoder 16")},
        {with([](G& g) { g.frontend_num_mels = 80; }), {},
         frontend("type mel, window hann, normalize per_feature, pad constant, mels 80 vs encoder 16")},
        // 1. Encoder.
        {with([](G& g) { g.enc_n_layers = 0; }), {}, enc_dims},
        {with([](G& g) { g.enc_d_ff = 0; }), {}, enc_dims},
        {with([](G& g) {
             // An odd head size is the only fault: 2 heads of 7 still make 14. encoder_d_model
             // follows, because a mismatch would be reported as an unsupported decoder layout
             // instead.
             g.enc_head_dim = 7;
             g.enc_d_model = g.encoder_d_model = 14;
         }),
         {}, enc_dims},
        {with([](G& g) { g.conv_kernel = 4; }), {}, enc_dims},
        {with([](G& g) { g.enc_n_heads = 4; }), {}, enc_dims},
        {with([](G& g) {
             // 16 heads of 128 make 2048, not 1024. The accepted table has the same width with 8
             // heads.
             g.enc_d_model = g.encoder_d_model = 1024;
             g.enc_n_heads = 16;
             g.enc_head_dim = 128;
         }),
         {}, enc_dims},
        {with([](G& g) { g.enc_n_layers = 0x80000000u; }), {},
         "cohere_v2: KV stt.cohere_v2.encoder.n_layers = 2147483648 lies outside [0, 256] (the layer ceiling)"},
        // 2. Subsampling.
        {with([](G& g) { g.subsampling_factor = g.ts_subsampling_factor = 1; }), {}, sub},
        {with([](G& g) { g.subsampling_stride = 1; }), {}, sub},
        {with([](G& g) { g.subsampling_kernel = 2; }), {}, sub},
        {with([](G& g) { g.subsampling_channels = 0; }), {}, sub},
        {with([](G& g) { g.subsampling_factor = g.ts_subsampling_factor = 6; }), {},
         "cohere_v2: subsampling factor 6 is not stride^log2(factor)"},
        {with([](G& g) {
             // log2(8) is 3 and 3^3 is 27, not 8. In the row above, 6 is no power of the stride 2
             // at all. The timestamp factor is moved along so that the subsampling factor and its
             // copy still agree.
             g.subsampling_factor = g.ts_subsampling_factor = 8;
             g.subsampling_stride = 3;
         }),
         {}, "cohere_v2: subsampling factor 8 is not stride^log2(factor)"},
        // 3. Decoder.
        {with([](G& g) { g.dec_n_kv_heads = 0; }), {}, dec_dims},
        {with([](G& g) {
             // 3 heads cannot be shared out evenly over 2 key/value heads. cross_n_heads is
             // changed too, since cross heads that differ from the decoder's heads are refused
             // with the layout message.
             g.dec_n_heads = g.cross_n_heads = 3;
             g.dec_n_kv_heads = 2;
         }),
         {}, dec_dims},
        {with([](G& g) { g.dec_head_dim = 7; }), {}, dec_dims},
        {with([](G& g) { g.dec_d_ff = 0; }), {}, dec_dims},
        // 4. Room after the prompt.
        {with([](G& g) { g.max_length = 3; }), {}, "cohere_v2: generation.max_length 3 leaves no room after the prompt"},
        {with([](G& g) {
             // One below the accepted case of ten ids with max_length 13.
             g.prefix_ids.assign(10, g.vocab.id("<|startoftranscript|>"));
             g.max_length = 12;
         }),
         {}, "cohere_v2: generation.max_length 12 leaves no room after the prompt"},
        // 5, 6. Prompt lists.
        {with([](G& g) { g.prefix_ids.clear(); }), {}, prompt},
        {tiny, shorten(k_p + "prompt.language_token_ids"), prompt},
        {with([](G& g) { g.styles.clear(), g.style_ids.clear(); }), {}, prompt},
        {tiny, shorten(k_p + "prompt.transcript_style_token_ids"), prompt},
        {with([](G& g) { g.default_style = "Verbatim"; }), {},
         "cohere_v2: default transcript style \"Verbatim\" is not a listed style"},
        // 7. Word-timing heads, dilations included.
        {with([](G& g) { g.ctc_layer = 2; }), {}, heads},
        {with([](G& g) { g.boundary_layer = 2; }), {}, heads},
        {with([](G& g) { g.ctc_n_classes = 0, g.ctc_blank_id = 0xFFFFFFFFu; }), {},
         "cohere_v2: KV stt.cohere_v2.ctc.blank_id = 4294967295 lies outside [0, 1048576] (the vocabulary ceiling)"},
        {with([](G& g) { g.ctc_n_classes = 0, g.ctc_blank_id = 0; }), {}, heads},
        {with([](G& g) { g.ctc_blank_id = 0; }), {}, heads},
        {with([](G& g) { g.boundary_hidden = 0; }), {}, heads},
        {with([](G& g) { g.boundary_kernel = 2; }), {}, heads},
        {with([](G& g) { g.boundary_mel_kernel = 4; }), {}, heads},
        {with([](G& g) { g.boundary_dilations.clear(); }), {}, heads},
        {with([](G& g) { g.boundary_dilations = {1, 0}; }), {}, heads},
        {with([](G& g) { g.boundary_dilations = {-2}; }), {}, heads},
        {with([](G& g) { g.ts_subsampling_factor = 8; }), {}, heads},
        // 8. Chunker, with non-finite and oversized lengths.
        {with([](G& g) { g.chunk_max_clip_s = 0.0f; }), {}, chunker},
        {with([](G& g) { g.chunk_overlap_s = -1.0f; }), {}, chunker},
        {with([](G& g) { g.chunk_energy_window = 0; }), {}, chunker},
        {with([](G& g) { g.chunk_max_clip_s = kNaN; }), {},
         "cohere_v2: KV stt.cohere_v2.chunk.max_audio_clip_s = nan lies outside [-86400, 86400]"},
        {with([](G& g) { g.chunk_overlap_s = kNaN; }), {},
         "cohere_v2: KV stt.cohere_v2.chunk.overlap_s = nan lies outside [-86400, 86400]"},
        {with([](G& g) { g.chunk_max_clip_s = kInf; }), {},
         "cohere_v2: KV stt.cohere_v2.chunk.max_audio_clip_s = inf lies outside [-86400, 86400]"},
        {with([](G& g) { g.chunk_max_clip_s = 1e30f; }), {},
         "cohere_v2: KV stt.cohere_v2.chunk.max_audio_clip_s = 1e+30 lies outside [-86400, 86400]"},
        {with([](G& g) { g.chunk_overlap_s = 3e14f; }), {},
         "cohere_v2: KV stt.cohere_v2.chunk.overlap_s = 3e+14 lies outside [-86400, 86400]"},
        {with([](G& g) { g.chunk_overlap_s = 30.0f; }), {}, chunker},
        // 9. Front-end sizes.
        {with([](G& g) { g.sample_rate = 0; }), {}, fe_dims},
        {with([](G& g) { g.n_fft = g.win_length = 400; }), {}, fe_dims},
        {with([](G& g) { g.win_length = 65; }), {}, fe_dims},
        {with([](G& g) { g.hop_length = 0; }), {}, fe_dims},
        // 10. End token.
        {with([V](G& g) { g.eos_id = V; }), {}, "cohere_v2: invalid eos token id " + Vs},
        {tiny, set_i32("tokenizer.ggml.eos_token_id", -1), "cohere_v2: invalid eos token id -1"},
        // Prompt tokens must lie inside the vocabulary.
        {with([V](G& g) { g.prefix_ids = {V}; }), {}, out_of_vocab(V, "prefix_token_ids")},
        {with([](G& g) { g.language_ids[1] = -1; }), {}, out_of_vocab(-1, "language_token_ids")},
        {with([V](G& g) { g.auto_language_id = static_cast<uint32_t>(V) + 3; }), {},
         out_of_vocab(V + 3, "auto_language_token_id")},
        // Stored unsigned, an id of 2^32 - 1 is not -1.
        {with([](G& g) { g.auto_language_id = 0xFFFFFFFFu; }), {},
         "cohere_v2: KV stt.cohere_v2.prompt.auto_language_token_id = 4294967295 lies outside [0, 1048575] (the "
         "vocabulary ceiling)"},
        // A dilation past any input overflowed the convolution's padding and aborted in ggml.
        {with([](G& g) { g.boundary_dilations = {1, 0x7FFFFFFF}; }), {},
         "cohere_v2: KV stt.cohere_v2.ts.boundary.dilations[1] = 2147483647 lies outside [-2147483648, 1024] (the "
         "dilation ceiling)"},
        {tiny, set_f32(k_p + "encoder.rms_norm_eps", -1.0f),
         "cohere_v2: KV stt.cohere_v2.encoder.rms_norm_eps = -1 lies outside (0, 1]"},
        {tiny, set_u32(k_p + "generation.max_length", 1000003),
         "cohere_v2: KV stt.cohere_v2.generation.max_length = 1000003 lies outside [1, 4096] (the decoded length "
         "ceiling)"},
        {with([V](G& g) { g.style_ids[0] = V; }), {}, out_of_vocab(V, "transcript_style_token_ids")},
        // The header's own checks, after the keys.
        {with([V](G& g) { g.vocab_size = static_cast<uint32_t>(V) + 1; }), {},
         "cohere_v2: tokenizer has " + Vs + " tokens, decoder vocab_size " + std::to_string(V + 1)},
        {with([V](G& g) { g.vocab_size = static_cast<uint32_t>(V) - 1; }), {},
         "cohere_v2: tokenizer has " + Vs + " tokens, decoder vocab_size " + std::to_string(V - 1)},
        {tiny, drop("tokenizer.ggml.token_type"),
         "cohere_v2: tokenizer: tokenizer.ggml.token_type missing or not int32[n_tokens]"},
    };
    // Uses EXPECT throughout, so one wrong row does not hide the rows after it.
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        // The expected line serves as the row's name in the output, since these rows carry no name
        // of their own.
        EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        // Comparing the whole vector also catches a second error line after the right one, and a
        // refusal that logs nothing.
        EXPECT_EQ(h->errors, std::vector<std::string>{c.line});
    }
}

// Dither is read and range-checked but not applied: a non-zero value in range loads with a warning
// and ends up as 0 in the hyperparameters.
TEST(CohereV2HParams, DitherIsWarnedAndCleared) {
    // Negative zero compares equal to zero, so it must pass without a warning like plain zero.
    const struct {
        float dither;
        std::vector<std::string> warnings;
    } cases[] = {
        {0.0f, {}},
        {-0.0f, {}},
        {1e-5f, {"cohere_v2: stt.frontend.dither=1e-05 ignored (no dither)"}},
    };
    for (const auto& c : cases) {
        const auto h = header({}, set_f32("stt.frontend.dither", c.dither));
        EXPECT_EQ(h->status, RAVLIN_OK);
        EXPECT_TRUE(h->errors.empty());
        EXPECT_EQ(h->warnings, c.warnings);
        // Holds for each row, whatever was stored: 1e-5 has to be cleared as well. The comparison
        // treats 0 and -0 as equal, so the sign of a stored -0 is not tested.
        EXPECT_EQ(h->hp.dither, 0.0f);
    }
    // A value that is not a number is refused as stored.
    const auto nan = header({}, set_f32("stt.frontend.dither", kNaN));
    // NaN is unequal to 0 and could be taken for just another dither to ignore with a warning;
    // here it must stop the load instead.
    EXPECT_EQ(nan->status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(nan->errors, std::vector<std::string>{"cohere_v2: KV stt.frontend.dither = nan lies outside [0, 1]"});
    // A refused front end says so before any dither warning.
    const auto bad = header(with([](Geometry& g) { g.pad_mode = "reflect"; }), set_f32("stt.frontend.dither", 1.0f));
    // The dither of 1 is itself within [0, 1], so the refusal comes from the pad mode. An empty
    // warning list shows that the warning is not issued ahead of that check.
    EXPECT_EQ(bad->status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(bad->warnings.empty());
}

// The expected double is the one written with the shortest decimal that still names the stored
// float, not the float widened bit for bit. A third as a float, for example, must become
// 0.33333334.
TEST(CohereV2HParams, PythonFloatOfAStoredFloat) {
    const struct {
        float x;
        double want;
    } cases[] = {
        {0.1f, 0.1},
        {0.5f, 0.5},
        {1.0f / 3.0f, 0.33333334},
        {1e-5f, 1e-5},
        {16777216.0f, 16777216.0},
        {3.4028235e38f, 3.4028235e38},
        {1e-45f, 1e-45},  // the smallest subnormal
        {-2.5f, -2.5},
        {kInf, std::numeric_limits<double>::infinity()},
    };
    // Compared as exact doubles, so a result that is merely close does not pass. Infinity works
    // here because it equals itself; NaN does not and is tested below.
    for (const auto& c : cases) EXPECT_EQ(cv::python_float_from_f32(c.x), c.want) << c.x;
    // Rules out a plain cast: 0.1f widened to double is about 0.100000001490116, which differs
    // from 0.1.
    EXPECT_NE(cv::python_float_from_f32(0.1f), static_cast<double>(0.1f));
    EXPECT_TRUE(std::isnan(cv::python_float_from_f32(kNaN)));
    // An equality test would accept +0 here, so the sign bit is examined directly.
    EXPECT_TRUE(std::signbit(cv::python_float_from_f32(-0.0f)));
}

// Ties the fixture's table writer to the key reader. The keys alone are loaded to get the sizes,
// and the tables are then read from a full file on disk with those sizes, so both must come from
// the same Geometry.
TEST(CohereV2HParams, FixtureFrontEndTablesHaveTheReadSizes) {
    // The second Geometry has a window shorter than its transform by more than the tiny one, 400
    // against 512, to show that the table sizes follow the keys.
    for (const Geometry& g : {Geometry{}, with([](Geometry& x) {
                                  x.n_fft = 512;
                                  x.win_length = 400;
                                  x.hop_length = 160;
                              })}) {
        // Created anew for each Geometry, and declared before the file opened from it, so it is
        // destroyed after that file.
        ravlin::test_seams::TempDir dir;
        const std::string path = dir.file("model.gguf");
        fx::GgufWriter w;
        fx::cohere_v2_gguf_keys(w, g);
        fx::cohere_v2_frontend_tables(w, g);
        w.write(path);
        KeyFile f([&](fx::GgufWriter& out) { fx::cohere_v2_gguf_keys(out, g); }, {});
        cv::HParams hp;
        // The keys must be read first, because hp supplies the element counts expected below.
        ASSERT_EQ(cv::read_hparams(f.loader.gguf, hp), RAVLIN_OK);
        ravlin::test_seams::GgufFile file(path, true);
        ASSERT_NE(file.gguf, nullptr);
        std::vector<float> bank, window;
        // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 33 for 64 and 257 for
        // 512.
        const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
        // The filterbank holds one value per mel and bin, so 16 mels with 33 bins need 528 floats.
        // A non-zero return ends the test before the loops below index into bank.
        ASSERT_EQ(ravlin::load_common::read_f32_tensor_checked(file.gguf, path.c_str(), "frontend.mel_filterbank",
                                                               static_cast<size_t>(hp.n_mels) * bins, "cohere_v2", bank),
                  0);
        ASSERT_EQ(ravlin::load_common::read_f32_tensor_checked(file.gguf, path.c_str(), "frontend.window",
                                                               static_cast<size_t>(hp.win_length), "cohere_v2", window),
                  0);
        // Every mel row has weight; the window is a symmetric Hann.
        for (int32_t m = 0; m < hp.n_mels; ++m) {
            float sum = 0.0f;
            // The table is stored one mel row after another, so with 33 bins row 1 begins at index
            // 33. Swapping the two dimensions would keep the total size but mix the rows.
            for (size_t k = 0; k < bins; ++k) sum += bank[static_cast<size_t>(m) * bins + k];
            EXPECT_GT(sum, 0.0f) << m;
        }
        EXPECT_EQ(window.front(), 0.0f);
        // Each sample is compared with its mirror image, so for 48 samples index 0 pairs with 47.
        // A periodic Hann window would fail: it also starts at 0, but its last sample is about
        // 0.004, far beyond the tolerance.
        for (size_t i = 0; i < window.size(); ++i) EXPECT_NEAR(window[i], window[window.size() - 1 - i], 1e-6f);
    }
}
