// Cohere v2 graphs: the encoder (strided convolution front, Conformer blocks
// with rotary attention, the CTC and word-boundary heads), the per-stream KV
// cache, the cross-attention fill and the decoder in its dynamic and static forms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::cohere_v2 {
namespace {

using graph::contiguous;
using graph::linear;

constexpr int k_encoder_nodes = 32768;
// The decoder builds its attention nodes once per stream in every layer, so the need grows with
// layers times streams; a ggml graph cannot grow beyond the size it was created with.
constexpr int k_decoder_nodes = 16384;
constexpr int k_cross_nodes = 1024;

// Collects the dumped tensors of one graph, marked so that they survive the compute.
class Builder {
public:
    Builder(ggml_context* c, DumpList& dumps) : ctx(c), dumps_(dumps) {}

    // Hands t back unchanged, so a call can wrap any expression in the middle of a graph. With
    // dumping off, or for a null tensor, nothing is renamed or recorded.
    ggml_tensor* keep(ggml_tensor* t, const std::string& name, bool on) {
        if (!on || !t) return t;
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        dumps_.emplace_back(name, t);
        return t;
    }
    // Adds every dumped tensor to the graph.
    void expand_dumps(ggml_cgraph* gf) const {
        // Nodes that are already part of the graph are skipped by ggml, so calling this after the
        // real outputs adds just the tensors that no output depends on.
        for (const auto& d : dumps_) ggml_build_forward_expand(gf, d.second);
    }

    // SwiGLU feed-forward, packed (one product of the gate and up halves) when given.
    ggml_tensor* ffn(ggml_tensor* x, ggml_tensor* gate_w, ggml_tensor* gate_b, ggml_tensor* up_w, ggml_tensor* up_b,
                     ggml_tensor* down_w, ggml_tensor* down_b, ggml_tensor* packed_w, ggml_tensor* packed_b, bool dump,
                     const std::string& name) {
        // The packed matrix yields both halves stacked along the first dimension, gate first, and
        // ggml_swiglu splits them again; the split form gets the same two halves from separate
        // products.
        ggml_tensor* g = packed_w ? ggml_swiglu(ctx, linear(ctx, packed_w, x, packed_b))
                                  : ggml_swiglu_split(ctx, linear(ctx, gate_w, x, gate_b), linear(ctx, up_w, x, up_b));
        keep(g, name + ".swiglu", dump);
        return keep(linear(ctx, down_w, g, down_b), name + ".out", dump);
    }

    ggml_context* ctx;

private:
    // Refers to the list inside the graph struct under construction, so a Builder must not be used
    // after that struct is gone.
    DumpList& dumps_;
};

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return graph::rms_norm(ctx, x, w, eps);
}

// x [hd, heads, T] rotated with tables [hd, 1, T]: x cos + rotate_half(x) sin.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cos, ggml_tensor* sin) {
    // For hd = 4 the row [x0, x1, x2, x3] gives r = [-x2, -x3, x0, x1], so output 0 is x0 cos - x2
    // sin and output 2 is x2 cos + x0 sin. Entries i and i + hd / 2 form a pair, which is why the
    // tables hold every angle twice.
    const int64_t hd = x->ne[0], a = hd / 2;
    const size_t es = ggml_element_size(x);
    // The views reuse the strides of x, so x itself may be a view with gaps between its rows.
    ggml_tensor* lo = ggml_view_3d(ctx, x, a, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* hi = ggml_view_3d(ctx, x, hd - a, x->ne[1], x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(a) * es);
    ggml_tensor* r = ggml_concat(ctx, ggml_neg(ctx, hi), lo, 0);
    return ggml_add(ctx, ggml_mul(ctx, x, cos), ggml_mul(ctx, r, sin));
}

// Per-head RMS norm, norm weight and rotation in one node: x [hd, heads, T]
// (rows of hd contiguous, any strides beyond), w [hd], tables [hd, T], the
// norm's epsilon in the user pointer. The same arithmetic as
// rope(rms(x, w, eps), cos, sin), output rows split over the threads.
void norm_rope_share(ggml_tensor* dst, int ith, int nth, void* user) {
    const float eps = graph::carried(user);
    const ggml_tensor* x = dst->src[0];
    const float* w = static_cast<const float*>(dst->src[1]->data);
    const float* cs = static_cast<const float*>(dst->src[2]->data);
    const float* sn = static_cast<const float*>(dst->src[3]->data);
    // One row is one head at one frame, which makes heads times frames the unit of work.
    const int64_t hd = dst->ne[0], H = dst->ne[1], rows = H * dst->ne[2], a = hd / 2, b = hd - a;
    // Each thread writes the rows r0 up to but not including r1 of dst, so the threads need no
    // locking among themselves.
    const auto [r0, r1] = graph::thread_share(rows, ith, nth);
    std::vector<float> n(static_cast<size_t>(hd));
    for (int64_t r = r0; r < r1; ++r) {
        // Heads run fastest: with H = 8, row 19 is head 3 of frame 2.
        const int64_t h = r % H, t = r / H;
        const float* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + h * x->nb[1] + t * x->nb[2]);
        double sum = 0.0;
        // The square is taken in float and the sum kept in double. Widening before the
        // multiplication would change the last bits of the result.
        for (int64_t i = 0; i < hd; ++i) sum += static_cast<double>(xr[i] * xr[i]);
        const float mean = static_cast<float>(sum / static_cast<double>(hd));
        // With a positive epsilon an all-zero row gives a finite scale instead of a division by
        // zero.
        const float scale = 1.0f / std::sqrt(mean + eps);
        // The normalised row goes to a scratch buffer because each output value combines two
        // entries that lie half a row apart.
        for (int64_t i = 0; i < hd; ++i) n[static_cast<size_t>(i)] = xr[i] * scale * w[i];
        // The tables are indexed by frame alone, so all heads of a frame share one rotation.
        const float* c = cs + t * hd;
        const float* s = sn + t * hd;
        float* y = static_cast<float*>(dst->data) + r * hd;
        for (int64_t i = 0; i < b; ++i) y[i] = n[static_cast<size_t>(i)] * c[i] + -n[static_cast<size_t>(a + i)] * s[i];
        for (int64_t i = b; i < hd; ++i)
            y[i] = n[static_cast<size_t>(i)] * c[i] + n[static_cast<size_t>(i - b)] * s[i];
    }
}

// rope(rms(x, w, eps), cos, sin) for x [hd, heads, T] and tables [hd, T]: [hd, heads, T], contiguous.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, ggml_tensor* cos,
                       ggml_tensor* sin) {
    // The callback walks the tables as plain rows of hd floats, so they are made contiguous here.
    // x is passed as it is, since the callback follows its strides; this lets views into a packed
    // product come in without a copy.
    ggml_tensor* args[4] = {x, w, contiguous(ctx, cos), contiguous(ctx, sin)};
    // A ggml custom node runs on the CPU backend, and the callback reads tensor data directly as
    // host memory. Epsilon travels inside the user pointer, so no separate object has to outlive
    // graph building.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 4, norm_rope_share,
                          GGML_N_TASKS_MAX, graph::carry(eps));
}

