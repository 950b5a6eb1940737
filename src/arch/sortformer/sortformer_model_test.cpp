// Sortformer models generated at test time: loading through the C interface,
// weight refusals, and the head graph against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_test_support.h"
#include "arch/sortformer/sortformer_model.h"
#include "core/seams/test_files.h"
#include "fixtures/sortformer_fixture.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace pk = ravlin::parakeet;
namespace sf = ravlin::sortformer;
namespace bt = ravlin::block_test;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// Writes small GGUF models from the fixture geometry, loads them, and checks which tensors are
// bound, which files are refused with what message, and what the head computes. Most tests go
// through load(), which turns geometry and tensor overrides into a file and hands back the model,
// the status and the last error line. The prefix test opens its GGUF itself to call the binding
// functions directly. The graph test needs no file: it fills the weights from the tensor table and
// compares the head, with and without stacked attention, against reference_head. The last test
// runs a whole diarize session whose answer can be worked out by hand.
struct Loaded {
    pk::testing::ModelPtr model;
    ravlin_status status = RAVLIN_OK;
    std::string error;  // the last error line
};

// The fixture's tensors are written first and extra runs last, just before the file goes to disk,
// so a test can put back a tensor it left out through enc.skip. Log capture starts after the write
// and thus covers only the load. A refused file is not a failure here: the caller judges status,
// model and error.
Loaded load(const fx::SortformerGeometry& g, const fx::ParakeetTensors& enc = {},
            const fx::SortformerHeadTensors& head = {},
            const std::function<void(fx::GgufWriter&)>& extra = {}) {
    TempDir dir;
    fx::GgufWriter w;
    fx::sortformer_gguf_model(w, g, enc, head);
    // An empty std::function throws when called, and the default argument is an empty one.
    if (extra) extra(w);
    w.write(dir.file("model.gguf"));
    LogCapture log;
    Loaded r;
    r.model = pk::testing::load_file(dir.file("model.gguf"), &r.status);
    // Later error lines overwrite earlier ones, so the last one stays; without any, error is
    // empty.
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) r.error = text;
    return r;
}

}  // namespace

TEST(SortformerModel, LoadsThroughTheCInterface) {
    fx::SortformerGeometry g;
    Loaded r = load(g);
    ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
    ASSERT_TRUE(r.model);
    // The cast has no runtime check; the arch comparison that follows confirms the model belongs
    // to this family.
    auto* m = static_cast<sf::SortformerModel*>(r.model.get());
    EXPECT_EQ(m->arch, &sf::arch);
    EXPECT_EQ(m->variant, sf::k_default_variant);
    EXPECT_EQ(m->roles, static_cast<uint32_t>(RAVLIN_ROLE_DIARIZATION));
    EXPECT_TRUE(m->frontend.has_value());
    ASSERT_EQ(m->encoder_weights.blocks.size(), 2u);
    ASSERT_EQ(m->head.blocks.size(), 2u);
    EXPECT_NE(m->head.spk_head_w, nullptr);
    // The speaker head takes an input twice the transformer width: with tf_d_model 16 it is [32,
    // 4] for four speakers.
    EXPECT_EQ(m->head.spk_head_w->ne[0], 2 * g.tf_d_model);
    // bn_scale comes from folding the batch norm after the tensors are bound. It must exist in
    // each encoder block and hold one value per channel, d_model in all.
    for (const pk::ParakeetBlock& b : m->encoder_weights.blocks) {
        ASSERT_NE(b.bn_scale, nullptr);
        EXPECT_EQ(b.bn_scale->ne[0], g.encoder.d_model);
    }
    EXPECT_TRUE(sf::arch.accepts_ext_kind(m, RAVLIN_EXT_SLOT_DIARIZE, sf::k_ext_kind));
}

