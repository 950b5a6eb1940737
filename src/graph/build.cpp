/*
 * Builds the shared pieces of ggml transformer graphs: norms, feed-forward layers, attention, a
 * pre-norm block and the store of cross-attention keys and values. Calls here record nodes and
 * compute nothing; the order in which nodes are expanded into the graph becomes their order of
 * execution. Helpers that just create nodes take the bare ggml context, while those that write to
 * the key/value cache take a GraphContext, because such writes must be expanded explicitly. Cross
 * attention reads what build_cross_fill stored, so that store has to run before it.
 */
#include "graph/build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "runtime/debug_dump.h"

namespace ravlin::graph {

GraphContext::GraphContext(ggml_context* c, int n_nodes, const char* stage, bool dumps)
    : ctx(c), stage_(stage ? stage : ""), dumps_(dumps && debug::enabled()) {
    // A null context skips graph creation, so gf must not be used after that.
    if (!ctx) return;
    gf = ggml_new_graph_custom(ctx, static_cast<size_t>(n_nodes), false);
    if (!gf && *stage_) log_msg(RAVLIN_LOG_ERROR, "%s: ggml_new_graph_custom failed", stage_);
}

// Use the returned tensor, not the argument: for a placed tensor it is a new view. With layer >=
// 0, name is a printf format taking one int, so "k-%d" with layer 3 becomes "k-3"; otherwise it is
// taken literally. Names longer than GGML_MAX_NAME - 1 are cut.
ggml_tensor* GraphContext::cb(ggml_tensor* t, const char* name, int layer) {
    if (!t) return t;
    // A tensor placed already (a model's weight, shared by its sessions) is
    // named and marked through a view of this graph's own.
    if (t->buffer && ctx) t = ggml_view_tensor(ctx, t);
    if (layer >= 0) {
        char buf[GGML_MAX_NAME];
        std::snprintf(buf, sizeof buf, name, layer);
        ggml_set_name(t, buf);
    } else {
        ggml_set_name(t, name);
    }
    if (dumps_ && t->type == GGML_TYPE_F32) {  // ids and F16 masks are named, not dumped
        debug::mark_tensor_for_dump(t);
        dumped_.push_back(t);
    }
    return t;
}

ggml_tensor* GraphContext::input(ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    int64_t e[4] = {1, 1, 1, 1};
    int n = 0;
    // Extents after the fourth are dropped and absent ones stay 1: {80, 100} gives n = 2 and e =
    // {80, 100, 1, 1}.
    for (int64_t v : ne)
        if (n < 4) e[n++] = v;
    ggml_tensor* t = ggml_new_tensor(ctx, type, n, e);
    ggml_set_input(t);
    return cb(t, name);
}

ggml_tensor* GraphContext::output(ggml_tensor* t) {
    // The output flag keeps the graph allocator from reusing this tensor's memory for later nodes,
    // so its values can still be read after the run.
    ggml_set_output(t);
    expand(t);
    return t;
}

void GraphContext::dump() const { dump_named(dumped_, stage_); }

void dump_named(const std::vector<ggml_tensor*>& tensors, const char* stage) {
    for (ggml_tensor* t : tensors) debug::dump_tensor(ggml_get_name(t), t, stage);
}

ggml_tensor* build_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, NormKind kind, float eps) {
    // The RMS form has no bias, so n.b is ignored here.
    if (kind == NormKind::rms) return rms_norm(ctx, x, n.w, eps);
    return layer_norm(ctx, x, n.w, n.b, eps);
}

