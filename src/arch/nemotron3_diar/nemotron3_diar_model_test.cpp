// Nemotron-3 models generated at test time: loading through the C interface,
// weight refusals, the matrices held in F32, the step graph against a
// double-precision reference, and runs and streams on the real graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar_model.h"
#include "core/diarize_test_support.h"
#include "core/seams/test_files.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace n3 = ravlin::nemotron3_diar;
namespace bt = ravlin::block_test;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// Builds small GGUF models at test time and drives them through loading, refusal, promotion, the
// step graph and whole runs. load() writes a file from a geometry plus per-tensor overrides, loads
// it on the CPU backend and keeps the last error line; session() and audio() supply the rest of a
// run. The graph test needs no file: it makes weights from the same tensor table and compares the
// graph with reference_step in double precision. Tests that open a session declare it after the
// model, so it is freed first.
struct ModelDeleter {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
using ModelPtr = std::unique_ptr<ravlin_model, ModelDeleter>;
struct SessionDeleter {
    void operator()(ravlin_diarize_session* s) const { ravlin_diarize_session_free(s); }
};
using SessionPtr = std::unique_ptr<ravlin_diarize_session, SessionDeleter>;

// The outcome of one load. On a refusal the model is null and `error` holds the reason, so m(), an
// unchecked downcast, is for use only after the status was found to be OK.
struct Loaded {
    ModelPtr model;
    ravlin_status status = RAVLIN_OK;
    std::string error;  // the last error line
    n3::Nemotron3DiarModel& m() const { return *static_cast<n3::Nemotron3DiarModel*>(model.get()); }
};

Loaded load(const fx::Nemotron3DiarGeometry& g, const fx::Nemotron3DiarTensors& t = {}) {
    // The directory is local to this call, so the returned model must not need its file any more;
    // the loader copies the weights into buffers of its own.
    TempDir dir;
    fx::GgufWriter w;
    fx::nemotron3_diar_gguf_model(w, g, t);
    w.write(dir.file("model.gguf"));
    // Capturing starts after the file is written, so the lines seen come from the load alone.
    LogCapture log;
    Loaded r;
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.backend = RAVLIN_BACKEND_CPU;
    ravlin_model* m = nullptr;
    r.status = ravlin_model_load_file(dir.file("model.gguf").c_str(), &p, &m);
    // Ownership is taken whatever the status, so a null pointer simply leaves the model empty.
    r.model.reset(m);
    // Each error line overwrites the one before, which leaves the last. A test that compares it
    // therefore also notices a further error logged after the expected one.
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) r.error = text;
    return r;
}

SessionPtr session(ravlin_model* m, int threads = 2) {
    ravlin_diarize_session_params sp;
    ravlin_diarize_session_params_init(&sp);
    sp.n_threads = threads;
    ravlin_diarize_session* s = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
    // function with a result. On failure the caller gets whatever pointer the call left, initially
    // null.
    EXPECT_EQ(ravlin_diarize_session_init(m, &sp, &s), RAVLIN_OK);
    return SessionPtr(s);
}

std::vector<float> audio(double seconds, uint32_t seed = 3) {
    // The rate is 16 kHz, so 1.0 s gives 16000 samples; the seed makes the signal repeatable.
    return ravlin::diarize_test::sweep(int(seconds * 16000), seed, 180.0, 90.0);
}

}  // namespace