// A 1-D convolution as one product per tap: w [K, Cin, Cout], x [Cin, T] -> [Cout, T'].
ggml_tensor* conv1d_taps(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int pad, int dilation) {
    // Each tap t contributes its weight matrix times the input shifted by t * dilation frames, and
    // the sum over the taps is the convolution. The kernel is not flipped, and K must be at least
    // 1 or the result stays null.
    const int64_t K = w->ne[0], Cin = w->ne[1], Cout = w->ne[2];
    ggml_tensor* xp = ggml_pad_ext(ctx, contiguous(ctx, x), 0, 0, pad, pad, 0, 0, 0, 0);
    // Brings the tap index to the outermost dimension, so the weights of one tap become a
    // contiguous matrix that can be viewed without copying.
    ggml_tensor* wp = ggml_cont(ctx, ggml_permute(ctx, w, 2, 0, 1, 3));  // [Cin, Cout, K]
    // The output length is T + 2 * pad - dilation * (K - 1). With K = 3, dilation 2 and pad 2 that
    // is T + 4 - 4 = T.
    const int64_t t_out = xp->ne[1] - int64_t{dilation} * (K - 1);
    ggml_tensor* y = nullptr;
    for (int64_t t = 0; t < K; ++t) {
        ggml_tensor* wt = ggml_view_2d(ctx, wp, Cin, Cout, wp->nb[1], static_cast<size_t>(t) * wp->nb[2]);
        ggml_tensor* xt = ggml_view_2d(ctx, xp, Cin, t_out, xp->nb[1], static_cast<size_t>(t * dilation) * xp->nb[1]);
        ggml_tensor* yt = ggml_mul_mat(ctx, wt, xt);
        y = y ? ggml_add(ctx, y, yt) : yt;
    }
    return y;
}

// Group norm with one group over all values, built from sums.
ggml_tensor* group_norm_by_hand(ggml_context* ctx, ggml_tensor* y, float eps) {
    // The count comes from the tensor's shape, so it is fixed while building and the mean is a sum
    // times a constant.
    const float inv = 1.0f / static_cast<float>(ggml_nelements(y));
    ggml_tensor* mean = ggml_scale(ctx, ggml_sum(ctx, y), inv);
    // The mean has a single element and is broadcast. For the values 1 and 3 the mean is 2, the
    // centred values are -1 and 1, and the variance is 1.
    ggml_tensor* centred = ggml_sub(ctx, y, mean);
    ggml_tensor* var = ggml_scale(ctx, ggml_sum(ctx, ggml_sqr(ctx, centred)), inv);
    // Epsilon is added under the root, so a constant input, whose variance is 0, comes out as
    // zeros rather than 0 / 0.
    return ggml_div(ctx, centred, ggml_sqrt(ctx, ggml_scale_bias(ctx, var, 1.0f, eps)));
}

// ggml_transpose merely swaps strides; the copy gives later reshapes and convolutions the
// contiguous memory they need.
ggml_tensor* transpose_cont(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); }

// A mask input [1, len, 1, 1] multiplying the activations, when the valid length is short.
ggml_tensor* sub_mask(ggml_context* ctx, ggml_tensor* x, int32_t len, int32_t valid, EncoderGraph& g) {
    // The length is stored even when no mask is made, and a null goes into sub_masks beside it.
    // The two lists thus stay index for index together, which fill_encoder_inputs relies on.
    g.sub_lengths.push_back(valid);
    if (valid >= len) {
        g.sub_masks.push_back(nullptr);
        return x;
    }
    char name[32];
    std::snprintf(name, sizeof name, "enc.sub_mask.%zu", g.sub_masks.size());
    // The dimensions of size 1 broadcast, so one value per time step covers all frequency bins and
    // channels.
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, len, 1, 1);
    ggml_set_name(m, name);
    ggml_set_input(m);
    g.sub_masks.push_back(m);
    return ggml_mul(ctx, x, m);
}

// Takes up to four dimensions, the room that e offers. The input flag tells the graph allocator
// that the tensor is filled from outside before the compute, so its memory must be there from the
// start.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    int64_t e[4] = {1, 1, 1, 1};
    int n = 0;
    for (int64_t v : ne) e[n++] = v;
    ggml_tensor* t = ggml_new_tensor(ctx, type, n, e);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The strided front: [n_frames, n_mels] features to [D, T'].
ggml_tensor* build_front(Builder& b, const Weights& w, const HParams& hp, const EncoderConfig& cfg, EncoderGraph& g,
                         bool dump) {
    ggml_context* ctx = b.ctx;
    // For an odd kernel this pads half of it on each side, for example 1 for a kernel of 3.
    const int s = hp.subsampling_stride, p = (hp.subsampling_kernel - 1) / 2;
    ggml_tensor* x = transpose_cont(ctx, g.mel_in);  // [n_mels, n_frames]
    // Seen as an image, the mel bins are the width and time is the height, so a stride shrinks
    // both.
    x = ggml_reshape_4d(ctx, x, hp.n_mels, cfg.n_frames, 1, 1);
    int32_t T = cfg.n_frames, V = cfg.n_valid;
    x = conformer::add_conv_bias(ctx, conformer::conv_2d_f32(ctx, w.pre_conv0_w, x, s, s, p, p, 1, 1), w.pre_conv0_b);
    // The padded length and the valid length go through the same formula, which keeps the mask in
    // step with what the convolution really put out.
    T = subsample_stage(T, hp), V = subsample_stage(V, hp);
    // Masking before the activation is enough, since SiLU maps 0 to 0. Without the mask, values
    // from the padding would reach valid frames through the next strided kernel.
    x = ggml_silu(ctx, sub_mask(ctx, x, T, V, g));
    // Stage 0 is the plain convolution above, so stage j uses the depthwise and pointwise weights
    // at index j - 1.
    for (int32_t j = 1; j < hp.subsampling_stages; ++j) {
        const size_t i = static_cast<size_t>(j - 1);
        x = cfg.depthwise_direct ? conformer::conv_2d_dw_direct_f32(ctx, w.pre_dw_w[i], x, s, s, p, p, 1, 1)
                                 : conformer::conv_2d_dw_f32(ctx, w.pre_dw_w[i], x, s, s, p, p, 1, 1);
        x = conformer::add_conv_bias(ctx, x, w.pre_dw_b[i]);
        T = subsample_stage(T, hp), V = subsample_stage(V, hp);
        x = sub_mask(ctx, x, T, V, g);
        const int64_t width = x->ne[0], Cs = x->ne[2];
        if (cfg.pointwise_direct) {
            // A 1x1 convolution is a matrix product over the channels. Channels move to the front,
            // all width * T positions become columns of one product, and the result is permuted
            // back to the layout of the other branch.
            ggml_tensor* cf = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [Cs, width, T]
            ggml_tensor* y = linear(ctx, ggml_reshape_2d(ctx, w.pre_pw_w[i], Cs, Cs),
                                    ggml_reshape_2d(ctx, cf, Cs, width * T), nullptr);
            y = ggml_reshape_3d(ctx, y, Cs, width, T);
            x = ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));  // [width, T, Cs]
        } else {
            x = conformer::conv_2d_f32(ctx, w.pre_pw_w[i], x, 1, 1, 0, 0, 1, 1);
        }
        // The reshape gives both branches the same four-dimensional shape before the bias is
        // added.
        x = conformer::add_conv_bias(ctx, ggml_reshape_4d(ctx, x, width, T, Cs, 1), w.pre_pw_b[i]);
        // A second mask of the same length is needed because the pointwise bias makes the zeroed
        // padding frames nonzero again. Three stages therefore record 1 + 2 * 2 = 5 mask entries.
        x = ggml_silu(ctx, sub_mask(ctx, x, T, V, g));
    }
    // The rest of the encoder takes its frame counts from these two fields, so the front has to be
    // built before the rotary inputs, the masks and the heads.
    g.n_enc_frames = T;
    g.n_enc_valid = V;
    const int64_t F = x->ne[0], Cs = x->ne[2];
    // Flattens each time step with the frequency index running fastest inside each channel; the
    // output projection's weights are tied to this order.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [F', Cs, T']
    x = linear(ctx, w.pre_out_w, ggml_reshape_2d(ctx, x, F * Cs, T), w.pre_out_b);
    return b.keep(x, "enc.pre_encode.out", dump);
}

