// The family through the engine: load refusals, the langid operations on
// fixture models, Q8_0 widening end to end and the graph against the
// double-precision network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/ecapa_tdnn_reference.h"
#include "core/seams/key_file.h"
#include "fixtures/ecapa_fixture.h"

namespace fx = ravlin::fixtures;
namespace ec = ravlin::ecapa_tdnn;
using ravlin::test_seams::GgufFile;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// Writes a model of `g` and `o`; `edit` may change keys afterwards.
std::string write_model(const TempDir& dir, const std::string& name, const fx::EcapaGeometry& g,
                        const fx::EcapaWeights& o = {}, const std::function<void(fx::GgufWriter&)>& edit = {}) {
    // Keys and tensors are written before `edit` runs, so an edit sees the finished set and can
    // overwrite or remove a key without touching the tensor data. This is how a case makes the
    // keys disagree with the tensors.
    fx::GgufWriter w;
    fx::ecapa_gguf_keys(w, g);
    fx::ecapa_gguf_tensors(w, g, o);
    if (edit) edit(w);
    w.write(dir.file(name));
    return dir.file(name);
}

// A model loaded through the C interface with one session of the family,
// made as the core makes it.
struct Loaded {
    // Owned by this struct: `open` fills it and the destructor frees it. It stays null until a
    // load hands back a model.
    ravlin_model* model = nullptr;
    std::unique_ptr<ravlin_langid_session> session;

    ravlin_status open(const std::string& path, int threads = 1) {
        // A failed load returns before a session exists, so `session` stays empty and `m()` and
        // `run` must not be called. The destructor checks both members and copes with that state.
        const ravlin_status st = ravlin_model_load_file(path.c_str(), nullptr, &model);
        if (st != RAVLIN_OK) return st;
        // The operations table hands out a bare pointer, and the unique_ptr takes ownership of it.
        // The model and thread count are then set by hand and must be in place before `run`.
        session.reset(ec::k_langid_ops.new_session());
        session->model = model;
        session->threads = threads;
        return RAVLIN_OK;
    }
    // The session goes first because it points at the model: its scratch is released, then the
    // session is destroyed, and only then is the model freed.
    ~Loaded() {
        if (session) session->release_scratch();
        session.reset();
        if (model) ravlin_model_free(model);
    }
    // The cast is unchecked. It holds only after a successful `open` of a file of this family, as
    // the pointer is dereferenced without a null test.
    const ec::Model& m() const { return static_cast<const ec::Model&>(*model); }
    ravlin_status run(const std::vector<float>& pcm, std::vector<float>& logits) {
        return ec::k_langid_ops.run(session.get(), pcm.data(), static_cast<int>(pcm.size()), logits);
    }
    // The front end's frames of `n` samples.
    int frames_of(size_t n) const {
        // Only the frame count is wanted, so a constant signal does. It goes through the loaded
        // model's own front end, which keeps the count in line with that file's window and hop.
        const std::vector<float> pcm(n, 0.1f);
        std::vector<float> out;
        int mels = 0, frames = 0;
        m().mel->compute(pcm.data(), n, out, mels, frames, 1, 0);
        return frames;
    }
};

// Samples that give exactly `frames` frames (searched upwards from 1).
size_t samples_for(const Loaded& l, int frames) {
    // The upward search returns the smallest clip with that frame count. When none below 4096
    // samples fits, the helper records a failure and returns 0. That does not stop the calling
    // test, so a caller that needs a real length has to check for 0 itself.
    for (size_t n = 1; n < 4096; ++n)
        if (l.frames_of(n) == frames) return n;
    ADD_FAILURE() << "no clip gives " << frames << " frames";
    return 0;
}

}  // namespace

