// Granite Speech 5 CTC encoder: the stage plan and the per-stage masks.
#include <algorithm>
#include <cmath>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/log.h"
#include <cstdio>

namespace ravlin::granite5_ctc {

// Plans, builds and feeds the encoder graph. plan_stages walks the blocks and records each
// distinct sequence length as a stage; build_encoder_graph creates one set of mask inputs per
// stage and lets each block use those of its own stage; set_encoder_inputs later fills them from
// the lengths kept in the build. The halving in the plan and the pooling in the graph have to
// round the same way, or the masks no longer fit the tensors.
ravlin_status plan_stages(const Granite5CtcHParams& hp, int32_t T, const std::vector<int32_t>& lengths,
                          StagePlan& plan) {
    plan = StagePlan{};
    if (T < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    plan.B = std::max<int32_t>(1, static_cast<int32_t>(lengths.size()));
    // One shorter utterance turns frame masks on for every stage. An empty list leaves them off.
    plan.frame_masks = std::any_of(lengths.begin(), lengths.end(), [T](int32_t l) { return l != T; });
    std::vector<int32_t> working = lengths.empty() ? std::vector<int32_t>{T} : lengths;
    int32_t T_cur = T;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        // Blocks between two subsampling blocks share a stage. With T = 101 and subsampling at
        // blocks 3 and 7, the stages are 101, 50 and 25 if more blocks follow. Subsampling in the
        // last block changes T_out without adding a stage.
        if (plan.stages.empty() || plan.stages.back().T_s != T_cur)
            plan.stages.push_back({T_cur, granite_conformer::block_count(T_cur, hp.context_size), working});
        // Recorded before the halving, because a subsampling block still runs its attention at the
        // incoming length. The binary search relies on an ascending list.
        plan.block_stage.push_back(static_cast<int32_t>(plan.stages.size() - 1));
        if (!std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i)) continue;
        // Rounds down per utterance, 7 to 3 to 1, and a short utterance may reach 0 without an
        // error. Only the padded length is checked for collapse.
        for (int32_t& l : working) l /= 2;
        if (T_cur < 2)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                    "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                                    "subsampling block %d (T_enc=%d)",
                                    i, T);
        T_cur /= 2;
    }
    plan.T_out = T_cur;
    plan.out_lengths = working;
    return RAVLIN_OK;
}

std::vector<float> precompute_pad_mask(int32_t c, int32_t T_s, const std::vector<int32_t>& lengths) {
    const int32_t n_blocks = granite_conformer::block_count(T_s, c);
    if (n_blocks < 1) return {};
    const size_t B = std::max<size_t>(1, lengths.size());
    const size_t slice = static_cast<size_t>(c) * c;
    std::vector<float> mask(B * n_blocks * slice, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        const int64_t valid = lengths.empty() ? T_s : std::min<int64_t>(T_s, lengths[b]);
        for (int32_t j = 0; j < n_blocks; ++j) {
            // Valid keys inside block j. For c = 4, T_s = 10 and length 6 the three blocks get v =
            // 4, 2 and 0; the clamp covers blocks wholly before or after the end.
            const int64_t v = std::clamp<int64_t>(valid - int64_t{j} * c, 0, c);
            float* s = mask.data() + (b * n_blocks + j) * slice;
            // The value is finite on purpose: in a block with v = 0 every key is masked, and a
            // softmax over nothing but minus infinity would give NaN.
            for (int32_t q = 0; q < c; ++q)
                for (int64_t k = v; k < c; ++k) s[static_cast<size_t>(q) * c + k] = -1e30f;
        }
    }
    return mask;
}

std::vector<float> precompute_frame_mask(int32_t T_s, const std::vector<int32_t>& lengths) {
    if (T_s < 1) return {};
    const size_t B = std::max<size_t>(1, lengths.size());
    std::vector<float> mask(B * T_s, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        // The clamp keeps the fill inside this utterance's row, whatever length is passed.
        const int64_t valid = lengths.empty() ? T_s : std::clamp<int64_t>(lengths[b], 0, T_s);
        std::fill(mask.begin() + static_cast<int64_t>(b) * T_s, mask.begin() + static_cast<int64_t>(b) * T_s + valid,
                  1.0f);
    }
    return mask;
}

}  // namespace ravlin::granite5_ctc

// ---- Graph ------------------------------------------------------------------------------

#include "ggml-backend.h"
#include "graph/build.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"

namespace ravlin::granite5_ctc {
namespace {

constexpr float k_eps = 1e-5f;
// Fixed capacity of the graph. ggml does not grow it, so a deeper encoder or more operations per
// block must still fit.
constexpr int k_encoder_nodes = 16384;

// Copies n frames, step bytes apart, into a contiguous tensor. A step of two frames with offset 0
// or one frame picks the even or the odd frames.
ggml_tensor* cont_view_frames(ggml_context* ctx, ggml_tensor* x, int64_t n, size_t step, size_t offset) {
    return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], step, x->nb[2], offset));
}