// One set of graph inputs shared by all encoder blocks. Both masks stay null when the batch has no
// padded frames, and the blocks then leave out the masking.
struct BlockInputs {
    ggml_tensor* cos = nullptr;  // [hd, 1, T']
    ggml_tensor* sin = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* conv_mask = nullptr;
};

// Adds four residual branches to x in a fixed order: a scaled feed-forward, self-attention,
// convolution and a second scaled feed-forward. Each branch normalises its own input, so x itself
// runs through the block without being normalised and the caller applies a final norm after the
// last one.
ggml_tensor* encoder_block(Builder& b, const EncBlock& w, const HParams& hp, ggml_tensor* x, const BlockInputs& in,
                           int layer, const DumpFlags& f) {
    ggml_context* ctx = b.ctx;
    const float eps = hp.enc_rms_norm_eps, scale = hp.enc_ffn_residual_scale;
    const int64_t D = hp.enc_d_model, hd = hp.enc_head_dim, H = hp.enc_n_heads, T = x->ne[1];
    const std::string name = "enc.block." + std::to_string(layer);
    const bool internals = f.block_internals && is_dump_block(hp, layer);

    ggml_tensor* h = b.keep(rms(ctx, x, w.norm_ff1, eps), name + ".ff1.norm", internals);
    ggml_tensor* ff = b.ffn(h, w.ff1_gate_w, w.ff1_gate_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b,
                            w.ff1_gate_up_w, w.ff1_gate_up_b, internals, name + ".ff1");
    x = ggml_add(ctx, x, ggml_scale(ctx, ff, scale));

    h = b.keep(rms(ctx, x, w.norm_attn, eps), name + ".attn.norm", internals);
    ggml_tensor *q, *k, *v;
    if (w.qkv_w) {
        ggml_tensor* y = linear(ctx, w.qkv_w, h, nullptr);  // [3D, T]
        const size_t es = ggml_element_size(y);
        // The packed product stacks q, k and v in each frame. With 8 heads of 64 values, D is 512,
        // so k begins at value 512 and v at 1024. Frames lie 3D values apart, which leaves these
        // views non-contiguous.
        q = ggml_view_3d(ctx, y, hd, H, T, hd * es, y->nb[1], 0);
        k = ggml_view_3d(ctx, y, hd, H, T, hd * es, y->nb[1], static_cast<size_t>(D) * es);
        v = ggml_view_3d(ctx, y, hd, H, T, hd * es, y->nb[1], static_cast<size_t>(2 * D) * es);
    } else {
        q = ggml_reshape_3d(ctx, linear(ctx, w.q_w, h, nullptr), hd, H, T);
        k = ggml_reshape_3d(ctx, linear(ctx, w.k_w, h, nullptr), hd, H, T);
        v = ggml_reshape_3d(ctx, linear(ctx, w.v_w, h, nullptr), hd, H, T);
    }
    // Queries and keys are normalised per head and rotated; the values enter the attention as
    // projected.
    q = norm_rope(ctx, q, w.q_norm, eps, in.cos, in.sin);
    k = norm_rope(ctx, k, w.k_norm, eps, in.cos, in.sin);
    // Computed in double and rounded once; a head size of 64 gives 0.125.
    const float attn_scale = static_cast<float>(std::pow(static_cast<double>(hd), -0.5));
    // The permutation turns [hd, H, T] into [hd, T, H], so that each head becomes a matrix of its
    // own.
    ggml_tensor* o = graph::attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                      ggml_permute(ctx, v, 0, 2, 1, 3), {nullptr, in.attn_mask}, false, attn_scale);
    o = b.keep(linear(ctx, w.out_w, ggml_reshape_2d(ctx, o, D, T), w.out_b), name + ".attn.out", internals);
    x = ggml_add(ctx, x, o);

    h = b.keep(rms(ctx, x, w.norm_conv, eps), name + ".conv.norm", internals);
    ggml_tensor* gated = graph::sigmoid_glu(ctx, linear(ctx, w.pw1_w, h, w.pw1_b));  // [D, T]
    // The depthwise kernel mixes neighbouring frames, so the padding must be zeroed before it runs
    // and not after.
    if (in.conv_mask) gated = ggml_mul(ctx, gated, in.conv_mask);
    // The reshape to [D, T] below needs the length unchanged, hence an odd kernel: 9 pads 4 on
    // each side and gives T + 8 - 8, whereas 8 would pad 3 and lose a frame.
    const int pad = (hp.conv_kernel - 1) / 2;
    ggml_tensor* kernel = ggml_reshape_2d(ctx, w.dw_w, hp.conv_kernel, D);
    ggml_tensor* y = ggml_reshape_2d(ctx, conformer::conv_1d_dw_channels(ctx, kernel, gated, 1, pad, 1), D, T);
    if (w.dw_b) y = ggml_add(ctx, y, w.dw_b);
    // The normalisation is a fixed multiply and add per channel from stored weights. It computes
    // no statistics from the input, so a frame's result does not depend on how many frames there
    // are.
    y = ggml_silu(ctx, ggml_add(ctx, ggml_mul(ctx, y, w.bn_scale), w.bn_shift));
    y = b.keep(linear(ctx, w.pw2_w, y, w.pw2_b), name + ".conv.out", internals);
    x = ggml_add(ctx, x, y);

    h = b.keep(rms(ctx, x, w.norm_ff2, eps), name + ".ff2.norm", internals);
    ff = b.ffn(h, w.ff2_gate_w, w.ff2_gate_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b, w.ff2_gate_up_w,
               w.ff2_gate_up_b, internals, name + ".ff2");
    x = ggml_add(ctx, x, ggml_scale(ctx, ff, scale));
    return b.keep(x, name + ".out", f.all_block_outputs || (f.dump_block_outputs && is_dump_block(hp, layer)));
}

