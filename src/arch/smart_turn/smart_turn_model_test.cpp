// The family through the engine: load refusals and acceptances, the clip score
// on fixture models against the double-precision encoder and head, long inputs
// and the abort poll.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "arch/smart_turn/smart_turn.h"
#include "arch/smart_turn/smart_turn_reference.h"
#include "arch/whisper/whisper_reference.h"
#include "core/seams/key_file.h"
#include "fixtures/smart_turn_fixture.h"

namespace fx = ravlin::fixtures;
namespace st = ravlin::smart_turn;
using ravlin::test_seams::GgufFile;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

using Edit = std::function<void(fx::GgufWriter&)>;

// Every call writes to the same m.gguf, so a second model in one directory replaces the first. The
// edit runs after the fixture has put in its keys and tensors and before the file is written,
// which lets it override a key or supply a tensor the head left out.
std::string write_model(const TempDir& dir, const fx::SmartTurnGeometry& g, const fx::SmartTurnHeadWeights& head = {},
                        uint32_t seed = 1, const Edit& edit = {}) {
    fx::GgufWriter w;
    fx::smart_turn_gguf_model(w, g, head, GGML_TYPE_F32, seed);
    if (edit) edit(w);
    w.write(dir.file("m.gguf"));
    return dir.file("m.gguf");
}

// A model loaded through the C interface with one turn session of the engine.
struct Loaded {
    // Both handles start null so that the destructor can tell what a failed open() left behind.
    ravlin_model* model = nullptr;
    ravlin_turn_session* session = nullptr;

    // Stops at the first failure and leaves whatever was loaded for the destructor to free. Meant
    // to be called once per object: a second call would overwrite the handles without freeing
    // them.
    ravlin_status open(const std::string& path, int threads = 1) {
        ravlin_status st = ravlin_model_load_file(path.c_str(), nullptr, &model);
        if (st != RAVLIN_OK) return st;
        ravlin_turn_session_params p;
        ravlin_turn_session_params_init(&p);
        p.n_threads = threads;
        return ravlin_turn_session_init(model, &p, &session);
    }
    ~Loaded() {
        // The session goes first because it refers to the model.
        if (session) ravlin_turn_session_free(session);
        if (model) ravlin_model_free(model);
    }
    // The downcast holds only for a Smart Turn model, and the dereference only after a successful
    // open().
    const st::Model& m() const { return static_cast<const st::Model&>(*model); }
    // The probability of `pcm`, or NaN when the run fails.
    float score(const std::vector<float>& pcm) {
        // A NaN result fails EXPECT_NEAR and EXPECT_EQ, so callers need no status check of their
        // own before those.
        ravlin_turn_params p;
        ravlin_turn_params_init(&p);
        if (ravlin_turn_run(session, pcm.data(), static_cast<int>(pcm.size()), &p) != RAVLIN_OK)
            return std::numeric_limits<float>::quiet_NaN();
        ravlin_turn_result r;
        ravlin_turn_result_init(&r);
        ravlin_turn_get_result(session, &r);
        return r.probability;
    }
};

}  // namespace

