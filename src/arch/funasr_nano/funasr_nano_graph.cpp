// The encoder and adaptor graphs: SANM stacks over the LFR frames, then the
// adaptor that carries the encoder frames to the decoder's width.
#include <cmath>

#include "arch/funasr_nano/funasr_nano.h"
#include "base/log.h"
#include "graph/graph_ops.h"

namespace ravlin::funasr_nano {

// On failure the result is empty and its ok() is false; nothing is thrown. On success the caller
// has to fill both inputs, the features and the position table, before computing the graph, as
// neither is set here.
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t T) {
    EncoderGraph r;
    if (!ctx || T < 1) {
        log_msg(RAVLIN_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void*>(ctx), T);
        return r;
    }
    graph::GraphContext g(ctx, 8192, "funasr_nano encoder", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return r;
    }
    const int64_t D = hp.enc.d_input;
    r.features = g.input(GGML_TYPE_F32, {D, T}, "frontend.fbank.lfr.cmvn.out");
    r.pe = g.input(GGML_TYPE_F32, {D, T}, "pe.in");
    // The factor is the root of the model width, not of the input width: d_model = 256 scales by
    // 16. The position table is added after this and stays unscaled.
    ggml_tensor* x = ggml_scale(ctx, r.features, std::sqrt(static_cast<float>(hp.enc.d_model)));
    x = g.cb(ggml_add(ctx, x, r.pe), "enc.embed.out");
    sanm::SanmBlockParams p;
    p.n_heads = hp.enc.n_heads;
    p.d_model = hp.enc.d_model;
    p.fsmn_kernel = hp.enc.kernel_size;
    p.use_flash = true;
    x = sanm::build_sanm_encoder(g, x, w.enc, p);
    // The inputs were already stored in r, so a fresh result is returned to keep a half-built
    // graph from looking usable.
    if (!x) return EncoderGraph{};
    r.output = g.output(x);  // [d_model, T, 1]
    r.graph = g.gf;
    r.named = g.dumped();
    return r;
}

// Two linear layers with a ReLU between them bring the frames to the decoder's width, then come
// the attention blocks. With no blocks in the weights the projection alone is the output. The
// number of frames does not change anywhere.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t T) {
    AdaptorGraph r;
    if (!ctx || T < 1) {
        log_msg(RAVLIN_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return r;
    }
    graph::GraphContext g(ctx, 2048, "funasr_nano adaptor", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return r;
    }
    const int64_t D = hp.llm_dim, H = hp.adaptor_n_heads, dh = hp.d_head;
    const float eps = hp.layer_norm_eps;
    r.input = g.input(GGML_TYPE_F32, {hp.encoder_dim, T}, "adaptor.enc_in");
    // The dump shows the values before the ReLU, which is applied where the next layer reads them.
    ggml_tensor* h = g.cb(graph::linear(ctx, w.linear1_w, r.input, w.linear1_b), "adaptor.linear1.out");
    h = g.cb(graph::linear(ctx, w.linear2_w, ggml_relu(ctx, h), w.linear2_b), "adaptor.linear2.out");
    // The usual attention scale, one over the root of the head width: 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        const AdaptorBlock& b = w.adaptor[i];
        // The norm feeds the attention only. The sum below adds the result to h as it was before
        // the norm, and the feed-forward half does the same.
        ggml_tensor* a = graph::layer_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor* q = graph::split_heads(ctx, graph::linear(ctx, b.q_w, a, b.q_b), dh, H);
        ggml_tensor* k = graph::split_heads(ctx, graph::linear(ctx, b.k_w, a, b.k_b), dh, H);
        ggml_tensor* v = graph::split_heads(ctx, graph::linear(ctx, b.v_w, a, b.v_b), dh, H);
        // Joining the heads back into rows of width D works only if D = H * dh, which the load
        // check enforces.
        ggml_tensor* att = ggml_reshape_2d(ctx, graph::attention(ctx, q, k, v, {}, true, scale), D, T);
        h = ggml_add(ctx, h, graph::linear(ctx, b.out_w, att, b.out_b));
        ggml_tensor* f = graph::layer_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
        f = graph::linear(ctx, b.fc2_w, ggml_relu(ctx, graph::linear(ctx, b.fc1_w, f, b.fc1_b)), b.fc2_b);
        h = ggml_add(ctx, h, f);
        // Only the first block is tapped; later blocks show up through the final output alone.
        if (i == 0) h = g.cb(h, "adaptor.blocks.0.out");
    }
    // Without a second block h already carries a tap's name: the output is its own copy.
    if (w.adaptor.size() < 2) h = ggml_cont(ctx, h);
    r.output = g.output(g.cb(h, "adaptor.out"));
    r.graph = g.gf;
    r.named = g.dumped();
    return r;
}

}  // namespace ravlin::funasr_nano
