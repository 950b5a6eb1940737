// GigaAM's conformer encoder graph: two stride-2 convolutions over the mel
// channels, then conformer blocks whose rotary embedding turns the normed
// input of the query and key projections (the values see it unturned).
#include <cmath>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "runtime/debug_dump.h"

namespace ravlin::gigaam {
namespace {

// The reference encoder in gigaam_graph_test.cpp passes the same 5000 to its rotary step, so the
// two must change together.
constexpr float k_rope_base = 5000.0f;

// x is [time, channels, batch]; the bias is reshaped to [1, channels, 1] so that it broadcasts
// over time and batch. The mask comes last because the bias would otherwise leave non-zero values
// in padded frames, and the next convolution would mix them into the last real ones.
ggml_tensor* conv_bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, ggml_tensor* mask) {
    if (b) x = ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    x = ggml_relu(ctx, x);
    return mask ? ggml_mul(ctx, x, mask) : x;
}

// Only the shape is fixed here; whoever runs the graph must write the values before computing it.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    ggml_set_input(t);
    return graph::named(t, name);
}

// Rotary attention with the output projection: x [d, T, B] is the normed input.
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* h, const GigaamBlock& blk, const GigaamHParams& hp,
                              ggml_tensor* positions, ggml_tensor* pad_mask, bool flash) {
    // d must be a multiple of H, or the reshape into heads below fails.
    const int64_t d = hp.d_model, H = hp.n_heads, hd = d / H, T = h->ne[1], B = h->ne[2];
    // ggml reads one position per index of the third dimension, so the heads are split off with T
    // placed there, turned, and merged again before the projections. The NEOX mode pairs element i
    // with i + hd/2 inside a head.
    ggml_tensor* hr = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, h, hd, H, T, B), positions, nullptr,
                                    static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f, 1.0f,
                                    32.0f, 1.0f);
    hr = ggml_reshape_3d(ctx, hr, d, T, B);
    ggml_tensor* q = graph::split_heads(ctx, graph::linear(ctx, blk.q_w, hr, blk.q_b), hd, H);
    ggml_tensor* k = graph::split_heads(ctx, graph::linear(ctx, blk.k_w, hr, blk.k_b), hd, H);
    ggml_tensor* v = graph::split_heads(ctx, graph::linear(ctx, blk.v_w, h, blk.v_b), hd, H);
    graph::AttnMask mask;
    mask.bias = pad_mask;
    // The flash path is taken only without a padding mask. The scale follows the width of one
    // head, not of the model: a head of 64 gives 1/8.
    ggml_tensor* a = graph::attention(ctx, q, k, v, mask, flash && !pad_mask, 1.0f / std::sqrt(static_cast<float>(hd)));
    return graph::linear(ctx, blk.out_w, ggml_reshape_3d(ctx, a, d, T, B), blk.out_b);
}

}  // namespace

// A missing name counts as CPU, which keeps the flash path off. The match is case-sensitive and
// may fall anywhere in the name.
bool is_cpu_backend(const char* name) {
    if (!name) return true;
    return std::strlen(name) > 2 && std::strstr(name, "CPU") != nullptr;
}

