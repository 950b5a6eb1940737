// The step graph against the double-precision reference stream, padding rows,
// batched streams, the attention window, resets and graph reuse.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/orvik/orvik_test_support.h"

namespace ravlin::orvik::testing {
namespace {

using fixtures::OrvikFixture;
using fixtures::OrvikGeometry;
using fixtures::OrvikWeights;

// Probabilities of the graph (float weights and activations) against the
// double-precision reference.
constexpr double k_tol = 2e-4;

// A size mismatch ends only this helper, not the calling test, but it keeps the loop from reading
// past the shorter vector.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], k_tol) << what << " frame " << i;
}

// One entry per frame in both vectors, in double precision, so they line up with the results of
// the step graph.
struct RefOut {
    std::vector<double> speech, turn;
    reference::Stream* stream = nullptr;
};

// The reference stream comes in by reference and keeps its state after the run, so the caller can
// compare its scan state as well.
RefOut run_reference(reference::Stream& r, const std::vector<float>& pcm, int64_t frames) {
    RefOut o;
    for (const reference::Frame& f : r.run(pcm.data(), frames)) {
        o.speech.push_back(f.speech);
        o.turn.push_back(f.turn);
    }
    return o;
}

// A name without a branch, such as "tiny", gives the default geometry.
OrvikGeometry geometry(const char* name) {
    OrvikGeometry g;
    const std::string n = name;
    if (n == "gqa_xsa") {
        // Four query heads over two key/value heads, so each key/value head serves two query
        // heads.
        g.attention.num_heads = 4;
        g.attention.num_kv_heads = 2;
        g.attention.xsa = true;
        g.attention.xsa_alpha = 0.5f;
        g.turn_branch.attention.xsa = true;  // alpha 1
        g.layers = {"attention", "mamba", "mamba"};
    } else if (n == "fft400_groups2") {
        g = g.with_n_fft(400);
        g.mamba_num_groups = 2;
        g.mamba_state_size = 3;
        // A window of two positions in the voice-activity branch, so frames drop out of it early
        // in a run of 14.
        g.vad_branch.attention.sliding_window = 2;
    } else if (n == "long_window") {
        // With a window of 40, the 64-frame step of this case is longer than the window, so
        // positions leave it within one step. A lookahead of 0 also covers the path without
        // placeholders at the stream start.
        g.attention.sliding_window = 40;
        g.lookahead_frames = 0;
    }
    return g;
}

// However a stream is cut into steps, the result must be that of the reference, which runs over
// all frames in one call.
TEST(OrvikStep, MatchesTheReferenceForEveryChunking) {
    struct Case {
        const char* geometry;
        std::vector<int> chunks;
    };
    // The chunks of the first four cases add up to 14 frames and those of the last to 120. Lengths
    // such as 1, 3 and 5 exercise steps that are not a power of two.
    const Case cases[] = {
        {"tiny", {1, 1, 1, 3, 7, 1}},
        {"tiny", {14}},
        {"gqa_xsa", {2, 5, 1, 6}},
        {"fft400_groups2", {3, 1, 10}},
        {"long_window", {64, 2, 9, 45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry);
        OrvikFixture f;
        f.geometry = geometry(c.geometry);
        f.seed = 5;
        Loaded l(f);
        ASSERT_EQ(l.status, RAVLIN_OK);
        int64_t frames = 0;
        for (int b : c.chunks) frames += b;
        const std::vector<float> pcm = audio(l.m().hparams, frames, 11);
        Stream s;
        ASSERT_EQ(stream_reset(s, l.m()), RAVLIN_OK);
        const Stepped got = step_alone(l.m(), s, pcm, c.chunks);
        // The reference takes its weights from the same model file, so a difference points to the
        // computation and not to the data.
        const reference::ModelFile rm = l.reference();
        reference::Stream r(rm.hp, rm.tensors);
        const RefOut want = run_reference(r, pcm, frames);
        expect_near_all(got.speech, want.speech, "speech");
        expect_near_all(got.turn, want.turn, "turn");
        // The position counts real frames. Were padding rows counted, the one-frame steps of the
        // first case would overshoot.
        EXPECT_EQ(s.position, frames);
        // The carried scan state is the one after the last real frame.
        for (int i = 0; i < l.m().hparams.n_layers(); ++i) {
            // Attention layers carry no scan state, so there is nothing to compare for them.
            if (!l.m().hparams.is_mamba(i)) continue;
            std::vector<float> state(static_cast<size_t>(ggml_nelements(s.ssm[i].scan)));
            ggml_backend_tensor_get(s.ssm[i].scan, state.data(), 0, state.size() * sizeof(float));
            const reference::Vec& ref = r.scan_state(i);
            ASSERT_EQ(state.size(), ref.size());
            // Checked apart from the probabilities, because an error in the carried state might
            // show in the output only some frames later.
            for (size_t j = 0; j < ref.size(); ++j) EXPECT_NEAR(state[j], ref[j], 1e-4) << "layer " << i << " " << j;
        }
    }
}

// Graph rows beyond the real frames must affect neither the results nor the state carried onward.
// The same audio is run with differing amounts of padding to show it.
TEST(OrvikStep, PaddingRowsChangeNothing) {
    OrvikFixture f;
    f.seed = 9;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Model& m = l.m();
    const std::vector<float> pcm = audio(m.hparams, 130, 4);
    // One frame at a time (4-row graphs with three padding rows) against one step of 3.
    Stream a, b;
    ASSERT_EQ(stream_reset(a, m), RAVLIN_OK);
    ASSERT_EQ(stream_reset(b, m), RAVLIN_OK);
    // Three steps with three padding rows each against one step with a single padding row. State
    // polluted by padding would show from the second frame on.
    const Stepped ones = step_alone(m, a, pcm, {1, 1, 1});
    const Stepped three = step_alone(m, b, pcm, {3});
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(ones.speech[i], three.speech[i], 1e-5);
        EXPECT_NEAR(ones.turn[i], three.turn[i], 1e-5);
    }
    // 130 frames in steps of 64, 64 and 2 against 130 single steps.
    Stream c, d;
    ASSERT_EQ(stream_reset(c, m), RAVLIN_OK);
    ASSERT_EQ(stream_reset(d, m), RAVLIN_OK);
    const Stepped chunked = step_alone(m, c, pcm, {64, 64, 2});
    // The longest chain of padded steps in this test: small errors in the carried state would have
    // 130 frames to add up.
    const Stepped single = step_alone(m, d, pcm, std::vector<int>(130, 1));
    for (size_t i = 0; i < 130; ++i) {
        EXPECT_NEAR(chunked.speech[i], single.speech[i], 1e-5) << i;
        EXPECT_NEAR(chunked.turn[i], single.turn[i], 1e-5) << i;
    }
    EXPECT_EQ(c.graph.builds, 2);  // the second 64-frame step reuses the first one's graph
}

// Streams that share a graph must not see each other. Each gets its own signal and is compared
// with a twin stepped alone.
TEST(OrvikStep, BatchedStreamsEqualEachStreamAlone) {
    OrvikFixture f;
    f.seed = 3;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Model& m = l.m();
    const int n = 6;
    // Both two and three streams fill a graph of four rows, leaving two rows and one row of
    // padding.
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<float>> pcm;
        std::vector<std::unique_ptr<Stream>> batched, alone;
        for (int i = 0; i < count; ++i) {
            pcm.push_back(audio(m.hparams, n, 20 + i));
            batched.push_back(std::make_unique<Stream>());
            alone.push_back(std::make_unique<Stream>());
            ASSERT_EQ(stream_reset(*batched.back(), m), RAVLIN_OK);
            ASSERT_EQ(stream_reset(*alone.back(), m), RAVLIN_OK);
        }
        // A new graph for each count, so the build count checked below starts from zero.
        StepGraph g;
        std::vector<Stream*> streams;
        for (auto& s : batched) streams.push_back(s.get());
        std::vector<std::vector<float>> speech(count), turn(count);
        for (int j = 0; j < n; ++j) {
            std::vector<const float*> in;
            // All streams move together, each contributing its frame j.
            for (int i = 0; i < count; ++i) in.push_back(pcm[i].data() + j * m.hparams.frame_samples);
            std::vector<float> sp(count), tu(count);
            // Without session cores the step works on bare streams. The two numbers after the
            // count are one frame per stream and two threads.
            ASSERT_EQ(step(g, m, streams.data(), nullptr, count, 1, 2, in.data(), tu.data(), sp.data()), RAVLIN_OK);
            EXPECT_EQ(g.rows, 4);
            for (int i = 0; i < count; ++i) {
                speech[i].push_back(sp[i]);
                turn[i].push_back(tu[i]);
            }
        }
        // Six steps of the same streams need a single build, although the positions move on.
        EXPECT_EQ(g.builds, 1);
        for (int i = 0; i < count; ++i) {
            const Stepped one = step_alone(m, *alone[i], pcm[i], std::vector<int>(n, 1));
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(speech[i][j], one.speech[j], 1e-5) << "stream " << i << " frame " << j;
                EXPECT_NEAR(turn[i][j], one.turn[j], 1e-5) << "stream " << i << " frame " << j;
            }
        }
    }
}