namespace {

ggml_tensor* activate(ggml_context* ctx, ggml_tensor* x, Activation act) {
    switch (act) {
        case Activation::gelu: return ggml_gelu(ctx, x);
        case Activation::gelu_erf: return ggml_gelu_erf(ctx, x);
        case Activation::silu: return ggml_silu(ctx, x);
        case Activation::relu: return ggml_relu(ctx, x);
    }
    return x;
}

// [D, n] -> [d_h, 1, H, rows] for one token per row.
ggml_tensor* row_heads(ggml_context* ctx, ggml_tensor* x, int64_t d_h, int64_t H, int64_t rows) {
    // ggml_permute names the target place of each source axis: heads go to axis 2, rows to axis 3,
    // and the unit axis to 1. With the cache row as batch axis, each token attends within its own
    // row.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, d_h, H, rows), 0, 2, 3, 1));
}

ggml_glu_op glu_op(Activation act) {
    switch (act) {
        case Activation::gelu: return GGML_GLU_OP_GEGLU;
        case Activation::gelu_erf: return GGML_GLU_OP_GEGLU_ERF;
        case Activation::silu: return GGML_GLU_OP_SWIGLU;
        case Activation::relu: return GGML_GLU_OP_REGLU;
    }
    return GGML_GLU_OP_SWIGLU;
}

// [d_h * H, n] with the first n_rot components of each head rotated by the positions.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* t, int64_t d_h, const AttnShape& s) {
    // Without positions or rotated components the input comes back as it is, so callers can apply
    // this unconditionally.
    if (!s.rope_pos || s.n_rot <= 0) return t;
    const int64_t n = t->ne[1];
    // ggml_rope_ext expects the tokens on axis 2, one position for each, hence the split into
    // [d_h, heads, n] first.
    ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, d_h, t->ne[0] / d_h, n), s.rope_pos, nullptr,
                                   s.n_rot, s.rope_mode, 0, s.rope_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    return ggml_reshape_2d(ctx, r, t->ne[0], n);
}

}  // namespace

ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
    // Recognises product + bias by its node shape. An add that has a name is left alone, since it
    // may be marked for dumping and must stay a node of its own. The product must have exactly x's
    // shape, which rules out a broadcast residual.
    const bool biased = y && y->op == GGML_OP_ADD && !y->name[0] && y->src[0] && y->src[0]->op == GGML_OP_MUL_MAT &&
                        y->src[1] && ggml_are_same_shape(x, y->src[0]);
    if (!biased) return ggml_add(ctx, x, y);
    Affine a;
    a.bias = y->src[1];
    a.residual = x;
    // Starts from the product under the add, so bias and residual go into one node and the
    // separate add is bypassed.
    return affine(ctx, y->src[0], a);
}

ggml_tensor* bias_activation(ggml_context* ctx, ggml_tensor* p, ggml_tensor* b, Activation act) {
    if (act != Activation::gelu_erf) return activate(ctx, b ? ggml_add(ctx, p, b) : p, act);
    Affine a;
    a.bias = b;
    a.act = Act::gelu_erf;
    return affine(ctx, p, a);
}

ggml_tensor* build_ffn(ggml_context* ctx, ggml_tensor* x, const FfnWeights& f, Activation act, bool fused) {
    // The up projection is built without its bias because bias_activation adds up_b itself;
    // passing it here too would count it twice. Gated layers ignore the fused flag.
    if (fused && f.stacked == GateHalf::none && !f.gate_w)
        return linear(ctx, f.down_w, bias_activation(ctx, linear(ctx, f.up_w, x, nullptr), f.up_b, act), f.down_b);
    if (f.stacked != GateHalf::none) {
        // up_w yields gate and value side by side, and ggml_glu halves the width: 4096 outputs
        // leave 2048 for down_w.
        ggml_tensor* u = linear(ctx, f.up_w, x, f.up_b);
        // ggml's gated units take the gate from the first half unless swapped.
        return linear(ctx, f.down_w, ggml_glu(ctx, u, glu_op(act), f.stacked == GateHalf::second), f.down_b);
    }
    ggml_tensor* up = linear(ctx, f.up_w, x, f.up_b);
    ggml_tensor* h = f.gate_w ? ggml_mul(ctx, activate(ctx, linear(ctx, f.gate_w, x, f.gate_b), act), up)
                              : activate(ctx, up, act);
    return linear(ctx, f.down_w, h, f.down_b);
}

