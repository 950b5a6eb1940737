/*
 * Builds the ggml nodes of one encoder block: optional first norm, attention whose values also
 * feed the memory branch, then a feed-forward tail with its own norm. The attention and block
 * builders run `checked` first and return null before adding a node; the helpers behind them read
 * widths and weights without testing again. sanm_ffn and sv_layer_norm check no geometry here, and
 * fsmn_branch compares only the kernel length. build_sinusoidal_pe stands apart: it fills a plain
 * float vector and touches no graph.
 */
#include "graph/sanm.h"

#include <cmath>

#include "ggml.h"
#include "graph/graph_ops.h"
#include "graph/sanm_ops.h"
#include "graph/shape_check.h"

namespace ravlin::sanm {

namespace {

using graph::linear;
using graph::ShapeCheck;
using graph::TypeRule;

constexpr const char* k_tag = "sanm block";

// Checks the input sequence, the widths and the weights for one builder call.
bool checked(const ggml_tensor* x, const SanmBlockView& view, const SanmBlockParams& p, int64_t d_in_expected) {
    ShapeCheck c(k_tag);
    c.require(x && x->type == GGML_TYPE_F32 && x->ne[3] == 1 && x->ne[1] > 0, "x must be an F32 sequence, got %s",
              graph::extents_text(x).c_str());
    // Reads x->ne, so it runs only after the requirement above has held. An expected width of 0
    // accepts any input width, which the projection and the bare attention rely on.
    if (c.ok() && d_in_expected > 0)
        c.require(x->ne[0] == d_in_expected, "x has width %lld, expected %lld", static_cast<long long>(x->ne[0]),
                  static_cast<long long>(d_in_expected));
    if (!c.report()) return false;
    // The actual width of x serves as d_in, so norm1 and qkv_w are matched against the sequence
    // really passed in.
    if (check_block_view(view, p, x->ne[0], k_tag) != RAVLIN_OK) return false;
    const int64_t T = x->ne[1], B = x->ne[2], H = p.n_heads;
    if (p.attn_mask)
        c.require(p.attn_mask->type == GGML_TYPE_F32 && graph::broadcasts(p.attn_mask, {T, T, H, B}),
                  "attn_mask %s does not broadcast over the scores [%lld, %lld, %lld, %lld]",
                  graph::extents_text(p.attn_mask).c_str(), static_cast<long long>(T), static_cast<long long>(T),
                  static_cast<long long>(H), static_cast<long long>(B));
    // Exact extents, no broadcasting: the memory op addresses the mask directly by frame and batch
    // entry, one factor for each.
    if (p.fsmn_mask)
        c.require(p.fsmn_mask->type == GGML_TYPE_F32 && p.fsmn_mask->ne[0] == 1 && p.fsmn_mask->ne[1] == T &&
                      p.fsmn_mask->ne[2] == B && p.fsmn_mask->ne[3] == 1,
                  "fsmn_mask must be F32 [1, %lld, %lld], got %s", static_cast<long long>(T),
                  static_cast<long long>(B), graph::extents_text(p.fsmn_mask).c_str());
    return c.report();
}

// relu(w1 · x + b1).
ggml_tensor* ffn_hidden(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& v) {
    return graph::linear_act(ctx, v.ffn_w1, x, v.ffn_b1, graph::Act::relu);
}

// The attention with its memory branch, plus `residual` when not null.
ggml_tensor* attention_unchecked(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& v,
                                 const SanmBlockParams& p, ggml_tensor* residual) {
    // d / H leaves no remainder because check_block_view has tested it: d = 512 with H = 4 gives
    // d_h = 128.
    const int64_t d = p.d_model, H = p.n_heads, d_h = d / H, T = x->ne[1], B = x->ne[2];
    ggml_tensor* qkv = linear(ctx, v.qkv_w, x, v.qkv_b);  // [3d, T, B]
    // Views one third of each 3d-wide row without copying: 0 query, 1 key, 2 value. The stride
    // stays that of the full row, so the rows of a part are not adjacent in memory. With d = 512,
    // part 2 starts 1024 elements into the row.
    auto part = [&](int i) { return ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], i * d * qkv->nb[0]); };
    // An attn_mask forces the product path even when use_flash is set.
    const bool flash = p.use_flash && !p.attn_mask;
    // Flash attention reads the heads in place; the product path needs them contiguous.
    auto heads = [&](int i) {
        if (!flash) return graph::split_heads(ctx, part(i), d_h, H);
        // Splits the row of part i into H heads inside the view; the permute then swaps heads and
        // time to give [d_h, T, H, B].
        ggml_tensor* h = ggml_view_4d(ctx, qkv, d_h, H, T, B, d_h * qkv->nb[0], qkv->nb[1], qkv->nb[2],
                                      i * d * qkv->nb[0]);  // [d_h, H, T, B]
        return ggml_permute(ctx, h, 0, 2, 1, 3);
    };
    ggml_tensor* Q = heads(0);
    ggml_tensor* K = heads(1);
    ggml_tensor* V = heads(2);
    // Scales by the width of one head, not of the model: d_h = 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_h));
    ggml_tensor* o = graph::attention(ctx, Q, K, V, {p.attn_mask, nullptr}, flash, scale);  // [d_h, H, T, B]
    // The heads of a frame lie next to each other, so d_h x H folds back into d.
    o = ggml_reshape_3d(ctx, o, d, T, B);
    // Output projection, its bias, the memory branch over the values and the residual: one node after the product.
    return memory_add(ctx, linear(ctx, v.out_w, o, nullptr), v.out_b, part(2), v.fsmn_w, p.fsmn_mask, residual);
}

