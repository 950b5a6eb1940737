// The family through the C interface: the record and its refusals, voice
// activity and turn sessions, batched turn feeds, aborts and the debug trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "arch/orvik/orvik_test_support.h"
#include "runtime/debug_dump.h"

namespace ravlin::orvik::testing {
namespace {

using fixtures::GgufWriter;
using fixtures::OrvikFixture;
using fixtures::OrvikWeights;
using test_seams::LogCapture;

// Written again here because the one in orvik_run.cpp has internal linkage.
float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Reads the fixture's properties back through the public calls. The frame size of 160 samples seen
// here is the literal other tests in this file use to count samples.
TEST(OrvikSession, RecordRolesAndInfoThroughTheCInterface) {
    OrvikFixture f;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(l.model), "orvik");
    EXPECT_STREQ(ravlin_model_variant_string(l.model), "orvik");
    EXPECT_EQ(ravlin_model_roles(l.model), uint32_t(RAVLIN_ROLE_VAD | RAVLIN_ROLE_TURN));
    EXPECT_TRUE(ravlin_model_supports(l.model, 3));
    ravlin_turn_info ti;
    ravlin_turn_info_init(&ti);
    ASSERT_EQ(ravlin_turn_get_info(l.model, &ti), RAVLIN_OK);
    EXPECT_EQ(ti.frame_samples, 160);
    EXPECT_EQ(ti.max_audio_ms, 0);
    EXPECT_EQ(ti.has_speech_probs, 1);
    // An exact comparison works because 0.5 has an exact binary form.
    EXPECT_EQ(ti.threshold, 0.5);
    ravlin_vad_info vi;
    ravlin_vad_info_init(&vi);
    ASSERT_EQ(ravlin_vad_get_info(l.model, &vi), RAVLIN_OK);
    EXPECT_EQ(vi.frame_samples, 160);
    // The lookahead is taken from the family's table directly, and the value 2 is what the trace
    // shapes further down rest on.
    EXPECT_EQ(k_vad_ops.lookahead_frames(l.model), 2);
}

// Each case spoils one property of an otherwise loadable model and expects the load to fail with a
// message that tells the user which key or tensor is at fault.
TEST(OrvikSession, RefusedModelsGiveTheirMessageAndStatus4) {
    using Edit = std::function<void(OrvikFixture&)>;
    // Turns an edit of the key writer into an edit of the fixture. `fn` is captured by value
    // because the returned lambdas outlive this call.
    const auto keys = [](std::function<void(GgufWriter&)> fn) { return [fn](OrvikFixture& f) { f.edit_keys = fn; }; };
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
    };
    // A message need only occur in the captured log. The two tensor cases at the end therefore
    // check for the tensor's name alone.
    const Case cases[] = {
        {"no layer", keys([](GgufWriter& w) { w.set_arr_str("stt.orvik.layers", {}); }),
         "orvik: KV stt.orvik.layers has 0 entries, outside [1, 64] (the layer ceiling)"},
        {"65 layers", keys([](GgufWriter& w) { w.set_arr_str("stt.orvik.layers", std::vector<std::string>(65, "mamba")); }),
         "orvik: KV stt.orvik.layers has 65 entries, outside [1, 64] (the layer ceiling)"},
        {"Mamba", keys([](GgufWriter& w) { w.set_arr_str("stt.orvik.layers", {"Mamba", "attention"}); }),
         "orvik: KV stt.orvik.layers[0] = \"Mamba\" is not one of: mamba, attention"},
        {"horizons [5, 10]", keys([](GgufWriter& w) { w.set_arr_i32("stt.orvik.turn_horizons", {5, 10}); }),
         "orvik: KV stt.orvik.turn_horizons[0] = 5 is not 0"},
        {"float32 threshold", keys([](GgufWriter& w) { w.set_f32("stt.orvik.threshold", 0.5f); }),
         "orvik: KV \"stt.orvik.threshold\" missing or not float64"},
        {"mixer context 3", keys([](GgufWriter& w) { w.set_u32("stt.orvik.mixer_context_frames", 3); }),
         "orvik: KV stt.orvik.mixer_context_frames = 3 lies outside [2, 2] (the two frames the mixer joins)"},
        {"head_dim 63", keys([](GgufWriter& w) { w.set_u32("stt.orvik.attention.head_dim", 63); }),
         "orvik: invalid hparams: attention sizes"},
        {"rope_theta mismatch", keys([](GgufWriter& w) { w.set_f32("stt.orvik.turn_branch.attention.rope_theta", 500.0f); }),
         "orvik: invalid hparams: every attention layer must share head_dim and rope_theta"},
        {"context one off", keys([](GgufWriter& w) { w.set_u32("stt.orvik.context_samples", 81); }),
         "orvik: invalid hparams: frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length"},
        {"attention-only trunk without a state-space key",
         [](OrvikFixture& f) {
             // The trunk holds no state-space layer, yet the load still asks for this key: the
             // state-space keys are required whatever the layer list says.
             f.geometry.layers = {"attention", "attention"};
             f.edit_keys = [](GgufWriter& w) { gguf_remove_key(w.gguf(), "stt.orvik.mamba.conv_kernel"); };
         },
         "orvik: required KV \"stt.orvik.mamba.conv_kernel\" missing or wrong type"},
        {"attention-only trunk failing a state-space check",
         [](OrvikFixture& f) {
             // The inner width is 8 in the default geometry, as the scan shapes of the trace test
             // show, and 8 is not a multiple of 3. The check applies even though the only layer is
             // an attention layer.
             f.geometry.layers = {"attention"};
             f.geometry.mamba_head_dim = 3;
         },
         "orvik: invalid hparams: expand * hidden must divide by mamba head_dim"},
        {"rope.freqs of head_dim values",
         [](OrvikFixture& f) {
             // Shape and values change together, so the file stays consistent and only the
             // loader's own shape check can object. Returning true keeps the tensor in the file.
             f.edit_tensor = [](const std::string& name, std::vector<int64_t>& ne, std::vector<float>& v) {
                 if (name == "rope.freqs") ne = {4}, v.resize(4, 1.0f);
                 return true;
             };
         },
         "orvik: rope.freqs missing or not [2] F32"},
        {"a state-space tensor missing",
         [](OrvikFixture& f) {
             // Returning false for this one name leaves the tensor out of the file; all others are
             // written unchanged.
             f.edit_tensor = [](const std::string& name, std::vector<int64_t>&, std::vector<float>&) {
                 return name != "trunk.0.ssm.dt.bias";
             };
         },
         "trunk.0.ssm.dt.bias"},
        {"a branch tensor of another shape",
         [](OrvikFixture& f) {
             // The fixture has two horizons and so two readout biases; three values no longer fit.
             f.edit_tensor = [](const std::string& name, std::vector<int64_t>& ne, std::vector<float>& v) {
                 if (name == "head.turn.readout.bias") ne = {3}, v.resize(3, 0.0f);
                 return true;
             };
         },
         "head.turn.readout.bias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so no edit carries over into the next.
        OrvikFixture f;
        c.edit(f);
        // The capture has to exist before Loaded, whose constructor does the loading and so
        // produces the message.
        LogCapture log;
        Loaded l(f);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
}

// The layer list decides which half of a block is bound. For attention layers the state-space
// pointers stay null and the qkv weights are set, which is what code telling the two kinds apart
// relies on.
TEST(OrvikSession, AnAttentionOnlyTrunkBindsNoStateSpaceTensors) {
    OrvikFixture f;
    f.geometry.layers = {"attention", "attention"};
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    for (const Block& b : l.m().tensors.blocks) {
        EXPECT_FALSE(b.is_mamba);
        EXPECT_EQ(b.ssm_in, nullptr);
        EXPECT_NE(b.attn.qkv, nullptr);
    }
}

// A turn session of the C interface, its family object underneath.
struct TurnHandle {
    // Owned by this handle alone and freed in the destructor, which is why lists of handles hold
    // them through unique_ptr. Declare a handle after the Loaded it uses, so that it is destroyed
    // first.
    ravlin_turn_session* s = nullptr;
    explicit TurnHandle(ravlin_model* m) {
        ravlin_turn_session_params p;
        ravlin_turn_session_params_init(&p);
        p.n_threads = 1;
        // EXPECT rather than ASSERT, as a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(ravlin_turn_session_init(m, &p, &s), RAVLIN_OK);
    }
    ~TurnHandle() { ravlin_turn_session_free(s); }
    // Gives the tests the graphs, stream position and trace, none of which the C interface shows.
    TurnSession& fam() const { return static_cast<TurnSession&>(*s); }
    // The count comes from the result record and the values from a separate call. They are copied,
    // so they can still be compared after a later feed or reset. A null pointer gives an empty
    // vector.
    std::vector<float> turn() const {
        ravlin_turn_result r;
        ravlin_turn_result_init(&r);
        EXPECT_EQ(ravlin_turn_get_result(s, &r), RAVLIN_OK);
        const float* p = ravlin_turn_probs(s);
        return p ? std::vector<float>(p, p + r.n_probs) : std::vector<float>();
    }
    // Works like turn(), but with the record's separate count for speech values.
    std::vector<float> speech() const {
        ravlin_turn_result r;
        ravlin_turn_result_init(&r);
        EXPECT_EQ(ravlin_turn_get_result(s, &r), RAVLIN_OK);
        const float* p = ravlin_turn_speech_probs(s);
        return p ? std::vector<float>(p, p + r.n_speech_probs) : std::vector<float>();
    }
};

// Checks which sessions end up owning a graph and that grouping does not alter the results.
TEST(OrvikSession, BatchedFeedsStepSessionsInGroupsOfTheLayerRule) {
    // Six layers: 384 / (6 + 2) = 48 sessions per graph.
    OrvikFixture f;
    f.geometry.layers = {"mamba", "attention", "mamba", "attention", "mamba", "attention"};
    f.seed = 4;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    // 100 sessions make two full groups of 48 and a rest of 4, so both a full and a partial group
    // are covered.
    const int n = 100, frames = 3, fs = l.m().hparams.frame_samples;
    std::vector<std::unique_ptr<TurnHandle>> batched, alone;
    std::vector<std::vector<float>> pcm;
    for (int i = 0; i < n; ++i) {
        batched.push_back(std::make_unique<TurnHandle>(l.model));
        alone.push_back(std::make_unique<TurnHandle>(l.model));
        // Each session gets its own signal, so a result delivered to the wrong row would differ
        // from the run alone.
        pcm.push_back(audio(l.m().hparams, frames, 100 + i));
    }
    std::vector<ravlin_turn_session*> sessions;
    std::vector<const float*> in;
    // Counts are in samples: three frames of 160 make 480 for every session.
    std::vector<int> counts(n, frames * fs);
    for (int i = 0; i < n; ++i) {
        sessions.push_back(batched[i]->s);
        in.push_back(pcm[i].data());
    }
    ASSERT_EQ(ravlin_turn_stream_feed_batch(sessions.data(), in.data(), counts.data(), n), RAVLIN_OK);
    for (int i = 0; i < n; ++i) {
        // Only sessions 0, 48 and 96 lead a group and build a batch graph. The others must stay
        // without one, or memory would grow with the number of sessions.
        const StepGraph& g = batched[i]->fam().batch_graph;
        const bool lead = i % 48 == 0;
        EXPECT_EQ(g.built(), lead) << i;
        if (lead) { EXPECT_EQ(g.rows, i < 96 ? 48 : 4) << i; }
        // The graph remembers one id per stream it was built for, here 48, 48 and 4.
        if (lead) { EXPECT_EQ(g.uids.size(), i < 96 ? 48u : 4u) << i; }
        EXPECT_EQ(g.builds, lead ? 1 : 0) << i;  // the same groups reuse their graphs frame after frame
    }
    // Steps of seven reach all three groups, for instance 0 in the first, 49 in the second and 98
    // in the last.
    for (int i = 0; i < n; i += 7) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ravlin_turn_stream_feed(alone[i]->s, pcm[i].data(), frames * fs), RAVLIN_OK);
        const std::vector<float> a = batched[i]->turn(), b = alone[i]->turn();
        ASSERT_EQ(a.size(), size_t(frames));
        ASSERT_EQ(b.size(), size_t(frames));
        // Near rather than equal, since the two runs go through graphs of different shapes.
        for (int j = 0; j < frames; ++j) EXPECT_NEAR(a[j], b[j], 1e-5);
        const std::vector<float> sa = batched[i]->speech(), sb = alone[i]->speech();
        ASSERT_EQ(sa.size(), sb.size());
        for (size_t j = 0; j < sa.size(); ++j) EXPECT_NEAR(sa[j], sb[j], 1e-5);
    }
}

