// The Nemotron-3 step graph over [cache; FIFO; chunk], its run on a session's
// scheduler, and the diarize operations over it.
#include <cmath>
#include <memory>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar_model.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"

namespace ravlin::nemotron3_diar {
namespace {

// One pre-norm layer: rotary self-attention over every frame, then the GELU
// feed-forward, each added back.
ggml_tensor* encoder_layer(ggml_context* ctx, const Nemotron3DiarBlock& b, ggml_tensor* x, ggml_tensor* positions,
                           const Nemotron3DiarHParams& hp, bool flash) {
    // Rows of x are values and columns are frames, so T is the length of the joined sequence. The
    // division for hd is exact because check_hparams refuses a d_model that n_heads does not
    // divide; 32 over 4 heads gives 8.
    const int64_t d = hp.d_model, H = hp.n_heads, hd = d / H, T = x->ne[1];
    const float eps = hp.layer_norm_eps;
    // One matrix without bias gives query, key and value side by side in each frame's row. With d
    // = 32 they start at values 0, 32 and 64, which the views below rely on.
    ggml_tensor* qkv = graph::linear(ctx, b.qkv_w, graph::layer_norm(ctx, x, b.norm1_w, b.norm1_b, eps), nullptr);
    // Query and key heads, rotated together (NeoX pairs i and i + hd/2).
    ggml_tensor* qk = ggml_view_3d(ctx, qkv, hd, 2 * H, T, size_t(hd) * sizeof(float), qkv->nb[1], 0);
    // ggml takes one position for each index of the third dimension, so the view keeps frames
    // there and the heads in the second. Only queries and keys are turned; the values are cut from
    // qkv later, untouched.
    qk = ggml_rope_ext(ctx, qk, positions, nullptr, int(hd), GGML_ROPE_TYPE_NEOX, 0, hp.rope_base, 1.0f, 0.0f, 1.0f,
                       0.0f, 0.0f);
    qk = ggml_permute(ctx, qk, 0, 2, 1, 3);  // [hd, T, 2H]
    // After the permute the first H slabs are the query heads and the next H the key heads, hence
    // the key offset of H slabs.
    ggml_tensor* q = ggml_view_3d(ctx, qk, hd, T, H, qk->nb[1], qk->nb[2], 0);
    ggml_tensor* k = ggml_view_3d(ctx, qk, hd, T, H, qk->nb[1], qk->nb[2], size_t(H) * qk->nb[2]);
    // The value part begins 2d floats into each row, and its rows lie a whole qkv row apart, so it
    // is copied into packed memory before being split into heads.
    ggml_tensor* v = ggml_cont(ctx, ggml_view_2d(ctx, qkv, d, T, qkv->nb[1], size_t(2 * d) * sizeof(float)));
    // The scale is one over the square root of the head width, about 0.354 for hd = 8.
    ggml_tensor* a = graph::attention(ctx, q, k, graph::heads_view(ctx, v, hd, H), {}, flash,
                                      1.0f / std::sqrt(static_cast<float>(hd)));
    a = ggml_reshape_2d(ctx, a, d, T);
    // The sum uses the x from before the norm, so the normalized copy feeds only the attention
    // branch.
    x = ggml_add(ctx, x, graph::linear(ctx, b.attn_out_w, a, b.attn_out_b));
    ggml_tensor* f = graph::linear(ctx, b.ff_in_w, graph::layer_norm(ctx, x, b.norm2_w, b.norm2_b, eps), b.ff_in_b);
    f = graph::linear(ctx, b.ff_out_w, ggml_gelu_erf(ctx, f), b.ff_out_b);
    return ggml_add(ctx, x, f);
}

}  // namespace

// Only describes the computation; ModelStep::step allocates it, fills the inputs and runs it. If
// the graph context is not ok, the build comes back without probs, and the caller has to test for
// that.
StepGraphBuild build_step_graph(ggml_context* ctx, const Nemotron3DiarWeights& w, const Nemotron3DiarHParams& hp,
                                int32_t n_prev, int32_t n_chunk, bool flash, bool dumps) {
    StepGraphBuild b;
    b.g = graph::GraphContext(ctx, k_step_graph_nodes, "encoder", dumps);
    graph::GraphContext& g = b.g;
    if (!g.ok()) return b;
    const int64_t d = hp.d_model, h = hp.head_d_model, U = hp.upsample_factor, T = int64_t{n_prev} + n_chunk;
    const float eps = hp.layer_norm_eps;

    // One column holds a whole stack of mel frames: 80 bins times a factor of 8 make 640 values
    // for each encoder frame.
    b.mel_in = g.input(GGML_TYPE_F32, {int64_t{hp.feat_in} * hp.subsampling_factor, n_chunk}, "step.mel.in");
    ggml_tensor* x = g.cb(graph::linear(ctx, w.pre_encode_proj_w, b.mel_in, nullptr), "enc.pre_encode.out");
    // Taken before the join and before the norm, so these embeddings are in the same form as the
    // rows of prev_in they are joined to.
    b.chunk_embs = x;
    // With no earlier frames the input is not created at all, and step skips its upload; the
    // sequence is then the chunk alone.
    if (n_prev > 0) {
        b.prev_in = g.input(GGML_TYPE_F32, {d, n_prev}, "step.prev.in");
        x = ggml_concat(ctx, b.prev_in, x, 1);
    }
    // Covers the joined sequence, so the caller supplies n_prev + n_chunk positions, not just
    // those of the chunk.
    b.positions = g.input(GGML_TYPE_I32, {T}, "step.positions");
    x = g.cb(graph::layer_norm(ctx, x, w.embed_norm_w, w.embed_norm_b, eps), "enc.embed_norm.out");
    for (size_t l = 0; l < w.blocks.size(); ++l)
        x = g.cb(encoder_layer(ctx, w.blocks[l], x, b.positions, hp, flash), "enc.layers.%d.out", int(l));
    x = g.cb(graph::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b, eps), "enc.final_norm.out");
    ggml_tensor* y = g.cb(graph::linear(ctx, w.encoder_proj_w, x, w.encoder_proj_b), "diar.encoder_proj.out");

