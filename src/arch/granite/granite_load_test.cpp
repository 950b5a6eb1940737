/*
 * Checks how Granite model metadata is read, validated and turned into capabilities and limits.
 * Most tests describe a tiny model as a GraniteGeometry, may alter single GGUF keys through an
 * Edit, and pass both to header(), whose result carries the load status, the error text and the
 * model. Tables of cases then compare hyperparameters, feature bits, audio limits or the exact
 * refusal message with expected values. The last two tests, and the one on projector windows, also
 * call the context arithmetic, the weight-load check and the family capability functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/granite/granite.h"
#include "arch/granite/granite_context.h"
#include "arch/granite/granite_test_support.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar_invariants.h"
#include "core/session.h"

namespace fx = ravlin::fixtures;
namespace gr = ravlin::granite;
using gr::test::Edit;
using gr::test::header;
using gr::test::limits_of;
using gr::test::with;
using ravlin::encdec::test::drop;
using ravlin::encdec::test::retype;

namespace {

// Key prefixes for the three parts of the model. They sit at namespace scope, so the captureless
// lambdas in the tables below can use them too.
const std::string E = "stt.granite.encoder.", P = "stt.granite.projector.", D = "stt.granite.decoder.";

// The key and value are captured by copy because the edit runs later, when header() builds the
// file. By then a temporary such as E + "hidden" at the call site is gone.
Edit set_u32(const std::string& key, uint32_t v) {
    return [key, v](fx::GgufWriter& w) { w.set_u32(key, v); };
}
Edit set_str(const std::string& key, const std::string& v) {
    return [key, v](fx::GgufWriter& w) { w.set_str(key, v); };
}
Edit set_bool(const std::string& key, bool v) {
    return [key, v](fx::GgufWriter& w) { w.set_bool(key, v); };
}
// Joins two edits into one, since a case has room for a single Edit. Edit a runs before b on the
// same writer, and calls nest for more than two, as in the row that drops three front-end keys.
Edit both(Edit a, Edit b) {
    return [a, b](fx::GgufWriter& w) {
        a(w);
        b(w);
    };
}

// Shifts the wanted bit down to position 0 and masks off the rest. The bit is an index, not a
// mask: 3 tests the value 8.
bool has_bit(const ravlin_model& m, int bit) { return (m.features >> bit) & 1u; }


}  // namespace

// Loads the unedited fixture and pins what each group of keys becomes. The refusal tests change
// one or a few values of this same model, so the numbers here explain the sizes quoted in their
// messages.
TEST(GraniteHeader, ReadsTheTinyModel) {
    const auto h = header({});
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    // These references point into the model owned by h, so h has to stay alive to the end of the
    // test.
    const gr::GraniteModel& m = h->model;
    const gr::GraniteHParams& hp = m.hparams;
    // The fixture names no variant, so the hyperparameters keep an empty string while the model
    // itself falls back to the family name. CapabilitiesFollowTheFile covers a file that does name
    // one.
    EXPECT_EQ(hp.variant, "");
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.hidden, 16);
    // Tied to the front end: the width must be twice num_mels, here 2 * 16 = 32, because stacked
    // frames fill the input. A width of 16 is refused.
    EXPECT_EQ(hp.encoder.input_dim, 32);
    EXPECT_EQ(hp.encoder.context_size, 4);
    EXPECT_TRUE(hp.encoder.cat_hidden_layers.empty());
    // Must equal hidden * (1 + number of tapped layers). With no taps that is 16 * (1 + 0) = 16.
    EXPECT_EQ(hp.projector.encoder_hidden_size, 16);
    EXPECT_EQ(hp.projector.hidden_act, "gelu");
    EXPECT_FLOAT_EQ(hp.projector.layer_norm_eps, 1e-12f);
    EXPECT_EQ(hp.decoder.n_kv_heads, 1);
    EXPECT_EQ(hp.decoder.max_position_embeddings, 4096);
    EXPECT_TRUE(hp.decoder.tie_word_embeddings);
    EXPECT_FLOAT_EQ(hp.decoder.attention_multiplier, 0.0078125f);
    EXPECT_EQ(hp.window_size, 15);
    EXPECT_EQ(hp.downsample_rate, 5);
    EXPECT_EQ(hp.frontend.num_mels, 16);
    EXPECT_EQ(hp.frontend.pad_mode, "reflect");
    EXPECT_EQ(hp.frontend.mel_norm, "htk");
    EXPECT_TRUE(hp.frontend.center);

    // The expected ids are looked up in the fixture's own vocabulary, so adding or moving a piece
    // there does not break these checks.
    const fx::SpVocab v = fx::granite_char_vocab();
    EXPECT_EQ(m.chat.end_of_text, v.id("<|end_of_text|>"));
    EXPECT_EQ(m.chat.pad, v.id("<|pad|>"));
    EXPECT_EQ(m.chat.audio, v.id("<|audio|>"));
    EXPECT_EQ(m.chat.start_of_role, v.id("<|start_of_role|>"));
    EXPECT_EQ(m.chat.end_of_role, v.id("<|end_of_role|>"));
    EXPECT_EQ(hp.eos_id, v.id("<|end_of_text|>"));
    EXPECT_EQ(hp.pad_id, v.id("<|pad|>"));
    // -1 marks an id that the file does not give. Missing role pieces are reported the same way in
    // AcceptedEdges.
    EXPECT_EQ(hp.bos_id, -1);
    EXPECT_EQ(hp.tokenizer_vocab_size, v.size());
    EXPECT_NE(m.chat_template.find("<|start_of_role|>"), std::string::npos);

    // These come from two sources: the family's fixed values, and the keys of the file, which can
    // turn some of them off again.
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_WORD);
    EXPECT_EQ(m.caps.supports_translate, 1);
    // The division by 3 drops the remainder, as only whole windows count: 3776 / 3 = 1258 windows
    // of 15 * 160 = 2400 samples, which gives 377400 ms.
    EXPECT_EQ(m.caps.max_audio_ms, 377400);  // 15 x 160 x ((4096 - 320) / 3) x 2000 / 16000
    // The family function sets this bit by number; GraniteInvariants checks the same bit for all
    // three families.
    EXPECT_TRUE(has_bit(m, 3));
    EXPECT_TRUE(has_bit(m, RAVLIN_FEATURE_DIARIZATION));
    EXPECT_TRUE(has_bit(m, RAVLIN_FEATURE_VOCABULARY));
    EXPECT_TRUE(has_bit(m, RAVLIN_FEATURE_TRANSCRIPT_PREFIX));
    EXPECT_FALSE(has_bit(m, RAVLIN_FEATURE_PNC));

    // A null file is a caller error with its own status, distinct from the load error given for
    // bad contents.
    EXPECT_EQ(gr::read_granite_hparams(nullptr, h->model.hparams), RAVLIN_ERR_INVALID_ARGUMENT);
}

// The family function sets word timestamps and translation first, and the file has the last word.
// An absent word-timestamp key counts as off, and so does an absent vocabulary key.
TEST(GraniteHeader, CapabilitiesFollowTheFile) {
    struct Case {
        const char* what;
        fx::GraniteGeometry g;
        Edit edit;
        int32_t timestamps;
        bool translate;
        bool diarization, vocabulary, prefix;
        const char* variant;
    };
    const Case cases[] = {
        {"no word-timestamp key: none, though the family offers words", {}, drop("stt.capability.word_timestamps"),
         RAVLIN_TIMESTAMPS_NONE, true, true, true, true, "granite-speech"},
        {"word timestamps off", with([](auto& g) { g.word_timestamps = false; }), {}, RAVLIN_TIMESTAMPS_NONE, true,
         true, true, true, "granite-speech"},
        {"translation off in the file", {}, set_bool("stt.capability.translate", false), RAVLIN_TIMESTAMPS_WORD, false,
         true, true, true, "granite-speech"},
        {"feature switches off or absent",
         with([](auto& g) {
             // This row mixes two ways to lose a feature: two switches are turned off in the
             // geometry, while the vocabulary key is dropped from the file. Both must leave the
             // bit clear.
             g.speaker_diarization = false;
             g.transcript_prefix = false;
         }),
         drop("stt.capability.vocabulary"), RAVLIN_TIMESTAMPS_WORD, true, false, false, false, "granite-speech"},
        {"variant from the file", with([](auto& g) { g.variant = "granite-speech-4.1-2b-plus"; }), {},
         RAVLIN_TIMESTAMPS_WORD, true, true, true, true, "granite-speech-4.1-2b-plus"},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what << ": " << h->outcome.error;
        const ravlin_model& m = h->model;
        EXPECT_EQ(m.caps.timestamp_granularity, c.timestamps) << c.what;
        // The capability is an integer flag, so it is compared with zero before it is matched
        // against the bool.
        EXPECT_EQ(m.caps.supports_translate != 0, c.translate) << c.what;
        EXPECT_EQ(has_bit(m, RAVLIN_FEATURE_DIARIZATION), c.diarization) << c.what;
        EXPECT_EQ(has_bit(m, RAVLIN_FEATURE_VOCABULARY), c.vocabulary) << c.what;
        EXPECT_EQ(has_bit(m, RAVLIN_FEATURE_TRANSCRIPT_PREFIX), c.prefix) << c.what;
        EXPECT_EQ(m.variant, c.variant) << c.what;
    }
}

// The session limits report the context left after the 320 reserved
// positions, 100 ms of audio per position for this geometry.
TEST(GraniteHeader, LongestAudioAndSessionLimits) {
    // One row sets the four values that decide the audio limit. The last three fields are the
    // results: the longest clip, whether the context limits it, and the audio held by one
    // position.
    struct Case {
        int32_t window, downsample, hop, max_positions;
        int64_t max_audio_ms;
        bool limited;
        double ms_per_position;
    };
    const Case cases[] = {
        {15, 5, 160, 4096, 377400, true, 100.0},
        {15, 5, 160, 323, 15 * 160 * 2000 / 16000, true, 100.0},  // one whole window of 3 beside the reserve
        {15, 0, 160, 4096, 377400, true, 100.0},  // no downsample rate: 3 queries
        {15, 20, 160, 4096, 0, false, 0.0},  // more frames per query than per window
        {16, 5, 160, 4096, 402560, true, 16 * 2 * 160.0 / 3.0 * 1000 / 16000},
        {0, 5, 160, 4096, 0, false, 0.0},
        {15, 5, 0, 4096, 0, false, 0.0},
    };
    // Rows with no usable window, hop or query count still load, but report a limit of 0 and
    // context_limited false. That differs from the short contexts further down, where the geometry
    // is usable and the load itself fails.
    for (const Case& c : cases) {
        const auto h = header(with([&](auto& g) {
            g.window_size = c.window;
            g.downsample_rate = c.downsample;
            g.frontend.hop_length = c.hop;
            g.max_positions = c.max_positions;
        }));
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
        const ravlin_model& m = h->model;
        const std::string what = std::to_string(c.window) + "/" + std::to_string(c.downsample) + "/" +
                                 std::to_string(c.hop) + "/" + std::to_string(c.max_positions);
        EXPECT_EQ(m.caps.max_audio_ms, c.max_audio_ms) << what;
        EXPECT_EQ(m.context_limited, c.limited) << what;
        // The fields below describe a context limit, so they are checked just for the rows that
        // have one.
        if (!c.limited) continue;
        EXPECT_FALSE(m.fixed_max_audio) << what;
        EXPECT_EQ(m.max_context, c.max_positions) << what;
        // The prompt and output shares add up to the reserve: 64 + 256 = 320 positions.
        EXPECT_EQ(m.prompt_tokens, 64) << what;
        EXPECT_EQ(m.reserve_tokens, 256) << what;
        // The share per position is not rounded to whole samples or milliseconds. A window of 16
        // frames gives 16 * 2 * 160 / 3, about 1706.67 samples, or about 106.67 ms.
        EXPECT_DOUBLE_EQ(m.ms_per_context_token, c.ms_per_position) << what;
        // These 32 values per position are the factor behind each kv_bytes figure in the session
        // table below.
        EXPECT_EQ(m.kv_values_per_token, 1 * 8 * 2 * 2) << what;
    }

    // A context without a whole window beside the 320 reserved positions would
    // refuse every clip as too long: the load refuses it, naming the key.
    const gr::GraniteHParams read = header({})->model.hparams;
    // With 3 queries per window, 323 is the smallest context that loads. At 322 just 2 positions
    // remain after the reserve, so no whole window fits; at 1 the remainder is negative and must
    // still give 0.
    for (const int32_t max_positions : {1, 320, 321, 322}) {
        // A fresh copy for each value, so that only the context length differs from the model that
        // loads.
        gr::GraniteHParams hp = read;
        hp.decoder.max_position_embeddings = max_positions;
        EXPECT_EQ(gr::granite_max_audio_ms(hp), 0) << max_positions;
        const auto refused = header(with([&](auto& x) { x.max_positions = max_positions; }));
        EXPECT_EQ(refused->outcome.status, RAVLIN_ERR_GGUF_LOAD) << max_positions;
        EXPECT_EQ(refused->outcome.error,
                  "granite: stt.granite.decoder.max_position_embeddings (" + std::to_string(max_positions) +
                      ") leaves no room for 3 audio position(s) after the 320 positions of the prompt and the output "
                      "reserve")
            << max_positions;
    }

    auto h = header({});
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    // The first two fields are the request, a context cap and a KV type; the rest is the expected
    // answer.
    struct Limits {
        int32_t cap, kv_type;
        int32_t n_ctx;
        int64_t max_audio_ms, kv_bytes;
    };
    // A cap of 0 means the model's full context, and 9000 is cut to 4096. KV types 0 and 2 cost 2
    // bytes per value and type 1 costs 4, so a cap of 1000 with type 1 takes 1000 * 32 * 4 =
    // 128000 bytes. A cap of 300 lies below the reserve: the audio limit becomes 0, not negative,
    // while the cache is still sized for 300 positions.
    const Limits limits[] = {
        {0, 0, 4096, (4096 - 320) * 100, 4096 * 32 * 2},
        {1000, 1, 1000, (1000 - 320) * 100, 1000 * 32 * 4},
        {9000, 2, 4096, (4096 - 320) * 100, 4096 * 32 * 2},
        {300, 0, 300, 0, 300 * 32 * 2},
    };
    for (const Limits& l : limits) {
        const ravlin_session_limits got = limits_of(h->model, l.cap, l.kv_type);
        EXPECT_EQ(got.n_ctx, l.n_ctx) << l.cap;
        // Session limits multiply the free positions directly, without rounding down to whole
        // windows. The full context therefore gives 3776 * 100 = 377600 ms here, against 377400 in
        // the model's capabilities.
        EXPECT_EQ(got.max_audio_ms, l.max_audio_ms) << l.cap;
        EXPECT_EQ(got.kv_bytes, l.kv_bytes) << l.cap;
    }
}

// Unusual but valid files, several of them one step away from a refusal in the next test. A
// stricter check in the loader shows up here first.
TEST(GraniteHeader, AcceptedEdges) {
    struct Case {
        const char* what;
        fx::GraniteGeometry g;
        Edit edit;
    };
    const Case cases[] = {
        {"two taps in any order", with([](auto& g) {
             // Tap entries must be below n_layers, so entry 3 needs more than the default 2
             // layers.
             g.encoder.n_layers = 4;
             g.cat_hidden_layers = {3, 1};
         }),
         {}},
        {"an empty tap list", {}, [](fx::GgufWriter& w) { w.set_arr_i32(E + "cat_hidden_layers", {}); }},
        {"context as long as the position reach", with([](auto& g) { g.encoder.context_size = g.encoder.max_pos_emb; }), {}},
        {"optional front-end keys absent", {},
         both(drop("stt.frontend.mel_norm"), both(drop("stt.frontend.center"), drop("stt.frontend.pad_mode")))},
        {"untied head", with([](auto& g) { g.tie_word_embeddings = false; }), {}},
        {"swish decoder", {}, set_str(D + "hidden_act", "swish")},
        {"no chat template", with([](auto& g) { g.chat_template.clear(); }), {}},
        {"no role pieces", with([](auto& g) { g.role_pieces = false; }), {}},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_OK) << c.what << ": " << h->outcome.error;
    }
    // Picks rows by position: 0 is the pair of taps and 7 the missing role pieces. Adding,
    // removing or moving a row means updating these indexes.
    const auto taps = header(cases[0].g);
    // The taps keep the order of the file; they are not sorted.
    EXPECT_EQ(taps->model.hparams.encoder.cat_hidden_layers, (std::vector<int32_t>{3, 1}));
    const auto roleless = header(cases[7].g);
    EXPECT_EQ(roleless->model.chat.start_of_role, -1);
    EXPECT_EQ(roleless->model.chat.end_of_role, -1);

    // A mistyped template is logged and dropped; the load goes on.
    const auto mistyped = header({}, set_u32("tokenizer.chat_template", 1));
    // The status is OK although the error text is filled in, so callers have to judge a load by
    // its status. The template is treated this leniently, whereas a mistyped pad_mode or center is
    // refused.
    EXPECT_EQ(mistyped->outcome.status, RAVLIN_OK);
    EXPECT_EQ(mistyped->outcome.error, "granite: optional KV \"tokenizer.chat_template\" has wrong type");
    EXPECT_TRUE(mistyped->model.chat_template.empty());
}

// Each refusal is status 4 with its message; where several things are wrong
// the first check in order speaks.
TEST(GraniteHeader, EveryRefusalIsALoadErrorWithItsMessage) {
    struct Case {
        fx::GraniteGeometry g;
        Edit edit;
        std::string message;
    };
    // A shorthand for with(), to keep the rows short. Rows change the geometry when the fixture
    // should write a consistent file around the new value, and use an edit when a raw key must be
    // missing, mistyped or out of range.
    const auto g = [](auto change) { return with(change); };
    // Range limits are applied as keys are read, ahead of the checks that compare fields. A zero
    // conv_expansion passes its reader and is stopped later as not positive, while a hidden size
    // of 0x80000000 already fails on its ceiling. The open lower bound of (0, 1] shuts out zero,
    // and NaN is refused as outside the range as well.
    const std::vector<Case> cases = {
        // Key readers.
        {{}, drop(E + "n_layers"), "granite: required KV \"stt.granite.encoder.n_layers\" missing or wrong type"},
        {{}, retype(E + "context_size"), "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
        {{}, retype(P + "hidden_act"), "granite: required KV \"stt.granite.projector.hidden_act\" missing or wrong type"},
        {{}, retype(P + "layer_norm_eps"),
         "granite: required KV \"stt.granite.projector.layer_norm_eps\" missing or wrong type"},
        // Values outside their declared range.
        {{}, [](fx::GgufWriter& w) { w.set_f32(P + "layer_norm_eps", -1.0f); },
         "granite: KV stt.granite.projector.layer_norm_eps = -1 lies outside (0, 1]"},
        {{}, [](fx::GgufWriter& w) { w.set_f32(P + "layer_norm_eps", std::nanf("")); },
         "granite: KV stt.granite.projector.layer_norm_eps = nan lies outside (0, 1]"},
        {{}, set_u32(D + "max_position_embeddings", 0xFFFFFFFFu),
         "granite: KV stt.granite.decoder.max_position_embeddings = 4294967295 lies outside [1, 262144] (the context "
         "ceiling)"},
        {{}, set_u32("stt.granite.window_size", 1u << 20),
         "granite: KV stt.granite.window_size = 1048576 lies outside [0, 4096] (the window ceiling)"},
        {{}, drop(D + "residual_multiplier"),
         "granite: required KV \"stt.granite.decoder.residual_multiplier\" missing or wrong type"},
        {{}, retype(D + "tie_word_embeddings"),
         "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
        {{}, drop("stt.granite.window_size"), "granite: required KV \"stt.granite.window_size\" missing or wrong type"},
        {{}, drop("stt.frontend.dither"), "granite: required KV \"stt.frontend.dither\" missing or wrong type"},
        {{}, retype("stt.frontend.pad_mode"), "granite: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {{}, retype("stt.frontend.center"), "granite: optional KV \"stt.frontend.center\" has wrong type"},
        {{}, retype("stt.capability.word_timestamps"),
         "granite: optional KV \"stt.capability.word_timestamps\" has wrong type"},
        {{}, [](fx::GgufWriter& w) { w.set_arr_u32(E + "cat_hidden_layers", {1}); },
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {{}, set_u32(E + "cat_hidden_layers", 1), "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        // The checks, in order.
        {g([](auto& x) { x.encoder.conv_expansion = 0; }), {}, "granite: encoder hparams must be positive"},
        {{}, set_u32(E + "hidden", 0x80000000u),
         "granite: KV stt.granite.encoder.hidden = 2147483648 lies outside [0, 16384] (the width ceiling)"},
        {g([](auto& x) { x.encoder.head_dim = 4; }), {}, "granite: encoder n_heads * head_dim (2 * 4) != hidden (16)"},
        {g([](auto& x) { x.encoder.context_size = 9; }), {}, "granite: context_size (9) > max_pos_emb (8)"},
        {g([](auto& x) {
             // One tap doubles the width the projector should expect, to 32, so the 16 set on the
             // next line no longer matches.
             x.cat_hidden_layers = {1};
             // Needed to force the mismatch: when this is not set, the fixture writes a width that
             // fits the taps, as the accepted {3, 1} geometry shows.
             x.prj_encoder_hidden = 16;
         }),
         {},
         "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
        {g([](auto& x) { x.cat_hidden_layers = {2}; }), {}, "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {g([](auto& x) { x.cat_hidden_layers = {-1}; }), {},
         "granite: KV stt.granite.encoder.cat_hidden_layers[0] = -1 lies outside [0, 256] (the layer ceiling)"},
        {{}, set_u32(P + "intermediate", 0), "granite: projector hparams must be positive"},
        {g([](auto& x) { x.prj_heads = 3; }), {}, "granite: projector hidden (16) not divisible by n_heads (3)"},
        {{}, set_str(P + "hidden_act", "relu"), "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {{}, set_str(P + "position_embedding_type", "rotary"),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {g([](auto& x) { x.dec_intermediate = 0; }), {}, "granite: decoder hparams must be positive"},
        {g([](auto& x) { x.dec_kv_heads = 3; }), {}, "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {g([](auto& x) { x.dec_head_dim = 4; }), {}, "granite: dec n_heads * head_dim (2 * 4) != hidden (16)"},
        // The rotary positions turn pairs of each head's components.
        {g([](auto& x) {
             // The hidden size moves along with the head size: 2 * 7 = 14 satisfies the earlier
             // n_heads * head_dim check, so the odd head size is what gets reported.
             x.dec_head_dim = 7;
             x.dec_hidden = 14;
         }),
         {}, "granite: stt.granite.decoder.head_dim (7) must be even and at least 2 (rotary positions turn pairs)"},
        {g([](auto& x) {
             // Sixteen heads of size 1 still multiply to the hidden size of 16, and 16 KV heads
             // divide them, so the checks before the head size pass.
             x.dec_heads = 16;
             x.dec_kv_heads = 16;
             x.dec_head_dim = 1;
         }),
         {}, "granite: stt.granite.decoder.head_dim (1) must be even and at least 2 (rotary positions turn pairs)"},
        {{}, set_str(D + "hidden_act", "gelu"), "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {g([](auto& x) { x.logits_scaling = 0.0f; }), {},
         "granite: KV stt.granite.decoder.logits_scaling = 0 lies outside (0, 10000]"},
        {g([](auto& x) { x.residual_multiplier = -1.0f; }), {},
         "granite: KV stt.granite.decoder.residual_multiplier = -1 lies outside (0, 10000]"},
        {g([](auto& x) { x.embedding_multiplier = std::numeric_limits<float>::quiet_NaN(); }), {},
         "granite: KV stt.granite.decoder.embedding_multiplier = nan lies outside (0, 10000]"},
        {g([](auto& x) { x.frontend.type = "fbank"; }), {}, "granite: unsupported frontend type \"fbank\""},
        {g([](auto& x) { x.frontend.normalize = "per_feature"; }), {},
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {{}, set_str("stt.frontend.mel_norm", "slaney"),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        // Taps the encoder could not honour, and stacked frames that would not
        // fill the input.
        {g([](auto& x) { x.cat_hidden_layers = {0, 1}; }), {},
         "granite: cat_hidden_layers entry 0 taps no block (entries count blocks from 1)"},
        {g([](auto& x) { x.cat_hidden_layers = {1, 1}; }), {}, "granite: cat_hidden_layers entry 1 is listed twice"},
        {g([](auto& x) { x.encoder.input_dim = 16; }), {},
         "granite: encoder input_dim (16) != 2 * num_mels (16): the stacked frames would not fill it"},
        // After the keys.
        {{},
         [](fx::GgufWriter& w) {
             // Keeps the audio and pad pieces but leaves out the end-of-text piece. Four tokens
             // also disagree with the decoder's vocabulary size of 103, so this row shows that
             // missing pieces are reported before a size mismatch.
             w.set_arr_str("tokenizer.ggml.tokens", {"a", "b", "<|audio|>", "<|pad|>"});
             // The type array is replaced together with the tokens to keep one type per token.
             w.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 3, 3});
         },
         "granite: tokenizer missing required piece \"<|end_of_text|>\""},
        {g([](auto& x) { x.vocab_size = 7; }), {}, "granite: tokenizer vocab (103) != decoder vocab_size (7)"},
        {g([](auto& x) { x.eos = false; }), {}, "granite: tokenizer has no eos_token_id"},
        // First failure wins.
        {g([](auto& x) {
             // Three faults, one each in the encoder, decoder and front end. The encoder is
             // checked first, so its message is the one returned.
             x.encoder.head_dim = 4;
             x.dec_kv_heads = 3;
             x.frontend.type = "fbank";
         }),
         {}, "granite: encoder n_heads * head_dim (2 * 4) != hidden (16)"},
        {g([](auto& x) {
             // Duplicate taps belong to the encoder but are checked late, after the projector,
             // decoder and front end, so the projector's head count is reported instead.
             x.cat_hidden_layers = {1, 1};
             x.prj_heads = 3;
         }),
         {}, "granite: projector hidden (16) not divisible by n_heads (3)"},
        {g([](auto& x) {
             // The input width is compared with the mel count after the front-end settings have
             // been accepted, so the normalize message comes first.
             x.encoder.input_dim = 16;
             x.frontend.normalize = "none";
         }),
         {}, "granite: unsupported frontend normalize \"none\" (only \"per_utterance\")"},
        {g([](auto& x) {
             // The vocabulary size is compared before the end-of-sequence id is looked for.
             x.vocab_size = 7;
             x.eos = false;
         }),
         {}, "granite: tokenizer vocab (103) != decoder vocab_size (7)"},
    };
    for (const Case& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        // The whole text is compared, so rewording a message or changing how a number is printed
        // means updating its row.
        EXPECT_EQ(h->outcome.error, c.message);
    }
}

// The query count is window_size / downsample_rate in whole numbers and must equal the 3 rows of
// "proj.query". So 16 / 5 = 3 passes, 15 / 3 = 5 does not, and a zero in either key is refused
// with its own message before any count is given.
TEST(GraniteHeader, ProjectorWindowsAWeightLoadNeeds) {
    struct Case {
        int32_t window, downsample;
        ravlin_status status;
        const char* message;
    };
    const Case cases[] = {
        {15, 5, RAVLIN_OK, ""},
        {16, 5, RAVLIN_OK, ""},  // the windows need not divide evenly
        {0, 5, RAVLIN_ERR_GGUF_LOAD, "granite: projector window_size must be at least 1 (got 0)"},
        {15, 0, RAVLIN_ERR_GGUF_LOAD, "granite: projector downsample_rate must be at least 1 (got 0)"},
        {15, 3, RAVLIN_ERR_GGUF_LOAD,
         "granite: window_size / downsample_rate = 15 / 3 gives 5 queries per window, but \"proj.query\" has 3 rows"},
        {15, 20, RAVLIN_ERR_GGUF_LOAD,
         "granite: window_size / downsample_rate = 15 / 20 gives 0 queries per window, but \"proj.query\" has 3 rows"},
    };
    for (const Case& c : cases) {
        // A header load keeps such files: only the weight load refuses them.
        const auto h = header(with([&](auto& g) {
            g.window_size = c.window;
            g.downsample_rate = c.downsample;
        }));
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
        // The check is called directly on the parsed hyperparameters, with no weights loaded;
        // capture() hands back its status together with the error text.
        const auto out = ravlin::encdec::test::capture([&] { return gr::check_projector_windows(h->model.hparams); });
        EXPECT_EQ(out.status, c.status) << c.window << "/" << c.downsample;
        EXPECT_EQ(out.error, c.message);
    }
}

// Tests the plain arithmetic behind the limits without building a file, which allows values that
// the key readers would refuse, such as negative rates.
TEST(GraniteContext, QueriesPerWindowAndRunContext) {
    namespace gc = ravlin::granite_context;
    struct Q {
        int32_t window, downsample, q;
    };
    // The count rounds down, so 15 / 4 gives 3 and 15 / 16 gives 0. A downsample rate of zero or
    // less falls back to 3 queries, but a window of zero or less gives 0 whatever the rate.
    for (const Q& c : {Q{15, 5, 3}, Q{15, 4, 3}, Q{15, 15, 1}, Q{15, 16, 0}, Q{15, 0, 3}, Q{15, -2, 3}, Q{0, 5, 0},
                       Q{-1, 0, 0}})
        EXPECT_EQ(gc::queries_per_window(c.window, c.downsample), c.q) << c.window << "/" << c.downsample;
    // Every product stays exact: the largest values saturate rather than wrap.
    EXPECT_EQ(gc::max_audio_ms({INT32_MAX, 1, INT32_MAX, 1, INT32_MAX, 0}), std::numeric_limits<int64_t>::max());
    // The reserve of 999 leaves 1 of 1000 positions, fewer than the 3 queries of one window, so
    // the result is 0.
    EXPECT_EQ(gc::max_audio_ms({3, 1, 160, 16000, 1000, 999}), 0);  // one position left, q = 3
    // The first argument is the model's context and the second the requested cap. The smaller one
    // applies, and a cap of zero or less counts as no request.
    EXPECT_EQ(gc::context_limit(4096, 0), 4096);
    EXPECT_EQ(gc::context_limit(4096, 1000), 1000);
    EXPECT_EQ(gc::context_limit(4096, 4096), 4096);
    EXPECT_EQ(gc::context_limit(4096, 5000), 4096);
    EXPECT_EQ(gc::context_limit(4096, -3), 4096);
}

// Each family's fixed capabilities change exactly their fields: sample rate,
// timestamps (not for the CTC family), translation and feature bit 3.
TEST(GraniteInvariants, EachFamilySetsOnlyItsFields) {
    struct Case {
        const char* family;
        // The three family functions share this signature, so one loop can run them all.
        void (*apply)(ravlin_model&);
        int32_t timestamps;
        uint8_t translate;
    };
    const Case cases[] = {
        {"granite", gr::apply_family_invariants, RAVLIN_TIMESTAMPS_WORD, 1},
        {"granite5_ctc", ravlin::granite5_ctc::apply_family_invariants, RAVLIN_TIMESTAMPS_SEGMENT, 0},
        {"granite_nar", ravlin::granite_nar::apply_family_invariants, RAVLIN_TIMESTAMPS_NONE, 0},
    };
    for (const Case& c : cases) {
        ravlin_model m;
        // Each field starts with a value that makes a change visible. The sample rate differs from
        // the expected 16000, and the 7 in max_audio_ms must survive untouched.
        m.caps.sample_rate = 8000;
        // For granite5_ctc the expected value is this starting one, which shows that its function
        // leaves the field alone; the other two must overwrite it.
        m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_SEGMENT;
        m.caps.supports_lang_detect = 1;
        // Starts as the opposite of the expected flag, so both switching translation on and
        // switching it off need a real write.
        m.caps.supports_translate = 1 - c.translate;
        m.caps.supports_streaming = 1;
        m.caps.max_audio_ms = 7;
        // A bit set beforehand shows that the functions add bit 3 to the mask; a plain assignment
        // would lose this one and fail the last check.
        m.features = uint64_t{1} << RAVLIN_FEATURE_PNC;
        c.apply(m);
        EXPECT_EQ(m.caps.sample_rate, 16000) << c.family;
        EXPECT_EQ(m.caps.timestamp_granularity, c.timestamps) << c.family;
        EXPECT_EQ(m.caps.supports_translate, c.translate) << c.family;
        EXPECT_EQ(m.caps.supports_lang_detect, 1) << c.family;
        EXPECT_EQ(m.caps.supports_streaming, 1) << c.family;
        EXPECT_EQ(m.caps.max_audio_ms, 7) << c.family;
        EXPECT_EQ(m.features, (uint64_t{1} << RAVLIN_FEATURE_PNC) | (uint64_t{1} << 3)) << c.family;
    }
}