TEST(Nemotron3DiarModel, LoadsThroughTheCInterface) {
    fx::Nemotron3DiarGeometry g;
    // Three layers, so that the block count checked below comes from the file's own setting.
    g.n_layers = 3;
    Loaded r = load(g);
    ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
    const n3::Nemotron3DiarModel& m = r.m();
    EXPECT_EQ(m.arch, &n3::arch);
    EXPECT_EQ(m.variant, n3::k_default_variant);
    EXPECT_EQ(m.roles, static_cast<uint32_t>(RAVLIN_ROLE_DIARIZATION));
    EXPECT_EQ(m.backend_name.empty(), false);
    ASSERT_TRUE(m.mel.has_value());
    EXPECT_EQ(m.mel->config().num_mels, g.num_mels);
    ASSERT_EQ(m.tensors.blocks.size(), 3u);
    EXPECT_EQ(m.sil_emb_host.size(), size_t(g.d_model));
    // The load parameters ask for the CPU, one of the two kinds for which load_weights starts with
    // flash attention on; an environment override could change this result.
    EXPECT_TRUE(m.flash_attn) << "flash attention is the CPU default";
    // The last extent of the kernel holds U groups of h channels, 16 * 8 = 128 with a head width
    // of 16 and U = 8.
    EXPECT_EQ(m.tensors.upsample_conv_w->ne[2], g.head_d_model * g.upsample_factor);
    EXPECT_TRUE(n3::arch.accepts_ext_kind(&m, RAVLIN_EXT_SLOT_DIARIZE, n3::k_ext_kind));
    ravlin_diarize_info info;
    ravlin_diarize_info_init(&info);
    ASSERT_EQ(ravlin_diarize_get_info(r.model.get(), &info), RAVLIN_OK);
    EXPECT_EQ(info.max_speakers, g.max_speakers);
}

// Each case changes one tensor of an otherwise valid file and expects the exact message. The
// refusals come from the table binding, which precedes the front end and the backends; that is why
// an absent window is reported as a missing tensor. The two-row norm scale shows four extents in
// its message because get_checked lets it through and the element count in find_kinds stops it.
TEST(Nemotron3DiarModel, WeightRefusals) {
    struct Case {
        const char* what;
        fx::Nemotron3DiarTensors t;
        std::string error;  // the last error line
    };
    const auto skip = [](const char* name) {
        fx::Nemotron3DiarTensors t;
        t.skip = {name};
        return t;
    };
    // Only the extents change and the type stays, so the refusal can be put down to the shape.
    const auto shaped = [](const char* name, std::vector<int64_t> ne) {
        fx::Nemotron3DiarTensors t;
        t.shapes[name] = std::move(ne);
        return t;
    };
    // Only the type changes. The extents still match, so these cases get past the shape checks and
    // reach the one for the kind.
    const auto typed = [](const char* name, ggml_type type) {
        fx::Nemotron3DiarTensors t;
        t.types[name] = type;
        return t;
    };
    // d 32, 3 layers, ff 64, head 16, 4 speakers, S = U = 8, 80 mels.
    const Case cases[] = {
        {"block bias absent", skip("enc.blocks.1.ff.out.bias"), "nemotron3_diar: missing tensor enc.blocks.1.ff.out.bias"},
        {"front-end window absent", skip("frontend.window"), "nemotron3_diar: missing tensor frontend.window"},
        {"layer-2 qkv of two thirds", shaped("enc.blocks.2.attn.qkv.weight", {32, 64, 1}),
         "nemotron3_diar: tensor enc.blocks.2.attn.qkv.weight shape mismatch: have [32,64,1] want [32,96,-1]"},
        {"projection of other stacking", shaped("enc.pre_encode.proj.weight", {80, 32}),
         "nemotron3_diar: tensor enc.pre_encode.proj.weight shape mismatch: have [80,32,1] want [640,32,-1]"},
        {"upsampling kernel of other width", shaped("diar.upsample.conv.weight", {3, 16, 64}),
         "nemotron3_diar: tensor diar.upsample.conv.weight shape mismatch: have [3,16,64] want [3,16,128]"},
        {"filterbank of other bins", shaped("frontend.mel_filterbank", {256, 80}),
         "nemotron3_diar: tensor frontend.mel_filterbank shape mismatch: have [256,80,1] want [257,80,-1]"},
        // The unchecked second extent of a vector would break the graph's broadcast.
        {"norm scale of two rows", shaped("enc.blocks.0.norm_2.weight", {32, 2}),
         "nemotron3_diar: tensor enc.blocks.0.norm_2.weight shape mismatch: have [32,2,1,1] want [32,-1,-1]"},
        {"silence embedding F16", typed("diar.sil_emb", GGML_TYPE_F16),
         "nemotron3_diar: tensor diar.sil_emb has type f16"},
        {"norm bias F16", typed("enc.final_norm.bias", GGML_TYPE_F16),
         "nemotron3_diar: tensor enc.final_norm.bias has type f16"},
        {"matrix of integers", typed("diar.fc1.weight", GGML_TYPE_I32),
         "nemotron3_diar: tensor diar.fc1.weight has type i32"},
    };
    fx::Nemotron3DiarGeometry g;
    g.n_layers = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded r = load(g, c.t);
        // Shape, type and absence share one status; only the text tells them apart. The model must
        // not be handed out, even though its header had loaded.
        EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_FALSE(r.model);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(Nemotron3DiarModel, MatricesHeldInF32ShowInTheWeightTypes) {
    struct Case {
        const char* what;
        // Values for the two environment switches, null for a variable that is not given.
        const char* f32_weights;
        const char* native_bf16;
        bool all_f32;  // else only the upsampling kernel
    };
    const Case cases[] = {
        {"default: every matrix", nullptr, nullptr, true},
        {"native switch: the kernel only", nullptr, "1", false},
        {"native switch 0 counts as unset", nullptr, "0", true},
        {"F32 switch over the native one", "1", "1", true},
    };
    fx::Nemotron3DiarTensors t;
    // The matrices are stored as BF16, so a slot that reads F32 after loading can only be a
    // promoted copy.
    t.matrix_type = GGML_TYPE_BF16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables have to be in place before load(), because the choice of matrices is made
        // while the weights load.
        bt::ScopedEnv f32("RAVLIN_NEMOTRON3_DIAR_F32_WEIGHTS", c.f32_weights);
        bt::ScopedEnv native("RAVLIN_NEMOTRON3_DIAR_NATIVE_BF16", c.native_bf16);
        Loaded r = load(fx::Nemotron3DiarGeometry{}, t);
        ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
        // promotion_slots points into this local copy, so comparing a slot's address with
        // &w.upsample_conv_w picks out the kernel. It is skipped in the loop because it is F32 in
        // each case, whatever the others are.
        n3::Nemotron3DiarWeights w = r.m().tensors;
        EXPECT_EQ(w.upsample_conv_w->type, GGML_TYPE_F32);
        const ggml_type others = c.all_f32 ? GGML_TYPE_F32 : GGML_TYPE_BF16;
        for (ggml_tensor** slot : n3::promotion_slots(w)) {
            if (slot == &w.upsample_conv_w) continue;
            EXPECT_EQ((*slot)->type, others) << (*slot)->name;
        }
        EXPECT_EQ(w.sil_emb->type, GGML_TYPE_F32);
        // Even the native case has an F32 context, since the kernel alone is still copied.
        EXPECT_EQ(r.m().f32_ctx != nullptr, true);
    }
}