// y + feed-forward(norm(y)).
ggml_tensor* ffn_tail(ggml_context* ctx, ggml_tensor* y, const SanmBlockView& v) {
    // Only the feed-forward input is normalised; y itself goes unnormalised into the sum below.
    ggml_tensor* h = ffn_hidden(ctx, sv_layer_norm(ctx, y, v.norm2_w, v.norm2_b), v);
    return graph::add_linear(ctx, y, v.ffn_w2, h, v.ffn_b2);
}

}  // namespace

// Checks in three stages, since each later one uses numbers the earlier one has established: first
// the scalars, then the tensors whose shapes follow from them, then those that depend on d_ff.
ravlin_status check_block_view(const SanmBlockView& v, const SanmBlockParams& p, int64_t d_in, const char* tag) {
    ShapeCheck c(tag ? tag : k_tag);
    c.require(p.d_model > 0 && p.n_heads > 0 && p.d_model % p.n_heads == 0,
              "d_model %d must be a positive multiple of n_heads %d", p.d_model, p.n_heads);
    // An odd length centres the window: K = 11 reaches 5 frames to either side.
    c.require(p.fsmn_kernel > 0 && p.fsmn_kernel % 2 == 1, "fsmn_kernel %d must be odd and positive", p.fsmn_kernel);
    c.require(d_in > 0, "input width %lld must be positive", static_cast<long long>(d_in));
    if (!c.ok()) return c.status();
    const int64_t d = p.d_model, K = p.fsmn_kernel;
    c.need(v.norm1_w, "norm1_w", {d_in}, TypeRule::f32).opt(v.norm1_b, "norm1_b", {d_in}, TypeRule::f32);
    c.need(v.qkv_w, "qkv_w", {d_in, 3 * d}, TypeRule::matrix).need(v.qkv_b, "qkv_b", {3 * d}, TypeRule::f32);
    c.need(v.out_w, "out_w", {d, d}, TypeRule::matrix).need(v.out_b, "out_b", {d}, TypeRule::f32);
    c.need(v.fsmn_w, "fsmn_w", {K, 1, d}, TypeRule::kernel);
    c.need(v.norm2_w, "norm2_w", {d}, TypeRule::f32).opt(v.norm2_b, "norm2_b", {d}, TypeRule::f32);
    // d_ff is no parameter but is read from ffn_w1, so this tensor has to pass before it is
    // dereferenced below.
    c.need_rows(v.ffn_w1, "ffn_w1", d, TypeRule::matrix);
    if (!c.ok()) return c.status();
    const int64_t d_ff = v.ffn_w1->ne[1];
    c.need(v.ffn_w1, "ffn_w1", {d, d_ff}, TypeRule::matrix).need(v.ffn_b1, "ffn_b1", {d_ff}, TypeRule::f32);
    c.need(v.ffn_w2, "ffn_w2", {d_ff, d}, TypeRule::matrix).need(v.ffn_b2, "ffn_b2", {d}, TypeRule::f32);
    return c.status();
}

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return graph::fused_layer_norm(ctx, x, w, b, 1e-12f);
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int kernel_size,
                         ggml_tensor* mask) {
    // Without projection and residual the node yields just the convolution plus v. A kernel of
    // another length than the caller announced gives null; the other extents are not compared
    // here.
    if (kernel->ne[0] != kernel_size) return nullptr;
    return memory_add(ctx, nullptr, nullptr, v, kernel, mask, nullptr);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
    // Any input width will do, as qkv_w maps it to 3d. norm1 is checked too, though x enters the
    // attention without it.
    if (!checked(x, view, params, 0)) return nullptr;
    return attention_unchecked(ctx, x, view, params, nullptr);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& v) {
    return linear(ctx, v.ffn_w2, ffn_hidden(ctx, x, v), v.ffn_b2);
}

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
    // x is added to a [d, T, B] result, so its width must equal d_model.
    if (!checked(x, view, params, params.d_model)) return nullptr;
    // The attention sees the normalised x, while the residual is x as it came in.
    ggml_tensor* y = attention_unchecked(ctx, sv_layer_norm(ctx, x, view.norm1_w, view.norm1_b), view, params, x);
    return ffn_tail(ctx, y, view);
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
    // The input may be wider or narrower than d (say 560 against 512), which rules out adding x to
    // the attention result.
    if (!checked(x, view, params, 0)) return nullptr;
    ggml_tensor* y =
        attention_unchecked(ctx, sv_layer_norm(ctx, x, view.norm1_w, view.norm1_b), view, params, nullptr);
    return ffn_tail(ctx, y, view);
}