// The word-boundary head on the block output `src` [D, T'] and the features: [2, n_valid].
ggml_tensor* boundary_head(Builder& b, const Weights& w, const HParams& hp, const EncoderConfig& cfg,
                           const EncoderGraph& g, ggml_tensor* src, bool dump) {
    ggml_context* ctx = b.ctx;
    const int64_t Hb = hp.boundary_hidden, M = cfg.n_valid, r = hp.subsampling_factor, Vp = g.n_enc_valid;
    // Takes the valid encoder frames alone, so nothing computed for padding reaches this head.
    ggml_tensor* e = linear(ctx, w.bnd_enc_proj_w, ggml_view_2d(ctx, src, src->ne[0], Vp, src->nb[1], 0),
                            w.bnd_enc_proj_b);
    b.keep(e, "wbh.enc_proj", dump);
    // Brings the encoder frames back to the mel rate by repeating each one r times. The sub-frame
    // embedding then tells the copies apart: with r = 8, column 19 is frame 2, copy 3.
    e = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, e, Hb, 1, Vp), Hb, r, Vp, 1);
    e = ggml_reshape_2d(ctx, ggml_add(ctx, e, w.bnd_subframe_emb), Hb, r * Vp);
    // Rounding up in the front can give more columns than mel frames. With r = 8, 13 encoder
    // frames and M = 100, the 104 columns are cut to 100; r * Vp must not be below M, or the sum
    // with the mel branch would not fit.
    if (M < r * Vp) e = ggml_view_2d(ctx, e, Hb, M, e->nb[1], 0);

    const int pad_m = (hp.boundary_mel_kernel - 1) / 2;
    // The rows keep the stride of the padded input, so this view has gaps whenever M is shorter
    // than n_frames; both branches below copy it before use.
    ggml_tensor* mel = ggml_view_2d(ctx, g.mel_in, M, hp.n_mels, g.mel_in->nb[1], 0);  // [M, n_mels]
    ggml_tensor* mp;
    if (cfg.boundary_taps) {
        mp = conv1d_taps(ctx, w.bnd_mel_proj_w, transpose_cont(ctx, mel), pad_m, 1);
    } else {
        mp = conformer::conv_1d_f32(ctx, w.bnd_mel_proj_w, ggml_reshape_3d(ctx, ggml_cont(ctx, mel), M, hp.n_mels, 1),
                                    1, pad_m, 1);
        // The library convolution puts time first, whereas the tap version already returns [Hb,
        // M]; this transpose makes the two agree.
        mp = transpose_cont(ctx, ggml_reshape_2d(ctx, mp, M, Hb));
    }
    mp = b.keep(ggml_add(ctx, mp, w.bnd_mel_proj_b), "wbh.mel_proj", dump);
    ggml_tensor* y = ggml_add(ctx, mp, e);  // [Hb, M]

    for (size_t j = 0; j < w.bnd_blocks.size(); ++j) {
        const BoundaryBlock& blk = w.bnd_blocks[j];
        // The division comes first: kernel 3 with dilation 4 gives 1 * 4 = 4 on each side, which
        // keeps M frames. Reordering it to kernel * d / 2 would give 6.
        const int d = hp.boundary_dilations[j], pad = hp.boundary_kernel / 2 * d;
        // A single group spans all channels and all M frames, so the mean and variance depend on
        // the length. This is why the head works on valid frames and not on the padded width.
        ggml_tensor* n = cfg.boundary_taps
                             ? group_norm_by_hand(ctx, y, hp.boundary_gn_eps)
                             : ggml_reshape_2d(ctx, ggml_group_norm(ctx, ggml_reshape_3d(ctx, y, Hb, M, 1), 1,
                                                                    hp.boundary_gn_eps),
                                               Hb, M);
        n = ggml_add(ctx, ggml_mul(ctx, n, blk.norm_w), blk.norm_b);
        ggml_tensor* c;
        if (cfg.boundary_taps) {
            c = conv1d_taps(ctx, blk.conv_w, n, pad, d);
        } else {
            c = conformer::conv_1d_f32(ctx, blk.conv_w, ggml_reshape_3d(ctx, transpose_cont(ctx, n), M, Hb, 1), 1, pad,
                                       d);
            c = transpose_cont(ctx, ggml_reshape_2d(ctx, c, M, Hb));
        }
        c = ggml_gelu_erf(ctx, ggml_add(ctx, c, blk.conv_b));
        // The block output is added to its input, so every convolution has to keep the shape [Hb,
        // M].
        y = ggml_add(ctx, y, linear(ctx, blk.pw_w, c, blk.pw_b));
        b.keep(y, "wbh.block." + std::to_string(j) + ".out", dump);
    }
    return linear(ctx, w.bnd_cls_w, y, w.bnd_cls_b);
}

}  // namespace

// Fills count rows of dim values, one row per position, each holding the half-length list of
// angles twice. For theta 10000 and dim 4 the frequencies are 1 and 0.01, so the row of position 3
// is cos 3, cos 0.03, cos 3, cos 0.03, and likewise for the sines. Zero or negative sizes give
// empty tables.
void rope_tables(float theta, int dim, int first_pos, int count, std::vector<float>& cos, std::vector<float>& sin) {
    const int half = dim >= 2 ? dim / 2 : 0;
    std::vector<float> inv(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i)
        inv[static_cast<size_t>(i)] =
            1.0f / static_cast<float>(std::pow(static_cast<double>(theta),
                                               static_cast<double>(static_cast<float>(2 * i) / static_cast<float>(dim))));
    const size_t n = static_cast<size_t>(count > 0 ? count : 0) * static_cast<size_t>(dim > 0 ? dim : 0);
    // Resizes and clears whatever the vectors held, so callers can reuse the same pair for several
    // streams.
    cos.assign(n, 0.0f);
    sin.assign(n, 0.0f);
    for (int p = 0; p < count; ++p)
        for (int i = 0; i < half; ++i) {
            // The angle is rounded to float before the cosine is taken in double. For large
            // positions that rounding shows in the result, so moving the casts would change the
            // tables.
            const float angle = inv[static_cast<size_t>(i)] * static_cast<float>(first_pos + p);
            const size_t at = static_cast<size_t>(p) * static_cast<size_t>(dim) + static_cast<size_t>(i);
            cos[at] = cos[at + static_cast<size_t>(half)] = static_cast<float>(std::cos(static_cast<double>(angle)));
            sin[at] = sin[at + static_cast<size_t>(half)] = static_cast<float>(std::sin(static_cast<double>(angle)));
        }
}