// Shows that old frames really leave the windows: two streams differ only in their first frame and
// must agree again later.
TEST(OrvikStep, AStreamPastTheWindowSeesOnlyTheLastPositions) {
    // An attention-only trunk: nothing but the windows carries an old frame forward.
    OrvikFixture f;
    f.geometry.layers = {"attention"};
    f.seed = 12;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Model& m = l.m();
    const int n = 24;
    std::vector<float> pcm = audio(m.hparams, n, 2);
    std::vector<float> changed = pcm;
    // Changes sign and size of every sample of frame 0 and leaves the other 23 frames alike.
    for (int i = 0; i < m.hparams.frame_samples; ++i) changed[static_cast<size_t>(i)] *= -3.0f;
    Stream a, b;
    ASSERT_EQ(stream_reset(a, m), RAVLIN_OK);
    ASSERT_EQ(stream_reset(b, m), RAVLIN_OK);
    const Stepped x = step_alone(m, a, pcm, {5, 1, 18});
    const Stepped y = step_alone(m, b, changed, {5, 1, 18});
    // Frame 0 reaches frame 1 through the carried input and the audio context;
    // each of the three windows of 4 adds three frames, the speech carry one.
    EXPECT_NE(x.turn[1], y.turn[1]);
    // By the count above, frame 0 reaches 1 + 3 * 3 + 1 = 11 at the latest, so from 16 on its
    // influence must be gone, with some room to spare.
    for (int j = 16; j < n; ++j) {
        // Exact equality is fair here, since both streams go through the same graph shapes and any
        // trace of frame 0 would change the bits.
        EXPECT_EQ(x.speech[j], y.speech[j]) << j;
        EXPECT_EQ(x.turn[j], y.turn[j]) << j;
    }
}