TEST(SmartTurnModel, LoadAcceptsTheThresholdBoundsAndRefusesTheRest) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Edit edit;
        const char* message;  // null: the load succeeds
        // Name of the head tensor the fixture leaves out of the file.
        std::string omit = {};
    };
    // The output layer as {H2, 2} instead of {H2, 1}.
    const Edit wide_output = [](fx::GgufWriter& w) {
        // The case also omits the fixture's tensor of this name, so the edit supplies the only
        // one. Two outputs of 8 inputs each take the 16 values.
        w.add_tensor_f32("head.cls.6.weight", {8, 2}, std::vector<float>(16, 0.0f));
    };
    // Both ends of [0, 1] are accepted. 1.0000001f rounds to the next float above 1, about
    // 1.00000012, so it is refused although the message, with its few digits, prints it as 1.
    const std::vector<Case> cases = {
        {"threshold 0", [](fx::GgufWriter& w) { w.set_f32("stt.smart_turn.threshold", 0.0f); }, nullptr},
        {"threshold 1", [](fx::GgufWriter& w) { w.set_f32("stt.smart_turn.threshold", 1.0f); }, nullptr},
        {"threshold above 1", [](fx::GgufWriter& w) { w.set_f32("stt.smart_turn.threshold", 1.0000001f); },
         "smart_turn: KV stt.smart_turn.threshold = 1 lies outside [0, 1]"},
        {"NaN threshold", [&](fx::GgufWriter& w) { w.set_f32("stt.smart_turn.threshold", nan); },
         "smart_turn: KV stt.smart_turn.threshold = nan lies outside [0, 1]"},
        {"mistyped normalisation switch",
         [](fx::GgufWriter& w) { w.set_str("stt.smart_turn.waveform_normalize", "yes"); },
         "smart_turn: optional KV \"stt.smart_turn.waveform_normalize\" has wrong type"},
        {"head tensor absent", {}, "smart_turn: missing head tensors", "head.cls.4.weight"},
        {"head tensor misshapen", wide_output, "head.cls.6.weight", "head.cls.6.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::SmartTurnHeadWeights head;
        head.omit = c.omit;
        const std::string path = write_model(dir, fx::SmartTurnGeometry::tiny(), head, 1, c.edit);
        // Capturing starts before the load, since the refusals are logged during it.
        LogCapture log;
        ravlin_model* m = nullptr;
        const ravlin_status status = ravlin_model_load_file(path.c_str(), nullptr, &m);
        if (!c.message) {
            EXPECT_EQ(status, RAVLIN_OK);
            ASSERT_TRUE(m);
            EXPECT_STREQ(ravlin_model_variant_string(m), "smart-turn-v3.2");
            EXPECT_EQ(ravlin_model_roles(m), uint32_t(RAVLIN_ROLE_TURN));
            ravlin_turn_info info;
            ravlin_turn_info_init(&info);
            ASSERT_EQ(ravlin_turn_get_info(m, &info), RAVLIN_OK);
            // 3200 samples at 16000 Hz last 3200 / 16000 s = 200 ms.
            EXPECT_EQ(info.max_audio_ms, 200);
            EXPECT_EQ(info.frame_samples, 0);
            ravlin_model_free(m);
            continue;
        }
        // The refusals share this one status, so the logged text is what tells which check stopped
        // the load.
        EXPECT_EQ(status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST(SmartTurnModel, ZeroHeadGivesTheSigmoidOfTheOutputBias) {
    TempDir dir;
    fx::SmartTurnHeadWeights head;
    head.zero = true;
    head.output_bias = 2.0f;
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, fx::SmartTurnGeometry::tiny(), head)), RAVLIN_OK);
    // Whatever the clip: the pooled vector meets zero weights.
    for (size_t n : {size_t{1}, size_t{1000}, size_t{3200}, size_t{9000}}) {
        SCOPED_TRACE(n);
        // The lengths cover one sample, a padded clip, a clip of exactly 3200 and an input longer
        // than the clip. With zero weights the logit is the bias alone: 1 / (1 + e^-2) = 0.880797.
        EXPECT_NEAR(l.score(fx::random_floats(n, 3, 0.4f)), 0.880797f, 5e-7f);
    }
}