// Describes the computation without running it. The caller has to allocate the graph and then call
// fill_encoder_inputs, because the masks and rotary tables created here hold no data yet.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const EncoderConfig& cfg) {
    EncoderGraph g;
    Builder b(ctx, g.dumps);
    const DumpFlags f = dump_flags(cfg.dump_level, cfg.long_form_piece);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    g.mel_in = input(ctx, GGML_TYPE_F32, {cfg.n_frames, hp.n_mels}, "enc.mel.in");

    ggml_tensor* x = build_front(b, w, hp, cfg, g, f.pre_encode);
    const int64_t T = g.n_enc_frames, hd = hp.enc_head_dim;
    g.rope_cos = input(ctx, GGML_TYPE_F32, {hd, T}, "enc.rope.cos");
    g.rope_sin = input(ctx, GGML_TYPE_F32, {hd, T}, "enc.rope.sin");
    BlockInputs in;
    in.cos = ggml_reshape_3d(ctx, g.rope_cos, hd, 1, T);
    in.sin = ggml_reshape_3d(ctx, g.rope_sin, hd, 1, T);
    // With no padding the masks are not created at all, and their null pointers tell
    // fill_encoder_inputs to skip them.
    if (g.n_enc_valid < T) {
        g.attn_mask = in.attn_mask = input(ctx, GGML_TYPE_F32, {T, T}, "enc.attn_mask");
        g.conv_mask = in.conv_mask = input(ctx, GGML_TYPE_F32, {1, T}, "enc.conv_mask");
    }

    ggml_tensor *ctc_src = nullptr, *bnd_src = nullptr;
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(b, w.enc_blocks[static_cast<size_t>(i)], hp, x, in, i, f);
        // The heads read the raw output of one block each, counted from 0. Both layer numbers must
        // lie below enc_n_layers when word heads are requested, otherwise the source stays null.
        if (i == hp.ctc_layer) ctc_src = x;
        if (i == hp.boundary_layer) bnd_src = x;
    }
    x = b.keep(rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps), "enc.final", f.encoder_final);
    g.enc_out = b.keep(ggml_mul_mat(ctx, w.enc_dec_proj, x), "enc_dec_proj.out", f.pre_encode);
    // Marks the tensor as an output, so the allocator does not reuse its memory for later nodes
    // such as those of the heads.
    ggml_set_output(g.enc_out);
    ggml_build_forward_expand(g.graph, g.enc_out);

    // The encoder output does not depend on the heads, so they need their own expansion into the
    // graph; a run without word timestamps can leave out their cost.
    if (cfg.with_word_heads) {
        g.ctc_logits = b.keep(linear(ctx, w.ctc_w, ctc_src, w.ctc_b), "ctc.logits", f.heads);
        ggml_set_output(g.ctc_logits);
        ggml_build_forward_expand(g.graph, g.ctc_logits);
        g.boundary_logits = boundary_head(b, w, hp, cfg, g, bnd_src, f.boundary_internals);
        b.keep(g.boundary_logits, "wbh.logits", f.heads);
        ggml_set_output(g.boundary_logits);
        ggml_build_forward_expand(g.graph, g.boundary_logits);
    }
    b.expand_dumps(g.graph);
    return g;
}

// Must run after the graph's tensors have memory and before the compute. The optional pointers
// receive the rotary tables for a caller that wants to keep them.
void fill_encoder_inputs(const EncoderGraph& g, const HParams& hp, std::vector<float>* cos_out,
                         std::vector<float>* sin_out) {
    std::vector<float> v;
    for (size_t i = 0; i < g.sub_masks.size(); ++i) {
        ggml_tensor* m = g.sub_masks[i];
        if (!m) continue;
        const int64_t n = m->ne[1];
        v.assign(static_cast<size_t>(n), 0.0f);
        // The clamp keeps the fill inside the mask even if the recorded length is negative or
        // longer than the mask.
        std::fill(v.begin(), v.begin() + std::clamp<int64_t>(g.sub_lengths[i], 0, n), 1.0f);
        graph::upload(m, v.data(), 0, ggml_nbytes(m));
    }
    const int64_t T = g.n_enc_frames, Vp = g.n_enc_valid;
    if (g.attn_mask) {
        v.assign(static_cast<size_t>(T * T), 0.0f);
        // Row r is a query and the columns are keys. With T = 4 and Vp = 3 each row is 0, 0, 0,
        // -inf, so the padding gets no weight in the softmax. Rows of padded queries look the same
        // and keep finite entries, which avoids a softmax over nothing but -inf.
        for (int64_t r = 0; r < T; ++r)
            std::fill(v.begin() + r * T + Vp, v.begin() + (r + 1) * T, -std::numeric_limits<float>::infinity());
        graph::upload(g.attn_mask, v.data(), 0, ggml_nbytes(g.attn_mask));
    }
    if (g.conv_mask) {
        v.assign(static_cast<size_t>(T), 0.0f);
        std::fill(v.begin(), v.begin() + Vp, 1.0f);
        graph::upload(g.conv_mask, v.data(), 0, ggml_nbytes(g.conv_mask));
    }
    std::vector<float> cos, sin;
    rope_tables(hp.enc_rope_theta, hp.enc_head_dim, 0, static_cast<int>(T), cos, sin);
    graph::upload(g.rope_cos, cos.data(), 0, ggml_nbytes(g.rope_cos));
    graph::upload(g.rope_sin, sin.data(), 0, ggml_nbytes(g.rope_sin));
    // Moving empties the local vectors, so this has to follow the uploads.
    if (cos_out) *cos_out = std::move(cos);
    if (sin_out) *sin_out = std::move(sin);
}

// ---- KV cache ---------------------------------------------------------------------

