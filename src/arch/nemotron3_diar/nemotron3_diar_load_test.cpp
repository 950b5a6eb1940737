/*
 * Tests the header reader, the choice of weights to widen, the mel settings and the extension
 * record, without running a model. The header tests write the keys of a fixture geometry, change
 * some of them with an edit and read the result back, comparing either the record or the exact
 * error text. The weight tests work on plain lists of types and set the environment switches for
 * each case. Expected numbers are written out as literals, so a change in a default, a limit or a
 * message shows up here.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "core/diarize_test_support.h"
#include "core/seams/key_file.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace n3 = ravlin::nemotron3_diar;
using namespace ravlin::test_seams;
using ravlin::BackendKind;
using ravlin::block_test::ScopedEnv;
using Ints = std::vector<int32_t>;
using Positions = std::vector<size_t>;

namespace {

// The shared header helper has room for an extra record, but this reader fills only the model and
// the hyperparameters, so it stays empty.
struct NoExtra {};
using Header = HeaderRead<n3::Nemotron3DiarHParams, NoExtra>;

// Writes the keys for the geometry, applies the edit to them and runs the real header reader. The
// result carries the status, the logged errors, the model and the record, so one call serves both
// accepted and refused files.
std::unique_ptr<Header> header(const fx::Nemotron3DiarGeometry& g, const Edit& edit = {}) {
    return read_header<n3::Nemotron3DiarHParams, NoExtra>(
        [&](fx::GgufWriter& w) { fx::nemotron3_diar_gguf_keys(w, g); }, edit,
        [](const ravlin::Loader& l, ravlin_model& m, n3::Nemotron3DiarHParams& hp, NoExtra&) {
            return n3::read_nemotron3_header(l, m, hp);
        });
}

// Prefix of the architecture's own keys. The front-end and general keys lie outside it and are
// spelled out in full where they are edited.
const std::string k_p = "stt.nemotron3_diar.";

}  // namespace

TEST(Nemotron3DiarHParams, ReadsEveryKey) {
    fx::Nemotron3DiarGeometry g;
    // These four are set here rather than left to the fixture, and the same numbers are expected
    // back below.
    g.chunk_len = 6;
    g.chunk_right_context = 2;
    g.fifo_len = 264;
    g.max_index = 5000;
    const auto h = header(g);
    // The first logged error is added to the failure message, since the status alone would not
    // tell which key was refused.
    ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors[0]);
    EXPECT_TRUE(h->errors.empty());
    const n3::Nemotron3DiarHParams& hp = h->hp;
    // The integers are compared as one list, so the order of the literals must follow the order of
    // the fields. The geometry agrees with itself: 8 times 160 is 1280 on both the input and the
    // output side.
    EXPECT_EQ(Ints({hp.max_speakers, hp.frame_hop, hp.output_hop, hp.upsample_factor, hp.n_layers, hp.d_model,
                    hp.n_heads, hp.d_ff, hp.feat_in, hp.subsampling_factor, hp.head_d_model}),
              Ints({4, 1280, 160, 8, 2, 32, 4, 64, 80, 8, 16}));
    EXPECT_EQ(hp.subsampling, "feature_stacking");
    EXPECT_EQ(hp.activation, "gelu");
    EXPECT_FLOAT_EQ(hp.rope_base, 10000.0f);
    EXPECT_EQ(hp.rotary_fraction, 1.0f);
    EXPECT_FLOAT_EQ(hp.layer_norm_eps, 1e-5f);
    EXPECT_EQ(Ints({hp.spkcache_sil_frames_per_spk, hp.max_index}), Ints({1, 5000}));
    // Exact equality works here because the record holds 32-bit floats and the literals are
    // rounded to the same type.
    EXPECT_EQ(std::vector<float>({hp.pred_score_threshold, hp.scores_boost_latest, hp.sil_threshold,
                                  hp.strong_boost_rate, hp.weak_boost_rate, hp.min_pos_scores_rate}),
              std::vector<float>({0.25f, 0.05f, 0.2f, 0.75f, 1.5f, 0.5f}));
    EXPECT_EQ(Ints({hp.spkcache_len, hp.fifo_len, hp.chunk_len, hp.chunk_right_context, hp.spkcache_update_period}),
              Ints({264, 264, 6, 2, 300}));
    EXPECT_EQ(Ints({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}),
              Ints({80, 16000, 512, 400, 160}));
    // This is the name as the file gives it; mel_config later puts its own window name in the
    // settings.
    EXPECT_EQ(hp.window, "hann");
    EXPECT_EQ(hp.normalize, "none");
    EXPECT_EQ(hp.dither, 0.0f);
    EXPECT_FLOAT_EQ(hp.pre_emphasis, 0.97f);
    // 160 samples at 16000 Hz, so each output frame lasts 10 ms.
    EXPECT_DOUBLE_EQ(n3::frame_ms(hp), 10.0);

    // The architecture's default name, used when the file brings no variant of its own.
    EXPECT_EQ(h->model.variant, "Nemotron-3-Diarization");
    EXPECT_EQ(h->model.roles, uint32_t{RAVLIN_ROLE_DIARIZATION});
    // The flag word is exactly 8, so this also shows that no other feature bit was set on the way.
    EXPECT_EQ(h->model.features, uint64_t{1} << 3);
    EXPECT_TRUE(h->model.backend_name.empty());
    EXPECT_EQ(header(g, set_str("stt.variant", ""))->model.variant, "Nemotron-3-Diarization");
    EXPECT_EQ(header(g, set_str("stt.variant", "diar-small"))->model.variant, "diar-small");
    // A null context is refused before the record is touched, and with another status than a bad
    // file gets.
    EXPECT_EQ(n3::read_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Each case spoils an otherwise accepted header and names the one message it must produce. An
// absent key and a key of the wrong type give the same missing message, a single value out of
// range names its limits, and the remaining messages come from the checks between keys.
TEST(Nemotron3DiarHParams, Refusals) {
    // The rotary fraction and the norm epsilon are both tried with this value, and the reader's
    // range test already stops it, before the comparison in check_hparams is reached.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Several cases need more than one edit to reach the check they aim at. Changing
    // upsample_factor to 4 alone would break the frame geometry, so output_hop goes to 320 with
    // it, 4 times 320 being 1280 again, and only the comparison of the two factors is left to
    // fail. Likewise 512 over 6 heads leaves a remainder of 2 and stops at the first check.
    const struct {
        const char* what;
        Edit edit;
        // The whole text is compared, including the limits and the values printed, so rewording a
        // message or moving a limit means changing the table. An unsigned value past the signed
        // range must appear as 2147483648, not as a negative number.
        const char* error;
    } cases[] = {
        {"key absent", drop(k_p + "encoder.n_layers"),
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.n_layers"},
        {"of two absent keys the first read", all_of({drop("stt.frontend.pre_emphasis"),
                                                      drop("stt.frontend.dither")}),
         "nemotron3_diar: missing KV stt.frontend.dither"},
        {"first key of another type", retype(k_p + "max_speakers"),
         "nemotron3_diar: missing KV stt.nemotron3_diar.max_speakers"},
        {"integer stored signed", set_i32(k_p + "encoder.d_model", 32),
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.d_model"},
        {"text stored as integer", retype(k_p + "encoder.subsampling"),
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.subsampling"},
        {"float stored as text", retype(k_p + "aosc.weak_boost_rate"),
         "nemotron3_diar: missing KV stt.nemotron3_diar.aosc.weak_boost_rate"},
        {"float stored as double", [](fx::GgufWriter& w) { w.set_f64("stt.nemotron3_diar.encoder.rope_base", 1e4); },
         "nemotron3_diar: missing KV stt.nemotron3_diar.encoder.rope_base"},
        {"unsigned value past 2^31 - 1", set_u32(k_p + "encoder.d_model", 0x80000000u),
         "nemotron3_diar: KV stt.nemotron3_diar.encoder.d_model = 2147483648 lies outside [1, 16384] (the width "
         "ceiling)"},
        {"heads do not divide", all_of({set_u32(k_p + "encoder.d_model", 512), set_u32(k_p + "encoder.n_heads", 6)}),
         "nemotron3_diar: d_model 512 not divisible by n_heads 6"},
        {"no heads", set_u32(k_p + "encoder.n_heads", 0), "nemotron3_diar: d_model 32 not divisible by n_heads 0"},
        {"half rotary", set_f32(k_p + "encoder.rotary_fraction", 0.5f),
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=gelu rotary_fraction=0.5)"},
        {"NaN rotary", set_f32(k_p + "encoder.rotary_fraction", nan),
         "nemotron3_diar: KV stt.nemotron3_diar.encoder.rotary_fraction = nan lies outside [0, 1]"},
        {"other activation", set_str(k_p + "encoder.activation", "relu"),
         "nemotron3_diar: unsupported encoder config (subsampling=feature_stacking activation=relu rotary_fraction=1)"},
        {"other subsampling", set_str(k_p + "encoder.subsampling", "dw_striding"),
         "nemotron3_diar: unsupported encoder config (subsampling=dw_striding activation=gelu rotary_fraction=1)"},
        {"output hop", set_u32(k_p + "output_hop", 80),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=80 upsample=8)"},
        {"frame hop", set_u32(k_p + "frame_hop", 1600),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1600 output_hop=160 upsample=8)"},
        {"no subsampling", set_u32(k_p + "encoder.subsampling_factor", 0),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=0 frame_hop=1280 output_hop=160 upsample=8)"},
        {"no upsampling", all_of({set_u32(k_p + "upsample_factor", 0), set_u32(k_p + "output_hop", 0)}),
         "nemotron3_diar: inconsistent frame geometry (hop=160 sub=8 frame_hop=1280 output_hop=0 upsample=0)"},
        {"no speakers", set_u32(k_p + "max_speakers", 0),
         "nemotron3_diar: KV stt.nemotron3_diar.max_speakers = 0 lies outside [1, 64] (the speaker ceiling)"},
        {"no hop", all_of({set_u32("stt.frontend.hop_length", 0), set_u32(k_p + "frame_hop", 0),
                           set_u32(k_p + "output_hop", 0)}),
         "nemotron3_diar: KV stt.frontend.hop_length = 0 lies outside [1, 65536] (the front-end ceiling)"},
        // Values the graph or every run would fail on.
        {"negative norm epsilon", set_f32(k_p + "encoder.layer_norm_eps", -1.0f),
         "nemotron3_diar: KV stt.nemotron3_diar.encoder.layer_norm_eps = -1 lies outside (0, 1]"},
        {"NaN norm epsilon", set_f32(k_p + "encoder.layer_norm_eps", nan),
         "nemotron3_diar: KV stt.nemotron3_diar.encoder.layer_norm_eps = nan lies outside (0, 1]"},
        {"no layers", set_u32(k_p + "encoder.n_layers", 0),
         "nemotron3_diar: KV stt.nemotron3_diar.encoder.n_layers = 0 lies outside [1, 256] (the layer ceiling)"},
        {"heads one value wide", set_u32(k_p + "encoder.n_heads", 32),
         "nemotron3_diar: head width 1 (stt.nemotron3_diar.encoder.d_model 32 / n_heads 32) must be even and at "
         "least 2 for the rotary embedding"},
        {"heads of an odd width", all_of({set_u32(k_p + "encoder.d_model", 30), set_u32(k_p + "encoder.n_heads", 2)}),
         "nemotron3_diar: head width 15 (stt.nemotron3_diar.encoder.d_model 30 / n_heads 2) must be even and at "
         "least 2 for the rotary embedding"},
        {"empty chunks", set_u32(k_p + "stream.chunk_len", 0),
         "nemotron3_diar: KV stt.nemotron3_diar.stream.chunk_len = 0 lies outside [1, 65536] (the stream ceiling)"},
        {"no sample rate", set_u32("stt.frontend.sample_rate", 0),
         "nemotron3_diar: KV stt.frontend.sample_rate = 0 lies outside [1, 384000] (the sample-rate ceiling)"},
        {"a count past every model", set_u32(k_p + "stream.spkcache_len", 0xFFFFFFFFu),
         "nemotron3_diar: KV stt.nemotron3_diar.stream.spkcache_len = 4294967295 lies outside [0, 65536] (the "
         "stream ceiling)"},
        {"stacked frames of another width", set_u32(k_p + "encoder.feat_in", 64),
         "nemotron3_diar: feat_in 64 differs from num_mels 80 (each stacked frame holds num_mels values)"},
        {"output frames at another rate", all_of({set_u32(k_p + "upsample_factor", 4), set_u32(k_p + "output_hop", 320)}),
         "nemotron3_diar: upsample_factor 4 differs from subsampling_factor 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy of the small geometry, so no edit carries over to the
        // next.
        const auto h = header(fx::Nemotron3DiarGeometry::tiny(), c.edit);
        EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
        // Exactly one message is allowed, which shows that reading reports the first fault and
        // does not add others after it.
        EXPECT_EQ(h->errors, std::vector<std::string>{c.error});
        // Roles are set after the hyperparameters pass, so a refused header must leave them at
        // zero.
        EXPECT_EQ(h->model.roles, 0u);
    }
}

// Checks the numbering of the matrices first, because all the expected lists below are written in
// it.
TEST(Nemotron3DiarWeights, F32PromotionChoice) {
    // With two layers the numbering has one input projection, four matrices for each layer and
    // four more after them: 1 + 2 * 4 + 4 = 13.
    const n3::PromotionOrder order{2};
    ASSERT_EQ(order.count(), 13u);
    // Layer l starts at 1 + 4 * l, so the second layer's first matrix is 5 and its last is 8. The
    // sub-pixel kernel is number 10, the position that the cases treat apart.
    EXPECT_EQ(Positions({order.pre_encode_proj(), order.qkv(0), order.attn_out(0), order.ff_in(0), order.ff_out(0),
                         order.qkv(1), order.ff_out(1), order.encoder_proj(), order.upsample_conv(), order.fc1(),
                         order.spk_head()}),
              Positions({0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12}));
    // Gives every matrix one type and then sets the kernel's separately, since the CPU rule for
    // the kernel differs from the rule for the rest.
    const auto types = [&](ggml_type matrices, ggml_type kernel) {
        std::vector<ggml_type> t(order.count(), matrices);
        t[order.upsample_conv()] = kernel;
        return t;
    };
    // On the CPU the kernel is listed before the others and must not turn up again between 9 and
    // 11.
    const Positions kernel_first = {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12};
    const Positions in_order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Starts as all F32, then gets one F16 matrix at 5, one BF16 at 11 and one quantized at 3.
    // Only 5 and 11 are expected: the quantized matrix is left alone and the kernel is F32
    // already.
    std::vector<ggml_type> mixed = types(GGML_TYPE_F32, GGML_TYPE_F32);
    mixed[order.qkv(1)] = GGML_TYPE_F16;
    mixed[order.fc1()] = GGML_TYPE_BF16;
    mixed[order.ff_in(0)] = GGML_TYPE_Q8_0;

    // The cases cross the type of the weights, the backend and the two switches. A quantized
    // kernel shows the difference best: the CPU lists it whatever its type, while CUDA with the
    // F32 switch leaves it out and lists the other twelve.
    const struct {
        const char* what;
        std::vector<ggml_type> types;
        BackendKind kind;
        const char* native;  // RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16, null: unset
        const char* f32;     // RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS
        // The order counts as well as the content, because the vectors are compared element by
        // element.
        Positions want;
    } cases[] = {
        {"CPU, BF16, no switch: everything", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::cpu, nullptr, nullptr,
         kernel_first},
        {"CPU, native BF16: only the kernel", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::cpu, "1", nullptr, {10}},
        {"CPU, native switch 0 counts as unset", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::cpu, "0", nullptr,
         kernel_first},
        {"CPU, native switch 00 counts as set", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::cpu, "00", nullptr,
         {10}},
        {"CPU, native switch empty counts as unset", types(GGML_TYPE_F16, GGML_TYPE_F16), BackendKind::cpu, "", nullptr,
         kernel_first},
        {"CPU, F32 switch overrides native", types(GGML_TYPE_F16, GGML_TYPE_F16), BackendKind::cpu, "1", "1",
         kernel_first},
        {"CPU, F32 kernel is not listed", types(GGML_TYPE_BF16, GGML_TYPE_F32), BackendKind::cpu, nullptr, nullptr,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
        {"CPU, quantized kernel first whatever its type", types(GGML_TYPE_Q8_0, GGML_TYPE_Q8_0), BackendKind::cpu,
         nullptr, nullptr, {10}},
        {"CPU, only F16 and BF16 matrices", mixed, BackendKind::cpu, nullptr, nullptr, {5, 11}},
        {"CPU, F32 model: nothing", types(GGML_TYPE_F32, GGML_TYPE_F32), BackendKind::cpu, nullptr, nullptr, {}},
        {"Metal, no switch: nothing", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::metal, nullptr, nullptr, {}},
        {"Vulkan, native switch alone: nothing", types(GGML_TYPE_F16, GGML_TYPE_BF16), BackendKind::vulkan, "0",
         nullptr, {}},
        {"Metal, F32 switch: the matrices in order", types(GGML_TYPE_BF16, GGML_TYPE_BF16), BackendKind::metal,
         nullptr, "yes", in_order},
        {"CUDA, F32 switch, quantized kernel stays", types(GGML_TYPE_F16, GGML_TYPE_Q8_0), BackendKind::cuda, nullptr,
         "1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both switches are set in every round, a null meaning unset, so a value in the
        // developer's own environment cannot change a result. The guards need names: an unnamed
        // temporary would end at its own semicolon, before the call below.
        const ScopedEnv native("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16", c.native);
        const ScopedEnv f32("RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS", c.f32);
        EXPECT_EQ(n3::choose_f32_promotion(c.types, order, c.kind), c.want);
    }
}

// Fixes what counts as on. The comparison is with the exact text, so 0 followed by a space is on,
// and so is the word false.
TEST(Nemotron3DiarWeights, SwitchReader) {
    const struct {
        const char* value;
        bool set;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"false", true}, {"0 ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ScopedEnv env("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16", c.value);
        // Reads the variable by name at the moment of the call, while the guard above is still in
        // scope.
        EXPECT_EQ(n3::env_set("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16"), c.set);
    }
}

// Shows that the tables handed in are used as they are and not replaced by computed ones.
TEST(Nemotron3DiarFrontEnd, MelSettingsTakeTheFilesWindowAndFilterbank) {
    const auto h = header(fx::Nemotron3DiarGeometry::tiny());
    ASSERT_EQ(h->status, RAVLIN_OK);
    // As long as win_length, but flat at 0.5, which no Hann window is; a window computed from the
    // name would fail the comparison below.
    std::vector<float> window(400, 0.5f);
    // A regular bank for 80 bands up to 8000 Hz, half the sample rate, with one entry then changed
    // so that a recomputed bank would differ from it.
    std::vector<float> bank = ravlin::slaney_mel_filterbank(80, 512, 16000, 0.0f, 8000.0f);
    bank[3] = 0.125f;
    // Both vectors are passed as copies, because mel_config takes them by value and moves from its
    // own parameters; the originals stay whole for the comparisons.
    const ravlin::MelConfig c = n3::mel_config(h->hp, window, bank);
    EXPECT_EQ(Ints({c.sample_rate, c.num_mels, c.n_fft, c.win_length, c.hop_length}), Ints({16000, 80, 512, 400, 160}));
    EXPECT_FLOAT_EQ(c.pre_emphasis, 0.97f);
    EXPECT_EQ(c.pad_mode, "constant");
    // The record says hann, so this name comes from mel_config and not from the file.
    EXPECT_EQ(c.window, "hann_symmetric");
    EXPECT_EQ(c.normalize, "none");
    EXPECT_EQ(c.window_values, window);
    EXPECT_EQ(c.mel_filterbank, bank);
    EXPECT_FALSE(c.ceil_frames);
    const ravlin::MelFrontend fe(c);
    // 16000 samples over a hop of 160 give 100, plus one frame, with ceil_frames off.
    EXPECT_EQ(fe.n_frames_for(16000), 101) << "samples / hop + 1";
}

// Runs the shared extension checks with this architecture's initializer, validator, preset reader
// and slot test.
TEST(Nemotron3DiarExtension, RecordAndValidation) {
    // Written as a literal because callers build the kind into their records; a changed constant
    // would make those records unknown.
    EXPECT_EQ(n3::k_ext_kind, 0x4444334Eu);
    // In the rows, sizes 24 and 40 are accepted, so a record longer than the known one still
    // passes, while 23 and 15 give the size error. With a good size, the values 0, 2 and 4 pass
    // and 5 and -1 are invalid arguments, as is a row that differs from an accepted one only in
    // its false flag.
    ravlin::diarize_test::check_extension<ravlin_nemotron3_diar_diarize_ext>(
        {ravlin_nemotron3_diar_diarize_ext_init, "N3DD", "SFDR", n3::diarize_run_validate, n3::diarize_preset,
         n3::accepts_ext_kind},
        {
            {24, true, 0, RAVLIN_OK},
            {24, true, 4, RAVLIN_OK},
            {40, true, 2, RAVLIN_OK},
            {24, true, 5, RAVLIN_ERR_INVALID_ARGUMENT},
            {24, true, -1, RAVLIN_ERR_INVALID_ARGUMENT},
            {24, false, 0, RAVLIN_ERR_INVALID_ARGUMENT},
            {23, true, 0, RAVLIN_ERR_STRUCT_SIZE},
            {15, true, 0, RAVLIN_ERR_STRUCT_SIZE},
        });
}