// Scratch memory and stream state are separate: releasing the one must cost a rebuild but not the
// stream's place.
TEST(OrvikSession, ReleasedScratchForcesARebuild) {
    OrvikFixture f;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    TurnHandle t(l.model);
    const std::vector<float> pcm = audio(l.m().hparams, 2, 1);
    ASSERT_EQ(ravlin_turn_stream_feed(t.s, pcm.data(), 160), RAVLIN_OK);
    ASSERT_EQ(ravlin_turn_stream_feed(t.s, pcm.data() + 160, 160), RAVLIN_OK);
    // The second feed has the same stream and the same number of frames, so the first graph still
    // fits.
    EXPECT_EQ(t.fam().stream.graph.builds, 1);
    t.fam().release_scratch();
    EXPECT_FALSE(t.fam().stream.graph.built());
    // Plays the first frame's samples again; only the build count and the position are of
    // interest.
    ASSERT_EQ(ravlin_turn_stream_feed(t.s, pcm.data(), 160), RAVLIN_OK);
    EXPECT_EQ(t.fam().stream.graph.builds, 2);
    // Two frames before the release and one after. A position of 1 would mean the release had
    // dropped the stream's state.
    EXPECT_EQ(t.fam().stream.position, 3);
}

// Counts the polls and asks for an abort from poll number `at` onwards.
struct AbortAt {
    int calls = 0;
    int at = 0;
    // Static, so it can serve as a plain function pointer; the object itself travels through the
    // user data pointer.
    static bool cb(void* ud) {
        auto* a = static_cast<AbortAt*>(ud);
        // The count goes up before the comparison, so `at` = 1 aborts on the very first poll.
        return ++a->calls >= a->at;
    }
};