bool KvCache::init(ggml_backend_t backend, const HParams& hp, int n_ctx_, int n_enc_, ggml_type type_) {
    // Releasing first makes a repeated init possible, and it means a rejected argument leaves an
    // empty cache and not the previous one.
    free();
    if (!backend || n_ctx_ < 1 || n_enc_ < 1 || (type_ != GGML_TYPE_F32 && type_ != GGML_TYPE_F16)) return false;
    // The last field turns off data allocation, so this context holds tensor headers alone and the
    // contents go to the backend buffer below.
    ggml_init_params p{8 * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(p);
    if (!ctx) return false;
    const int64_t D = hp.dec_head_dim, G = hp.dec_n_kv_heads, H = hp.dec_n_heads, L = hp.dec_n_layers;
    // Keys are stored with one row per token, values transposed with one column per token. A token
    // at position p therefore fills one contiguous key row per head, but single values n_ctx
    // elements apart in self_v.
    self_k = ggml_new_tensor_4d(ctx, type_, D, n_ctx_, G, L);
    self_v = ggml_new_tensor_4d(ctx, type_, n_ctx_, D, G, L);
    // The cross tensors have one entry per query head, H, while the self tensors use the G
    // key-value heads.
    cross_k = ggml_new_tensor_4d(ctx, type_, D, n_enc_, H, L);
    cross_v = ggml_new_tensor_4d(ctx, type_, n_enc_, D, H, L);
    ggml_set_name(self_k, "dec.cache.self_k");
    ggml_set_name(self_v, "dec.cache.self_v");
    ggml_set_name(cross_k, "dec.cache.cross_k");
    ggml_set_name(cross_v, "dec.cache.cross_v");
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer) {
        free();
        return false;
    }
    // The static graph's attention also covers slots that hold no token yet. The mask adds -inf to
    // their scores, which would not remove a NaN left over in uncleared memory.
    ggml_backend_buffer_clear(buffer, 0);
    // The sizes are set after the allocation has succeeded, so n_ctx stays 0 in a cache that could
    // not be created.
    n_ctx = n_ctx_;
    n_enc = n_enc_;
    type = type_;
    return true;
}

// Returns the object to its initial state, so it can be called repeatedly and from a half-finished
// init, where ctx exists but the buffer does not.
void KvCache::free() noexcept {
    safe_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    buffer = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    type = GGML_TYPE_F32;
    n_ctx = n_enc = 0;
}

// ---- Decoder graphs ---------------------------------------------------------------

std::pair<ggml_cgraph*, ggml_tensor*> build_cross_kv_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                            KvCache& kv) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, k_cross_nodes, false);
    const int64_t M = hp.dec_d_model, D = hp.dec_head_dim, H = hp.dec_n_heads, n = kv.n_enc;
    // The input width is the cache's n_enc, so the encoder output uploaded here must have exactly
    // that many frames.
    ggml_tensor* enc = input(ctx, GGML_TYPE_F32, {M, n}, "dec.cross.enc_in");
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const DecBlock& b = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor* K = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_k_w, enc), D, H, n);
        // Only the keys are normalised, with the same per-head norm type that the decoder applies
        // to its cross queries. No rotation takes place on either side of the cross-attention.
        K = rms(ctx, K, b.cross_k_norm, hp.dec_rms_norm_eps);
        ggml_tensor* k_dst = ggml_view_3d(ctx, kv.cross_k, D, n, H, kv.cross_k->nb[1], kv.cross_k->nb[2],
                                          static_cast<size_t>(l) * kv.cross_k->nb[3]);
        // The copy writes through a view straight into layer l of the cache, converting to its
        // element type on the way. No later node uses the copy, so without this expansion it would
        // not run.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_permute(ctx, K, 0, 2, 1, 3), k_dst));
        ggml_tensor* V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_v_w, enc), D, H, n);
        ggml_tensor* v_dst = ggml_view_3d(ctx, kv.cross_v, n, D, H, kv.cross_v->nb[1], kv.cross_v->nb[2],
                                          static_cast<size_t>(l) * kv.cross_v->nb[3]);
        // The permutation turns [D, H, n] into [n, D, H], the transposed layout of the value
        // cache.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_permute(ctx, V, 1, 2, 0, 3), v_dst));
    }
    return {gf, enc};
}

