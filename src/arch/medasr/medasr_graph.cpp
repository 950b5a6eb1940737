// MedASR's network as one graph: dense and convolutional subsampling, conformer
// blocks with rotary attention and weighted residuals (the convolution module
// takes the folded batch norm as inputs), output norm and CTC logits.
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr.h"
#include "base/log.h"
#include "graph/build.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"

namespace ravlin::medasr {
namespace {

// wx * x + wy * y, leaving out factors of exactly 1.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float wx, ggml_tensor* y, float wy) {
    // Each factor is tested by itself, so ff_residual_w0 = 1 and ff_residual_w1 = 0.5 add one
    // scale node, on y only, and two factors of 1 leave a plain add.
    if (wx != 1.0f) x = ggml_scale(ctx, x, wx);
    if (wy != 1.0f) y = ggml_scale(ctx, y, wy);
    return ggml_add(ctx, x, y);
}

// Pre-norm half of a feed-forward residual: norm, widen with up, SiLU, narrow with down. The
// residual sum is left to the caller, which joins the result to its own x through weighted().
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* up, ggml_tensor* down,
                          float eps) {
    ggml_tensor* n = graph::layer_norm(ctx, x, norm, nullptr, eps);
    return graph::linear(ctx, down, ggml_silu(ctx, graph::linear(ctx, up, n, nullptr)), nullptr);
}