TEST(EcapaModel, LoadRefusalsGiveTheirMessageStatusFourAndNoModel) {
    TempDir dir;
    const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
    struct Case {
        const char* what;
        fx::EcapaGeometry geometry;
        fx::EcapaWeights weights;
        std::function<void(fx::GgufWriter&)> edit;
        const char* message;
    };
    fx::EcapaWeights q8_blk0;
    q8_blk0.blk0_type = GGML_TYPE_Q8_0;
    fx::EcapaGeometry hann = g;
    hann.window = "hann";
    fx::EcapaGeometry even = g;
    // Stages count from 0 in the message: the 4 sits at index 2 of the list, hence "stage 2" and
    // "k=4".
    even.kernel_sizes = {5, 3, 4, 3, 1};
    fx::EcapaGeometry q8_geometry = g;  // Q8_0 rows need 32 bands
    // A Q8_0 block holds 32 values, so a row has to be a multiple of 32 long. The transform grows
    // along with the bands: 64 points give 33 bins.
    q8_geometry.num_mels = 32;
    q8_geometry.n_fft = q8_geometry.win_length = 64;
    // Each message is matched as a substring. The last two cases therefore give just the tensor
    // name, which pins the tensor at fault but not the wording around it.
    const std::vector<Case> cases = {
        {"window", hann, {}, {},
         "ecapa_tdnn: KV stt.frontend.window = \"hann\" is not one of: hamming_periodic"},
        {"even kernel", even, {}, {}, "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"array length", g, {}, [](fx::GgufWriter& w) { w.set_arr_i32("stt.ecapa_tdnn.channels", {8, 8, 8, 8}); }, 
         "ecapa_tdnn: KV stt.ecapa_tdnn.channels has 4 entries, outside [5, 5] (the five stages)"},
        {"scale", g, {}, [](fx::GgufWriter& w) { w.set_u32("stt.ecapa_tdnn.res2net_scale", 4); },
         "ecapa_tdnn: KV stt.ecapa_tdnn.res2net_scale = 4 lies outside [8, 8] (the Res2Net groups)"},
        // One frame for the shortest clip: every run would be refused.
        {"hop past the shortest clip", g, {}, [](fx::GgufWriter& w) { w.set_u32("stt.frontend.hop_length", 65536); },
         "ecapa_tdnn: stt.frontend.hop_length 65536 gives 0 frames for the shortest clip (8000 samples)"},
        {"labels", g, {}, [](fx::GgufWriter& w) { gguf_remove_key(w.gguf(), "stt.langid.labels.names"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases", g, {}, [](fx::GgufWriter& w) { w.set_arr_i32("stt.langid.labels.aliases", {1, 2}); },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"Q8_0 first layer", q8_geometry, q8_blk0, {}, "blk.0.conv.weight"},
        // The keys say 8 squeeze channels, the tensors hold 4.
        {"size mismatch", g, {}, [](fx::GgufWriter& w) { w.set_u32("stt.ecapa_tdnn.se_channels", 8); },
         "blk.1.se.c1.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_model(dir, "m.gguf", c.geometry, c.weights, c.edit);
        LogCapture log;
        // Starting from a non-null value shows that the load itself writes null; with a null
        // start, a load that never touched the output would pass too. The pointer is only
        // compared, never followed.
        ravlin_model* m = reinterpret_cast<ravlin_model*>(&log);  // must come back null
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(m, nullptr);
        // The text must appear on an error-level line. Other lines are allowed, and the same words
        // at a lower level do not count.
        bool found = false;
        for (const auto& [level, text] : log.lines())
            if (level == RAVLIN_LOG_ERROR && text.find(c.message) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.message;
    }
}

TEST(EcapaModel, LoadsWithTheDefaultVariantAndTheLanguageRole) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, "m.gguf", fx::EcapaGeometry::tiny())), RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(l.model), "ecapa_tdnn");
    EXPECT_STREQ(ravlin_model_variant_string(l.model), "lang-id-voxlingua107-ecapa");
    EXPECT_EQ(ravlin_model_roles(l.model), uint32_t(RAVLIN_ROLE_LANGUAGE_ID));
    EXPECT_TRUE(ravlin_model_supports(l.model, 3));
    EXPECT_EQ(ravlin_langid_label_index(l.model, "deu"), 1);
    // The derived first-layer weight: {R, C} with R = 4 * 5 rounded up to 32.
    const ggml_tensor* im2col = l.m().w.blk0_im2col;
    ASSERT_TRUE(im2col);
    EXPECT_EQ(im2col->ne[0], 32);
    EXPECT_EQ(im2col->ne[1], 8);
    EXPECT_STREQ(ggml_get_name(im2col), "blk.0.conv.weight.im2col");
    // Every Res2Net kernel with its taps side by side: {k w, w}.
    const auto& hp = l.m().hp;
    // Stage 0 is the first layer, so block `b`, counted from 0 here, takes its kernel size from
    // entry `b + 1`.
    for (int b = 0; b < ec::k_blocks; ++b)
        for (const ggml_tensor* taps : l.m().w.blocks[size_t(b)].res2_taps) {
            // This has to be a fatal assertion, because the next lines read through the pointer.
            ASSERT_TRUE(taps) << b;
            EXPECT_EQ(taps->ne[0], int64_t{hp.kernel_sizes[size_t(b + 1)]} * hp.group_width()) << b;
            EXPECT_EQ(taps->ne[1], hp.group_width()) << b;
        }
}

TEST(EcapaModel, ZeroWeightsGiveTheOutputBiasAndShortClipsAreRefused) {
    TempDir dir;
    fx::EcapaWeights o;
    // With the weights zeroed, the input no longer reaches the last layer's output and just its
    // bias remains. That is why random audio can be checked with exact equality below.
    o.zero = true;
    o.cls_out_bias = {0.0f, 3.0f, 1.0f};
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, "m.gguf", fx::EcapaGeometry::tiny(), o)), RAVLIN_OK);
    // Five frames is the least that reflect padding of 4 allows: the position 4 before the start
    // mirrors to frame 4, which exists only when T is at least 5. Four frames is thus the longest
    // refused clip.
    const size_t five = samples_for(l, 5), four = samples_for(l, 4);
    ASSERT_GT(five, 0u);
    // The placeholder would reveal any write by the refused run. The accepted runs must then
    // replace it rather than append to it, since exactly three values are expected.
    std::vector<float> logits = {9.0f};
    LogCapture log;
    EXPECT_EQ(l.run(fx::random_floats(four, 3, 0.3f), logits), RAVLIN_ERR_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.contains("ecapa_tdnn run: T=4 is too short for reflect padding 4"));
    EXPECT_EQ(logits, std::vector<float>{9.0f});  // untouched
    for (size_t n : {five, size_t{8000}}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(l.run(fx::random_floats(n, 4, 0.3f), logits), RAVLIN_OK);
        EXPECT_EQ(logits, (std::vector<float>{0.0f, 3.0f, 1.0f}));
    }
}