namespace {

// The step in double precision: rows of stacked mel vectors and of cache and
// FIFO embeddings in, the chunk's projected frames and U output rows of
// probabilities per sequence frame out.
struct RefStep {
    // embs covers only the chunk, d values per frame. probs covers cache, FIFO and chunk, U rows
    // of n values per frame: with 4 previous and 3 chunk frames, U = 2 and n = 3 that is 14 rows,
    // 42 values.
    bt::Vec embs, probs;
};
RefStep reference_step(const bt::Tensors& t, const n3::Nemotron3DiarWeights& w, const n3::Nemotron3DiarHParams& hp,
                       const bt::Vec& mel, const bt::Vec& prev) {
    const int d = hp.d_model, H = hp.n_heads, hd = d / H, F = hp.d_ff, h = hp.head_d_model, U = hp.upsample_factor,
              n = hp.max_speakers, stack = hp.feat_in * hp.subsampling_factor;
    const double eps = hp.layer_norm_eps;
    RefStep r;
    // Only the mel rows go through the projection. The previous frames are already embeddings of
    // this stage, so they are put in front unprojected, and the normalization then covers both
    // together. embs is taken before that step and stays unnormalized.
    r.embs = bt::linear(mel, stack, t.host(w.pre_encode_proj_w), d, nullptr);
    bt::Vec x = prev;
    x.insert(x.end(), r.embs.begin(), r.embs.end());
    const int T = int(x.size()) / d;
    x = bt::layer_norm(x, d, t.host(w.embed_norm_w), t.host_opt(w.embed_norm_b), eps);
    for (const n3::Nemotron3DiarBlock& b : w.blocks) {
        const bt::Vec a = bt::layer_norm(x, d, t.host(b.norm1_w), t.host_opt(b.norm1_b), eps);
        const bt::Vec qkv = bt::linear(a, d, t.host(b.qkv_w), 3 * d, nullptr);
        bt::Vec q, k, v;
        // Each row of qkv lays the query, key and value side by side. With d = 16 a row has 48
        // values: 0 to 15 are the query, 16 to 31 the key, 32 to 47 the value. A different order
        // would still have the right shape but other results.
        for (int i = 0; i < T; ++i) {
            const auto row = qkv.begin() + int64_t(i) * 3 * d;
            q.insert(q.end(), row, row + d);
            k.insert(k.end(), row + d, row + 2 * d);
            v.insert(v.end(), row + 2 * d, row + 3 * d);
        }
        // The rotation applies to queries and keys alone; the values stay as they are. No
        // positions are passed, so they follow the row order, which the graph's position input has
        // to match.
        q = bt::rope_half_split(q, d, H, hp.rope_base);
        k = bt::rope_half_split(k, d, H, hp.rope_base);
        // The normalized copy feeds the attention, while the sum uses the x from before the
        // normalization. The feed-forward half below follows the same pattern.
        x = bt::add(x, bt::linear(bt::attention(q, k, v, H, hd), d, t.host(b.attn_out_w), d, t.host_opt(b.attn_out_b)));
        bt::Vec f = bt::layer_norm(x, d, t.host(b.norm2_w), t.host_opt(b.norm2_b), eps);
        f = bt::linear(f, d, t.host(b.ff_in_w), F, t.host_opt(b.ff_in_b));
        for (double& e : f) e = bt::gelu_erf(e);
        x = bt::add(x, bt::linear(f, F, t.host(b.ff_out_w), d, t.host_opt(b.ff_out_b)));
    }
    x = bt::layer_norm(x, d, t.host(w.final_norm_w), t.host_opt(w.final_norm_b), eps);
    const bt::Vec y = bt::linear(x, d, t.host(w.encoder_proj_w), h, t.host_opt(w.encoder_proj_b));
    // Frame t's h x U channels, u-major, are output frames t U .. t U + U - 1.
    bt::Vec z = bt::conv1d(y, T, h, t.host(w.upsample_conv_w), 3, h * U, 1, 1, t.host_opt(w.upsample_conv_b));
    for (double& e : z) e = std::max(e, 0.0);
    // z is flat, so reading it in rows of h turns T rows of h U channels into T U rows without
    // moving data. With T = 7, h = 8 and U = 2, 7 rows of 16 become 14 rows of 8.
    z = bt::linear(z, h, t.host(w.fc1_w), h, t.host_opt(w.fc1_b));
    for (double& e : z) e = std::max(e, 0.0);
    r.probs = bt::linear(z, h, t.host(w.spk_head_w), n, t.host_opt(w.spk_head_b));
    // A sigmoid per value, not a softmax: speakers are scored independently, so a row may hold
    // several high values or none.
    for (double& e : r.probs) e = bt::sigmoid(e);
    return r;
}

void set_input(ggml_tensor* t, const std::vector<float>& v) {
    // A mismatch returns from this helper before the copy could overrun the tensor, but the
    // calling test goes on. The values are written through t->data, so the tensor must be F32 and
    // already have host memory.
    ASSERT_EQ(size_t(ggml_nelements(t)), v.size());
    std::memcpy(t->data, v.data(), v.size() * sizeof(float));
}

}  // namespace