ggml_tensor* build_attn(GraphContext& g, const AttnWeights& w, ggml_tensor* x, const AttnInput& in, int layer,
                        int64_t n_head, bool flash, const AttnShape& shape) {
    ggml_context* ctx = g.ctx;
    // The model width comes from the query weight's output side, so q_w must be set even when the
    // stacked projection is used. With d = 512 and 8 heads, d_h is 64 and the scale 0.125.
    const int64_t d = w.q_w->ne[1], d_h = d / n_head, n = x->ne[1];
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_h));
    auto attend = [&](ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask) {
        return attention_padded(ctx, q, K, V, {nullptr, mask}, flash, scale, shape.head_pad);
    };
    using Kind = AttnInput::Kind;
    const int64_t rows = in.cache ? in.cache->n_rows : 1;
    const bool per_row = in.kind != Kind::none && rows > 1;  // one token for each row of the cache
    // One product for the queries, keys and values when they all come from x.
    const bool stacked = w.qkv_w && in.kind != Kind::cross && (!in.source || in.source == x) && !shape.rope_pos &&
                         shape.head_pad <= d_h;
    // The stacked path never calls rotate, which is why rotary positions rule it out; cross
    // attention is excluded because its keys and values come from the cache.
    ggml_tensor* qkv = stacked ? linear(ctx, w.qkv_w, x, w.qkv_b) : nullptr;  // [3d, n, B]
    // Part i (queries, keys, values) of the stacked projection: [d, n, B] and its heads [d_h, H, n, B].
    auto part = [&](int i) {
        // The row stride stays that of the full 3d-wide product, so the view is not contiguous.
        // With d = 512, the keys start at element 512 and the values at 1024.
        return ggml_view_3d(ctx, qkv, d, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2], i * d * qkv->nb[0]);
    };
    auto part_heads = [&](int i) {
        return ggml_view_4d(ctx, qkv, d_h, n_head, qkv->ne[1], qkv->ne[2], d_h * qkv->nb[0], qkv->nb[1], qkv->nb[2],
                            i * d * qkv->nb[0]);
    };
    ggml_tensor* q = stacked ? nullptr : rotate(ctx, linear(ctx, w.q_w, x, w.q_b), d_h, shape);
    ggml_tensor* o = nullptr;
    ggml_tensor* qh = nullptr;
    // Queries become [d_h, n, H, B], or [d_h, 1, H, rows] with one token per cache row; the latter
    // needs n == rows.
    if (stacked)
        qh = per_row ? ggml_cont(ctx, ggml_permute(ctx, part_heads(0), 0, 2, 3, 1)) : ggml_permute(ctx, part_heads(0), 0, 2, 1, 3);
    else
        qh = per_row ? row_heads(ctx, q, d_h, n_head, rows) : heads_view(ctx, q, d_h, n_head);
    if (in.kind == Kind::none) {
        ggml_tensor* src = in.source ? in.source : x;
        ggml_tensor* k = stacked ? ggml_permute(ctx, part_heads(1), 0, 2, 1, 3)
                                 : heads_view(ctx, rotate(ctx, linear(ctx, w.k_w, src, w.k_b), d_h, shape), d_h, n_head);
        ggml_tensor* v = stacked ? ggml_permute(ctx, part_heads(2), 0, 2, 1, 3)
                                 : heads_view(ctx, linear(ctx, w.v_w, src, w.v_b), d_h, n_head);
        // Flash attention reads the head views in place; the product path needs them contiguous.
        if (in.contiguous_heads || !flash) {
            qh = ggml_cont(ctx, qh);
            k = ggml_cont(ctx, k);
            v = ggml_cont(ctx, v);
        }
        o = attend(qh, k, v, in.mask);
    } else if (in.kind == Kind::self) {
        const KvCache& c = *in.cache;
        ggml_tensor* k = stacked ? part(1) : rotate(ctx, linear(ctx, w.k_w, x, w.k_b), d_h, shape);
        ggml_tensor* v = stacked ? part(2) : linear(ctx, w.v_w, x, w.v_b);
        if (in.kv_idx) {
            if (per_row) {
                // Turns the token axis into the cache-row axis, so that ggml_set_rows writes one
                // token into each row. A view is used for the stacked parts because ggml_reshape
                // needs contiguous data.
                auto by_row = [&](ggml_tensor* t) { return ggml_view_3d(ctx, t, d, 1, rows, t->nb[1], t->nb[1], 0); };
                k = stacked ? by_row(k) : ggml_reshape_3d(ctx, k, d, 1, rows);
                v = stacked ? by_row(v) : ggml_reshape_3d(ctx, v, d, 1, rows);
            }
            // Expanded at once: attention reads the cache through c.self_heads, not through the
            // result of this write, so graph order alone makes the store run before the read.
            g.expand(ggml_set_rows(ctx, c.self_rows(ctx, false, layer), k, in.kv_idx));
            g.expand(ggml_set_rows(ctx, c.self_rows(ctx, true, layer), v, in.kv_idx));
        } else {
            g.expand(ggml_cpy(ctx, k, c.self_span(ctx, false, layer, in.p0, n)));
            g.expand(ggml_cpy(ctx, v, c.self_span(ctx, true, layer, in.p0, n)));
        }
        o = attend(qh, c.self_heads(ctx, false, layer, in.n_kv, d_h), c.self_heads(ctx, true, layer, in.n_kv, d_h),
                   in.mask);
    } else {
        const KvCache& c = *in.cache;
        o = attend(qh, c.cross_heads(ctx, false, layer, in.n_kv, d_h), c.cross_heads(ctx, true, layer, in.n_kv, d_h),
                   in.mask);
    }
    // Joins the heads again, d_h * H = d; in the per-row case the rows become the token axis of a
    // 2-D result.
    o = per_row ? ggml_reshape_2d(ctx, o, d, rows) : ggml_reshape_3d(ctx, o, d, n, x->ne[2]);
    return linear(ctx, w.out_w, o, w.out_b);
}