TEST(EcapaModel, AbortIsPolledBeforeAndAfterTheFeatures) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, "m.gguf", fx::EcapaGeometry::tiny())), RAVLIN_OK);
    struct Poll {
        int calls = 0;
        int stop_at = 0;
    };
    for (int stop_at : {1, 2}) {
        SCOPED_TRACE(stop_at);
        Poll p{0, stop_at};
        // The lambda captures nothing and reaches its counter through the user pointer. It answers
        // true on exactly one call: with `stop_at` 2 the first poll compares 1 with 2 and goes on,
        // the second stops the run.
        l.session->abort_cb = [](void* ud) {
            auto* q = static_cast<Poll*>(ud);
            return ++q->calls == q->stop_at;
        };
        // `p` is a new local on each pass, so the pointer is set again each time and must not be
        // used by a run after the loop body ends.
        l.session->abort_ud = &p;
        // The session is reused across passes. Without this reset the flag left by the first pass
        // would satisfy the check in the second, and the timing check likewise needs a zero start.
        l.session->aborted = false;
        l.session->mel_us = 0;
        std::vector<float> logits;
        EXPECT_EQ(l.run(fx::random_floats(8000, 5, 0.3f), logits), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(l.session->aborted);
        EXPECT_TRUE(logits.empty());
        // Equality also shows that polling ends once the callback has asked to stop.
        EXPECT_EQ(p.calls, stop_at);
        if (stop_at == 1) EXPECT_EQ(l.session->mel_us, 0);
        else EXPECT_GT(l.session->mel_us, 0);  // the features ran before the second poll
    }
}