// A used stream must behave like a new one after a reset. The same seven frames are run twice and
// compared without tolerance.
TEST(OrvikStep, ResetRestartsPositionsAndZeroesTheState) {
    OrvikFixture f;
    f.seed = 6;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Model& m = l.m();
    const std::vector<float> pcm = audio(m.hparams, 7, 8);
    Stream s;
    ASSERT_EQ(stream_reset(s, m), RAVLIN_OK);
    const Stepped first = step_alone(m, s, pcm, {7});
    // Resets a stream that already has state and a built graph, unlike the first reset, which
    // starts from nothing.
    ASSERT_EQ(stream_reset(s, m), RAVLIN_OK);
    EXPECT_EQ(s.position, 0);
    const Stepped again = step_alone(m, s, pcm, {7});
    EXPECT_EQ(first.speech, again.speech);
    EXPECT_EQ(first.turn, again.turn);
    EXPECT_EQ(s.graph.builds, 1);  // the state tensors stay where the graph expects them
}

// With zero matrices only the biases are left, so each expected value can be worked out by hand.
TEST(OrvikStep, ZeroMatricesGiveTheReadoutBiasesAfterTheLookahead) {
    OrvikFixture f;
    f.weights = OrvikWeights::zero_matrices;
    f.edit_tensor = [](const std::string& name, std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "head.vad.readout_la.bias") v = {1.25f};
        // Only the first horizon's bias reaches the turn output. The second, -3, would show if the
        // wrong column were read.
        if (name == "head.turn.readout.bias") v = {2.0f, -3.0f};
        return true;
    };
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = audio(l.m().hparams, 5, 1);
    Stream s;
    ASSERT_EQ(stream_reset(s, l.m()), RAVLIN_OK);
    // The cut after one frame places the second placeholder in another step than the first, so the
    // count of frames seen has to survive between steps.
    const Stepped got = step_alone(l.m(), s, pcm, {1, 4});
    for (size_t i = 0; i < 5; ++i) {
        // The first two frames have no lookahead result yet and give the placeholder logit -5,
        // about 0.0067. From frame 2 on the bias of 1.25 gives about 0.777.
        EXPECT_FLOAT_EQ(got.speech[i], i < 2 ? 1.0f / (1.0f + std::exp(5.0f)) : 1.0f / (1.0f + std::exp(-1.25f))) << i;
        // Turn values have no placeholder: sigmoid(2), about 0.881, holds from the first frame.
        EXPECT_FLOAT_EQ(got.turn[i], 1.0f / (1.0f + std::exp(-2.0f))) << i;
    }
}

