/*
 * Checks the parts that need no loaded model: reading the header keys, preparing the clip and the
 * double-precision reference head. The header tests write a file from a geometry, optionally edit
 * its keys, and compare the parsed values or the exact error texts. The clip test recomputes each
 * result in the same arithmetic and demands equal floats. The last test works the reference head
 * out by hand on small weights, which matters because that head serves as the yardstick for the
 * graph elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>

#include "arch/smart_turn/smart_turn.h"
#include "arch/smart_turn/smart_turn_reference.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/smart_turn_fixture.h"

namespace fx = ravlin::fixtures;
namespace st = ravlin::smart_turn;
using ravlin::test_seams::logged;

namespace {

using Edit = std::function<void(fx::GgufWriter&)>;
using Header = ravlin::test_seams::HeaderRead<st::HParams, ravlin::TurnModelInfo>;

// Only the keys are written, no tensors, as read_model_header is all that runs. The result carries
// the status, the logged errors and the parsed structures together.
std::unique_ptr<Header> header(const fx::SmartTurnGeometry& g, const Edit& edit = {}) {
    return ravlin::test_seams::read_header<st::HParams, ravlin::TurnModelInfo>(
        [&](fx::GgufWriter& w) { fx::smart_turn_gguf_keys(w, g); }, edit, st::read_model_header);
}

// Starts from the default geometry, not from tiny(). Some expected messages below quote its
// values, such as the width 64 and the 20 mel frames, so a changed default changes those texts
// too.
fx::SmartTurnGeometry with(const std::function<void(fx::SmartTurnGeometry&)>& f) {
    fx::SmartTurnGeometry g;
    f(g);
    return g;
}

}  // namespace

TEST(SmartTurnHeader, ReadsTheKeys) {
    const auto h = header(fx::SmartTurnGeometry::tiny());
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_TRUE(h->errors.empty());
    EXPECT_EQ(h->model.variant, "smart-turn-v3.2");
    EXPECT_EQ(h->model.roles, uint32_t{RAVLIN_ROLE_TURN});
    EXPECT_EQ(h->model.features, uint64_t{1} << 3);
    const auto& e = h->hp.encoder;
    EXPECT_EQ(e.enc_n_layers, 1);
    EXPECT_EQ(e.enc_d_model, 64);
    EXPECT_EQ(e.enc_n_heads, 2);
    EXPECT_EQ(e.enc_ffn_dim, 128);
    EXPECT_EQ(e.num_mel_bins, 80);
    // Half the mel frames of the clip: 3200 samples at a hop of 160 give 20 frames, and the
    // encoder keeps one position for two of them.
    EXPECT_EQ(e.max_source_positions, 10);
    EXPECT_EQ(e.enc_activation, "gelu");  // the default
    EXPECT_EQ(e.fe.num_mels, 80);
    EXPECT_EQ(e.fe.n_fft, 400);
    EXPECT_EQ(e.fe.hop_length, 160);
    EXPECT_EQ(h->hp.max_audio_samples, 3200);
    EXPECT_FLOAT_EQ(h->hp.threshold, 0.5f);
    EXPECT_TRUE(h->hp.waveform_normalize);  // the default
    EXPECT_FLOAT_EQ(h->hp.waveform_normalize_eps, 1e-7f);
    EXPECT_FLOAT_EQ(h->hp.head_norm_eps, 1e-5f);
    // The engine reads these fields and not HParams, so the clip length and the threshold must
    // arrive in both.
    EXPECT_EQ(h->extra.max_audio_samples, 3200);
    EXPECT_EQ(h->extra.frame_samples, 0);
    EXPECT_FALSE(h->extra.has_speech_probs);
    EXPECT_EQ(h->extra.speech_lookahead_frames, 0);
    // 0.5 is exact in float and double, so widening the stored float changes nothing.
    EXPECT_DOUBLE_EQ(h->extra.threshold, 0.5);

    st::HParams hp;
    // A null file is refused with the argument status, distinct from the load status that bad keys
    // give.
    EXPECT_EQ(st::read_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(SmartTurnHeader, AcceptedFiles) {
    struct Case {
        const char* what;
        fx::SmartTurnGeometry g;
        Edit edit;
        // What the case expects beyond a successful status; called only once the header was
        // accepted.
        std::function<void(const Header&)> check;
    };
    const fx::SmartTurnGeometry tiny = fx::SmartTurnGeometry::tiny();
    // The accepted edges: both threshold bounds belong to the range, the switch is read in either
    // state, an activation equal to the default may be written out, and a variant in the file
    // replaces the default name. The published clip of 128000 samples is 8 seconds at 16000 Hz.
    const std::vector<Case> cases = {
        {"the published sizes", fx::SmartTurnGeometry::real(), {},
         [](const Header& h) {
             EXPECT_EQ(h.hp.encoder.enc_n_layers, 4);
             EXPECT_EQ(h.hp.encoder.enc_d_model, 384);
             EXPECT_EQ(h.extra.max_audio_samples, 128000);
         }},
        {"threshold 0", with([](auto& g) { g.threshold = 0.0f; }), {},
         [](const Header& h) { EXPECT_DOUBLE_EQ(h.extra.threshold, 0.0); }},
        {"threshold 1", with([](auto& g) { g.threshold = 1.0f; }), {},
         [](const Header& h) { EXPECT_DOUBLE_EQ(h.extra.threshold, 1.0); }},
        {"normalisation off", with([](auto& g) { g.waveform_normalize = false; }), {},
         [](const Header& h) { EXPECT_FALSE(h.hp.waveform_normalize); }},
        {"normalisation on", with([](auto& g) { g.waveform_normalize = true; }), {},
         [](const Header& h) { EXPECT_TRUE(h.hp.waveform_normalize); }},
        {"activation written", with([](auto& g) { g.activation = "gelu"; }), {},
         [](const Header& h) { EXPECT_EQ(h.hp.encoder.enc_activation, "gelu"); }},
        {"a variant of its own", tiny, [](auto& w) { w.set_str("stt.variant", "smart-turn-v3.0"); },
         [](const Header& h) { EXPECT_EQ(h.model.variant, "smart-turn-v3.0"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = header(c.g, c.edit);
        // On failure the last logged error is printed, since the status alone does not name the
        // key.
        ASSERT_EQ(h->status, RAVLIN_OK) << (h->errors.empty() ? "" : h->errors.back());
        c.check(*h);
    }
}

TEST(SmartTurnHeader, Refusals) {
    struct Case {
        const char* what;
        fx::SmartTurnGeometry g;
        Edit edit;
        // The complete list of messages in the order they are logged.
        std::vector<std::string> errors;
    };
    const fx::SmartTurnGeometry tiny = fx::SmartTurnGeometry::tiny();
    // Takes the key and its printed value as one piece: "threshold = 1" with "[0, 1]" gives
    // "smart_turn: KV stt.smart_turn.threshold = 1 lies outside [0, 1]".
    const auto outside = [](const std::string& key_value, const char* bound) {
        return "smart_turn: KV stt.smart_turn." + key_value + " lies outside " + bound;
    };
    // The first argument describes the front end, the second gives the bins the encoder wants. In
    // the mel case the front end still makes 80 mels while the encoder key says 128.
    const auto mismatch = [](const char* front_end, int bins) {
        return "smart_turn: front end does not match the encoder (" + std::string(front_end) +
               "): stt.frontend.num_mels must equal stt.smart_turn.encoder.num_mel_bins " + std::to_string(bins) +
               " and stt.frontend.sample_rate be 16000";
    };
    // The clip must give exactly 20 frames of 160 samples, which is 3200. 3201 is no whole number
    // of hops, and 3360 is a whole number but gives 21 frames.
    const auto clip_frames = [](int samples) {
        return "smart_turn: max_audio_samples " + std::to_string(samples) +
               " does not give 20 mel frames (2 x stt.smart_turn.encoder.max_source_positions at "
               "stt.frontend.hop_length 160)";
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Types are strict: an integer 1 passes neither as a float threshold nor as a bool. Ranges are
    // checked before relations, so an empty clip is reported as out of range and not as a wrong
    // frame count. 480160 is one hop past 30 seconds, 30 x 16000 = 480000. An unsupported front
    // end logs two messages, first the Whisper reader's and then the family's.
    const std::vector<Case> cases = {
        {"missing encoder key", tiny, [](auto& w) { gguf_remove_key(w.gguf(), "stt.smart_turn.encoder.n_layers"); },
         {"smart_turn: required KV \"stt.smart_turn.encoder.n_layers\" missing or wrong type"}},
        {"threshold of another type", tiny, [](auto& w) { w.set_u32("stt.smart_turn.threshold", 1); },
         {"smart_turn: required KV \"stt.smart_turn.threshold\" missing or wrong type"}},
        {"mistyped normalisation switch", tiny, [](auto& w) { w.set_u32("stt.smart_turn.waveform_normalize", 1); },
         {"smart_turn: optional KV \"stt.smart_turn.waveform_normalize\" has wrong type"}},
        {"mistyped activation", tiny, [](auto& w) { w.set_u32("stt.smart_turn.encoder.activation", 1); },
         {"smart_turn: optional KV \"stt.smart_turn.encoder.activation\" has wrong type"}},
        {"front end the encoder cannot use", tiny, [](auto& w) { w.set_str("stt.frontend.normalize", "per_feature"); },
         {"whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)",
          "smart_turn: Whisper front-end metadata rejected"}},
        {"no layers", with([](auto& g) { g.n_layers = 0; }), {},
         {outside("encoder.n_layers = 0", "[1, 256] (the layer ceiling)")}},
        {"no positions", with([](auto& g) { g.max_source_positions = 0; }), {},
         {outside("encoder.max_source_positions = 0", "[1, 1048576] (the position ceiling)")}},
        {"heads do not divide the width", with([](auto& g) { g.n_heads = 3; }), {},
         {"smart_turn: invalid encoder hparams: stt.smart_turn.encoder.d_model 64 is not a multiple of "
          "stt.smart_turn.encoder.n_heads 3"}},
        {"activation", with([](auto& g) { g.activation = "relu"; }), {},
         {"smart_turn: KV stt.smart_turn.encoder.activation = \"relu\" is not one of: gelu"}},
        {"mel bins", tiny, [](auto& w) { w.set_u32("stt.smart_turn.encoder.num_mel_bins", 128); },
         {mismatch("80 mels, 16000 Hz", 128)}},
        {"sample rate", tiny, [](auto& w) { w.set_u32("stt.frontend.sample_rate", 8000); },
         {mismatch("80 mels, 8000 Hz", 80)}},
        {"clip not a whole number of hops", with([](auto& g) { g.max_audio_samples = 3201; }), {},
         {clip_frames(3201)}},
        {"clip of another frame count", with([](auto& g) { g.max_audio_samples = 3360; }), {},
         {clip_frames(3360)}},
        {"empty clip", with([](auto& g) { g.max_audio_samples = 0; }), {},
         {outside("max_audio_samples = 0", "[1, 480000] (30 seconds)")}},
        {"clip past 30 seconds", with([](auto& g) { g.max_audio_samples = 480160; }), {},
         {outside("max_audio_samples = 480160", "[1, 480000] (30 seconds)")}},
        {"threshold just above 1", with([](auto& g) { g.threshold = 1.0000001f; }), {},
         {outside("threshold = 1", "[0, 1]")}},
        {"negative threshold", with([](auto& g) { g.threshold = -0.25f; }), {},
         {outside("threshold = -0.25", "[0, 1]")}},
        {"NaN threshold", with([&](auto& g) { g.threshold = nan; }), {}, {outside("threshold = nan", "[0, 1]")}},
        {"zero eps", with([](auto& g) { g.waveform_normalize_eps = 0.0f; }), {},
         {outside("waveform_normalize_eps = 0", "(0, 1]")}},
        {"NaN eps", with([&](auto& g) { g.waveform_normalize_eps = nan; }), {},
         {outside("waveform_normalize_eps = nan", "(0, 1]")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
        // Comparing the whole list also shows that a refusal stops the reading: one bad key must
        // not bring further messages after it.
        EXPECT_EQ(h->errors, c.errors);
        // A refused header must not leave the model claiming a role.
        EXPECT_EQ(h->model.roles, 0u);
    }
}

TEST(SmartTurnClip, PaddingAndNormalisation) {
    st::HParams hp;
    // Eight samples keep the cases readable; prepare_clip takes its length from this field alone.
    hp.max_audio_samples = 8;
    hp.waveform_normalize_eps = 1e-7f;
    // The clip as written out: leading zeros, then (with normalisation) the
    // mean and population variance of all 8 values in double precision.
    const auto expected = [&](const std::vector<float>& speech, bool normalize) {
        // Speech must not exceed 8 values, or the unsigned subtraction would wrap.
        std::vector<double> v(8 - speech.size(), 0.0);
        v.insert(v.end(), speech.begin(), speech.end());
        std::vector<float> out(v.begin(), v.end());
        if (!normalize) return out;
        double sum = 0, sq = 0;
        for (double x : v) sum += x;
        const double mean = sum / 8;
        for (double x : v) sq += (x - mean) * (x - mean);
        // The eps goes through float first, as in the model: 1e-7f widened to double is not the
        // double 1e-7, and the exact comparison below could notice.
        const double denom = std::sqrt(static_cast<double>(1e-7f) + sq / 8);
        // Same operations in the same order as prepare_clip, with one rounding to float at the
        // end.
        for (size_t i = 0; i < 8; ++i) out[i] = static_cast<float>((v[i] - mean) / denom);
        return out;
    };
    struct Case {
        const char* what;
        std::vector<float> speech;
        bool normalize;
    };
    // For {0.1, 0.2, 0.3} the mean over 8 values is 0.6 / 8 = 0.075 and the deviation about 0.109,
    // so the five leading zeros become about -0.69 and the last sample about 2.06. Statistics over
    // the speech alone would give other numbers. The silent case must stay last, because the check
    // after the loop reads its result.
    const std::vector<Case> cases = {
        {"a whole clip is used unchanged", {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.0f, 0.75f, 0.3f}, false},
        {"one sample follows seven zeros", {0.5f}, false},
        {"a short clip ends at the last sample", {0.1f, 0.2f, 0.3f}, false},
        {"a whole clip, normalised", {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.0f, 0.75f, 0.3f}, true},
        {"the leading zeros enter the statistics", {0.1f, 0.2f, 0.3f}, true},
        {"the same speech after more zeros", {0.2f, 0.3f}, true},
        {"silence stays silence", {0.0f, 0.0f, 0.0f}, true},
    };
    // Shared by the cases, so each call must replace everything the previous one left.
    std::vector<float> waveform;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hp.waveform_normalize = c.normalize;
        ASSERT_EQ(st::prepare_clip(hp, c.speech.data(), static_cast<int64_t>(c.speech.size()), waveform), RAVLIN_OK);
        const std::vector<float> want = expected(c.speech, c.normalize);
        ASSERT_EQ(waveform.size(), 8u);
        // Exact equality, as both sides round the same double results.
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(waveform[i], want[i]) << i;
    }
    EXPECT_EQ(waveform, std::vector<float>(8, 0.0f));  // silence divided by sqrt(eps)

    // Lengths outside the clip: status 1 and the buffer as it was.
    const std::vector<float> pcm(9, 0.5f);
    // Zero and a negative length fall below the range, and 9 is one past the clip of 8. The source
    // really holds 9 samples, so that length is refused for the clip's sake.
    for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{9}}) {
        // A buffer of another size and value, so that resizing or clearing it would show.
        std::vector<float> kept = {7.0f};
        std::vector<std::string> errors;
        EXPECT_EQ(logged([&] { return st::prepare_clip(hp, pcm.data(), n, kept); }, errors),
                  RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(errors, std::vector<std::string>{"smart_turn: clip of " + std::to_string(n) +
                                                   " samples outside 1..8"});
        EXPECT_EQ(kept, std::vector<float>{7.0f});
    }
}

TEST(SmartTurnReference, HeadOnKnownWeights) {
    // The fixture's zero head, with the shapes of the head table.
    fx::SmartTurnGeometry g;
    // Small sizes that can be followed by hand; the input width 4 and first classifier width 3
    // differ from the other two, which makes most swapped dimensions visible.
    g.d_model = 4;
    g.pool_dim = 2;
    g.cls_dim1 = 3;
    g.cls_dim2 = 2;
    const int D = 4, T = 3;
    ravlin::test_seams::TempDir dir;
    {
        fx::GgufWriter w;
        // Zeroed weights with an output bias of 2.
        fx::smart_turn_head_tensors(w, g, {1, true, GGML_TYPE_F32, 2.0f, {}});
        w.write(dir.file("head.gguf"));
    }
    const ravlin::test_seams::GgufFile file(dir.file("head.gguf"));
    // Dimensions in ggml order, inputs first: {4, 2} is a layer from 4 channels to 2 units, with
    // the 4 weights of each unit stored together.
    const std::map<std::string, std::vector<int64_t>> shapes = {
        {"head.pool.0.weight", {4, 2}}, {"head.pool.0.bias", {2}}, {"head.pool.2.weight", {2, 1}},
        {"head.pool.2.bias", {1}},      {"head.cls.0.weight", {4, 3}}, {"head.cls.0.bias", {3}},
        {"head.cls.1.weight", {3}},     {"head.cls.1.bias", {3}},      {"head.cls.4.weight", {3, 2}},
        {"head.cls.4.bias", {2}},       {"head.cls.6.weight", {2, 1}}, {"head.cls.6.bias", {1}}};
    st::reference::Tensors w = file.values();
    // Equal counts together with the lookup of each name below show that no head tensor is missing
    // and none is extra.
    ASSERT_EQ(w.size(), shapes.size());
    for (const auto& [name, ne] : shapes) {
        const ggml_tensor* t = ggml_get_tensor(file.ctx, name.c_str());
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + ne.size()), ne) << name;
        // The line above compares only the listed dimensions; the element count makes sure the
        // remaining ones are 1.
        EXPECT_EQ(ggml_nelements(t), std::accumulate(ne.begin(), ne.end(), int64_t{1}, std::multiplies<>())) << name;
    }
    const st::reference::Vec enc = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // T rows of D
    // Zero weights: uniform pooling (the time mean) and sigmoid of the output bias.
    const auto a = st::reference::run_head(w, enc, D, T);
    // Equal scores give each of the three frames a weight of 1/3, so channel 0 becomes (1 + 5 + 9)
    // / 3 = 5.
    EXPECT_EQ(a.pooled, (st::reference::Vec{5, 6, 7, 8}));
    EXPECT_NEAR(a.prob, 0.880797, 5e-7);
    // Scores that favour the last frame pool it; the classifier sees its
    // layer-normed projection through two GELUs.
    w["head.pool.0.weight"] = {0, 0, 0, 0.1f, 0, 0, 0, 0};  // unit 0 reads channel 3
    // Channel 3 holds 4, 8 and 12, so the scores are 100 tanh(0.4), 100 tanh(0.8) and 100
    // tanh(1.2), about 38, 66 and 83. The gap of 17 leaves the middle frame a weight near 4e-8,
    // well within the tolerance below.
    w["head.pool.2.weight"] = {100.0f, 0.0f};
    // Four weights per unit, so the projection of the pooled vector is (9, 10, 0).
    w["head.cls.0.weight"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // channels 0 and 1, then 0
    // A scale of one, with the bias still zero, leaves the plain normalised values.
    w["head.cls.1.weight"] = {1, 1, 1};
    // Passes on only the first of the three units, and the next line the first of the two, so a
    // single value can be followed to the logit.
    w["head.cls.4.weight"] = {1, 0, 0, 0, 0, 0};
    w["head.cls.6.weight"] = {1, 0};
    const auto b = st::reference::run_head(w, enc, D, T);
    EXPECT_NEAR(b.pool_weights[2], 1.0, 1e-6);
    // Pooled ~ (9, 10, 11, 12); layer norm of (9, 10, 0) then GELU twice.
    const double mean = 19.0 / 3, sd = std::sqrt(((9 - mean) * (9 - mean) + (10 - mean) * (10 - mean) + mean * mean) / 3 + 1e-5);
    const double g1 = ravlin::block_test::gelu_erf((9 - mean) / sd);
    // The first normalised value is about 0.593, which GELU takes to 0.429 and then 0.286. The
    // output bias of 2 is still in place, so the logit is about 2.286. The 1e-5 in the deviation
    // is the default norm_eps of run_head; the two must agree.
    EXPECT_NEAR(b.logit, 2.0 + ravlin::block_test::gelu_erf(g1), 1e-5);
}