// Builds one decoder pass for several streams. Tokens are laid out stream after stream, so
// projections and feed-forwards run once over all N columns, while attention is built per stream
// because each has its own cache. A positive opts.n_ctx selects the static form, whose shapes do
// not depend on how many tokens are cached, so it can serve step after step; the dynamic form has
// n_past built into its views and masks.
DecodeGraph build_decode_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const std::vector<DecStream>& streams, const DecodeOptions& opts) {
    DecodeGraph g;
    Builder b(ctx, g.dumps);
    const bool is_static = opts.n_ctx > 0;
    // In the static form T has to be 1, since each stream gets one key row index and one position
    // per token.
    const int64_t T = opts.n_tokens, S = static_cast<int64_t>(streams.size()), N = T * S;
    const int64_t D = hp.dec_head_dim, H = hp.dec_n_heads, G = hp.dec_n_kv_heads;
    const float eps = hp.dec_rms_norm_eps;
    const float kq_scale = 1.0f / std::sqrt(static_cast<float>(D));
    g.graph = ggml_new_graph_custom(ctx, k_decoder_nodes, false);
    g.tokens = input(ctx, GGML_TYPE_I32, {N}, "dec.tokens");
    ggml_tensor *cos = nullptr, *sin = nullptr;
    if (is_static) {
        g.positions = input(ctx, GGML_TYPE_I32, {N}, "dec.positions");
        for (int64_t s = 0; s < S; ++s) {
            const int C = streams[static_cast<size_t>(s)].kv->n_ctx;
            // A span outside 1 .. C falls back to the full cache: with C = 1024, 256 is kept,
            // while 0 or 2000 becomes 1024. The one field g.span serves all streams, so their
            // caches should have equal n_ctx.
            g.span = opts.kv_span > 0 && opts.kv_span <= C ? opts.kv_span : C;
            char name[48];
            std::snprintf(name, sizeof name, "dec.k_rows.%lld", static_cast<long long>(s));
            g.k_rows.push_back(input(ctx, GGML_TYPE_I64, {1}, name));
            std::snprintf(name, sizeof name, "dec.v_rows.%lld", static_cast<long long>(s));
            // The value cache is transposed, so one token touches D * G separate places and needs
            // an index for each.
            g.v_rows.push_back(input(ctx, GGML_TYPE_I64, {D * G}, name));
            std::snprintf(name, sizeof name, "dec.kv_mask.%lld", static_cast<long long>(s));
            g.kv_masks.push_back(input(ctx, GGML_TYPE_F32, {g.span, 1}, name));
        }
    } else {
        g.rope_cos = input(ctx, GGML_TYPE_F32, {D, N}, "dec.rope.cos");
        g.rope_sin = input(ctx, GGML_TYPE_F32, {D, N}, "dec.rope.sin");
        cos = ggml_reshape_3d(ctx, g.rope_cos, D, 1, N);
        sin = ggml_reshape_3d(ctx, g.rope_sin, D, 1, N);
        // A single token may see everything cached up to itself, so it needs no mask. For T > 1
        // one mask, sized from the first stream, is shared, which requires the same n_past in all
        // streams.
        if (T > 1)
            g.causal_mask =
                input(ctx, GGML_TYPE_F32, {streams.empty() ? T : streams[0].n_past + T, T}, "dec.causal_mask");
    }
    const auto rotate = [&](ggml_tensor* t) {
        if (!is_static) return rope(ctx, t, cos, sin);
        // The NEOX type pairs entry i with i + D / 2, as rope does, so both forms rotate alike.
        // Here ggml derives the angles from integer positions, and a step has to upload one number
        // per stream instead of whole tables.
        return ggml_rope_ext(ctx, t, g.positions, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, 0,
                             hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    // Rows of stream s: the T tokens from s * T.
    const auto rows = [&](ggml_tensor* t, int64_t s) {
        // With T = 3, stream 2 starts at column 6. This is a view, so splitting the shared
        // projections costs no copy.
        return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], T, t->nb[1], t->nb[2], static_cast<size_t>(s * T) * t->nb[2]);
    };
    const auto heads_out = [&](ggml_tensor* o) { return ggml_reshape_2d(ctx, contiguous(ctx, o), D * H, T); };
    // Appends in stream order along the columns, which restores the layout of x for the residual
    // sum.
    const auto join = [&](ggml_tensor* acc, ggml_tensor* part) { return acc ? ggml_concat(ctx, acc, part, 1) : part; };

    ggml_tensor* x = b.keep(ggml_get_rows(ctx, w.dec_embed, g.tokens), "dec.token_emb", opts.dump_blocks);
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        const DecBlock& blk = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor* h = rms(ctx, x, blk.norm_self, eps);
        ggml_tensor *q, *k, *v;
        if (blk.self_qkv_w) {
            ggml_tensor* y = linear(ctx, blk.self_qkv_w, h, nullptr);
            const size_t es = ggml_element_size(y);
            // Here the packed parts differ in width, D * H for q and D * G for k and v. With D =
            // 64, H = 8 and G = 2, k starts at value 512 and v at 640.
            q = ggml_view_3d(ctx, y, D, H, N, D * es, y->nb[1], 0);
            k = ggml_view_3d(ctx, y, D, G, N, D * es, y->nb[1], static_cast<size_t>(D * H) * es);
            v = ggml_view_3d(ctx, y, D, G, N, D * es, y->nb[1], static_cast<size_t>(D * (H + G)) * es);
        } else {
            q = ggml_reshape_3d(ctx, linear(ctx, blk.self_q_w, h, nullptr), D, H, N);
            k = ggml_reshape_3d(ctx, linear(ctx, blk.self_k_w, h, nullptr), D, G, N);
            v = ggml_reshape_3d(ctx, linear(ctx, blk.self_v_w, h, nullptr), D, G, N);
        }
        q = rotate(rms(ctx, q, blk.self_q_norm, eps));
        k = rotate(rms(ctx, k, blk.self_k_norm, eps));

        ggml_tensor* self_out = nullptr;
        for (int64_t s = 0; s < S; ++s) {
            const DecStream& st = streams[static_cast<size_t>(s)];
            const KvCache& kv = *st.kv;
            ggml_tensor *qs = rows(q, s), *ks = rows(k, s), *vs = rows(v, s);
            const size_t k_layer = static_cast<size_t>(l) * kv.self_k->nb[3];
            const size_t v_layer = static_cast<size_t>(l) * kv.self_v->nb[3];
            ggml_tensor *keys, *values, *mask;
            if (!is_static) {
                const int64_t p = st.n_past, n = p + T;
                ggml_tensor* k_dst = ggml_view_3d(ctx, kv.self_k, D, T, G, kv.self_k->nb[1], kv.self_k->nb[2],
                                                  k_layer + static_cast<size_t>(p) * kv.self_k->nb[1]);
                ggml_tensor* v_dst = ggml_view_3d(ctx, kv.self_v, T, D, G, kv.self_v->nb[1], kv.self_v->nb[2],
                                                  v_layer + static_cast<size_t>(p) * kv.self_v->nb[0]);
                // Both copies must enter the graph before the attention that reads the cache. The
                // views below refer to the cache tensors and not to these copies, so no graph edge
                // links them and the order of expansion alone makes the writes run first.
                ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_permute(ctx, ks, 0, 2, 1, 3), k_dst));
                ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_permute(ctx, vs, 1, 2, 0, 3), v_dst));
                // Spans the cached tokens and the T new ones, n in total, so the new tokens also
                // attend to themselves.
                keys = ggml_view_3d(ctx, kv.self_k, D, n, G, kv.self_k->nb[1], kv.self_k->nb[2], k_layer);
                values = ggml_view_3d(ctx, kv.self_v, n, D, G, kv.self_v->nb[1], kv.self_v->nb[2], v_layer);
                mask = T > 1 ? g.causal_mask : nullptr;
            } else {
                const int64_t C = kv.n_ctx;
                ggml_tensor* k_layer_view =
                    ggml_view_3d(ctx, kv.self_k, D, C, G, kv.self_k->nb[1], kv.self_k->nb[2], k_layer);
                // The single row index is applied to each of the G heads. Unlike in the dynamic
                // form, the views for the attention are taken from the result of the update, so
                // the dependency itself puts the write before the read.
                ggml_tensor* k_set = ggml_set_rows(ctx, k_layer_view, ggml_cont(ctx, ggml_permute(ctx, ks, 0, 2, 1, 3)),
                                                   g.k_rows[static_cast<size_t>(s)]);
                // Treats the layer's values as rows of one element, so that ggml_set_rows can
                // scatter a token's D * G values along the transposed layout.
                ggml_tensor* v_flat = ggml_view_2d(ctx, kv.self_v, 1, C * D * G, ggml_element_size(kv.self_v), v_layer);
                ggml_tensor* v_set = ggml_set_rows(ctx, v_flat, ggml_reshape_2d(ctx, contiguous(ctx, vs), 1, D * G),
                                                   g.v_rows[static_cast<size_t>(s)]);
                // Reads the first g.span slots alone, which saves work on an early step but
                // requires n_past to be below the span.
                keys = ggml_view_3d(ctx, k_set, D, g.span, G, k_set->nb[1], k_set->nb[2], 0);
                // v_set has the flat shape with one element per row, so the strides must come from
                // the cache tensor itself.
                values = ggml_view_3d(ctx, v_set, g.span, D, G, kv.self_v->nb[1], kv.self_v->nb[2], 0);
                mask = g.kv_masks[static_cast<size_t>(s)];
            }
            ggml_tensor* o = graph::attention_vt(ctx, ggml_permute(ctx, qs, 0, 2, 1, 3), keys, values,
                                                 {nullptr, mask}, kq_scale);
            self_out = join(self_out, heads_out(o));
        }
        x = ggml_add(ctx, x, linear(ctx, blk.self_out_w, self_out, nullptr));

        h = rms(ctx, x, blk.norm_cross, eps);
        ggml_tensor* qc =
            rms(ctx, ggml_reshape_3d(ctx, linear(ctx, blk.cross_q_w, h, nullptr), D, H, N), blk.cross_q_norm, eps);
        ggml_tensor* cross_out = nullptr;
        for (int64_t s = 0; s < S; ++s) {
            const KvCache& kv = *streams[static_cast<size_t>(s)].kv;
            const size_t k_layer = static_cast<size_t>(l) * kv.cross_k->nb[3];
            const size_t v_layer = static_cast<size_t>(l) * kv.cross_v->nb[3];
            ggml_tensor* keys =
                ggml_view_3d(ctx, kv.cross_k, D, kv.n_enc, H, kv.cross_k->nb[1], kv.cross_k->nb[2], k_layer);
            ggml_tensor* values =
                ggml_view_3d(ctx, kv.cross_v, kv.n_enc, D, H, kv.cross_v->nb[1], kv.cross_v->nb[2], v_layer);
            // No mask is passed, so all n_enc frames are attended to. The cache must be sized to
            // the frames that count and filled by the cross graph before this one runs.
            ggml_tensor* o = graph::attention_vt(ctx, ggml_permute(ctx, rows(qc, s), 0, 2, 1, 3), keys, values,
                                                 {nullptr, nullptr}, kq_scale);
            cross_out = join(cross_out, heads_out(o));
        }
        x = ggml_add(ctx, x, linear(ctx, blk.cross_out_w, cross_out, nullptr));

        h = rms(ctx, x, blk.norm_ff, eps);
        // The same choice between packed and separate halves as in Builder::ffn, here without
        // biases.
        ggml_tensor* gu = blk.ffn_gate_up_w ? ggml_swiglu(ctx, linear(ctx, blk.ffn_gate_up_w, h, nullptr))
                                            : ggml_swiglu_split(ctx, linear(ctx, blk.ffn_gate_w, h, nullptr),
                                                                linear(ctx, blk.ffn_up_w, h, nullptr));
        const std::string name = "dec.block." + std::to_string(l);
        b.keep(gu, name + ".mlp.swiglu", opts.dump_swiglu);
        x = b.keep(ggml_add(ctx, x, linear(ctx, blk.ffn_down_w, gu, nullptr)), name + ".out", opts.dump_blocks);
    }
    ggml_tensor* h = b.keep(rms(ctx, x, w.dec_final_norm, eps), "dec.out_before_head", opts.dump_blocks);
    // The embedding matrix serves a second time as the output projection, so its rows map a hidden
    // state to one score per token.
    g.logits = b.keep(linear(ctx, w.dec_embed, h, nullptr), "dec.logits_raw", opts.dump_blocks);
    ggml_set_output(g.logits);
    // Picks the best token inside the graph, so a greedy step can read back one index per column.
    // The logits are marked as an output as well and stay readable.
    g.argmax = graph::argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    // The argmax depends on the logits and through them on all layers, so this one call pulls in
    // everything not yet expanded.
    ggml_build_forward_expand(g.graph, g.argmax);
    b.expand_dumps(g.graph);
    return g;
}

