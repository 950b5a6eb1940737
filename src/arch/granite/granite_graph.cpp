// The Granite Speech encoder and windowed Q-Former projector graphs.
#include <cmath>
#include <vector>

#include "arch/granite/granite.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "graph/build.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"

namespace ravlin::granite {

namespace {

constexpr float k_enc_eps = 1e-5f;
constexpr int k_encoder_nodes = 16384;
constexpr int k_projector_nodes = 4096;

bool taps_block(const std::vector<int32_t>& taps, int32_t n) {
    for (int32_t e : taps)
        if (static_cast<uint32_t>(e) == static_cast<uint32_t>(n)) return true;
    return false;
}

}  // namespace

// r.graph is assigned only at the very end, so each early return hands back a build without a
// graph, and callers have to test that field. The inputs made here hold no values until
// set_encoder_inputs writes them after allocation.
EncoderBuild build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
    EncoderBuild r;
    const GraniteEncoderHParams& e = hp.encoder;
    const int32_t c = e.context_size;
    r.n_blocks = granite_conformer::block_count(T, c);
    r.last_valid = granite_conformer::last_block_valid(T, c);
    if (!ctx || r.n_blocks < 1) return r;
    graph::GraphContext g(ctx, k_encoder_nodes, "encoder", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return r;
    }
    granite_conformer::add_encoder_inputs(g, r, e.input_dim, e.hidden, c, T);

    ggml_tensor* t = r.dump_input = g.cb(graph::linear(ctx, w.input_linear_w, r.mel_in, w.input_linear_b),
                                         "enc.input_linear.out");
    const granite_conformer::EncoderPass pass{e.n_heads, e.head_dim,  c,          r.n_blocks,   T,
                                              e.conv_kernel_size, k_enc_eps, r.zero_pad, r.block_mask, r.pos_rows};
    std::vector<ggml_tensor*> taps;
    const int32_t L = e.n_layers, middle = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        t = granite_conformer::encoder_block(ctx, t, w.enc[static_cast<size_t>(i)], pass);
        if (!t) return r;
        // The tap is taken before the CTC feedback below is added, so a tapped middle block
        // contributes its plain output while the next block receives the sum.
        if (taps_block(e.cat_hidden_layers, i + 1)) taps.push_back(t);
        // With 3 layers the feedback follows the first block (middle = 1); with a single layer
        // middle is 0 and no block matches.
        if (i + 1 == middle) {
            ggml_tensor* p = ggml_soft_max(ctx, graph::linear(ctx, w.ctc_proj_w, t, w.ctc_proj_b));
            t = ggml_add(ctx, t, graph::linear(ctx, w.ctc_bypass_w, p, w.ctc_bypass_b));
        }
        if (i == 0) r.dump_first = g.cb(t, "enc.block.%d.out", 0);
        if (i == middle && i != 0) r.dump_middle = g.cb(t, "enc.block.%d.out", i);
        // Each block is dumped under one field at most: 3 layers fill first, middle and last with
        // blocks 0, 1 and 2, while 2 layers leave dump_last unset because block 1 is already the
        // middle.
        if (i == L - 1 && i != 0 && i != middle) r.dump_last = g.cb(t, "enc.block.%d.out", i);
    }
    ggml_tensor* out = t;
    if (!taps.empty()) {
        out = taps[0];
        // Joins along the feature axis in block order, the final output last: two taps over hidden
        // width 16 give rows of 48 values.
        for (size_t k = 1; k < taps.size(); ++k) out = ggml_concat(ctx, out, taps[k], 0);
        out = ggml_concat(ctx, out, t, 0);
    }
    r.out = r.dump_out = g.output(g.cb(out, "enc.out"));
    for (ggml_tensor* d : {r.dump_input, r.dump_first, r.dump_middle, r.dump_last})
        if (d && g.dumping()) g.expand(d);
    r.graph = g.gf;
    return r;
}

void set_encoder_inputs(const EncoderBuild& g, const GraniteHParams& hp, const float* rows) {
    granite_conformer::EncoderPass pass;
    pass.c = hp.encoder.context_size;
    pass.n_blocks = g.n_blocks;
    // The frame count comes from the graph's own input, so rows must hold as many frames as the
    // graph was built for.
    pass.T = static_cast<int32_t>(g.mel_in->ne[1]);
    pass.zero_pad = g.zero_pad, pass.mask = g.block_mask, pass.pos_rows = g.pos_rows;
    granite_conformer::set_encoder_inputs(pass, g.mel_in, hp.encoder.max_pos_emb, rows);
}

// Attends within each entry of the third axis separately, which keeps windows from seeing each
// other; no mask is passed. P has to equal head_dim * n_heads for the reshapes to hold.
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim) {
    const int64_t P = q->ne[0], Tq = q->ne[1], Tk = k->ne[1], n = q->ne[2];
    auto heads = [&](ggml_tensor* t, int64_t T) {
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, n_heads, T, n), 0, 2, 1, 3);  // [h, T, H, n]
    };
    ggml_tensor* o = graph::attention(ctx, heads(q, Tq), heads(k, Tk), heads(v, Tk), {}, false,
                                      1.0f / std::sqrt(static_cast<float>(head_dim)));  // [h, H, Tq, n]
    return ggml_reshape_3d(ctx, o, P, Tq, n);
}