    // Sub-pixel upsampling: a kernel-3 convolution over the whole sequence
    // (across the cache, FIFO and chunk borders), then each frame's h x U
    // channels as U output frames of h.
    ggml_tensor* c = conformer::conv_1d_f32(ctx, w.upsample_conv_w, ggml_cont(ctx, ggml_transpose(ctx, y)), 1, 1, 1);
    c = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, c, T, h * U))), w.upsample_conv_b);
    g.cb(c, "diar.subpixel_conv.out");
    // Channels j * h to j * h + h - 1 of a frame become its output frame j. With h = 16 and U = 8,
    // 10 encoder frames of 128 channels become 80 output frames of 16.
    ggml_tensor* z = g.cb(ggml_reshape_2d(ctx, c, h, U * T), "diar.upsample.out");
    z = graph::linear(ctx, w.fc1_w, ggml_relu(ctx, z), w.fc1_b);
    ggml_tensor* logits = g.cb(graph::linear(ctx, w.spk_head_w, ggml_relu(ctx, z), w.spk_head_b), "diar.logits");
    // A sigmoid scores each speaker on its own, so the values of one frame need not sum to 1 and
    // overlapping speakers can both score high.
    b.probs = g.output(ggml_sigmoid(ctx, logits));
    // Read back after the run like probs, so it is declared an output too; the allocator may reuse
    // the memory of ordinary intermediate tensors.
    g.output(b.chunk_embs);
    return b;
}