// Serves the dynamic form, as it writes the rotary tables that the static form does not create.
// The tokens must hold n_tokens ids per stream, stream after stream, and the n_past values must be
// those the graph was built with.
void fill_decode_inputs(const DecodeGraph& g, const HParams& hp, const std::vector<DecStream>& streams,
                        int32_t n_tokens, const std::vector<int32_t>& tokens) {
    graph::upload(g.tokens, tokens.data(), 0, ggml_nbytes(g.tokens));
    const size_t D = static_cast<size_t>(hp.dec_head_dim), T = static_cast<size_t>(n_tokens);
    std::vector<float> all_cos(D * T * streams.size()), all_sin(all_cos.size()), cos, sin;
    for (size_t s = 0; s < streams.size(); ++s) {
        // Each stream continues at its own position, so its table starts at its n_past and is
        // placed behind those of the streams before it.
        rope_tables(hp.dec_rope_theta, hp.dec_head_dim, streams[s].n_past, n_tokens, cos, sin);
        std::copy(cos.begin(), cos.end(), all_cos.begin() + static_cast<std::ptrdiff_t>(s * T * D));
        std::copy(sin.begin(), sin.end(), all_sin.begin() + static_cast<std::ptrdiff_t>(s * T * D));
    }
    graph::upload(g.rope_cos, all_cos.data(), 0, ggml_nbytes(g.rope_cos));
    graph::upload(g.rope_sin, all_sin.data(), 0, ggml_nbytes(g.rope_sin));
    if (g.causal_mask) {
        const int64_t p = streams.empty() ? 0 : streams[0].n_past, n = p + n_tokens;
        std::vector<float> mask(static_cast<size_t>(n * n_tokens));
        for (int64_t r = 0; r < n_tokens; ++r)
            for (int64_t c = 0; c < n; ++c)
                mask[static_cast<size_t>(r * n + c)] = c <= p + r ? 0.0f : -std::numeric_limits<float>::infinity();
        graph::upload(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
    }
}

// Prepares the static graph for one more token per stream. Only input contents change between
// steps, so the caller advances n_past and calls this again without rebuilding the graph.
void fill_static_step_inputs(const DecodeGraph& g, const HParams& hp, const std::vector<DecStream>& streams,
                             const std::vector<int32_t>& tokens) {
    graph::upload(g.tokens, tokens.data(), 0, ggml_nbytes(g.tokens));
    std::vector<int32_t> positions(streams.size());
    for (size_t s = 0; s < streams.size(); ++s) positions[s] = streams[s].n_past;
    graph::upload(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    const int64_t DG = int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads;
    std::vector<int64_t> v_rows(static_cast<size_t>(DG));
    std::vector<float> mask(static_cast<size_t>(g.span));
    for (size_t s = 0; s < streams.size(); ++s) {
        const int64_t p = streams[s].n_past, C = streams[s].kv->n_ctx;
        graph::upload(g.k_rows[s], &p, 0, sizeof p);
        // Value j of the token goes to slot p of its own run of C elements: with p = 5 and C = 100
        // the rows are 5, 105, 205 and so on.
        for (int64_t j = 0; j < DG; ++j) v_rows[static_cast<size_t>(j)] = p + j * C;
        graph::upload(g.v_rows[s], v_rows.data(), 0, ggml_nbytes(g.v_rows[s]));
        for (int64_t i = 0; i < g.span; ++i)
            mask[static_cast<size_t>(i)] = i <= p ? 0.0f : -std::numeric_limits<float>::infinity();
        graph::upload(g.kv_masks[s], mask.data(), 0, ggml_nbytes(g.kv_masks[s]));
    }
}

}  // namespace ravlin::cohere_v2
