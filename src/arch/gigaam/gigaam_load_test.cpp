/*
 * Checks the reading of GigaAM hyper-parameters and of the model header against small key sets
 * built by a fixture. A geometry struct describes a model, keys() turns it into a function that
 * writes its keys, and a test may add an edit that breaks or changes single keys. The accepted
 * cases then compare the fields that were read, while the refusal cases compare the error text.
 * Because the texts are compared, changing the wording or the order of checks in the loader means
 * changing the tables here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "arch/gigaam/gigaam.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/gigaam_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace gg = ravlin::gigaam;
namespace ts = ravlin::test_seams;
using ts::set_u32;
using ts::set_str;
using ts::edit;
using ts::set_i32s;

namespace {

// Prefix of the encoder keys, joined with a key's last part in the tables below.
const std::string E = "stt.gigaam.encoder.";

// Takes the geometry by value, so the change touches a copy and shared bases such as zap stay as
// they are. Passing {} starts from the default geometry, a conformer with d_model 16 and 64 mel
// bins.
fx::GigaamGeometry with(fx::GigaamGeometry g, const std::function<void(fx::GigaamGeometry&)>& change) {
    change(g);
    return g;
}
// The smallest full case of conditioning: three codes and FiLM on both layers of a two-layer
// Zapformer. The code order matters to the tests, which expect it back unchanged.
fx::GigaamGeometry conditioned() {
    return with(fx::GigaamGeometry::tiny_zapformer(), [](auto& g) {
        g.language_codes = {"ru", "en", "kk"};
        g.language_embedding_dim = 8;
        g.film_layers = {0, 1};
    });
}

// Captures the geometry by copy, so the returned function stays valid after a temporary argument
// is gone.
ts::KeyWrite keys(const fx::GigaamGeometry& g) {
    return [g](fx::GgufWriter& w) { fx::gigaam_gguf_keys(w, g); };
}

// Fills the caller's hp and returns the status with the logged errors. Inside this function the
// parameter named edit hides the helper ts::edit.
ts::KeyRead read(const fx::GigaamGeometry& g, gg::GigaamHParams& hp, const ts::KeyWrite& edit = {}) {
    return ts::read_keys(keys(g), edit, [&](const ravlin::Loader& l) { return gg::read_gigaam_hparams(l.gguf, hp); });
}
// The form expect_refusals takes. The parameters are thrown away, since only the status and the
// messages count there, and a fresh struct per call keeps one case from affecting the next.
ravlin_status read_hparams(const ravlin::Loader& l) {
    gg::GigaamHParams hp;
    return gg::read_gigaam_hparams(l.gguf, hp);
}


using Header = ts::HeaderRead<gg::GigaamHParams, ravlin::Tokenizer>;
// Runs the whole header load instead of the parameter read alone, and keeps the model, its status
// and the errors together for the checks.
std::unique_ptr<Header> header(const fx::GigaamGeometry& g, const ts::KeyWrite& edit = {}) {
    return ts::read_header<gg::GigaamHParams, ravlin::Tokenizer>(
        keys(g), edit, [](const ravlin::Loader& l, ravlin_model& m, gg::GigaamHParams& hp, ravlin::Tokenizer& tok) {
            // The seam passes the parameters before the tokenizer, while read_model_header takes
            // them the other way round.
            return gg::read_model_header(l, m, tok, hp);
        });
}

}  // namespace

// Reads back the plain conformer geometry field by field, so a swapped key or field shows up as a
// single wrong value.
TEST(GigaamHParams, ReadsAConformerWithAnRnntHead) {
    gg::GigaamHParams hp;
    const ts::KeyRead r = read(fx::GigaamGeometry::tiny(), hp);
    // Fatal on purpose: after a failed read the fields would be partly defaults and the checks
    // below would only add noise. The last logged error is printed as the reason.
    ASSERT_EQ(r.status, RAVLIN_OK) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(hp.head_kind, gg::k_head_rnnt);
    EXPECT_EQ(hp.encoder_type, gg::k_encoder_conformer);
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.d_model, 16);
    // 16 channels over 2 heads give 8 per head, which satisfies both the divisibility and the
    // rotary check.
    EXPECT_EQ(hp.n_heads, 2);
    EXPECT_EQ(hp.d_ff, 32);
    EXPECT_EQ(hp.conv_kernel, 5);
    EXPECT_EQ(hp.subsampling_factor, 4);
    EXPECT_EQ(hp.subs_kernel_size, 5);
    EXPECT_EQ(hp.pos_emb_max_len, 5000);
    EXPECT_EQ(hp.feat_in, 64);
    EXPECT_EQ(hp.self_attention_model, "rotary");
    EXPECT_EQ(hp.conv_norm_type, "layer_norm");
    // A conformer has no stages, so this stays at the struct's default.
    EXPECT_EQ(hp.max_stage_downsampling, 1);
    EXPECT_TRUE(hp.language_codes.empty());
    EXPECT_EQ(hp.predictor_hidden, 16);
    EXPECT_EQ(hp.predictor_n_layers, 1);
    // Equal to joint_num_classes below, as read_head demands.
    EXPECT_EQ(hp.predictor_vocab, 10);
    EXPECT_EQ(hp.joint_hidden, 16);
    EXPECT_EQ(hp.joint_num_classes, 10);
    EXPECT_EQ(hp.joint_activation, "relu");
    // The same as the default, so this line alone does not show that a stored key is read;
    // AcceptedForms does that with 3.
    EXPECT_EQ(hp.max_symbols, 10);
    EXPECT_EQ(hp.frontend_type, "gigaam_logmel");
    EXPECT_EQ(hp.num_mels, 64);
    EXPECT_EQ(hp.sample_rate, 16000);
    EXPECT_EQ(hp.n_fft, 320);
    EXPECT_EQ(hp.win_length, 320);
    EXPECT_EQ(hp.hop_length, 160);
    EXPECT_EQ(hp.window, "hann");
    EXPECT_FLOAT_EQ(hp.f_max, 8000.0f);
    EXPECT_FALSE(hp.center);
    EXPECT_EQ(hp.mel_norm, "htk");
    // Both clamps match the struct's defaults as well, so these two lines would hold even if the
    // values were not taken over.
    EXPECT_FLOAT_EQ(hp.log_clamp_min, 1e-9f);
    EXPECT_FLOAT_EQ(hp.log_clamp_max, 1e9f);

    // A null context is an argument error, with a status of its own, not a load error. hp can be
    // reused because the call returns before it writes anything.
    EXPECT_EQ(gg::read_gigaam_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Covers the Zapformer path from the activation to the language lists in one read.
TEST(GigaamHParams, ReadsAConditionedZapformer) {
    gg::GigaamHParams hp;
    const ts::KeyRead r = read(conditioned(), hp);
    ASSERT_EQ(r.status, RAVLIN_OK) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(hp.encoder_type, gg::k_encoder_zapformer);
    EXPECT_TRUE(hp.causal_frontend);
    // False in a fresh struct, so true shows that read_zapformer has run and accepted the
    // activation.
    EXPECT_TRUE(hp.swish);
    EXPECT_FLOAT_EQ(hp.out_norm_scale, 0.2f);
    EXPECT_FLOAT_EQ(hp.out_norm_eps, 0.1f);
    EXPECT_FLOAT_EQ(hp.rope_base, 10000.0f);
    // These differ from the defaults {16, 32, 64}, which proves that the file's channels were
    // copied. The fixed array is wrapped in a vector so that it can be compared as a whole.
    EXPECT_EQ(std::vector<int32_t>(hp.frontend_channels, hp.frontend_channels + 3), (std::vector<int32_t>{4, 8, 8}));
    // Fatal, because the loop below indexes two stages.
    ASSERT_EQ(hp.stages.size(), 2u);
    // The expected stages come from the fixture's own builder with one layer per stage, width 16
    // and factors 1 and 2. Comparing whole stages catches a row of the loader's table that points
    // to the wrong member.
    const auto want = fx::zapformer_stages(1, 16, 2);
    for (size_t s = 0; s < 2; ++s) {
        EXPECT_EQ(hp.stages[s].layers, want[s].layers);
        EXPECT_EQ(hp.stages[s].dim, want[s].dim);
        EXPECT_EQ(hp.stages[s].heads, want[s].heads);
        EXPECT_EQ(hp.stages[s].qdim, want[s].qdim);
        EXPECT_EQ(hp.stages[s].vdim, want[s].vdim);
        EXPECT_EQ(hp.stages[s].ff_mult, want[s].ff_mult);
        EXPECT_EQ(hp.stages[s].conv_kernel, want[s].conv_kernel);
        EXPECT_EQ(hp.stages[s].downsampling, want[s].downsampling);
        EXPECT_FLOAT_EQ(hp.stages[s].input_scale, want[s].input_scale);
        // Compared exactly, without a tolerance: the values are stored and read as floats with no
        // arithmetic in between.
        EXPECT_EQ(hp.stages[s].residual_scales, want[s].residual_scales);
    }
    // The larger of the two stage factors, 1 and 2.
    EXPECT_EQ(hp.max_stage_downsampling, 2);
    EXPECT_EQ(hp.language_codes, (std::vector<std::string>{"ru", "en", "kk"}));
    EXPECT_EQ(hp.language_embedding_dim, 8);
    EXPECT_EQ(hp.film_layers, (std::vector<int32_t>{0, 1}));
}

// Each case is a valid variation at the edge of a rule, so that the refusals in the next tests are
// not stricter than intended.
TEST(GigaamHParams, AcceptedForms) {
    // One accepted variation: a label for failures, the geometry, an edit of the written keys and
    // a check of the result. Every case below leaves edit empty and varies the geometry instead.
    struct Case {
        const char* what;
        fx::GigaamGeometry g;
        ts::KeyWrite edit;
        std::function<void(const gg::GigaamHParams&)> check;
    };
    const fx::GigaamGeometry zap = fx::GigaamGeometry::tiny_zapformer();
    // The factor 525 is the largest accepted: the divisor 526 - 525 is 1, and at 526 it would be
    // 0, which ZapformerRefusals covers.
    const std::vector<Case> cases = {
        {"no encoder type: a conformer", with({}, [](auto& g) { g.encoder_type.clear(); }), {},
         [](const auto& hp) { EXPECT_EQ(hp.encoder_type, gg::k_encoder_conformer); }},
        {"no centre key", with({}, [](auto& g) { g.center_key = false; }), {},
         [](const auto& hp) { EXPECT_FALSE(hp.center); }},
        {"max_symbols", with({}, [](auto& g) { g.max_symbols = 3; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.max_symbols, 3); }},
        {"a CTC head", with({}, [](auto& g) { g.head = "ctc"; }), {},
         [](const auto& hp) {
             // Width 16 equals d_model, as the CTC branch of read_head requires.
             EXPECT_EQ(hp.head_kind, gg::k_head_ctc);
             EXPECT_EQ(hp.ctc_feat_in, 16);
             EXPECT_EQ(hp.ctc_num_classes, 10);
             // Still the default, which shows that the CTC branch returned before the keys of the
             // RNN-T head.
             EXPECT_EQ(hp.predictor_hidden, 0);
         }},
        {"two predictor layers", with({}, [](auto& g) { g.predictor_layers = 2; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.predictor_n_layers, 2); }},
        {"a CTC Zapformer", with(zap, [](auto& g) { g.head = "ctc"; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.head_kind, gg::k_head_ctc); }},
        {"swish, causal front end written", with(zap, [](auto& g) {
             // The other accepted spelling of silu, together with a causal_frontend key that is
             // present and true.
             g.activation = "swish";
             g.causal_frontend = 1;
         }),
         {}, [](const auto& hp) { EXPECT_TRUE(hp.causal_frontend && hp.swish); }},
        {"one stage at factor 1", with(zap, [](auto& g) {
             // Only the first stage is kept. Built with two layers, it alone makes up the model's
             // n_layers of 2.
             g.stages = {fx::zapformer_stages(2, 16, 1)[0]};
         }),
         {}, [](const auto& hp) { EXPECT_EQ(hp.max_stage_downsampling, 1); }},
        {"stages at factors 1 and 525", with(zap, [](auto& g) { g.stages = fx::zapformer_stages(1, 16, 525); }), {},
         [](const auto& hp) { EXPECT_EQ(hp.max_stage_downsampling, 525); }},
        {"a stage of no layers", with(zap, [](auto& g) {
             // The third stage copies the second, so it keeps an allowed factor and the common
             // qdim. With 0 layers it leaves the sum at 1 + 1 + 0 = 2.
             g.stages = fx::zapformer_stages(1, 16, 2);
             g.stages.push_back(g.stages[1]);
             g.stages[2].layers = 0;
             // A stage without layers still needs 0 + 1 = 1 scale.
             g.stages[2].residual_scales = {1.0f};
         }),
         {}, [](const auto& hp) { EXPECT_EQ(hp.stages.size(), 3u); }},
        {"one language, FiLM on the last layer", with(zap, [](auto& g) {
             // The lower limits of conditioning: one code, width 1 and a single FiLM entry. Layer
             // 1 is the last index allowed with two layers.
             g.language_codes = {"ru"};
             g.language_embedding_dim = 1;
             g.film_layers = {1};
         }),
         {}, [](const auto& hp) { EXPECT_EQ(hp.film_layers, std::vector<int32_t>{1}); }},
        {"the published conformer", fx::GigaamGeometry::conformer(), {},
         [](const auto& hp) {
             // A full-size geometry, to show that the ceilings leave room for real models and not
             // just for the tiny ones.
             EXPECT_EQ(hp.d_model, 768);
             EXPECT_EQ(hp.joint_num_classes, 1025);
         }},
    };
    for (const Case& c : cases) {
        // A fresh struct per case, so no value carries over from the one before.
        gg::GigaamHParams hp;
        const ts::KeyRead r = read(c.g, hp, c.edit);
        // Ends the test at the first refused case and names it; the cases after it do not run.
        ASSERT_EQ(r.status, RAVLIN_OK) << c.what << ": " << (r.errors.empty() ? "" : r.errors.back());
        c.check(hp);
    }
}

// Conformer and head refusals: status 4 and exactly one error line, the
// first failing check speaking.
TEST(GigaamHParams, ConformerRefusals) {
    // Every edit is applied to a valid conformer, so the message belongs to that edit alone. Some
    // rows hit the same check for different reasons: n_heads = 3 leaves a remainder, while n_heads
    // = 0 must be stopped before the modulo. For the language rows, film_layers alone fails for
    // want of codes, and codes alone fail because the encoder is a conformer.
    const std::vector<ts::Refusal> cases = {
        {set_str("stt.gigaam.head_kind", "tdt"), "gigaam: unsupported stt.gigaam.head_kind=tdt"},
        {edit(fx::KeyEdit::drop("stt.gigaam.head_kind")),
         "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
        {set_str(E + "type", "Conformer"),
         "gigaam: unsupported stt.gigaam.encoder.type=Conformer (expected conformer or zapformer)"},
        {edit(fx::KeyEdit::retype(E + "type")), "gigaam: optional KV \"stt.gigaam.encoder.type\" has wrong type"},
        {edit(fx::KeyEdit::drop(E + "feat_in")),
         "gigaam: required KV \"stt.gigaam.encoder.feat_in\" missing or wrong type"},
        {set_u32(E + "n_heads", 3), "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
        {set_u32(E + "n_heads", 0), "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        // No blocks, or heads one channel wide, would abort in the graph.
        {set_u32(E + "n_layers", 0),
         "gigaam: KV stt.gigaam.encoder.n_layers = 0 lies outside [1, 256] (the layer ceiling)"},
        {set_u32(E + "n_heads", 16),
         "gigaam: stt.gigaam.encoder.d_model / n_heads (1) must be even and at least 2 (rotary positions turn pairs)"},
        {edit(fx::KeyEdit::drop(E + "pos_emb_max_len")),
         "gigaam: required KV \"stt.gigaam.encoder.pos_emb_max_len\" missing or wrong type"},
        {set_str(E + "self_attention_model", "rel_pos"),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {set_str(E + "conv_norm_type", "batch_norm"),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        // Even kernels would change the length of the convolutions.
        {set_u32(E + "conv_kernel", 4), "gigaam: conformer conv_kernel=4 and subs_kernel_size=5 must be positive and odd"},
        {set_u32(E + "conv_kernel", 0), "gigaam: conformer conv_kernel=0 and subs_kernel_size=5 must be positive and odd"},
        {set_u32(E + "subs_kernel_size", 2),
         "gigaam: conformer conv_kernel=5 and subs_kernel_size=2 must be positive and odd"},
        {set_i32s("stt.gigaam.language.film_layers", {0}), "gigaam: invalid language conditioning metadata"},
        {[](fx::GgufWriter& w) { w.set_arr_str("stt.gigaam.language.codes", {"ru"}); },
         "gigaam: invalid language conditioning metadata"},
        {set_u32("stt.gigaam.predictor.vocab", 11), "gigaam: pred_vocab (11) != joint_n_classes (10)"},
        {edit(fx::KeyEdit::drop("stt.gigaam.joint.activation")),
         "gigaam: required KV \"stt.gigaam.joint.activation\" missing or wrong type"},
        {[](fx::GgufWriter& w) { w.set_i32("stt.gigaam.rnnt.max_symbols", 0); },
         "gigaam: stt.gigaam.rnnt.max_symbols must be positive, got 0"},
        {set_u32("stt.gigaam.rnnt.max_symbols", 3), "gigaam: optional KV \"stt.gigaam.rnnt.max_symbols\" has wrong type"},
        // The first convolution reads num_mels channels as feat_in.
        {set_u32("stt.frontend.num_mels", 80), "gigaam: stt.gigaam.encoder.feat_in=64 differs from stt.frontend.num_mels=80"},
        {edit(fx::KeyEdit::drop("stt.frontend.mel_norm")),
         "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        // The frame buffer holds n_fft samples; hop 0 would never advance.
        {set_u32("stt.frontend.win_length", 400), "gigaam: stt.frontend.win_length=400 exceeds stt.frontend.n_fft=320"},
        {set_u32("stt.frontend.hop_length", 0), "gigaam: stt.frontend.hop_length must be positive, got 0"},
        {set_u32("stt.frontend.n_fft", 0), "gigaam: stt.frontend.n_fft must be positive, got 0"},
    };
    // keys({}) is the unedited default geometry that each row starts from.
    ts::expect_refusals(keys({}), cases, read_hparams);

    // A CTC head wider or narrower than the encoder, before any front-end key.
    const fx::GigaamGeometry ctc = with({}, [](auto& g) { g.head = "ctc"; });
    // The default file has an RNN-T head, so the CTC keys need a base of their own.
    ts::expect_refusals(keys(ctc),
                        {{[](fx::GgufWriter& w) {
                              // Two faults at once: the head is 32 wide against an encoder of 16,
                              // and the front-end type is gone. The expected message names the
                              // head, which fixes the order of read_head before read_frontend.
                              w.set_u32("stt.gigaam.head.feat_in", 32);
                              fx::apply_key_edit(w, fx::KeyEdit::drop("stt.frontend.type"));
                          },
                          "gigaam: ctc head.feat_in (32) != encoder.d_model (16)"},
                         {edit(fx::KeyEdit::drop("stt.gigaam.head.num_classes")),
                          "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"}},
                        read_hparams);
}

// Refusals along the Zapformer path and in the language conditioning, in the order the loader
// reaches them, apart from the last front-end row.
TEST(GigaamHParams, ZapformerRefusals) {
    // Turns a change of the stage list into an edit by writing the full key set again from a
    // changed geometry. That keeps the parallel arrays equal in length, so such a case reaches the
    // geometry checks and does not stop at a length mismatch.
    const auto stages = [](std::function<void(std::vector<ravlin::gigaam::ZapformerStageHParams>&)> change) {
        return [change](fx::GgufWriter& w) {
            fx::GigaamGeometry g = conditioned();
            change(g.stages);
            fx::gigaam_gguf_keys(w, g);
        };
    };
    // Common start of the messages about stage 1, with the values its conditioned geometry has
    // before the change. Only the kernel and the factor vary in the rows that use it.
    const std::string geometry = "gigaam: stage 1 has unsupported geometry (layers=1 dim=16 heads=2 qdim=8 vdim=8 ";
    // Every row edits the conditioned Zapformer. The kernel of stage 1 is 0 there, which is
    // allowed, so rows that change only its factor print conv_kernel=0. A qdim of 7 is set in both
    // stages, and stage 0 is reported because it is checked first. A qdim of 4 is valid for one
    // stage and fails only in the comparison with the 8 of stage 0.
    const std::vector<ts::Refusal> cases = {
        {set_str(E + "activation", "gelu"), "gigaam: unsupported Zapformer activation 'gelu'"},
        {[](fx::GgufWriter& w) { w.set_bool(E + "causal_frontend", false); },
         "gigaam: stt.gigaam.encoder.causal_frontend=false is not supported (only the causal frontend of GigaAM-v4 is "
         "validated)"},
        {edit(fx::KeyEdit::drop(E + "rope_base")),
         "gigaam: required KV \"stt.gigaam.encoder.rope_base\" missing or wrong type"},
        {ts::set_f32(E + "out_norm.eps", std::nanf("")),
         "gigaam: KV stt.gigaam.encoder.out_norm.eps = nan lies outside (0, 1]"},
        {ts::set_f32(E + "out_norm.eps", -1.0f),
         "gigaam: KV stt.gigaam.encoder.out_norm.eps = -1 lies outside (0, 1]"},
        {set_i32s(E + "frontend_channels", {4, 8}), "gigaam: invalid Zapformer frontend dimensions"},
        {set_i32s(E + "frontend_channels", {4, 0, 8}), "gigaam: invalid Zapformer frontend dimensions"},
        {set_u32(E + "subsampling_factor", 8), "gigaam: invalid Zapformer frontend dimensions"},
        {[](fx::GgufWriter& w) {
             // One below the minimum of 7. num_mels is lowered along with it, so the two keys
             // agree and the size is the only fault.
             w.set_u32(E + "feat_in", 6);
             w.set_u32("stt.frontend.num_mels", 6);
         },
         "gigaam: invalid Zapformer frontend dimensions"},
        {set_i32s(E + "frontend_channels", {}),
         "gigaam: required i32 array KV \"stt.gigaam.encoder.frontend_channels\" is missing, empty, or not an i32 "
         "array"},
        {[](fx::GgufWriter& w) { w.set_arr_u32(E + "stage_heads", {2, 2}); },
         "gigaam: required i32 array KV \"stt.gigaam.encoder.stage_heads\" is missing, empty, or not an i32 array"},
        {edit(fx::KeyEdit::drop(E + "stage_downsampling")),
         "gigaam: required i32 array KV \"stt.gigaam.encoder.stage_downsampling\" is missing, empty, or not an i32 "
         "array"},
        {edit(fx::KeyEdit::retype(E + "stage_input_scales")),
         "gigaam: required f32 array KV \"stt.gigaam.encoder.stage_input_scales\" is missing, empty, or not an f32 "
         "array"},
        // Lengths compared in order: dims ... downsampling, input scales.
        {[](fx::GgufWriter& w) {
             // The kernel array is shortened first, yet the message names stage_vdim: the loader's
             // table order decides, not the order of the edits.
             fx::apply_key_edit(w, fx::KeyEdit::shorten(E + "stage_conv_kernel"));
             fx::apply_key_edit(w, fx::KeyEdit::shorten(E + "stage_vdim"));
         },
         "gigaam: stt.gigaam.encoder.stage_vdim has 1 entries, expected 2 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {edit(fx::KeyEdit::shorten(E + "stage_input_scales")),
         "gigaam: stt.gigaam.encoder.stage_input_scales has 1 entries, expected 2 (the length of "
         "stt.gigaam.encoder.stage_layers)"},
        {edit(fx::KeyEdit::drop(E + "stage_1.residual_scales")),
         "gigaam: required f32 array KV \"stt.gigaam.encoder.stage_1.residual_scales\" is missing, empty, or not an "
         "f32 array"},
        {edit(fx::KeyEdit::shorten(E + "stage_0.residual_scales")),
         "gigaam: stage 0 residual scale count does not match layers"},
        {stages([](auto& s) { s[1].qdim = 7; s[0].qdim = 7; }),
         "gigaam: stage 0 has unsupported geometry (layers=1 dim=16 heads=2 qdim=7 vdim=8 ff_mult=2 conv_kernel=5 "
         "downsampling=1)"},
        {stages([](auto& s) { s[1].conv_kernel = 4; }), geometry + "ff_mult=2 conv_kernel=4 downsampling=2)"},
        {stages([](auto& s) { s[1].downsampling = 0; }), geometry + "ff_mult=2 conv_kernel=0 downsampling=0)"},
        // The window plan divides by 526 - L.
        {stages([](auto& s) { s[1].downsampling = 526; }), geometry + "ff_mult=2 conv_kernel=0 downsampling=526)"},
        {stages([](auto& s) { s[1].qdim = 4; }), "gigaam: stage 1 qdim 4 differs from stage 0 qdim 8"},
        {set_u32(E + "n_layers", 3), "gigaam: Zapformer stage layer counts do not match n_layers"},
        // Language conditioning.
        {edit(fx::KeyEdit::drop("stt.gigaam.language.embedding_dim")), "gigaam: invalid language conditioning metadata"},
        {set_u32("stt.gigaam.language.embedding_dim", 0), "gigaam: invalid language conditioning metadata"},
        {edit(fx::KeyEdit::drop("stt.gigaam.language.film_layers")), "gigaam: invalid language conditioning metadata"},
        {set_i32s("stt.gigaam.language.film_layers", {1, 1}), "gigaam: invalid language conditioning metadata"},
        {set_i32s("stt.gigaam.language.film_layers", {-1, 1}), "gigaam: invalid language conditioning metadata"},
        {set_i32s("stt.gigaam.language.film_layers", {0, 2}), "gigaam: invalid language conditioning metadata"},
        {[](fx::GgufWriter& w) { w.set_arr_str("stt.gigaam.language.codes", {}); },
         "gigaam: invalid language conditioning metadata"},
        {edit(fx::KeyEdit::retype("stt.gigaam.language.codes")), "gigaam: invalid language conditioning metadata"},
        {[](fx::GgufWriter& w) { w.set_arr_str("stt.gigaam.language.codes", {"ru", "auto"}); },
         "gigaam: invalid or duplicate language code 'auto'"},
        {[](fx::GgufWriter& w) { w.set_arr_str("stt.gigaam.language.codes", {"ru", "en", "ru"}); },
         "gigaam: invalid or duplicate language code 'ru'"},
        {[](fx::GgufWriter& w) { w.set_arr_str("stt.gigaam.language.codes", {"ru", ""}); },
         "gigaam: invalid or duplicate language code ''"},
        {set_u32("stt.frontend.num_mels", 80), "gigaam: stt.gigaam.encoder.feat_in=64 differs from stt.frontend.num_mels=80"},
    };
    // The base is conditioned, so dropping any one language key leaves an incomplete set, not a
    // plain model.
    ts::expect_refusals(keys(conditioned()), cases, read_hparams);

    // Conditioning needs the RNN-T head.
    ts::expect_refusals(keys(with(conditioned(), [](auto& g) { g.head = "ctc"; })),
                        {{{}, "gigaam: invalid language conditioning metadata"}}, read_hparams);

    // Stage factors {1, 2, 4}: refused at the stage with factor 2.
    fx::GigaamGeometry three = fx::GigaamGeometry::tiny_zapformer();
    // The new stage brings a third factor, giving 1, 2 and 4. Stage 2 has the largest and passes;
    // stage 1 is neither 1 nor 4.
    three.stages.push_back(three.stages[1]);
    three.stages[2].downsampling = 4;
    // Raised with the extra layer so that the layer sum agrees and the factor rule is the only one
    // broken.
    three.n_layers = 3;
    ts::expect_refusals(keys(three), {{{}, "gigaam: stage 1 downsampling 2 is not supported (each stage must use 1 or "
                                           "the largest factor, 4)"}},
                        read_hparams);
}

// Follows read_model_header through three files: without conditioning, with it, and with a
// parameter that is refused.
TEST(GigaamHParams, ModelHeader) {
    // A conformer without language codes, so the languages and the detection flag written here
    // must survive the load.
    auto h = header({}, [](fx::GgufWriter& w) {
        w.set_bool("stt.capability.lang_detect", true);
        w.set_arr_str("general.languages", {"ru"});
    });
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
    EXPECT_EQ(h->model.variant, "gigaam-v3-e2e-rnnt");
    EXPECT_TRUE(h->model.backend_name.empty());
    EXPECT_EQ(h->model.caps.sample_rate, 16000);
    EXPECT_EQ(h->model.caps.supports_translate, 0);
    // Kept from the file, because only conditioning switches it off.
    EXPECT_EQ(h->model.caps.supports_lang_detect, 1);
    EXPECT_EQ(h->model.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(h->model.caps.max_audio_ms, 0);
    // Bit 2 is the one apply_family_invariants passes on. The whole mask is compared, 4 + 8 = 12,
    // so an extra feature bit would fail too.
    EXPECT_EQ(h->model.features, (uint64_t{1} << 2) | (uint64_t{1} << 3));
    EXPECT_EQ(h->model.languages(), std::vector<std::string>{"ru"});
    // Without codes no alias is registered, not even "auto".
    EXPECT_TRUE(h->model.language_aliases().empty());

    // Codes become the languages, with "auto"; language detection goes off.
    h = header(conditioned(), [](fx::GgufWriter& w) {
        // The file contradicts the conditioning on purpose: it claims language detection and lists
        // only "de". Both must be overridden.
        w.set_str("stt.variant", "gigaam-v4");
        w.set_bool("stt.capability.lang_detect", true);
        w.set_arr_str("general.languages", {"de"});
    });
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_EQ(h->model.variant, "gigaam-v4");
    // The codes replace the file's list and are not appended to it, and their order is kept.
    EXPECT_EQ(h->model.languages(), (std::vector<std::string>{"ru", "en", "kk"}));
    EXPECT_EQ(h->model.language_aliases(), std::vector<std::string>{"auto"});
    EXPECT_EQ(h->model.caps.supports_lang_detect, 0);
    // Accepted through the alias, although "auto" is not among the languages.
    EXPECT_TRUE(h->model.accepts_language("auto"));
    // Present in the file's general.languages but gone after the replacement.
    EXPECT_FALSE(h->model.accepts_language("de"));

    // An even kernel passes the common header and fails in read_gigaam_hparams, so this shows that
    // the second step's status reaches the caller.
    h = header(with({}, [](auto& g) { g.conv_kernel = 6; }));
    EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
    // The whole list is compared, so a second error line for the same fault would fail the test.
    EXPECT_EQ(h->errors, std::vector<std::string>{
                             "gigaam: conformer conv_kernel=6 and subs_kernel_size=5 must be positive and odd"});
}