// The convolution module on x [d, T_s, B]: [d, T', B] with T' = T_s, or
// ceil(T_s / 2) for a subsampling block.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const Granite5CtcEncBlock& b, const AttnStage& s,
                         int32_t K, bool sub) {
    ggml_tensor* n = graph::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b, k_eps);
    ggml_tensor* glu = graph::sigmoid_glu(ctx, graph::linear(ctx, b.pw1_w, n, b.pw1_b));  // [C, T, B]
    // Clears padded frames before the depthwise kernel, which would otherwise mix them into the
    // last valid frames.
    if (s.frame_mask) glu = ggml_mul(ctx, glu, s.frame_mask);
    // For odd K this padding keeps the length at stride 1 and gives ceil(T_s / 2) at stride 2: K =
    // 15 pads 7, and 5 frames become 3.
    ggml_tensor* t = conformer::conv_1d_dw_channels(ctx, b.dw_w, glu, sub ? 2 : 1, (K - 1) / 2, 1);  // [C, T', B]
    // Batch norm reduced to one scale and one shift per channel, so both folded tensors must be
    // set before the graph is built.
    t = ggml_silu(ctx, ggml_add(ctx, ggml_mul(ctx, t, b.bn_scale), b.bn_shift));
    return graph::linear(ctx, b.pw2_w, t, b.pw2_b);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w, const Granite5CtcHParams& hp,
                                 int32_t T, const std::vector<int32_t>& lengths) {
    EncoderBuild r;
    if (!ctx) return r;
    StagePlan plan;
    if (plan_stages(hp, T, lengths, plan) != RAVLIN_OK) return r;
    const int32_t c = hp.context_size, d = hp.hidden, B = plan.B;
    r.B = B;
    r.T_out = plan.T_out;
    r.out_lengths = plan.out_lengths;
    r.block_stage = plan.block_stage;
    graph::GraphContext g(ctx, k_encoder_nodes, "encoder", true);
    if (!g.gf) {
        log_msg(RAVLIN_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return r;
    }
    r.input = g.cb(g.input(GGML_TYPE_F32, {hp.input_dim, T, B}, "mel.in"), "mel.in");
    // One entry per relative offset within a block, from -(c - 1) to c - 1.
    r.pos_rows = g.input(GGML_TYPE_I32, {2 * int64_t{c} - 1}, "enc.pos_rows");
    char name[64];
    for (size_t k = 0; k < plan.stages.size(); ++k) {
        const StageDims& sd = plan.stages[k];
        AttnStage s;
        s.T_s = sd.T_s;
        s.n_blocks = sd.n_blocks;
        s.lengths = sd.lengths;
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", k);
        s.pad_mask = g.input(GGML_TYPE_F32, {c, c, int64_t{s.n_blocks} * B}, name);
        // Frames missing from the last block: T_s = 10 and c = 4 need 3 * 4 - 10 = 2.
        const int64_t pad = int64_t{s.n_blocks} * c - s.T_s;
        if (pad > 0) {
            std::snprintf(name, sizeof name, "enc.zero_pad.%zu", k);
            s.zero_pad = g.input(GGML_TYPE_F32, {d, pad, B}, name);
        }
        if (plan.frame_masks) {
            std::snprintf(name, sizeof name, "enc.frame_mask.%zu", k);
            s.frame_mask = g.input(GGML_TYPE_F32, {1, s.T_s, B}, name);
        }
        r.stages.push_back(std::move(s));
    }
    const int32_t L = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
    ggml_tensor* t = graph::linear(ctx, w.input_linear_w, r.input, w.input_linear_b);
    // The linear's bias makes zero-padded rows non-zero, so they are cleared again here. Reading
    // stage 0 requires at least one layer, since a plan without layers has no stages.
    if (r.stages[0].frame_mask) t = ggml_mul(ctx, t, r.stages[0].frame_mask);
    g.cb(t, "enc.input_linear.out");
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const Granite5CtcEncBlock& b = w.blocks[static_cast<size_t>(i)];
        const AttnStage& s = r.stages[static_cast<size_t>(plan.block_stage[static_cast<size_t>(i)])];
        const bool sub = std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i);
        const bool early = i < L;
        ggml_tensor* x = conformer::macaron_ff_residual(ctx, t, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w,
                                                        b.ff1_linear1_b, b.ff1_linear2_w, b.ff1_linear2_b);
        if (early) g.cb(x, "enc.block.%d.post_ff1", i);
        const granite_conformer::ShawAttnWeights aw{b.norm_attn_w, b.norm_attn_b, b.attn_q_w, b.attn_kv_w,
                                                    b.rel_pos_emb, b.attn_out_w, b.attn_out_b};
        ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, s.zero_pad, s.pad_mask, aw, hp.n_heads,
                                                            hp.head_dim, c, s.n_blocks, s.T_s, k_eps, r.pos_rows);
        // Returns a fresh build, so ok() is false and no half-filled stages reach the caller.
        if (!a) return EncoderBuild{};
        x = ggml_add(ctx, x, a);
        if (early) g.cb(x, "enc.block.%d.post_attn", i);
        ggml_tensor* P = conv_module(ctx, x, b, s, hp.conv_kernel_size, sub);
        if (sub) {
            // Mean of each frame pair (an odd last frame dropped) plus the
            // stride-2 convolution cut to the same length.
            const int64_t half = s.T_s / 2;
            // For T_s = 5, half is 2: frames 0 and 2 are averaged with 1 and 3, and frame 4 is
            // dropped.
            ggml_tensor* even = cont_view_frames(ctx, x, half, 2 * x->nb[1], 0);
            ggml_tensor* odd = cont_view_frames(ctx, x, half, 2 * x->nb[1], x->nb[1]);
            ggml_tensor* pooled = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
            // The convolution gives 3 frames for T_s = 5, one more than the pooled branch. The cut
            // makes the sum possible and matches the length plan_stages halved to.
            if (P->ne[1] > half) P = cont_view_frames(ctx, P, half, P->nb[1], 0);
            x = ggml_add(ctx, pooled, P);
        } else {
            x = ggml_add(ctx, x, P);
        }
        if (early) g.cb(x, "enc.block.%d.post_conv", i);
        x = conformer::macaron_ff_residual(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                                           b.ff2_linear2_w, b.ff2_linear2_b);
        if (early) g.cb(x, "enc.block.%d.post_ff2", i);
        t = g.cb(graph::layer_norm(ctx, x, b.norm_out_w, b.norm_out_b, k_eps), "enc.block.%d.out", i);
        // Happens once, after self_cond_layer blocks. The final CTC head's own weights give class
        // probabilities per frame, and the bypass maps them back to width d to be added to the
        // block output.
        if (hp.self_cond_layer > 0 && i + 1 == hp.self_cond_layer) {
            ggml_tensor* mid = g.cb(graph::linear(ctx, w.ctc_proj_w, t, w.ctc_proj_b), "enc.ctc.mid_logits");
            ggml_tensor* inj = g.cb(graph::linear(ctx, w.ctc_bypass_w, ggml_soft_max(ctx, mid), w.ctc_bypass_b),
                                    "enc.ctc.mid_injection");
            t = ggml_add(ctx, t, inj);
        }
    }
    r.out = g.cb(t, "enc.out");
    r.logits = g.cb(graph::linear(ctx, w.ctc_proj_w, r.out, w.ctc_proj_b), "enc.ctc_logits");
    ggml_set_output(r.out);
    g.output(r.logits);
    g.output(r.out);
    // While dumping, the named intermediates are added to the graph explicitly as well.
    if (g.dumping())
        for (ggml_tensor* n : g.dumped()) g.expand(n);
    r.named = g.dumped();
    r.graph = g.gf;
    return r;
}