// 130 frames run as 64, 64 and 2 with one poll before each. An abort on the third poll leaves 128
// frames done, one on the first leaves none.
TEST(OrvikSession, ScoringPollsTheAbortCallbackBeforeEvery64Frames) {
    OrvikFixture f;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = audio(l.m().hparams, 130, 5);
    struct Case {
        int abort_at;  // 0: never
        ravlin_status status;
        int64_t position;
        int polls;
    };
    for (const Case& c : {Case{0, RAVLIN_OK, 130, 3}, Case{3, RAVLIN_ERR_ABORTED, 128, 3},
                          Case{1, RAVLIN_ERR_ABORTED, 0, 1}}) {
        SCOPED_TRACE(c.abort_at);
        // Made through the family's table and not the C interface, so the test fills in the fields
        // itself. The model must be set before reset, which reads it.
        std::unique_ptr<ravlin_vad_session> s(k_vad_ops.new_session());
        s->model = l.model;
        s->threads = 1;
        k_vad_ops.reset(s.get());
        // 1000 lies far beyond the three polls of a full run, so the callback counts them and
        // never asks for an abort.
        AbortAt a{0, c.abort_at > 0 ? c.abort_at : 1000};
        s->abort_cb = &AbortAt::cb;
        s->abort_ud = &a;
        // A probability cannot be negative, so -1 marks the entries that were never written.
        std::vector<float> out(130, -1.0f);
        EXPECT_EQ(k_vad_ops.score(s.get(), pcm.data(), 130, out.data()), c.status);
        EXPECT_EQ(a.calls, c.polls);
        auto& v = static_cast<VadSession&>(*s);
        EXPECT_EQ(v.stream.position, c.position);
        // Exactly the frames before the abort are written: the output and the stream position must
        // agree.
        for (int64_t i = 0; i < 130; ++i) EXPECT_EQ(out[i] >= 0.0f, i < c.position) << i;
    }
    // No frames: nothing written, but the state is allocated.
    std::unique_ptr<ravlin_vad_session> s(k_vad_ops.new_session());
    // This session is not reset, so a state found afterwards can only come from the scoring call.
    s->model = l.model;
    float untouched = -1.0f;
    EXPECT_EQ(k_vad_ops.score(s.get(), pcm.data(), 0, &untouched), RAVLIN_OK);
    EXPECT_EQ(untouched, -1.0f);
    EXPECT_TRUE(static_cast<VadSession&>(*s).stream.has_state());
}