// Builds the graph for T mel frames per utterance, the longest one in a batch. It computes
// nothing: the caller fills mel_in, positions and, when they exist, the four masks. Failure
// returns an empty build, so callers must test ok() before using its tensors.
EncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int T,
                                 const char* backend_name, int n_batch, bool batch_masks) {
    EncoderBuild b;
    if (!ctx || T < 1) {
        log_msg(RAVLIN_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
        return b;
    }
    if (hp.encoder_type == k_encoder_zapformer) return build_zapformer_graph(ctx, w, hp, T, backend_name, n_batch);
    const int64_t B = n_batch > 1 ? n_batch : 1, M = hp.num_mels;
    // Each stride-2 convolution with an odd kernel and half-kernel padding turns T into (T - 1) /
    // 2 + 1. Nine mel frames become 5, then 3, which (9 - 1) / 4 + 1 gives in one step. The masks
    // and positions are sized from these values, so they must agree with the convolutions.
    const int64_t T1 = (T - 1) / 2 + 1, T_enc = (T - 1) / 4 + 1;
    const bool cpu = is_cpu_backend(backend_name);
    // A batch of one gets no masks even when they are asked for, so those fields stay null.
    const bool masks = batch_masks && B > 1;

    ggml_tensor* mel = input(ctx, GGML_TYPE_F32, T, M, B, 1, "mel.in");
    b.mel_in = mel;
    mel = ggml_reshape_3d(ctx, mel, T, M, B);
    if (masks) {
        b.mask_s1 = input(ctx, GGML_TYPE_F32, T1, 1, B, 1, "enc.pre_encode.mask_s1");
        b.mask_s2 = input(ctx, GGML_TYPE_F32, T_enc, 1, B, 1, "enc.pre_encode.mask_s2");
    }
    const int pad = (hp.subs_kernel_size - 1) / 2;
    ggml_tensor* x = conformer::conv_1d_f32(ctx, w.pre_conv0_w, mel, 2, pad, 1);  // [T1, d, B]
    x = conv_bias_relu(ctx, x, w.pre_conv0_b, b.mask_s1 ? ggml_reshape_3d(ctx, b.mask_s1, T1, 1, B) : nullptr);
    x = conformer::conv_1d_f32(ctx, w.pre_conv2_w, x, 2, pad, 1);  // [T_enc, d, B]
    x = conv_bias_relu(ctx, x, w.pre_conv2_b, b.mask_s2 ? ggml_reshape_3d(ctx, b.mask_s2, T_enc, 1, B) : nullptr);
    // The transpose is only a view with swapped strides; the copy makes it contiguous, with the
    // channels first as the blocks expect.
    x = graph::named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.subsample.out");  // [d, T_enc, B]
    b.subsample_out = x;

    if (masks) {
        // The two masks use opposite conventions: the attention mask is added to the scores, 0 to
        // keep and a large negative number to drop, while the convolution mask holds 1 to keep and
        // 0 to drop.
        b.attn_pad_mask = input(ctx, GGML_TYPE_F32, T_enc, 1, 1, B, "enc.attn_pad_mask");
        b.conv_pad_mask = input(ctx, GGML_TYPE_F32, T_enc, 1, B, 1, "enc.conv_pad_mask");
    }
    // One row of positions serves the whole batch, so padding has to sit at the end of an
    // utterance.
    b.positions = input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.positions");

    conformer::BlockParams p;
    p.d_model = hp.d_model;
    p.n_heads = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.conv_norm_kind = 1;
    p.conv_policy.direct_pw = conformer::detect_direct_pw(backend_name);
    p.conv_policy.direct_dw = true;
    p.conv_mask = b.conv_pad_mask;
    const int n_blocks = static_cast<int>(w.blocks.size());
    // With fewer than two blocks mid is -1 and matches no layer.
    const int mid = n_blocks / 2 - 1, last = n_blocks - 1;
    for (int l = 0; l < n_blocks; ++l) {
        const GigaamBlock& blk = w.blocks[static_cast<size_t>(l)];
        ggml_tensor* x1 = conformer::macaron_ff_residual(ctx, x, blk.ff1_norm_w, blk.ff1_norm_b, blk.ff1_w1,
                                                         blk.ff1_b1, blk.ff1_w2, blk.ff1_b2);
        ggml_tensor* h = graph::layer_norm(ctx, x1, blk.attn_norm_w, blk.attn_norm_b);
        ggml_tensor* x2 = ggml_add(ctx, x1, rotary_attention(ctx, h, blk, hp, b.positions, b.attn_pad_mask, !cpu));
        ggml_tensor* cm = conformer::conv_module(ctx, graph::layer_norm(ctx, x2, blk.conv_norm_w, blk.conv_norm_b), blk, p);
        // Nodes created so far stay in ctx; only the build is dropped.
        if (!cm) return EncoderBuild{};
        ggml_tensor* x3 = ggml_add(ctx, x2, cm);
        ggml_tensor* x4 = conformer::macaron_ff_residual(ctx, x3, blk.ff2_norm_w, blk.ff2_norm_b, blk.ff2_w1,
                                                         blk.ff2_b1, blk.ff2_w2, blk.ff2_b2);
        x = graph::layer_norm(ctx, x4, blk.out_norm_w, blk.out_norm_b);
        if (l == 0) {
            b.block0_after_attn = graph::named(x2, "enc.block.0.after_attn");
            b.block0_after_conv = graph::named(x3, "enc.block.0.after_conv");
        }
        if (l == 0 || l == mid || l == last) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.block.%d.out", l);
            graph::named(x, name);
        }
        b.block_outs.push_back(x);
    }
    // With no blocks x is still the subsampling output, and naming it directly would overwrite
    // "enc.subsample.out", so a copy takes the new name.
    b.encoded = graph::named(x == b.subsample_out ? ggml_cont(ctx, x) : x, "rnnt.encoded");
    // Marked as output so that the allocator does not reuse its memory for later nodes.
    ggml_set_output(b.encoded);
    // 8192 is the node capacity, which a much deeper model could exceed; false leaves out
    // gradients.
    b.graph = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(b.graph, b.encoded);
    add_encoder_dumps(ctx, b);
    return b;
}

// Does nothing unless debugging is on. It must run after the graph exists, because it appends a
// node of its own.
void add_encoder_dumps(ggml_context* ctx, EncoderBuild& b) {
    if (!debug::enabled() || !b.graph || !b.encoded) return;
    const auto add = [&](ggml_tensor* t, const char* stage) {
        if (!t) return;
        // A tensor is listed once, under the first stage that claims it. With two blocks the
        // middle index is 0, so that output stays "encoder.block.0".
        for (const auto& [seen, st] : b.dumps)
            if (seen == t) return;
        debug::mark_tensor_for_dump(t);
        b.dumps.emplace_back(t, stage);
    };
    add(b.subsample_out, "encoder.subsample");
    add(b.block0_after_attn, "encoder.block.0");
    add(b.block0_after_conv, "encoder.block.0");
    const int n = static_cast<int>(b.block_outs.size());
    if (n > 0) add(b.block_outs[0], "encoder.block.0");
    if (n / 2 - 1 >= 0) add(b.block_outs[static_cast<size_t>(n / 2 - 1)], "encoder.block.mid");
    if (n > 0) add(b.block_outs[static_cast<size_t>(n - 1)], "encoder.block.last");
    for (ggml_tensor* t : b.stage_outs) add(t, "encoder.stage");
    b.enc_out = graph::named(ggml_cont(ctx, ggml_transpose(ctx, b.encoded)), "enc.out");
    add(b.enc_out, "encoder.out");
    // enc_out hangs off the encoded output and nothing depends on it, so without this second
    // expansion it would never be computed.
    ggml_build_forward_expand(b.graph, b.enc_out);
}

}  // namespace ravlin::gigaam