// Scores a clip through the engine, then computes the same score on host arrays from the same
// file. Clip preparation and mel features are shared by both sides, so a difference points at the
// encoder graph or the head graph.
TEST(SmartTurnModel, ClipMatchesTheDoublePrecisionEncoderAndHead) {
    TempDir dir;
    struct Case {
        const char* what;
        fx::SmartTurnGeometry g;
        size_t samples;
    };
    // The second case takes the other branches: a stacked encoder layer and samples that reach the
    // front end unscaled. Its 3200 samples fill the clip, while the 1200 of the first get 2000
    // leading zeros.
    fx::SmartTurnGeometry two_layers = fx::SmartTurnGeometry::tiny();
    two_layers.n_layers = 2;
    two_layers.waveform_normalize = false;
    for (const Case& c : {Case{"one layer, short clip", fx::SmartTurnGeometry::tiny(), 1200},
                          Case{"two layers, whole clip, no normalisation", two_layers, 3200}}) {
        SCOPED_TRACE(c.what);
        // The head is not zeroed here, so the encoder output does reach the score.
        const std::string path = write_model(dir, c.g, {7, false, GGML_TYPE_F32, 0.0f, {}}, 5);
        Loaded l;
        ASSERT_EQ(l.open(path, 2), RAVLIN_OK);
        const std::vector<float> pcm = fx::random_floats(c.samples, 13, 0.5f);
        const float got = l.score(pcm);

        // The same clip, features and file values through the host network.
        const st::Model& m = l.m();
        std::vector<float> clip, raw, mel;
        // Repeats what score_clip does before its graph: pad, normalise if the model asks for it,
        // compute the mels, and turn them to one row per frame.
        ASSERT_EQ(st::prepare_clip(m.hp, pcm.data(), static_cast<int64_t>(pcm.size()), clip), RAVLIN_OK);
        int mels = 0, frames = 0;
        ASSERT_EQ(m.mel->compute(clip.data(), clip.size(), raw, mels, frames, 1, 0), 0);
        ravlin::to_frame_major(raw, mels, frames, mel);
        const GgufFile file(path);
        const auto values = file.values();
        const auto enc = ravlin::whisper::reference::encoder(values, m.hp.encoder, mel, frames);
        // The encoder halves the time axis: 3200 samples at a hop of 160 give 20 mel frames and
        // thus 10 rows for the head to pool.
        const auto want = st::reference::run_head(values, enc, c.g.d_model, frames / 2);
        // A zero logit would give 0.5 on both sides and the comparison would prove little.
        EXPECT_GT(std::abs(want.logit), 1e-3);  // not a degenerate network
        // The slack covers single-precision graph arithmetic against doubles.
        EXPECT_NEAR(got, want.prob, 2e-5);
    }
}

TEST(SmartTurnModel, LongInputsScoreTheirLastClip) {
    TempDir dir;
    const fx::SmartTurnGeometry g = fx::SmartTurnGeometry::tiny();
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, g, {3, false, GGML_TYPE_F32, 0.0f, {}}, 2)), RAVLIN_OK);
    const std::vector<float> tail = fx::random_floats(3200, 17, 0.5f);
    // With the tail appended the input has 8200 samples, of which only the last 3200 may count.
    std::vector<float> longer = fx::random_floats(5000, 19, 0.9f);
    longer.insert(longer.end(), tail.begin(), tail.end());
    const float a = l.score(tail), b = l.score(longer);
    ASSERT_FALSE(std::isnan(a));
    // Exact equality is meant: both runs see the same 3200 samples, so the 5000 before them must
    // not enter even the normalisation.
    EXPECT_EQ(a, b);
    // The clip before it scores differently: the test can see a wrong window.
    const std::vector<float> head(longer.begin(), longer.begin() + 3200);
    EXPECT_NE(l.score(head), a);
}

TEST(SmartTurnModel, AbortIsSeenAfterTheFeatures) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, fx::SmartTurnGeometry::tiny())), RAVLIN_OK);
    int calls = 0;
    // The callback asks to stop at its first call and counts its calls, so the test can tell how
    // often it was polled.
    ravlin_turn_set_abort_callback(
        l.session, [](void* ud) { return ++*static_cast<int*>(ud) >= 1; }, &calls);
    // The family's own operation: the engine clears the timings of a failed run.
    const std::vector<float> pcm = fx::random_floats(3200, 1, 0.3f);
    // A value no sigmoid can give, to show that an aborted run leaves the output alone.
    float p = -1.0f;
    EXPECT_EQ(st::k_turn_ops.score_clip(l.session, pcm.data(), 3200, &p), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(p, -1.0f);
    // The first poll already ends the run, so no later stage may ask again.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_GT(l.session->mel_us, 0);        // the features ran first
    EXPECT_EQ(l.session->runner.ctx, nullptr);  // no graph was built
}