ggml_tensor* conv_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    // The bias of n channels becomes [1, n, 1], so that ggml_add repeats it over time and batch.
    // Added in its stored shape it would line up with the time axis. A null bias skips the add.
    if (b) x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    return ggml_relu(ctx, x);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int T,
                                 const char* backend_name, int n_batch, bool ragged, bool flash) {
    EncoderBuild b;
    // A failure here, in the graph context or in a convolution module hands back an EncoderBuild
    // without a graph, so callers test ok() before they touch the inputs.
    if (!ctx || T < 1) {
        log_msg(RAVLIN_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
        return b;
    }
    graph::GraphContext g(ctx, 8192, "medasr encoder", true);
    if (!g.ok()) return b;
    // An n_batch of 0 or below counts as one utterance.
    const int64_t B = n_batch > 1 ? n_batch : 1, M = hp.num_mels, h = hp.hidden;
    const int T_enc = encoder_frames(hp, T);
    const int stride = hp.sub_stride;
    // Padding exists only where utterances of different length share a batch, so a single
    // utterance gets no mask inputs even with ragged set.
    const bool masks = ragged && B > 1;
    // Passes its tensor through unchanged, which lets it wrap any stage of the chain. The list
    // grows only while dumping.
    const auto dumped = [&](ggml_tensor* t, const char* stage) {
        if (g.dumping()) b.dumps.emplace_back(t, stage);
        return t;
    };

    // Sizes run from the fastest axis: the mel bands of one frame lie next to each other. The
    // reshape below only drops the axis of length 1.
    b.mel_in = g.input(GGML_TYPE_F32, {M, T, 1, B}, "mel.in");
    ggml_tensor* x = ggml_reshape_3d(ctx, b.mel_in, M, T, B);
    x = ggml_relu(ctx, graph::linear(ctx, w.dense0_w, x, w.dense0_b));           // [h, T, B]
    // The convolutions slide along the first axis, so time has to come first. ggml_transpose
    // yields a view with swapped strides, and ggml_cont writes it out contiguously. The same pair
    // after the convolutions brings the channels back to the front for dense1.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                   // [T, h, B]
    x = conv_bias_relu(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, stride, 0, 1), w.conv0_b);
    x = conv_bias_relu(ctx, conformer::conv_1d_f32(ctx, w.conv1_w, x, stride, 0, 1), w.conv1_b);
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                                   // [sc, T_enc, B]
    x = g.cb(graph::linear(ctx, w.dense1_w, x, w.dense1_b), "enc.subsampling.out");
    b.subsampling_out = dumped(x, "encoder.subsampling");

    // One index per subsampled frame, not per mel frame. The caller fills it before computing.
    b.positions = g.input(GGML_TYPE_I32, {T_enc}, "enc.positions");
    if (masks) {
        b.attn_pad_mask = g.input(GGML_TYPE_F32, {T_enc, 1, 1, B}, "enc.attn_pad_mask");
        b.conv_pad_mask = g.input(GGML_TYPE_F32, {T_enc, 1, B}, "enc.conv_pad_mask");
    }
    const float eps = hp.layer_norm_eps;
    const int64_t H = hp.n_heads, hd = h / H;
    const int K = hp.conv_kernel;
    conformer::BlockParams p;
    p.d_model = hp.hidden;
    p.n_heads = hp.n_heads;
    p.conv_kernel = K;
    p.conv_norm_kind = 0;
    // Both sides add up to K - 1, which keeps T_enc frames so that the module's output can be
    // added to x2. K = 5 pads 2 and 2; an even K = 4 pads 1 and 2.
    p.conv_pad_left = (K - 1) / 2;
    p.conv_pad_right = K - 1 - p.conv_pad_left;
    p.conv_policy.direct_pw = conformer::detect_direct_pw(backend_name);
    p.conv_policy.direct_dw = true;
    p.conv_mask = b.conv_pad_mask;
    // Block 0 after each residual stage.
    const auto stage0 = [&](size_t l, ggml_tensor* t, const char* name) {
        // The name is set inside the condition too, so the inner stages of later blocks are
        // neither named nor dumped.
        return l == 0 ? dumped(g.cb(t, name), "encoder.block.0") : t;
    };
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        const MedAsrBlock& blk = w.blocks[l];
        const int layer = static_cast<int>(l);
        ggml_tensor* x1 = weighted(ctx, x, hp.ff_residual_w0,
                                   feed_forward(ctx, x, blk.norm_ff1, blk.ff1_up, blk.ff1_down, eps), hp.ff_residual_w1);
        x1 = stage0(l, x1, "enc.block.0.post_ff1");
        ggml_tensor* n = graph::layer_norm(ctx, x1, blk.norm_attn, nullptr, eps);
        // ggml_rope_ext reads positions along the third axis, hence the reshape to [hd, H, T_enc,
        // B] with time there. Afterwards the heads are folded back to [h, T_enc, B], the shape
        // split_heads is also given for v. The NEOX type pairs channel i with channel i + hd / 2
        // of the same head.
        const auto rotated = [&](ggml_tensor* wt) {
            ggml_tensor* t = ggml_reshape_4d(ctx, graph::linear(ctx, wt, n, nullptr), hd, H, T_enc, B);
            t = ggml_rope_ext(ctx, t, b.positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                              hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            return graph::split_heads(ctx, ggml_reshape_3d(ctx, t, h, T_enc, B), hd, H);
        };
        ggml_tensor* q = rotated(blk.attn_q);
        ggml_tensor* k = rotated(blk.attn_k);
        // Values carry no position: only q and k are rotated, as their product decides the
        // attention weights.
        ggml_tensor* v = graph::split_heads(ctx, graph::linear(ctx, blk.attn_v, n, nullptr), hd, H);
        graph::AttnMask mask;
        mask.bias = b.attn_pad_mask;
        // Flash attention is used only without a padding mask; ragged batches take the other path
        // whatever the caller asked for. The scale is per head: hd = 64 gives 1 / 8.
        ggml_tensor* a = graph::attention(ctx, q, k, v, mask, flash && !b.attn_pad_mask,
                                          1.0f / std::sqrt(static_cast<float>(hd)));
        ggml_tensor* x2 =
            ggml_add(ctx, x1, graph::linear(ctx, blk.attn_o, ggml_reshape_3d(ctx, a, h, T_enc, B), nullptr));
        x2 = stage0(l, x2, "enc.block.0.post_attn");

        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", layer);
        // Scale and shift are graph inputs, not weights, so the caller copies the result of
        // fold_batch_norm into them before each compute. Entry l of both lists belongs to block l.
        b.bn_scale.push_back(g.input(GGML_TYPE_F32, {h}, name));
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", layer);
        b.bn_shift.push_back(g.input(GGML_TYPE_F32, {h}, name));
        conformer::BlockView view;
        view.pw1_w = blk.pw1;
        view.dw_w = blk.dw;
        view.pw2_w = blk.pw2;
        view.bn_scale = b.bn_scale.back();
        view.bn_shift = b.bn_shift.back();
        ggml_tensor* cm = conformer::conv_module(ctx, graph::layer_norm(ctx, x2, blk.norm_conv, nullptr, eps), view, p);
        // Drops the whole build, including the inputs made so far, so that no half-filled result
        // gets out.
        if (!cm) return EncoderBuild{};
        ggml_tensor* x3 =
            stage0(l, weighted(ctx, x2, hp.conv_residual_w0, cm, hp.conv_residual_w1), "enc.block.0.post_conv");
        ggml_tensor* x4 = weighted(ctx, x3, hp.ff_residual_w0,
                                   feed_forward(ctx, x3, blk.norm_ff2, blk.ff2_up, blk.ff2_down, eps), hp.ff_residual_w1);
        x4 = stage0(l, x4, "enc.block.0.post_ff2");
        // The normalised output is what the next block starts from. Every block is dumped under
        // the same label; the layer number in the tensor name tells them apart.
        x = dumped(g.cb(graph::layer_norm(ctx, x4, blk.norm_post, nullptr, eps), "enc.block.%d.out", layer),
                   "encoder.block");
    }
    b.out_norm =
        dumped(g.cb(graph::layer_norm(ctx, x, w.out_norm, nullptr, eps), "enc.out_norm.out"), "encoder.out_norm");
    // The reshape makes the CTC weight a plain h by vocab_size matrix and needs exactly that many
    // elements. The result is [vocab_size, T_enc, B], the scores of one frame side by side.
    b.logits = g.output(g.cb(graph::linear(ctx, ggml_reshape_2d(ctx, w.ctc_w, h, hp.vocab_size), b.out_norm, w.ctc_b),
                             "enc.ctc_logits.raw"));
    // The logits transposed, a row per class: built for the dumps only.
    if (g.dumping())
        dumped(g.output(g.cb(ggml_cont(ctx, ggml_transpose(ctx, b.logits)), "enc.ctc_logits")), "encoder.ctc_logits");
    b.graph = g.gf;
    return b;
}

}  // namespace ravlin::medasr