void build_sinusoidal_pe(std::vector<float>& pe, int depth, int count) {
    // A depth or count that is not positive leaves the vector empty. The factors are widened
    // before multiplying, so the product is not formed in int.
    pe.assign(depth > 0 && count > 0 ? static_cast<size_t>(depth) * static_cast<size_t>(count) : 0, 0.0f);
    // Depths 1 to 3 keep their zeros: half would be 0 or 1, and half = 1 makes the divisor below
    // zero.
    if (count < 1 || depth < 4) return;
    const int half = depth / 2;
    const double step = -9.210340371976184 / (half - 1);  // -ln(10000) / (half - 1)
    std::vector<double> inv(static_cast<size_t>(half));
    // Rates fall geometrically from 1 to 1/10000: depth 4 has half = 2 and the rates 1 and 0.0001.
    for (int i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(i * step);
    for (int p = 1; p <= count; ++p) {
        float* row = pe.data() + static_cast<size_t>(p - 1) * static_cast<size_t>(depth);
        for (int i = 0; i < half; ++i) {
            const double a = p * inv[static_cast<size_t>(i)];
            row[i] = static_cast<float>(std::sin(a));
            // An odd depth leaves its last column at zero: depth 5 fills columns 0 to 3.
            row[half + i] = static_cast<float>(std::cos(a));
        }
    }
}

}  // namespace ravlin::sanm