ProjectorBuild build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                     int32_t T_enc) {
    ProjectorBuild r;
    const GraniteProjectorHParams& p = hp.projector;
    // n_heads is tested first because the remainder and the head width below divide by it.
    if (p.n_heads < 1 || p.hidden % p.n_heads != 0) {
        log_msg(RAVLIN_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", p.hidden,
                p.n_heads);
        return r;
    }
    const int32_t W = hp.window_size, q = hp.downsample_rate > 0 ? W / hp.downsample_rate : 0;
    if (!ctx || T_enc < 1 || W < 1 || q < 1) return r;
    graph::GraphContext g(ctx, k_projector_nodes, "projector", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return r;
    }
    // Rounds up in 64 bits: 16 frames with W = 15 and q = 3 make 2 windows, 14 padding frames and
    // 6 audio positions.
    r.n_windows = static_cast<int32_t>((int64_t{T_enc} + W - 1) / W);
    r.pad = W * r.n_windows - T_enc;
    r.n_audio = q * r.n_windows;
    const int64_t E = p.encoder_hidden_size, P = p.hidden, n = r.n_windows;
    const int32_t hd = p.hidden / p.n_heads;
    const float eps = p.layer_norm_eps;
    r.enc_in = g.input(GGML_TYPE_F32, {E, T_enc}, "proj.enc_in");
    ggml_tensor* enc = r.enc_in;
    if (r.pad > 0) {
        // Exists only for a partial last window; whoever runs the graph must fill it with zeros,
        // as its memory starts undefined.
        r.enc_pad = g.input(GGML_TYPE_F32, {E, r.pad}, "proj.enc_pad");
        enc = ggml_concat(ctx, enc, r.enc_pad, 1);
    }
    // Windows side by side as columns, so that each projection is one 2-D
    // product over every window; attention takes them apart again.
    enc = ggml_reshape_2d(ctx, enc, E, int64_t{W} * n);
    ggml_tensor* query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    query = ggml_reshape_2d(ctx, query, P, w.query->ne[1]);
    if (q < query->ne[1]) query = ggml_view_2d(ctx, query, P, q, query->nb[1], 0);
    query = graph::layer_norm(ctx, query, w.qformer_norm_w, w.qformer_norm_b, eps);
    // Each window starts from the same normalised queries: q = 3 and n = 2 give 6 columns.
    ggml_tensor* x = ggml_reshape_2d(ctx, ggml_repeat_4d(ctx, query, P, q, n, 1), P, int64_t{q} * n);
    // The column count is divided by n, so one lambda serves both sides: with 2 windows, 6 query
    // columns become 3 per window and 30 encoder columns become 15.
    auto windows = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, P, t->ne[1] / n, n); };
    auto attend = [&](ggml_tensor* qt, ggml_tensor* kt, ggml_tensor* vt) {
        ggml_tensor* o = qformer_attn(ctx, windows(qt), windows(kt), windows(vt), p.n_heads, hd);
        return ggml_reshape_2d(ctx, o, P, o->ne[1] * n);
    };
    for (const GraniteProjBlock& b : w.proj) {
        ggml_tensor* sa = attend(graph::linear(ctx, b.sa_q_w, x, b.sa_q_b), graph::linear(ctx, b.sa_k_w, x, b.sa_k_b),
                                 graph::linear(ctx, b.sa_v_w, x, b.sa_v_b));
        x = graph::layer_norm(ctx, ggml_add(ctx, x, graph::linear(ctx, b.sa_out_w, sa, b.sa_out_b)), b.sa_norm_w,
                              b.sa_norm_b, eps);
        // Queries come from x, keys and values from the encoder frames of the same window. The
        // norm is applied after each residual sum, not before it, and the reference in the tests
        // follows the same order.
        ggml_tensor* ca = attend(graph::linear(ctx, b.ca_q_w, x, b.ca_q_b), graph::linear(ctx, b.ca_k_w, enc, b.ca_k_b),
                                 graph::linear(ctx, b.ca_v_w, enc, b.ca_v_b));
        x = graph::layer_norm(ctx, ggml_add(ctx, x, graph::linear(ctx, b.ca_out_w, ca, b.ca_out_b)), b.ca_norm_w,
                              b.ca_norm_b, eps);
        ggml_tensor* f = graph::linear(ctx, b.ffn_down_w,
                                       ggml_gelu_erf(ctx, graph::linear(ctx, b.ffn_up_w, x, b.ffn_up_b)), b.ffn_down_b);
        x = graph::layer_norm(ctx, ggml_add(ctx, x, f), b.ffn_norm_w, b.ffn_norm_b, eps);
    }
    r.qformer_out = g.cb(ggml_reshape_3d(ctx, x, P, q, n), "proj.qformer.out");
    r.out = g.output(g.cb(graph::linear(ctx, w.proj_linear_w, x, w.proj_linear_b), "proj.out"));
    // This reshape is a side branch that proj.out does not depend on, so it has to be added to the
    // graph explicitly to be computed.
    if (g.dumping()) g.expand(r.qformer_out);
    r.graph = g.gf;
    return r;
}

}  // namespace ravlin::granite
