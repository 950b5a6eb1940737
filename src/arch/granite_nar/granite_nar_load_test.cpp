/*
 * Checks what a header-only load makes of a Granite Speech NAR model's metadata, without loading
 * its weights. A case starts from a small fixture geometry, may change it before the keys are
 * written or edit the written keys afterwards, and has the resulting header read. The tests then
 * look at the status, the exact error text, the parsed parameters and the model's capabilities and
 * limits. Two kinds of refusal are kept apart: those the header load makes itself, and geometry
 * that it accepts but that the separate weight check turns down afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/granite_nar/granite_nar.h"
#include "core/session.h"
#include "arch/granite/granite_test_support.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"

namespace fx = ravlin::fixtures;
namespace nar = ravlin::granite_nar;
using namespace ravlin::encdec::test;
using ravlin::granite::test::limits_of;

namespace {

// Ties the fixture's key writer to the two readers under test, so that one header() call yields
// the outcome, the parameters and the model together. The tests share it but vary a geometry and
// an edit per call.
const Family<fx::GraniteNarGeometry, nar::GraniteNarHParams> family{
    fx::granite_nar_gguf_keys, nar::read_granite_nar_hparams, nar::read_granite_nar_header};

// Lets a table row state the one geometry field it changes inline. The change happens before the
// keys are written, unlike an Edit, which works on the writer and can produce files no geometry
// describes, such as a missing or mistyped key.
fx::GraniteNarGeometry with(const std::function<void(fx::GraniteNarGeometry&)>& f) { return family.with(f); }

// Key prefixes for the three parameter groups; each ends in a dot, so a test appends the bare key
// name.
const std::string E = "stt.granite_nar.encoder.", P = "stt.granite_nar.projector.", T = "stt.granite_nar.text.";


}  // namespace

TEST(GraniteNarHeader, ReadsTheTinyModel) {
    const auto h = family.header({});
    // Stops here on a failed load, since the fields below mean nothing without one.
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    const nar::GraniteNarHParams& hp = h->hp;
    EXPECT_EQ(hp.encoder.n_layers, 4);
    EXPECT_EQ(hp.encoder.input_dim, 32);
    // One class per vocabulary piece plus the blank: 103 pieces give 104 classes.
    EXPECT_EQ(hp.encoder.bpe_output_dim, fx::granite_char_vocab().size() + 1);
    EXPECT_EQ(hp.encoder.bpe_pool_window, 4);
    EXPECT_EQ(hp.encoder.bpe_blank_id, 0);
    // Negative entries count from the end, so -1 taps the last of the 4 blocks. The list's length
    // has to match the projector's num_encoder_layers, here 2.
    EXPECT_EQ(hp.encoder.layer_indices, (std::vector<int32_t>{2, -1}));
    EXPECT_EQ(hp.projector.num_encoder_layers, 2);
    // A window of 15 frames at a downsample rate of 5 gives 15 / 5 = 3 queries, the unit in which
    // audio takes up decoder positions in the limits below.
    EXPECT_EQ(hp.projector.block_size, 15);
    EXPECT_EQ(hp.projector.downsample_rate, 5);
    EXPECT_FLOAT_EQ(hp.projector.layernorm_eps, 1e-6f);
    EXPECT_TRUE(hp.projector.attn_bias && hp.projector.mlp_bias && hp.scale_projected_embeddings);
    EXPECT_EQ(hp.text.hidden, 16);
    EXPECT_EQ(hp.text.n_kv_heads, 1);
    EXPECT_EQ(hp.text.vocab_size, fx::granite_char_vocab().size());
    EXPECT_EQ(hp.text.eos_id, fx::granite_char_vocab().id("<|end_of_text|>"));
    EXPECT_EQ(hp.text.bos_id, -1);  // the tokenizer's, which has none
    EXPECT_EQ(hp.frontend.sample_rate, 16000);
    EXPECT_EQ(hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(hp.ctc_chars.size(), 8u);

    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "granite-speech-nar");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    // Compares the whole mask, so a further feature bit being set fails here too.
    EXPECT_EQ(m.features, uint64_t{1} << 3);
    // 15 x 160 x ((4096 - 256) / 3) x 2000 / 16000
    EXPECT_EQ(m.caps.max_audio_ms, 384000);
    // The audio limit comes from the decoder context and is not fixed, so a smaller session
    // context shortens it; SessionLimits checks the resulting figures.
    EXPECT_TRUE(m.context_limited);
    EXPECT_FALSE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 4096);
    EXPECT_EQ(m.prompt_tokens, 0);
    // These 256 positions come off the context before audio is counted: 4096 - 256 = 3840
    // positions, or 1280 windows of 3 queries.
    EXPECT_EQ(m.reserve_tokens, 256);
    // A window spans 15 x 160 x 2 = 4800 samples, 300 ms at 16 kHz, shared by 3 queries: 100 ms
    // per position.
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 100.0);
    // One key/value head of width 8 (hidden 16 over 2 heads), times 2 for key and value, times 2
    // decoder blocks: 32 values per position.
    EXPECT_EQ(m.kv_values_per_token, 1 * 8 * 2 * 2);

    // A null file is answered with an argument error, distinct from the load error that bad
    // contents give.
    EXPECT_EQ(nar::read_granite_nar_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// The session context is the smaller of the cap and the model's maximum, with a cap of 0 meaning
// none. Audio time is 100 ms for each position beyond the reserve and stops at 0: a cap of 1000
// leaves 744 positions, or 74400 ms, while a cap of 100 leaves none.
TEST(GraniteNarHeader, SessionLimits) {
    struct Case {
        fx::GraniteNarGeometry g;
        int32_t cap;
        int32_t n_ctx;
        // The first figure follows the session's cap; the second belongs to the model and stays
        // the same whatever the cap, which is why the capped rows still expect 384000.
        int64_t max_audio_ms, capability_ms;
    };
    const Case cases[] = {
        {{}, 0, 4096, 100 * (4096 - 256), 384000},
        {{}, 1000, 1000, 100 * (1000 - 256), 384000},
        {{}, 100, 100, 0, 384000},
        // No downsample rate: 3 queries per window, as a header load computes.
        {with([](auto& g) { g.downsample_rate = 0; }), 0, 4096, 100 * (4096 - 256), 384000},
        // One whole window of 3 queries beside the text reserve.
        {with([](auto& g) { g.max_positions = 259; }), 0, 259, 300, 300},
    };
    for (const Case& c : cases) {
        auto h = family.header(c.g);
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
        EXPECT_EQ(h->model.caps.max_audio_ms, c.capability_ms) << c.cap;
        const ravlin_session_limits l = limits_of(h->model, c.cap);
        EXPECT_EQ(l.n_ctx, c.n_ctx) << c.cap;
        EXPECT_EQ(l.max_audio_ms, c.max_audio_ms) << c.cap;
        // 32 values per position at 2 bytes each, so the full context of 4096 takes 262144 bytes.
        // The size follows the capped context, not the model's maximum.
        EXPECT_EQ(l.kv_bytes, int64_t{c.n_ctx} * 32 * 2) << c.cap;
    }
    // A context without a whole window beside the text reserve would refuse
    // every clip as too long: the load refuses it, naming the key.
    for (const int32_t max_positions : {1, 256, 257, 258}) {
        // 258 is the tightest refusal: it leaves 2 positions where a window needs 3, and the table
        // above shows 259 being accepted. The value 1 lies below the reserve itself and must give
        // the same message rather than a negative room.
        const auto refused = family.header(with([&](auto& g) { g.max_positions = max_positions; }));
        EXPECT_EQ(refused->outcome.status, RAVLIN_ERR_GGUF_LOAD) << max_positions;
        EXPECT_EQ(refused->outcome.error,
                  "granite_nar: stt.granite_nar.text.max_position_embeddings (" + std::to_string(max_positions) +
                      ") leaves no room for 3 audio position(s) after the 256 positions of the prompt and the output "
                      "reserve")
            << max_positions;
    }
    // More frames per query than per window: no limits at all.
    const auto none = family.header(with([](auto& g) { g.downsample_rate = 20; }));
    // In whole numbers 15 / 20 is 0 queries, so no time per position can be derived, yet the load
    // still succeeds. The 0 below goes with context_limited being false and means no stated limit,
    // unlike the 0 of a session too small for audio.
    ASSERT_EQ(none->outcome.status, RAVLIN_OK);
    EXPECT_EQ(none->model.caps.max_audio_ms, 0);
    EXPECT_FALSE(none->model.context_limited);
}

// Covers accepted files: defaults for absent keys, values the file overrides, and the BPE blank
// id, whose absence or wrong type is logged and replaced by 0 instead of refusing the load as
// other required keys do.
TEST(GraniteNarHeader, WhatTheKeysDecide) {
    struct Case {
        const char* what;
        fx::GraniteNarGeometry g;
        Edit edit;
        std::function<void(const nar::GraniteNarHParams&, const ravlin_model&)> check;
        // Text expected in the error output although the load succeeds. Left empty, it also
        // asserts that a default was taken silently.
        const char* logged = "";
    };
    const int32_t pieces = static_cast<int32_t>(fx::granite_char_vocab().size());
    const std::vector<Case> cases = {
        {"no layer indices tap the last block", with([](auto& g) { g.layer_indices.clear(); }), {},
         [](const auto& hp, const auto&) {
             // An absent list becomes a single tap on the last block, whereas a list present but
             // empty is kept empty, as the next case shows.
             EXPECT_EQ(hp.encoder.layer_indices, std::vector<int32_t>{-1});
             EXPECT_EQ(hp.projector.num_encoder_layers, 1);
         }},
        {"an empty list stays empty", with([](auto& g) { g.prj_num_layers = 0; }),
         [](fx::GgufWriter& w) { w.set_arr_i32(E + "layer_indices", {}); },
         [](const auto& hp, const auto&) { EXPECT_TRUE(hp.encoder.layer_indices.empty()); }},
        {"no BPE blank id: logged, then 0", with([](auto& g) { g.bpe_blank_id = 7; }), drop(E + "bpe_blank_id"),
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.encoder.bpe_blank_id, 0); },
         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
        {"a mistyped BPE blank id: logged, then 0", {}, retype(E + "bpe_blank_id"),
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.encoder.bpe_blank_id, 0); },
         "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
        {"a BPE blank id", with([pieces](auto& g) {
             // With a blank other than 0, a class number is itself the decoder id. The class count
             // must therefore drop to 103, making 102 the highest id; 104 classes would reach id
             // 103, past the last row.
             g.bpe_blank_id = 9;
             g.bpe_output_dim = pieces;
         }),
         {}, [](const auto& hp, const auto&) { EXPECT_EQ(hp.encoder.bpe_blank_id, 9); }},
        {"the blank as the last BPE class", with([pieces](auto& g) { g.bpe_blank_id = pieces; }), {},
         [pieces](const auto& hp, const auto&) { EXPECT_EQ(hp.encoder.bpe_blank_id, pieces); }},
        {"no BPE head", with([](auto& g) { g.bpe_output_dim = 0; }), {},
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.encoder.bpe_output_dim, 0); }},
        {"optional flags and alphabet absent", {},
         [](fx::GgufWriter& w) {
             // The keys are removed together because each has its own default. The plain literals
             // are wrapped in std::string since a braced list in a range-for needs elements of one
             // type.
             for (const std::string& k : {P + "attn_bias", P + "mlp_bias", T + "tie_word_embeddings",
                                          std::string("stt.granite_nar.scale_projected_embeddings"),
                                          std::string("stt.granite_nar.ctc_chars"), std::string("stt.frontend.pad_mode"),
                                          std::string("stt.frontend.mel_norm")})
                 gguf_remove_key(w.gguf(), k.c_str());
         },
         [](const auto& hp, const auto&) {
             // Absent flags read as true. A flag that is present with the wrong type refuses the
             // load instead, which the refusal table below checks.
             EXPECT_TRUE(hp.projector.attn_bias && hp.projector.mlp_bias && hp.text.tie_word_embeddings &&
                         hp.scale_projected_embeddings);
             EXPECT_TRUE(hp.ctc_chars.empty());
             EXPECT_EQ(hp.frontend.pad_mode, "reflect");
             EXPECT_EQ(hp.frontend.mel_norm, "htk");
         }},
        {"a file's translation switch", {}, [](fx::GgufWriter& w) { w.set_bool("stt.capability.translate", true); },
         [](const auto&, const auto& m) { EXPECT_EQ(m.caps.supports_translate, 1); }},
        {"the file's variant", with([](auto& g) { g.variant = "granite-speech-nar-2b"; }), {},
         [](const auto&, const auto& m) { EXPECT_EQ(m.variant, "granite-speech-nar-2b"); }},
    };
    for (const Case& c : cases) {
        const auto h = family.header(c.g, c.edit);
        // The checks read parameters and model, so a failed load ends the test here, and the
        // remaining rows do not run.
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what << ": " << h->outcome.error;
        EXPECT_EQ(h->outcome.error, c.logged) << c.what;
        c.check(h->hp, h->model);
    }
}

// Messages are compared in full, so rewording one in the reader means changing it here as well.
// Cases with two faults pin the order of the checks: key types come before the cross-checks, and
// the tokenizer's end token before its vocabulary size.
TEST(GraniteNarHeader, EveryRefusalIsALoadErrorWithItsMessage) {
    struct Case {
        fx::GraniteNarGeometry g;
        Edit edit;
        std::string message;
    };
    // Numeric ranges are judged on the value as stored: 0x80000000 is reported as 2147483648, not
    // as a negative 32-bit number, and a NaN epsilon counts as outside its range even though every
    // ordered comparison with NaN is false.
    const std::vector<Case> cases = {
        {{}, drop(E + "n_layers"), "granite_nar: required KV \"stt.granite_nar.encoder.n_layers\" missing or wrong type"},
        {{}, retype(E + "context_size"),
         "granite_nar: required KV \"stt.granite_nar.encoder.context_size\" missing or wrong type"},
        {{}, drop(P + "layernorm_eps"),
         "granite_nar: required KV \"stt.granite_nar.projector.layernorm_eps\" missing or wrong type"},
        {{}, retype(P + "mlp_bias"), "granite_nar: optional KV \"stt.granite_nar.projector.mlp_bias\" has wrong type"},
        {{}, retype("stt.granite_nar.scale_projected_embeddings"),
         "granite_nar: optional KV \"stt.granite_nar.scale_projected_embeddings\" has wrong type"},
        {{}, retype(T + "hidden_act"), "granite_nar: required KV \"stt.granite_nar.text.hidden_act\" missing or wrong type"},
        {{}, drop(T + "pad_id"), "granite_nar: required KV \"stt.granite_nar.text.pad_id\" missing or wrong type"},
        {{}, drop("stt.frontend.type"), "granite_nar: required KV \"stt.frontend.type\" missing or wrong type"},
        {{}, retype("stt.frontend.mel_norm"), "granite_nar: optional KV \"stt.frontend.mel_norm\" has wrong type"},
        {{}, [](fx::GgufWriter& w) { w.set_arr_u32(E + "layer_indices", {1}); },
         "granite_nar: encoder.layer_indices wrong type"},
        {{}, retype(E + "layer_indices"), "granite_nar: encoder.layer_indices wrong type"},
        {{}, retype("stt.granite_nar.ctc_chars"), "granite_nar: ctc_chars wrong type"},
        {{}, [](fx::GgufWriter& w) { w.set_arr_i32("stt.granite_nar.ctc_chars", {1}); },
         "granite_nar: ctc_chars wrong type"},
        // The cross-checks.
        {with([](auto& g) { g.prj_num_layers = 1; }), {},
         "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
        {with([](auto& g) { g.layer_indices.clear(); g.prj_num_layers = 2; }), {},
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {with([](auto& g) { g.llm_dim = 32; }), {}, "granite_nar: dec_hidden (16) != prj_llm_dim (32)"},
        {{}, [](fx::GgufWriter& w) { w.set_u32(T + "head_dim", 7); },
         "granite_nar: stt.granite_nar.text.head_dim (7) must be even and at least 2 (rotary positions turn pairs)"},
        {with([](auto& g) { g.layer_indices = {2, 5}; }), {},
         "granite_nar: stt.granite_nar.encoder.layer_indices[1] = 5 taps none of the 4 encoder blocks"},
        {with([](auto& g) { g.layer_indices = {0, -5}; }), {},
         "granite_nar: stt.granite_nar.encoder.layer_indices[1] = -5 taps none of the 4 encoder blocks"},
        // Every BPE class but the blank is a decoder id: behind a blank of 0 one below it.
        {with([](auto& g) { g.bpe_blank_id = 9; }), {},
         "granite_nar: stt.granite_nar.encoder.bpe_output_dim (104) with bpe_blank_id 9 gives decoder id 103, outside "
         "the 103 rows of the token embedding"},
        // The declared ranges.
        {{}, [](fx::GgufWriter& w) { w.set_f32(P + "layernorm_eps", -1.0f); },
         "granite_nar: KV stt.granite_nar.projector.layernorm_eps = -1 lies outside (0, 1]"},
        {{}, [](fx::GgufWriter& w) { w.set_f32(T + "rms_norm_eps", std::nanf("")); },
         "granite_nar: KV stt.granite_nar.text.rms_norm_eps = nan lies outside (0, 1]"},
        {{}, [](fx::GgufWriter& w) { w.set_u32(T + "max_position_embeddings", 0x80000000u); },
         "granite_nar: KV stt.granite_nar.text.max_position_embeddings = 2147483648 lies outside [1, 262144] (the "
         "context ceiling)"},
        // After the keys.
        {with([](auto& g) { g.eos = false; }), {}, "granite_nar: tokenizer has no eos_token_id"},
        {with([](auto& g) { g.vocab_size = 50; }), {}, "granite_nar: tokenizer vocab (103) != dec_vocab_size (50)"},
        // First failure wins.
        {with([](auto& g) {
             // Two faults at once: the layer count is compared before the decoder width, so the
             // message names the count.
             g.llm_dim = 32;
             g.prj_num_layers = 5;
         }),
         {}, "granite_nar: prj_num_encoder_layers (5) != len(enc_layer_indices) (2)"},
        {with([](auto& g) {
             // Both tokenizer faults are present, and the missing end token is reported first.
             g.vocab_size = 50;
             g.eos = false;
         }),
         {}, "granite_nar: tokenizer has no eos_token_id"},
        {with([](auto& g) { g.llm_dim = 32; }), retype("stt.granite_nar.ctc_chars"),
         "granite_nar: ctc_chars wrong type"},
    };
    for (const Case& c : cases) {
        const auto h = family.header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(h->outcome.error, c.message);
    }
}

// Counts the weight load and the graphs divide by: a header load keeps such
// files (and their figures); the weight load refuses them.
TEST(GraniteNarHeader, GeometryAWeightLoadNeeds) {
    struct Case {
        fx::GraniteNarGeometry g;
        Edit edit;
        std::string message;  // empty: accepted
    };
    // Builds the shared message for a zero count. The argument lists the five values in the order
    // the message names them, so the zero's place shows which one failed: "4, 15, 0, 2, 1" is the
    // downsample rate.
    const auto positive = [](const char* got) {
        return "granite_nar: encoder context_size, projector block_size, downsample_rate and n_heads and text "
               "n_kv_heads must be positive (got " +
               std::string(got) + ")";
    };
    // Divisibility and table sizes are tested near their edges: 15 frames do not split into groups
    // of 4, and a context of 4 needs max_pos_emb of at least 4 - 1 = 3, so 2 is refused and 3
    // passes.
    const std::vector<Case> cases = {
        {{}, {}, ""},
        {with([](auto& g) { g.encoder.context_size = 0; }), {}, positive("0, 15, 5, 2, 1")},
        {with([](auto& g) { g.block_size = 0; }), {}, positive("4, 0, 5, 2, 1")},
        {with([](auto& g) { g.downsample_rate = 0; }), {}, positive("4, 15, 0, 2, 1")},
        {with([](auto& g) { g.prj_heads = 0; }), {}, positive("4, 15, 5, 0, 1")},
        {with([](auto& g) { g.text_kv_heads = 0; }), {}, positive("4, 15, 5, 2, 0")},
        {with([](auto& g) { g.downsample_rate = 4; }), {},
         "granite_nar: projector block_size (15) is not a multiple of downsample_rate (4)"},
        {with([](auto& g) { g.prj_encoder_dim = 8; }), {}, "granite_nar: projector encoder_dim (8) != encoder hidden (16)"},
        {with([](auto& g) { g.prj_num_layers = 0; }), [](fx::GgufWriter& w) { w.set_arr_i32(E + "layer_indices", {}); },
         "granite_nar: encoder.layer_indices is empty; the projector has no encoder layer to read"},
        {with([](auto& g) {
             g.encoder.n_layers = 1;
             // Index 2 of the fixture's list would tap no block once one is left, and the header
             // load would refuse the file before the weight check could run.
             g.layer_indices = {-1};
         }),
         {},
         "granite_nar: 1 encoder block(s); the mid-stack CTC head needs at least 2"},
        {with([](auto& g) { g.text_kv_heads = 3; }), {},
         "granite_nar: text n_heads (2) is not a positive multiple of n_kv_heads (3)"},
        {with([](auto& g) { g.encoder.max_pos_emb = 2; }), {},
         "granite_nar: max_pos_emb (2) < context_size - 1 (3): the block attention would read past the "
         "relative-position table"},
        {with([](auto& g) { g.encoder.max_pos_emb = 3; }), {}, ""},
    };
    for (const Case& c : cases) {
        const auto h = family.header(c.g, c.edit);
        // The header must load even for geometry refused below; that is the split between the two
        // stages this test holds in place.
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.message << ": " << h->outcome.error;
        // Runs the weight check on the parameters just read, capturing its status and message
        // apart from those of the header load.
        const Outcome o = capture([&] { return nar::check_weight_geometry(h->hp); });
        EXPECT_EQ(o.status, c.message.empty() ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(o.error, c.message);
    }
}