void set_encoder_inputs(const EncoderBuild& b, const Granite5CtcHParams& hp, const float* rows) {
    const int32_t c = hp.context_size;
    // The size comes from the tensor, so rows must hold B * T * input_dim floats for the same B
    // and T the graph was built with.
    graph::upload(b.input, rows, 0, ggml_nbytes(b.input));
    const std::vector<int32_t> pos = precompute_pos_rows(c, hp.max_pos_emb);
    graph::upload(b.pos_rows, pos.data(), 0, ggml_nbytes(b.pos_rows));
    for (const AttnStage& s : b.stages) {
        const std::vector<float> pad = precompute_pad_mask(c, s.T_s, s.lengths);
        graph::upload(s.pad_mask, pad.data(), 0, ggml_nbytes(s.pad_mask));
        // These two inputs exist only for stages that need them. Zero padding has to be uploaded
        // too, since an input tensor's memory does not start out as zeros.
        if (s.zero_pad) {
            const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(s.zero_pad)), 0.0f);
            graph::upload(s.zero_pad, zeros.data(), 0, ggml_nbytes(s.zero_pad));
        }
        if (s.frame_mask) {
            const std::vector<float> fm = precompute_frame_mask(s.T_s, s.lengths);
            graph::upload(s.frame_mask, fm.data(), 0, ggml_nbytes(s.frame_mask));
        }
    }
}

}  // namespace ravlin::granite5_ctc