// With all matrices zero the signal has no influence and the lookahead readout gives its bias for
// every frame, about 0.8176 after the sigmoid of 1.5. Any other value in the result would be a
// placeholder from the stream start.
TEST(OrvikSession, VoiceActivityRunGivesLookaheadCorrectedProbabilities) {
    OrvikFixture f;
    f.weights = OrvikWeights::zero_matrices;
    f.edit_tensor = [](const std::string& name, std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "head.vad.readout_la.bias") v = {1.5f};
        return true;
    };
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    ravlin_vad_session_params sp;
    ravlin_vad_session_params_init(&sp);
    sp.n_threads = 1;
    ravlin_vad_session* s = nullptr;
    ASSERT_EQ(ravlin_vad_session_init(l.model, &sp, &s), RAVLIN_OK);
    const std::vector<float> pcm = audio(l.m().hparams, 100, 3);
    ravlin_vad_params vp;
    ravlin_vad_params_init(&vp);
    ASSERT_EQ(ravlin_vad_run(s, pcm.data(), static_cast<int>(pcm.size()), &vp), RAVLIN_OK);
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    ASSERT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    // One probability per input frame: the lookahead of two neither shortens nor lengthens the
    // result.
    ASSERT_EQ(r.n_probs, 100);
    const float* p = ravlin_vad_probs(s);
    // The two no-speech placeholders of the stream start are dropped.
    for (int i = 0; i < r.n_probs; ++i) EXPECT_FLOAT_EQ(p[i], sigmoidf(1.5f)) << i;
    ravlin_vad_session_free(s);
}