TEST(EcapaModel, GraphMatchesTheDoublePrecisionNetwork) {
    TempDir dir;
    const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
    struct Case {
        const char* what;
        fx::EcapaWeights weights;
        size_t samples;
    };
    fx::EcapaWeights plain;
    plain.seed = 3;
    fx::EcapaWeights halves;
    halves.seed = 5;
    halves.matrix_type = GGML_TYPE_F16;
    halves.conv_type = GGML_TYPE_F16;
    halves.blk0_type = GGML_TYPE_F16;
    // A sample count of 0 stands for the shortest accepted clip. Its length depends on the front
    // end, so it is worked out only after the model is loaded.
    for (const Case& c : {Case{"f32, 0.3 s", plain, 4800}, Case{"f32, shortest", plain, 0},
                          Case{"f16 weights, 0.5 s", halves, 8000}}) {
        SCOPED_TRACE(c.what);
        const std::string path = write_model(dir, "m.gguf", g, c.weights);
        Loaded l;
        ASSERT_EQ(l.open(path, 2), RAVLIN_OK);
        const size_t n = c.samples ? c.samples : samples_for(l, 5);
        const std::vector<float> pcm = fx::random_floats(n, 11, 0.5f);
        std::vector<float> logits;
        ASSERT_EQ(l.run(pcm, logits), RAVLIN_OK);
        ASSERT_EQ(logits.size(), 3u);

        // The reference sees the same features and the file's values (F16 as stored).
        std::vector<float> raw, mel;
        int mels = 0, frames = 0;
        // Both sides use the model's own front end, so a difference in the logits comes from the
        // network and not from the features. The result is then reordered to T rows of M values,
        // the layout the reference reads.
        ASSERT_EQ(l.m().mel->compute(pcm.data(), pcm.size(), raw, mels, frames, 1, 0), 0);
        ravlin::to_frame_major(raw, mels, frames, mel);
        const GgufFile file(path);
        ec::HParams hp = l.m().hp;
        // `Network` keeps references to its arguments. Building and running it in one expression
        // keeps even a temporary tensor map alive until `run` returns, and the result holds its
        // own vectors.
        const auto f = ec::reference::Network(hp, file.values()).run(mel, frames);
        // The tolerance grows with the largest reference logit: a peak of 2 allows 2e-4 * 3 =
        // 6e-4. The constant 1 keeps it from shrinking to nothing for small logits.
        double scale = 0;
        for (double v : f.logits) scale = std::max(scale, std::abs(v));
        ASSERT_GT(scale, 1e-3);  // not a degenerate network
        for (size_t i = 0; i < logits.size(); ++i)
            EXPECT_NEAR(logits[i], f.logits[i], 2e-4 * (1 + scale)) << i;
    }
}

TEST(EcapaModel, Q8FileGivesTheLogitsOfItsF16TwinOnAnyThreadCount) {
    TempDir dir;
    const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
    fx::EcapaWeights q8;
    q8.seed = 6;
    q8.matrix_type = GGML_TYPE_F16;
    q8.q8_0 = true;
    // The twin copies the seed and tensor types, so the two files differ only through the two
    // flags set here.
    fx::EcapaWeights twin = q8;
    twin.q8_0 = false;
    twin.q8_0_twin = true;
    const std::string q8_path = write_model(dir, "q8.gguf", g, q8), twin_path = write_model(dir, "twin.gguf", g, twin);
    const std::vector<float> pcm = fx::random_floats(4000, 21, 0.4f);

    // Declared outside the block so that the expected logits outlive the twin's session and model,
    // which are freed before the Q8_0 file is loaded.
    std::vector<float> want;
    {
        Loaded t;
        ASSERT_EQ(t.open(twin_path, 1), RAVLIN_OK);
        ASSERT_EQ(t.run(pcm, want), RAVLIN_OK);
    }
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        // The capture must exist before `open`, because the widening line is logged during the
        // load.
        LogCapture log;
        Loaded l;
        ASSERT_EQ(l.open(q8_path, threads), RAVLIN_OK);
        // Counting the lines checks for one summary per load, not one line for each of the three
        // tensors.
        int widened_lines = 0;
        for (const auto& [level, text] : log.lines())
            if (text.find("Q8_0 weights widened to F16 at load") != std::string::npos) {
                ++widened_lines;
                EXPECT_EQ(level, RAVLIN_LOG_INFO);
                EXPECT_EQ(text, "ecapa_tdnn: 3 Q8_0 weights widened to F16 at load");
            }
        EXPECT_EQ(widened_lines, 1);
        for (const std::string& name : fx::ecapa_q8_0_tensor_names(g))
            EXPECT_EQ(ggml_get_tensor(l.m().weight_ctx, name.c_str())->type, GGML_TYPE_F16) << name;
        std::vector<float> got;
        ASSERT_EQ(l.run(pcm, got), RAVLIN_OK);
        // Exact equality needs two things at once: widening must yield the same F16 values as the
        // twin stores, and splitting the work over 8 threads must not change a single rounding.
        EXPECT_EQ(got, want);  // bit for bit, whatever the thread count
    }
}