ggml_tensor* build_prenorm_block(GraphContext& g, const PreNormBlock& b, ggml_tensor* x, ggml_tensor* mask, int layer,
                                 int64_t n_head, bool flash, Activation act, float eps, bool fused) {
    ggml_context* ctx = g.ctx;
    if (fused) {
        const FfnWeights ffn{b.fc1_w, b.fc1_b, nullptr, nullptr, b.fc2_w, b.fc2_b};
        ggml_tensor* h = fused_layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        // If the attention output ends in an unnamed product + bias, add_residual merges the
        // residual into it; otherwise it falls back to a plain add.
        x = add_residual(ctx, x, build_attn(g, b.attn, h, AttnInput::plain(nullptr, mask), layer, n_head, flash));
        h = fused_layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
        return add_residual(ctx, x, build_ffn(ctx, h, ffn, act, true));
    }
    ggml_tensor* h = build_norm(ctx, x, {b.norm_attn_w, b.norm_attn_b}, NormKind::layer, eps);
    x = ggml_add(ctx, x, build_attn(g, b.attn, h, AttnInput::plain(nullptr, mask), layer, n_head, flash));
    h = build_norm(ctx, x, {b.norm_ffn_w, b.norm_ffn_b}, NormKind::layer, eps);
    return ggml_add(ctx, x, build_ffn(ctx, h, {b.fc1_w, b.fc1_b, nullptr, nullptr, b.fc2_w, b.fc2_b}, act));
}

// Projects the encoder output once per layer, so decoder steps using Kind::cross compute just
// their queries. Nothing consumes the copies as inputs, so without the expand calls they would not
// be in the graph at all.
void build_cross_fill(GraphContext& g, const KvCache& cache, ggml_tensor* enc,
                      const std::function<const AttnWeights&(int layer)>& cross_of) {
    const int64_t t = enc->ne[1];
    for (int l = 0; l < cache.n_layers; ++l) {
        const AttnWeights& a = cross_of(l);
        g.expand(ggml_cpy(g.ctx, linear(g.ctx, a.k_w, enc, a.k_b), cache.cross_rows(g.ctx, false, l, t)));
        g.expand(ggml_cpy(g.ctx, linear(g.ctx, a.v_w, enc, a.v_b), cache.cross_rows(g.ctx, true, l, t)));
    }
}

}  // namespace ravlin::graph