// A file that cannot be opened gives an empty string, which shape_of below reports as "missing".
std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Follows two streams of different length from the batch feed to the files written at their
// resets.
TEST(OrvikSession, ResetWritesEachStreamsTraceAfterABatchSteppedOneByOne) {
    test_seams::TempDir dir;
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // The directory is taken from the environment by debug::init, so the variable is set just for
    // that call and removed at once.
    setenv("RAVLIN_DUMP_DIR", dumps.c_str(), 1);
    const bool on = debug::init();
    unsetenv("RAVLIN_DUMP_DIR");
    // The dump setup belongs to the whole process. If an earlier call has already fixed it, this
    // test cannot point it at its own directory.
    if (!on) GTEST_SKIP() << "dumping was set up earlier in this process";
    OrvikFixture f;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    TurnHandle a(l.model), b(l.model);
    EXPECT_TRUE(std::filesystem::is_empty(dumps));  // the resets of new sessions have nothing to write
    const std::vector<float> pa = audio(l.m().hparams, 3, 1), pb = audio(l.m().hparams, 2, 2);
    ravlin_turn_session* sessions[] = {a.s, b.s};
    const float* in[] = {pa.data(), pb.data()};
    // Session b runs out after two frames, so the third frame is stepped for a alone.
    const int counts[] = {3 * 160, 2 * 160};
    ASSERT_EQ(ravlin_turn_stream_feed_batch(sessions, in, counts, 2), RAVLIN_OK);
    // With dumping on the batch takes the path that steps each session by itself, so no batch
    // graph is built and each stream gathers its own trace.
    EXPECT_FALSE(a.fam().batch_graph.built());
    EXPECT_EQ(a.fam().stream.trace.frames, 3);
    EXPECT_EQ(b.fam().stream.trace.frames, 2);
    // Saved before the reset, to be compared with the file the reset writes.
    const std::vector<float> turn_a = a.turn();

    // Takes the text between the brackets of the "shape" entry. The searched key is 10 characters
    // long, so for [3, 8] the result is "3, 8".
    const auto shape_of = [&](const std::string& name) {
        const std::string j = read_text(dumps + "/" + name + ".json");
        const size_t at = j.find("\"shape\": [");
        return at == std::string::npos ? std::string("missing") : j.substr(at + 10, j.find(']', at) - at - 10);
    };
    ravlin_turn_stream_reset(a.s);  // three frames traced, lookahead 2
    struct Want {
        const char* name;
        const char* shape;
    };
    // N is 3 and the hidden size 8. The turn input is 8 + 2 = 10 wide, and the scan state is given
    // as 2 heads of 4 by 2. Of three frames one lies beyond the lookahead, hence the 1 in the
    // output entries and the two rows of flush turns.
    for (const Want& w : {Want{"fe.mel", "3, 8"}, Want{"fe.log_energy", "3"}, Want{"mixer.out", "3, 8"},
                          Want{"trunk.0.mix", "3, 8"}, Want{"trunk.0.out", "3, 8"}, Want{"trunk.0.ssm_y", "3, 8"},
                          Want{"trunk.0.ssm_state", "2, 4, 2"}, Want{"trunk.1.mix", "3, 8"},
                          Want{"trunk.1.out", "3, 8"}, Want{"trunk.norm", "3, 8"}, Want{"head.vad.hidden", "3, 4"},
                          Want{"head.vad.logit", "3"}, Want{"head.vad.logit_la", "3"},
                          Want{"head.turn.speech_in", "3"}, Want{"head.turn.input", "3, 10"},
                          Want{"head.turn.embed", "3, 2"}, Want{"head.turn.hidden", "3, 4"},
                          Want{"head.turn.logits", "3, 2"}, Want{"stream.speech", "3"}, Want{"stream.turn", "3, 2"},
                          Want{"orvik.speech", "1"}, Want{"orvik.speech_on_time", "1"}, Want{"orvik.turn", "1, 2"},
                          Want{"orvik.flush_turns", "2, 2"}})
        EXPECT_EQ(shape_of(w.name), w.shape) << w.name;
    // Layer 1 is an attention layer and has no scan output to write.
    EXPECT_FALSE(std::filesystem::exists(dumps + "/trunk.1.ssm_y.json"));
    EXPECT_EQ(a.fam().stream.trace.frames, 0);
    {
        // Three frames of two horizons are 6 floats or 24 bytes, frame after frame. The first
        // horizon thus sits at 0, 2 and 4, and it is the one the session returns as its turn
        // probability.
        std::ifstream raw(dumps + "/stream.turn.f32", std::ios::binary);
        std::vector<float> v(6);
        raw.read(reinterpret_cast<char*>(v.data()), 24);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[static_cast<size_t>(2 * i)], turn_a[i], 1e-6);
    }
    // Emptied so that files left by the first stream cannot satisfy the checks on the second.
    std::filesystem::remove_all(dumps);
    std::filesystem::create_directories(dumps);
    ravlin_turn_stream_reset(b.s);  // two frames, no more than the lookahead: no "output" entries
    EXPECT_EQ(shape_of("stream.speech"), "2");
    for (const char* name : {"orvik.speech", "orvik.speech_on_time", "orvik.turn", "orvik.flush_turns"})
        EXPECT_FALSE(std::filesystem::exists(dumps + "/" + name + ".json")) << name;
    std::filesystem::remove_all(dumps);
    std::filesystem::create_directories(dumps);
    ravlin_turn_stream_reset(b.s);  // nothing stepped since: nothing written
    EXPECT_TRUE(std::filesystem::is_empty(dumps));
}

}  // namespace
}  // namespace ravlin::orvik::testing