TEST(Nemotron3DiarGraph, StepMatchesTheReference) {
    struct Shape {
        int d, H, F, h, U, S, feat, n, layers, prev, chunk;
        bool flash;
    };
    // Columns follow Shape: d, H, F, h, U, S, feat, n, layers, prev, chunk, flash. The first two
    // rows differ only in flash, holding both attention paths to one reference. The third has a
    // single head and no previous frames, the fourth a chunk of one frame. d must be divisible by
    // H; it gives 8 per head in each row.
    const Shape shapes[] = {
        {16, 2, 24, 8, 2, 3, 5, 3, 2, 4, 3, true},
        {16, 2, 24, 8, 2, 3, 5, 3, 2, 4, 3, false},
        {8, 1, 16, 6, 3, 2, 4, 2, 1, 0, 5, true},
        {24, 3, 20, 4, 4, 4, 3, 4, 1, 7, 1, false},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "d " << s.d << " prev " << s.prev << " chunk " << s.chunk << " flash "
                                        << s.flash);
        n3::Nemotron3DiarHParams hp;
        hp.d_model = s.d, hp.n_heads = s.H, hp.d_ff = s.F, hp.head_d_model = s.h, hp.upsample_factor = s.U;
        hp.subsampling_factor = s.S, hp.feat_in = s.feat, hp.num_mels = s.feat, hp.max_speakers = s.n;
        // win_length and n_fft only size the front-end tables, here 4 samples and 6 / 2 + 1 = 4
        // bins, which the reference does not read.
        hp.n_layers = s.layers, hp.win_length = 4, hp.n_fft = 6, hp.rope_base = 10000.0f;
        bt::Tensors t(64);
        n3::Nemotron3DiarWeights w;
        // Walking the loader's own table fills w with the shapes a file would have to bring, so
        // this test follows when an entry is added.
        ravlin::weights::make_tensors(n3::nemotron3_diar_tensor_table(), hp, w,
                                      [&](const auto& spec, const std::string&, const std::vector<int64_t>& ne, int) {
                                          // Entries filled with ones are the norm scales. They get
                                          // 1 plus a random part, which keeps them near a usual
                                          // scale yet different per channel, so a scale applied to
                                          // the wrong channel would show.
                                          if (spec.fill != ravlin::weights::Fill::ones)
                                              return t.rand(ne, GGML_TYPE_F32, 0.5f);
                                          ggml_tensor* r = t.rand(ne, GGML_TYPE_F32, 0.3f);
                                          std::vector<float> v = t.host(r);
                                          for (float& e : v) e += 1.0f;
                                          return t.input(ne, v);
                                      });
        n3::StepGraphBuild b = n3::build_step_graph(t.ctx, w, hp, s.prev, s.chunk, s.flash, false);
        ASSERT_TRUE(b.g.ok());
        // Without previous frames the graph must have no such input, and a caller has to test for
        // null before filling it, as done below.
        ASSERT_EQ(b.prev_in != nullptr, s.prev > 0);
        const std::vector<float> mel = t.host(t.rand({int64_t{s.feat} * s.S, s.chunk}));
        const std::vector<float> prev = s.prev > 0 ? t.host(t.rand({s.d, s.prev})) : std::vector<float>{};
        set_input(b.mel_in, mel);
        if (b.prev_in) set_input(b.prev_in, prev);
        // Positions run on from the previous frames into the chunk: with 4 previous and 3 chunk
        // frames the chunk gets 4, 5 and 6.
        for (int i = 0; i < s.prev + s.chunk; ++i) static_cast<int32_t*>(b.positions->data)[i] = i;
        const std::vector<float> probs = t.compute(b.probs, 2, b.g.gf);
        // chunk_embs is filled by the same computation, so it can be read only after compute() has
        // run.
        const std::vector<float> embs = bt::Tensors::read(b.chunk_embs);
        EXPECT_EQ(b.probs->ne[0], s.n);
        // The output has rows for the previous frames too, not just for the chunk: 2 * (4 + 3) =
        // 14 in the first shape.
        EXPECT_EQ(b.probs->ne[1], int64_t{s.U} * (s.prev + s.chunk));
        const RefStep want = reference_step(t, w, hp, bt::to_vec(mel), bt::to_vec(prev));
        bt::expect_close(embs, want.embs, 2e-5);
        bt::expect_close(probs, want.probs, 2e-5);
    }
}