// A graph is tied to its streams and their order, because it works on their state tensors
// directly. Reuse with other streams would mix up their states.
TEST(OrvikStep, GraphsAreReusedForTheSameStreamsInTheSameOrder) {
    OrvikFixture f;
    Loaded l(f);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Model& m = l.m();
    Stream a, b;
    ASSERT_EQ(stream_reset(a, m), RAVLIN_OK);
    ASSERT_EQ(stream_reset(b, m), RAVLIN_OK);
    const std::vector<float> pcm = audio(m.hparams, 1, 3);
    const float* in[] = {pcm.data(), pcm.data()};
    StepGraph g;
    // Both outputs are null and both streams get the same samples, as only the number of builds
    // matters.
    const auto step_pair = [&](Stream* first, Stream* second) {
        Stream* streams[] = {first, second};
        ASSERT_EQ(step(g, m, streams, nullptr, 2, 1, 1, in, nullptr, nullptr), RAVLIN_OK);
    };
    struct Want {
        Stream* first;
        Stream* second;
        int64_t builds;
    };
    // Swapping the streams forces a build, and swapping back forces another: the graph holds one
    // arrangement and does not remember earlier ones.
    for (const Want& w : {Want{&a, &b, 1}, Want{&a, &b, 1}, Want{&b, &a, 2}, Want{&a, &b, 3}, Want{&a, &b, 3}}) {
        step_pair(w.first, w.second);
        EXPECT_EQ(g.builds, w.builds);
    }
    // After a release even the arrangement used last has to be built again.
    g.release();
    step_pair(&a, &b);
    EXPECT_EQ(g.builds, 4);
}

// The packed weights are a second form of the same projections. Results must not depend on which
// form the graph uses.
TEST(OrvikStep, PackedProjectionsGiveTheSeparateResults) {
    for (const char* name : {"tiny", "gqa_xsa"}) {
        SCOPED_TRACE(name);
        OrvikFixture f;
        f.geometry = geometry(name);
        Loaded l(f);
        ASSERT_EQ(l.status, RAVLIN_OK);
        // The test changes the loaded model in place. It is loaded anew for each geometry, so the
        // change does not reach the next round.
        Model& m = const_cast<Model&>(l.m());
        std::vector<AttnWeights*> attns{&m.tensors.vad_attn, &m.tensors.turn_attn};
        std::vector<MlpWeights*> mlps{&m.tensors.vad_mlp, &m.tensors.turn_mlp};
        // Every block has an MLP, but only attention blocks have attention weights; the two
        // branches were added above.
        for (Block& b : m.tensors.blocks) {
            if (!b.is_mamba) attns.push_back(&b.attn);
            mlps.push_back(&b.mlp);
        }
        // If a packed tensor were absent already, both runs would take the same path and the
        // comparison would mean nothing.
        for (const AttnWeights* a : attns) ASSERT_NE(a->qk_norm, nullptr);
        for (const MlpWeights* w : mlps) ASSERT_NE(w->gate_up, nullptr);
        const std::vector<float> pcm = audio(m.hparams, 9, 4);
        Stream packed;
        ASSERT_EQ(stream_reset(packed, m), RAVLIN_OK);
        const Stepped want = step_alone(m, packed, pcm, {5, 4});
        // Null makes the graph fall back to the separate weights. The packed run has to be
        // finished by now, since it reads these same pointers.
        for (AttnWeights* a : attns) a->qk_norm = nullptr;
        for (MlpWeights* w : mlps) w->gate_up = nullptr;
        // A new stream brings its own unbuilt graph. The first stream's graph was built with the
        // packed tensors and could be reused as it is.
        Stream separate;
        ASSERT_EQ(stream_reset(separate, m), RAVLIN_OK);
        const Stepped got = step_alone(m, separate, pcm, {5, 4});
        // Compared without tolerance: the packed and separate forms must agree to the last bit.
        EXPECT_EQ(got.speech, want.speech);
        EXPECT_EQ(got.turn, want.turn);
    }
}

}  // namespace
}  // namespace ravlin::orvik::testing