// Each case changes one tensor of an otherwise loadable file, so the refusal can be traced to that
// tensor.
TEST(SortformerModel, WeightRefusals) {
    // Encoder tensors rewritten by the test (left out of the fixture first).
    struct EncoderTensor {
        std::string name;
        std::vector<int64_t> ne;
        ggml_type type;
    };
    struct Case {
        const char* what;
        std::vector<std::string> enc_skip;
        std::vector<EncoderTensor> enc_add;
        std::vector<std::string> head_skip;
        std::map<std::string, std::vector<int64_t>> head_shapes;
        std::string error;  // expected within the last error line
    };
    // The wrong extents miss by one where possible: 31 against an encoder width of 32, 15 against
    // a head width of 16. A vector still reports two extents it has, as in [15,1], because ggml
    // sets unused extents to 1.
    const Case cases[] = {
        {"encoder tensor absent", {"enc.pre_encode.conv.0.weight"}, {}, {}, {},
         "sortformer: missing conformer tensor enc.pre_encode.conv.0.weight"},
        {"block tensor absent", {"enc.blocks.1.ff2.linear2.bias"}, {}, {}, {},
         "sortformer: missing conformer tensor enc.blocks.1.ff2.linear2.bias"},
        // Folding reads d_model F32 values from the batch-norm tensors.
        // ... and the encoder's refusals name this family.
        {"batch-norm scale F16", {"enc.blocks.0.conv.bn.weight"}, {{"enc.blocks.0.conv.bn.weight", {32}, GGML_TYPE_F16}},
         {}, {}, "sortformer: tensor \"enc.blocks.0.conv.bn.weight\""},
        {"running variance short", {"enc.blocks.1.conv.bn.running_var"},
         {{"enc.blocks.1.conv.bn.running_var", {31}, GGML_TYPE_F32}}, {}, {},
         "sortformer: tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"head tensor absent", {}, {}, {"diar.single_spk_head.weight"}, {},
         "sortformer: missing tensor diar.single_spk_head.weight"},
        {"head bias short", {}, {}, {}, {{"diar.fc1.bias", {15}}},
         "sortformer: tensor diar.fc1.bias shape mismatch: have [15,1] want [16,-1]"},
        {"block matrix narrow", {}, {}, {}, {{"tf.blocks.1.ff.in.weight", {16, 31}}},
         "sortformer: tensor tf.blocks.1.ff.in.weight shape mismatch: have [16,31] want [16,32]"},
        {"unused speaker head checked", {}, {}, {}, {{"diar.spk_head.weight", {16, 4}}},
         "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::ParakeetTensors enc;
        enc.skip = c.enc_skip;
        fx::SortformerHeadTensors head;
        head.skip = c.head_skip;
        head.shapes = c.head_shapes;
        // The lambda holds c by reference, which is fine because load() calls it before returning.
        Loaded r = load(fx::SortformerGeometry{}, enc, head, [&](fx::GgufWriter& w) {
            for (const EncoderTensor& t : c.enc_add) {
                // The element count is the product of the extents, so {31} asks for 31 ones. A
                // replaced tensor is also named in enc_skip, which keeps its name from being
                // written twice.
                int64_t n = 1;
                for (int64_t e : t.ne) n *= e;
                w.add_tensor_f32(t.name, t.ne, std::vector<float>(static_cast<size_t>(n), 1.0f), t.type);
            }
        });
        EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_FALSE(r.model);
        // A substring match: the encoder's type and shape refusals are pinned only up to the
        // tensor name, the head's down to the extents.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

// A file without a frame duration used to load, and every run then failed with
// 8 on a probability block of 0 ms frames.
TEST(SortformerModel, ZeroFrameHopIsRefusedAtLoad) {
    fx::SortformerGeometry g;
    // Zero is the value just below the accepted range [1, 1048576]. The whole message is compared,
    // so the key name and the bounds are part of what is tested.
    g.frame_hop = 0;
    Loaded r = load(g);
    EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_FALSE(r.model);
    EXPECT_EQ(r.error, "sortformer: KV stt.sortformer.frame_hop = 0 lies outside [1, 1048576] (the hop ceiling)");
}

TEST(SortformerModel, EmbeddedPrefixNamesTheMissingTensor) {
    // A file whose encoder tensors carry no prefix, bound under "sortformer.".
    TempDir dir;
    fx::GgufWriter w;
    fx::sortformer_gguf_model(w, fx::SortformerGeometry{});
    w.write(dir.file("model.gguf"));
    ggml_context* ctx = nullptr;
    // The first field is no_alloc: ctx receives tensor records without data, enough for binding,
    // which looks at names, types and shapes.
    gguf_init_params ip{true, &ctx};
    gguf_context* gguf = gguf_init_from_file(dir.file("model.gguf").c_str(), ip);
    ASSERT_NE(gguf, nullptr);
    sf::SortformerHParams hp;
    pk::ParakeetHParams enc;
    // The sizes must be read before binding, since the shape checks take their wanted extents from
    // them; the encoder's sizes are filled from the Sortformer ones.
    ASSERT_EQ(sf::read_sortformer_hparams(gguf, hp), RAVLIN_OK);
    sf::fill_encoder_hparams(hp, enc);
    pk::ParakeetWeights pw;
    sf::SortformerWeights hw;
    {
        // The capture ends with this scope, so the later calls do not log into it.
        LogCapture log;
        EXPECT_EQ(sf::load_conformer_weights(ctx, enc, pw, "sortformer."), RAVLIN_ERR_GGUF_LOAD);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().second,
                  "sortformer: missing conformer tensor sortformer.enc.pre_encode.conv.0.weight");
    }
    // The same context binds once the prefix is dropped, which shows that the refusal above came
    // from the prefix alone. pw is reused after the failed attempt.
    EXPECT_EQ(sf::load_conformer_weights(ctx, enc, pw), RAVLIN_OK);
    EXPECT_EQ(sf::build_sortformer_weights(ctx, hp, hw), RAVLIN_OK);
    EXPECT_EQ(sf::load_conformer_weights(nullptr, enc, pw), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sf::build_sortformer_weights(nullptr, hp, hw), RAVLIN_ERR_INVALID_ARGUMENT);
    // The gguf context and the ggml context are freed separately. The pointers in pw and hw refer
    // to records in ctx and must not be used after this.
    gguf_free(gguf);
    ggml_free(ctx);
}

namespace {

// The head in double precision over frames x [T][D].
bt::Vec reference_head(const bt::Tensors& t, const sf::SortformerWeights& w, const sf::SortformerHParams& hp,
                       const bt::Vec& x) {
    const int D = hp.d_model, H = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers, heads = hp.tf_n_heads;
    bt::Vec h = bt::linear(x, D, t.host(w.encoder_proj_w), H, t.host_opt(w.encoder_proj_b));
    for (const sf::SortformerTfBlock& b : w.blocks) {
        const bt::Vec q = bt::linear(h, H, t.host(b.q_w), H, t.host_opt(b.q_b));
        const bt::Vec k = bt::linear(h, H, t.host(b.k_w), H, t.host_opt(b.k_b));
        const bt::Vec v = bt::linear(h, H, t.host(b.v_w), H, t.host_opt(b.v_b));
        // Each head gets H / heads channels, so H has to divide evenly: 16 / 2, 24 / 3 and 8 / 1
        // all give 8 in the shapes tested below.
        bt::Vec a = bt::linear(bt::attention(q, k, v, heads, H / heads), H, t.host(b.out_w), H, t.host_opt(b.out_b));
        // Post-LN order: the residual is added first and the sum is normalised. The result y, not
        // h, is the residual of the feed-forward part. The epsilon has to agree with the graph's.
        const bt::Vec y = bt::layer_norm(bt::add(a, h), H, t.host(b.norm_1_w), t.host_opt(b.norm_1_b), 1e-5);
        bt::Vec f = bt::linear(y, H, t.host(b.ff_in_w), F, t.host_opt(b.ff_in_b));
        for (double& e : f) e = std::max(e, 0.0);
        f = bt::linear(f, F, t.host(b.ff_out_w), H, t.host_opt(b.ff_out_b));
        h = bt::layer_norm(bt::add(f, y), H, t.host(b.norm_2_w), t.host_opt(b.norm_2_b), 1e-5);
    }
    // The last layer norm can leave negative values, so this relu before fc1 changes the result
    // and cannot be dropped.
    for (double& e : h) e = std::max(e, 0.0);
    h = bt::linear(h, H, t.host(w.fc1_w), H, t.host_opt(w.fc1_b));
    for (double& e : h) e = std::max(e, 0.0);
    h = bt::linear(h, H, t.host(w.single_spk_head_w), S, t.host_opt(w.single_spk_head_b));
    // The graph returns probabilities rather than logits, so the reference ends in the sigmoid
    // too.
    for (double& e : h) e = bt::sigmoid(e);
    return h;
}

}  // namespace

TEST(SortformerGraph, HeadMatchesTheReference) {
    struct Shape {
        int D, H, heads, F, S, layers, T;
    };
    // The shapes cover an encoder wider than the head (24 to 16), narrower (16 to 24) and equal (8
    // to 8), and also a single frame, a single head and an odd head count. Each runs with separate
    // and with stacked q, k and v.
    for (const Shape s : {Shape{24, 16, 2, 32, 4, 2, 7}, Shape{16, 24, 3, 40, 2, 1, 1}, Shape{8, 8, 1, 8, 3, 3, 12}})
        for (const bool stacked : {false, true}) {
            SCOPED_TRACE(testing::Message() << "D " << s.D << " H " << s.H << " T " << s.T << " stacked " << stacked);
            sf::SortformerHParams hp;
            hp.d_model = s.D, hp.tf_d_model = s.H, hp.tf_n_heads = s.heads, hp.tf_d_ff = s.F;
            hp.max_speakers = s.S, hp.tf_n_layers = s.layers;
            bt::Tensors wt(64, true);  // the weights, in a CPU buffer as a loaded model's
            sf::SortformerWeights w;
            // Walks the same table the loader uses, so a tensor added there gets a weight here as
            // well. Tensors whose fill is ones are norm scales: they take a random value plus 1,
            // written to a second tensor, and that one is bound instead of r.
            ravlin::weights::make_tensors(sf::sortformer_tensor_table(), hp, w,
                                          [&](const auto& spec, const std::string&, const std::vector<int64_t>& ne, int) {
                                              const bool norm_scale = spec.fill == ravlin::weights::Fill::ones;
                                              ggml_tensor* r = wt.rand(ne, GGML_TYPE_F32, norm_scale ? 0.3f : 0.5f);
                                              if (!norm_scale) return r;
                                              std::vector<float> v = wt.host(r);
                                              for (float& e : v) e += 1.0f;
                                              return wt.input(ne, v);
                                          });
            // Stacking needs the weights on a backend, so the upload comes after the last tensor
            // is made and before stack_head_attention.
            ggml_backend_t backend = wt.upload();
            ravlin::graph::StackedHeads heads;
            if (stacked) {
                ASSERT_EQ(sf::stack_head_attention(backend, hp, w, heads), RAVLIN_OK);
                // A block that cannot be stacked silently keeps its separate products. Without
                // this check the stacked pass could compare the unstacked path a second time and
                // still succeed.
                for (const sf::SortformerTfBlock& b : w.blocks) ASSERT_NE(b.stacked.qkv_w, nullptr);
            }
            bt::Tensors t(16);
            ggml_tensor* x = t.rand({s.D, s.T});
            const std::vector<float> got = t.compute(sf::build_head(t.ctx, w, hp, x));
            // The reference reads the separate q, k and v weights in both passes, so they must
            // stay intact after stacking.
            const bt::Vec want = reference_head(wt, w, hp, bt::to_vec(t.host(x)));
            bt::expect_close(got, want, 2e-5);
            // Freed only after the graph has been computed, because the stacked blocks read these
            // matrices.
            heads.free();
        }
}

TEST(SortformerModel, ZeroWeightsDiarizeAsTheHeadBiasSays) {
    // Zero weights: every frame's probabilities are the sigmoid of the head
    // bias, the first speaker at sigmoid(5) = 0.993307, the second at
    // sigmoid(-5). 1 s is 100 mel frames, 13 encoder frames of 80 ms: one turn
    // of speaker 1 (ids count from 1) over [0, 1040] ms.
    fx::ParakeetTensors enc;
    enc.zero = true;
    fx::SortformerHeadTensors head;
    head.zero = true;
    fx::SortformerGeometry g;
    // Two speakers, to match the two bias values set below; those values replace the zeros for
    // this one tensor.
    g.max_speakers = 2;
    head.values["diar.single_spk_head.bias"] = {5.0f, -5.0f};
    Loaded r = load(g, enc, head);
    ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
    ravlin_diarize_info info;
    ravlin_diarize_info_init(&info);
    ASSERT_EQ(ravlin_diarize_get_info(r.model.get(), &info), RAVLIN_OK);
    EXPECT_EQ(info.max_speakers, 2);
    ravlin_diarize_session_params sp;
    ravlin_diarize_session_params_init(&sp);
    sp.n_threads = 2;
    ravlin_diarize_session* s = nullptr;
    ASSERT_EQ(ravlin_diarize_session_init(r.model.get(), &sp, &s), RAVLIN_OK);
    std::vector<float> pcm(16000);
    // With zero weights the signal cannot affect the probabilities; a sine merely stands for
    // ordinary input.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    ravlin_diarize_params dp;
    ravlin_diarize_params_init(&dp);
    // The whole recording, then a push stream of 100 ms pieces, flushed.
    for (const int piece : {0, 1600}) {
        SCOPED_TRACE(piece == 0 ? "recording" : "push stream");
        if (piece == 0) {
            ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), static_cast<int>(pcm.size()), &dp), RAVLIN_OK);
        } else {
            ASSERT_EQ(ravlin_diarize_stream_begin(s, &dp), RAVLIN_OK);
            // 16000 samples are exactly ten pieces of 1600. The feed passes a full piece without
            // clamping, so a length that is not a multiple would read past the end.
            for (size_t i = 0; i < pcm.size(); i += static_cast<size_t>(piece))
                ASSERT_EQ(ravlin_diarize_stream_feed(s, pcm.data() + i, piece), RAVLIN_OK);
            ASSERT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_OK);
        }
        // The session is reused, so a count of 1 in the second pass also shows that stream_begin
        // dropped the segments of the first.
        ASSERT_EQ(ravlin_diarize_n_segments(s), 1);
        ravlin_speaker_segment seg{};
        // The caller states the size of its struct before the call.
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_diarize_get_segment(s, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // 13 frames of 80 ms end at 1040 ms, after the 1000 ms of audio: the end follows the frame
        // grid and is not cut to the recording.
        EXPECT_EQ(seg.t1_ms, 1040);
        EXPECT_EQ(seg.speaker_id, 1);
    }
    // The session goes before the model, which r releases at the end of the test.
    ravlin_diarize_session_free(s);
}