TEST(Nemotron3DiarModel, ZeroWeightsDiarizeAsTheHeadBiasSays) {
    // Zero weights: every output frame is the sigmoid of the head bias, the
    // first speaker at sigmoid(5), the second at sigmoid(-5). 1 s is 100 mel
    // frames; the 13 encoder frames give 104 output frames of 10 ms, of which
    // the hand-out keeps 100: one turn of speaker 1 over [0, 1000] ms.
    fx::Nemotron3DiarGeometry g;
    g.max_speakers = 2;
    fx::Nemotron3DiarTensors t;
    t.zero = true;
    // The explicit values override the zero fill for this one tensor, so the bias alone decides
    // the output.
    t.values["diar.single_spk_head.bias"] = {5.0f, -5.0f};
    Loaded r = load(g, t);
    ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
    SessionPtr s = session(r.model.get());
    const std::vector<float> pcm = audio(1.0);
    ravlin_diarize_params dp;
    ravlin_diarize_params_init(&dp);
    // 0 stands for a single run over the whole signal. 1600 samples are 100 ms each; 777 gives 20
    // full pieces and a last one of 460 samples. One session serves all three, so a stream must
    // start clean after a run and after another stream.
    for (const int piece : {0, 1600, 777}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        if (piece == 0) {
            ASSERT_EQ(ravlin_diarize_run(s.get(), pcm.data(), int(pcm.size()), &dp), RAVLIN_OK);
        } else {
            ASSERT_EQ(ravlin_diarize_stream_begin(s.get(), &dp), RAVLIN_OK);
            for (size_t i = 0; i < pcm.size(); i += size_t(piece))
                ASSERT_EQ(ravlin_diarize_stream_feed(s.get(), pcm.data() + i, int(std::min(pcm.size() - i, size_t(piece)))),
                          RAVLIN_OK);
            ASSERT_EQ(ravlin_diarize_stream_flush(s.get()), RAVLIN_OK);
        }
        ASSERT_EQ(ravlin_diarize_n_segments(s.get()), 1);
        ravlin_speaker_segment seg{};
        // The structure's size has to be set before the call, by the convention of this C
        // interface.
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_diarize_get_segment(s.get(), 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 1000);
        // Speaker ids count from 1, so the first column of the head is reported as speaker 1.
        EXPECT_EQ(seg.speaker_id, 1);
    }
}