namespace {

void read_floats(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// The step graph of a loaded model on the session's scheduler.
class ModelStep final : public StepGraph {
public:
    ModelStep(const Nemotron3DiarModel& m, Nemotron3DiarSession& s) : m_(m), s_(s) {}

    // Builds a fresh graph on each call, since n_prev and n_chunk set its shapes. The two result
    // vectors are written only after a successful compute, so a failed step leaves them as they
    // were.
    ravlin_status step(const StepInputs& in, std::vector<float>& chunk_embs, std::vector<float>& probs) override {
        RAVLIN_TRY(s_.runner.ensure(m_.plan.backends, s_.threads, k_tag, k_step_graph_nodes));
        ggml_context* ctx = s_.runner.begin(k_step_graph_nodes);
        if (!ctx) return RAVLIN_ERR_BACKEND;
        StepGraphBuild b = build_step_graph(ctx, m_.tensors, m_.hparams, in.n_prev, in.n_chunk, m_.flash_attn,
                                            in.dump_encoder);
        if (!b.g.ok() || !b.probs) return RAVLIN_ERR_BACKEND;
        if (!s_.runner.allocate(b.g.gf, 0, k_tag))
            return log_error_status(RAVLIN_ERR_BACKEND, "%s: graph alloc failed (T_cat=%d, B=%d)", k_tag,
                                    in.n_prev + in.n_chunk, 1);
        // Inputs can be filled only after allocation, which gives the tensors their memory. The
        // byte count comes from the tensor, so each host vector must hold at least that much: 6
        // chunk frames of 640 floats need 15360 bytes.
        graph::upload(b.mel_in, in.mel_in->data(), 0, ggml_nbytes(b.mel_in));
        if (b.prev_in) graph::upload(b.prev_in, in.prev_in->data(), 0, ggml_nbytes(b.prev_in));
        graph::upload(b.positions, in.positions->data(), 0, ggml_nbytes(b.positions));
        s_.runner.set_threads(s_.threads);
        if (s_.runner.try_compute(b.g.gf) != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "%s: step compute failed", k_tag);
        if (in.dump_encoder) b.g.dump();
        read_floats(b.chunk_embs, chunk_embs);
        read_floats(b.probs, probs);
        return RAVLIN_OK;
    }

private:
    const Nemotron3DiarModel& m_;
    Nemotron3DiarSession& s_;
};

}  // namespace

// The returned object keeps references to both arguments, so the model and the session must
// outlive it.
std::unique_ptr<StepGraph> model_step_graph(const Nemotron3DiarModel& m, Nemotron3DiarSession& s) {
    return std::make_unique<ModelStep>(m, s);
}

namespace {

Nemotron3DiarSession& session_of(ravlin_diarize_session* s) { return *static_cast<Nemotron3DiarSession*>(s); }

int32_t max_speakers(const ravlin_model* model) {
    return static_cast<const Nemotron3DiarModel*>(model)->hparams.max_speakers;
}

// Runs `fn` with the model's view and step graph bound to this session.
template <class Fn>
ravlin_status with_view(ravlin_diarize_session* base, Fn&& fn) {
    // Tested before the casts below, which assume that the session and its model belong to this
    // architecture.
    if (!base || !base->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    Nemotron3DiarSession& s = session_of(base);
    const auto& m = *static_cast<const Nemotron3DiarModel*>(base->model);
    // The step and the view live on this stack frame for one call, so fn must not keep pointers to
    // them. A model without a mel front end passes a null pointer in the view.
    ModelStep step(m, s);
    DiarizerView view{&m.hparams, m.mel ? &*m.mel : nullptr, &m.sil_emb_host, &step};
    return fn(s, view);
}

ravlin_status run(ravlin_diarize_session* s, const float* pcm, int n, const ravlin_diarize_params& params,
                  DiarizeProbs& out) {
    return with_view(s, [&](Nemotron3DiarSession& ss, const DiarizerView& v) {
        return diarize_recording(ss, v, pcm, n, diarize_preset(params), out);
    });
}

// The preset is taken from the params here alone; feed and flush receive no params and work from
// the session.
ravlin_status begin(ravlin_diarize_session* s, const ravlin_diarize_params& params) {
    return with_view(s, [&](Nemotron3DiarSession& ss, const DiarizerView& v) {
        return stream_begin(ss, v, diarize_preset(params));
    });
}

ravlin_status feed(ravlin_diarize_session* s, const float* pcm, int n, DiarizeProbs& out) {
    return with_view(s, [&](Nemotron3DiarSession& ss, const DiarizerView& v) { return stream_feed(ss, v, pcm, n, out); });
}

ravlin_status flush(ravlin_diarize_session* s, DiarizeProbs& out) {
    return with_view(s, [&](Nemotron3DiarSession& ss, const DiarizerView& v) { return stream_flush(ss, v, out); });
}

// Needs neither model nor view, so it bypasses with_view, and a null session is simply ignored.
void reset(ravlin_diarize_session* s) {
    if (s) stream_clear(session_of(s));
}

}  // namespace

const DiarizeOps k_diarize_ops = {
    .max_speakers = max_speakers,
    .new_session = diarize_new_session,
    .run_validate = diarize_run_validate,
    .run = run,
    .stream_begin = begin,
    .stream_feed = feed,
    .stream_flush = flush,
    .stream_reset = reset,
};

}  // namespace ravlin::nemotron3_diar
