// The Sortformer chunk graphs on a loaded model: the subsampling front over a
// chunk's mel, and the encoder blocks with the head over [cache; FIFO; chunk]
// embeddings; the diarize operations over them.
#include <cmath>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"
#include "arch/parakeet/parakeet_graph.h"
#include "graph/graph_ops.h"
#include "graph/rel_pos_table.h"

namespace ravlin::sortformer {
namespace {

// The input flag makes the graph allocator give the tensor memory of its own from the start, so
// data uploaded before the compute is still there when a node reads it.
ggml_tensor* graph_input(ggml_context* ctx, int64_t n0, int64_t n1, int64_t n2, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, 1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Passes a failed build on as null. The output flag keeps the allocator from reusing the result's
// memory for another node before it is read back.
ggml_cgraph* graph_of(ggml_context* ctx, ggml_tensor* out) {
    if (!out) return nullptr;
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Goes through the backend because the tensor's data may not be in host memory. The tensor has to
// be contiguous 32-bit float, since the byte count is taken from the element count.
void read_floats(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// Builds a new graph for each call, sized to that call's frames. The session core is held by
// reference and supplies the runner and thread count, so it must outlive this object.
class ModelGraphs final : public ChunkGraphs {
public:
    ModelGraphs(const DiarizerParts& m, SessionCore& s) : m_(m), s_(s) {}

    ravlin_status pre_encode(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames,
                             std::vector<float>& embs) override {
        RAVLIN_TRY(s_.runner.ensure(m_.backends, s_.threads, k_tag));
        // Set by build and used by inputs and read through reference captures, so those two can
        // only run after build, and all of them before this function returns.
        ggml_tensor* in = nullptr;
        ggml_tensor* out = nullptr;
        graph::GraphRunner::Pass p;
        p.what = "sortformer pre-encode";
        p.build = [&](ggml_context* ctx) {
            in = graph_input(ctx, n_frames, n_bins, 1, "mel.in");
            const conformer::ConvPolicy policy = parakeet::encoder_conv_policy(m_.encoder, m_.backend_name.c_str());
            out = conformer::build_pre_encode(ctx, m_.encoder_weights.pre_encode, in, policy, "enc.pre_encode", k_tag);
            // Scaling happens before the read-back, so the embeddings that go on to the cache and
            // FIFO are already scaled. A d_model of 512 would give a factor of about 22.6.
            if (out && m_.encoder.xscaling) out = ggml_scale(ctx, out, std::sqrt(static_cast<float>(m_.hparams.d_model)));
            return graph_of(ctx, out);
        };
        // The byte count comes from the tensor, so mel must hold at least n_bins x n_frames
        // values, with all frames of one bin next to each other.
        p.inputs = [&] { graph::upload(in, mel.data(), 0, ggml_nbytes(in)); };
        p.read = [&] { read_floats(out, embs); };
        return s_.runner.run(p);
    }

    ravlin_status infer(const std::vector<float>& seq, int32_t n_rows, std::vector<float>& probs) override {
        RAVLIN_TRY(s_.runner.ensure(m_.backends, s_.threads, k_tag));
        const int32_t d = m_.hparams.d_model;
        // One row for each relative offset from n_rows - 1 down to -(n_rows - 1): 200 rows need
        // 399 positions. n_rows must be at least 1, as 0 would give -1.
        const int32_t pos_rows = 2 * n_rows - 1;
        ggml_tensor* x = nullptr;
        ggml_tensor* pos = nullptr;
        ggml_tensor* out = nullptr;
        graph::GraphRunner::Pass p;
        p.what = "sortformer step";
        p.build = [&](ggml_context* ctx) -> ggml_cgraph* {
            x = graph_input(ctx, d, n_rows, 1, "diar.seq.in");
            pos = graph_input(ctx, d, pos_rows, 1, "pos_emb.in");
            parakeet::EncoderOptions opt;
            opt.backend_name = m_.backend_name.c_str();
            conformer::BlockParams bp = parakeet::encoder_block_params(m_.encoder, opt);
            bp.att_left = -1;  // every frame sees the whole sequence
            bp.att_right = -1;
            parakeet::EncoderBuild build;
            ggml_tensor* y = parakeet::build_encoder_blocks(ctx, m_.encoder_weights, m_.encoder, x,
                                                            ggml_reshape_2d(ctx, pos, d, pos_rows), bp, {}, build);
            if (!y) return nullptr;
            out = build_head(ctx, m_.head, m_.hparams, ggml_reshape_2d(ctx, y, d, n_rows));
            return graph_of(ctx, out);
        };
        p.inputs = [&] {
            graph::upload(x, seq.data(), 0, ggml_nbytes(x));
            // Computed for each step, because the table depends on the sequence length, which
            // changes as the cache and FIFO fill.
            conformer::relative_position_table(d, pos_rows, pos_table_, inv_freq_);
            graph::upload(pos, pos_table_.data(), 0, ggml_nbytes(pos));
        };
        p.read = [&] { read_floats(out, probs); };
        return s_.runner.run(p);
    }

    // Runs encoder and head once over the whole mel, without a speaker cache, to write
    // intermediate tensors for comparison. The caller gets only a status and no probabilities.
    ravlin_status offline_dump(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames) override {
        const parakeet::ParakeetHParams& enc = m_.encoder;
        ggml_context* ctx = s_.runner.renew(size_t{16} << 20);
        if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
        parakeet::EncoderOptions opt;
        opt.backend_name = m_.backend_name.c_str();
        parakeet::EncoderBuild b = parakeet::build_encoder_graph(ctx, m_.encoder_weights, enc, n_frames, opt);
        if (!b.output || !b.graph) return RAVLIN_ERR_GGUF_LOAD;
        const int64_t T = b.output->ne[1];
        ggml_tensor* enc_out = graph::named(ggml_reshape_2d(ctx, b.output, b.output->ne[0], T), "enc.fastconformer.out");
        ggml_tensor* probs = graph::named(build_head(ctx, m_.head, m_.hparams, enc_out), "diar.preds_offline");
        // Found by name once the encoder and the head are both built. ggml returns null for a name
        // that is not in the context, and the dump loop at the end skips such entries.
        ggml_tensor* proj = ggml_get_tensor(ctx, "enc.encoder_proj.out");
        ggml_tensor* tf = ggml_get_tensor(ctx, "enc.transformer.out");
        for (ggml_tensor* t : {enc_out, proj, tf, probs}) debug::mark_tensor_for_dump(t);
        // The encoder's graph ends at its own output; this adds the head's nodes. It has to come
        // before allocation, or the head would get no memory and never be computed.
        ggml_build_forward_expand(b.graph, probs);
        RAVLIN_TRY(s_.runner.ensure(m_.backends, s_.threads, k_tag));
        if (!s_.runner.allocate(b.graph, 0, k_tag)) return RAVLIN_ERR_OUT_OF_MEMORY;
        // Uploads can only follow allocation, since the input tensors have no memory before it.
        graph::upload(b.mel_in, mel.data(), 0, ggml_nbytes(b.mel_in));
        const int64_t mel_shape[2] = {n_bins, n_frames};
        debug::dump_host_f32("enc.mel.in", mel.data(), int64_t(n_bins) * n_frames, mel_shape, 2, "frontend");
        if (b.pos_emb) {
            const int32_t rows = static_cast<int32_t>(b.pos_emb->ne[1]);
            // The last argument is the middle row, the one for offset 0: with 399 rows that is
            // 199.
            parakeet::fill_positional_table(pos_table_, inv_freq_, rows, enc.d_model, (rows - 1) / 2);
            graph::upload(b.pos_emb, pos_table_.data(), 0, ggml_nbytes(b.pos_emb));
        }
        // A graph built without a mask has no such tensor, and there is nothing to fill.
        if (b.chunked_mask) {
            std::vector<float> mask(static_cast<size_t>(ggml_nelements(b.chunked_mask)), 0.0f);
            parakeet::fill_attention_mask(mask.data(), b.geometry, enc, static_cast<int32_t>(T), {});
            graph::upload(b.chunked_mask, mask.data(), 0, ggml_nbytes(b.chunked_mask));
        }
        s_.runner.set_threads(s_.threads);
        if (s_.runner.try_compute(b.graph) != GGML_STATUS_SUCCESS)
            return log_error_status(RAVLIN_ERR_BACKEND, "sortformer offline forward: graph_compute failed");
        for (ggml_tensor* t : {enc_out, proj, tf, probs})
            if (t) debug::dump_tensor(ggml_get_name(t), t, "encoder");
        return RAVLIN_OK;
    }

private:
    const DiarizerParts m_;
    SessionCore& s_;
    std::vector<float> pos_table_;
    std::vector<float> inv_freq_;
};

// The cast is unchecked: the session must be one made by diarize_new_session, and its model a
// SortformerModel.
SortformerSession& session_of(ravlin_diarize_session* s) { return *static_cast<SortformerSession*>(s); }
const SortformerModel& model_of(ravlin_diarize_session* s) { return *static_cast<const SortformerModel*>(s->model); }

int32_t max_speakers(const ravlin_model* model) {
    return static_cast<const SortformerModel*>(model)->hparams.max_speakers;
}

// Runs `fn` with the model's view and graphs bound to this session.
template <class Fn>
ravlin_status with_view(ravlin_diarize_session* base, Fn&& fn) {
    if (!base || !base->model) return RAVLIN_ERR_INVALID_ARGUMENT;
    SortformerSession& s = session_of(base);
    const SortformerModel& m = model_of(base);
    // Graphs and view live on this stack frame, so fn must not keep pointers to them. What a push
    // stream needs between calls is stored in the session, and each call binds the graphs again.
    ModelGraphs graphs(DiarizerParts{m.hparams, m.encoder, m.encoder_weights, m.head, m.plan.backends, m.backend_name},
                       s);
    // A model without a front end gives a null pointer here, which the operations have to handle
    // themselves.
    DiarizerView view{&m.hparams, m.frontend ? &*m.frontend : nullptr, &graphs};
    return fn(s, view);
}

ravlin_status run(ravlin_diarize_session* s, const float* pcm, int n, const ravlin_diarize_params& params,
                  DiarizeProbs& out) {
    return with_view(s, [&](SortformerSession& ss, const DiarizerView& v) {
        return diarize_recording(ss, v, pcm, n, diarize_preset(params), out);
    });
}

ravlin_status stream_begin(ravlin_diarize_session* s, const ravlin_diarize_params& params) {
    return with_view(s, [&](SortformerSession& ss, const DiarizerView& v) {
        return push_begin(ss, v, diarize_preset(params));
    });
}

ravlin_status stream_feed(ravlin_diarize_session* s, const float* pcm, int n, DiarizeProbs& out) {
    return with_view(s, [&](SortformerSession& ss, const DiarizerView& v) { return push_feed(ss, v, pcm, n, out); });
}

ravlin_status stream_flush(ravlin_diarize_session* s, DiarizeProbs& out) {
    return with_view(s, [&](SortformerSession& ss, const DiarizerView& v) { return push_flush(ss, v, out); });
}

// Needs only the session, so it skips with_view and also works when no model is set. A null
// session is ignored.
void stream_reset(ravlin_diarize_session* s) {
    if (s) push_reset(session_of(s));
}

}  // namespace

// For callers that hold the graphs longer than one operation. The result keeps a reference to
// core, which must stay alive as long as it does.
std::unique_ptr<ChunkGraphs> make_chunk_graphs(const DiarizerParts& parts, SessionCore& core) {
    return std::make_unique<ModelGraphs>(parts, core);
}

// The entries that take a session, apart from the reset, refuse a null session or one without a
// model, because they go through with_view.
const DiarizeOps k_diarize_ops = {
    .max_speakers = max_speakers,
    .new_session = diarize_new_session,
    .run_validate = diarize_run_validate,
    .run = run,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_flush = stream_flush,
    .stream_reset = stream_reset,
};

}  // namespace ravlin::sortformer