TEST(Nemotron3DiarModel, StreamOfAnySlicingGivesTheRecordingsRows) {
    // Random weights and a small cache, so that the FIFO moves frames into the
    // cache and the cache is compressed within 4 s (50 encoder frames).
    fx::Nemotron3DiarGeometry g;
    g.max_speakers = 3;
    g.spkcache_len = 12;
    g.fifo_len = 6;
    g.chunk_len = 7;
    g.chunk_right_context = 2;
    g.spkcache_update_period = 5;
    g.normalize = "none";
    Loaded r = load(g);
    ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
    SessionPtr s = session(r.model.get());
    // The operations are called directly because they return the probabilities per frame, which
    // show differences that the segments of the C interface could hide.
    const ravlin::DiarizeOps& ops = *n3::arch.diarize_ops;
    const std::vector<float> pcm = audio(4.03, 9);
    ravlin_diarize_params dp;
    ravlin_diarize_params_init(&dp);
    ravlin::DiarizeProbs whole;
    ASSERT_EQ(ops.run(s.get(), pcm.data(), int(pcm.size()), dp, whole), RAVLIN_OK);
    // One row per 10 ms: 4.03 s give 403 rows.
    ASSERT_EQ(whole.n_frames, 403);
    // From a single 10 ms step of 160 samples up to 70000, more than the whole recording, which
    // arrives in one feed.
    for (const int piece : {160, 1000, 2731, 70000}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        ASSERT_EQ(ops.stream_begin(s.get(), dp), RAVLIN_OK);
        int compressions = 0;
        const std::vector<float> rows = ravlin::diarize_test::stream_in_pieces(
            pcm, piece, [&](const float* x, int n, ravlin::DiarizeProbs& out) { return ops.stream_feed(s.get(), x, n, out); },
            [&](ravlin::DiarizeProbs& out) {
                const ravlin_status st = ops.stream_flush(s.get(), out);
                // The counter is read right after the flush, while the session still holds this
                // stream's state.
                compressions = static_cast<n3::Nemotron3DiarSession*>(s.get())->utt.state.compress_count;
                return st;
            },
            [] {});
        // Guards the premise of the test: without a compression, equal rows would say nothing
        // about that path.
        EXPECT_GT(compressions, 0);
        // Exact equality without a tolerance: the slicing of the input must not change the
        // computation at all.
        EXPECT_EQ(rows, whole.probs);
    }
}

TEST(Nemotron3DiarModel, EncoderDumpOfTheFirstChunkOnTheRealGraph) {
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // Set before the fresh process starts, so the variable is there from that process's first
    // read.
    setenv("RAVLIN_DUMP_DIR", dumps.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        const bt::ScopedEnv dump("RAVLIN_NEMOTRON3_DIAR_ENCODER_DUMP", "1");
        fx::Nemotron3DiarGeometry g;
        g.chunk_len = 5;  // 2 s: 25 encoder frames, five chunks
        g.chunk_right_context = 1;
        Loaded r = load(g);
        ASSERT_EQ(r.status, RAVLIN_OK) << r.error;
        SessionPtr s = session(r.model.get());
        const std::vector<float> pcm = audio(2.0);
        ravlin_diarize_params dp;
        ravlin_diarize_params_init(&dp);
        ravlin::DiarizeProbs out;
        ASSERT_EQ(n3::arch.diarize_ops->run(s.get(), pcm.data(), int(pcm.size()), dp, out), RAVLIN_OK);
        // The first chunk: 5 core frames and 1 of right context, no cache yet.
        const auto floats = [&](const char* name) {
            const std::string path = dumps + "/" + name + ".f32";
            // An absent file counts as 0 floats, so the same helper can check that a dump was not
            // written.
            return std::filesystem::exists(path) ? std::filesystem::file_size(path) / sizeof(float) : size_t(0);
        };
        // T is 5 core frames plus 1 of right context. The sizes below show which width applies at
        // each stage: d in the encoder, h after the projection, h U after the convolution.
        const size_t T = 6, d = size_t(g.d_model), h = size_t(g.head_d_model), U = size_t(g.upsample_factor);
        EXPECT_EQ(floats("enc.pre_encode.out"), T * d);
        EXPECT_EQ(floats("enc.embed_norm.out"), T * d);
        EXPECT_EQ(floats("enc.layers.0.out"), T * d);
        EXPECT_EQ(floats("enc.layers.1.out"), T * d);
        // The default geometry has two layers, 0 and 1, so there must be no dump for a layer 2.
        EXPECT_EQ(floats("enc.layers.2.out"), 0u);
        EXPECT_EQ(floats("enc.final_norm.out"), T * d);
        EXPECT_EQ(floats("diar.encoder_proj.out"), T * h);
        EXPECT_EQ(floats("diar.subpixel_conv.out"), T * h * U);
        EXPECT_EQ(floats("diar.upsample.out"), T * h * U);
        EXPECT_EQ(floats("diar.logits"), T * U * size_t(g.max_speakers));
        // Unlike the others, this dump covers the whole run: its rows are the frames handed out,
        // not the T U rows of the first chunk.
        EXPECT_EQ(floats("diar.probs"), size_t(out.n_frames) * size_t(g.max_speakers));
        testing::internal::GetCapturedStderr();
    });
    // The variable was set in the parent process as well, so it is removed there to keep later
    // tests from dumping.
    unsetenv("RAVLIN_DUMP_DIR");
}
