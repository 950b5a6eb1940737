/*
 * Adds the nodes of one conformer block to a ggml graph: a feed-forward step, relative-position
 * attention, a convolution module, a second feed-forward step and a closing norm.
 * build_conformer_block() checks the weights and caches, then hands each stage's un-normalised
 * input to rel_pos_mhsa() and conv_module() as `residual`, so that their last projection adds it.
 * Streaming caches are joined in front of the new frames, and the copies that refresh them go into
 * the separate `cache_graph`, which has to be computed as well for the next call to see them.
 * Shapes are checked before the nodes that depend on them, and a failed check logs and gives null.
 * stack_qkv() stands apart: it prepares, ahead of graph building, the stacked projections that
 * rel_pos_mhsa() uses when they are set.
 */
#include "graph/conformer_block.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ggml.h"
#include "graph/graph_ops.h"
#include "graph/shape_check.h"

namespace ravlin::conformer {

namespace {

using graph::ShapeCheck;
using graph::TypeRule;

constexpr const char* k_tag = "conformer block";

// Largest F32 position-score product of the flash path; longer inputs compute
// it a group of heads at a time.
constexpr int64_t k_pos_score_bytes = int64_t{64} << 20;

using graph::linear;

ggml_tensor* cont(ggml_context* ctx, ggml_tensor* t) { return graph::contiguous(ctx, t); }

// Frames [from, from + n) of a [d, T, B] sequence, contiguous.
ggml_tensor* frames(ggml_context* ctx, ggml_tensor* t, int64_t from, int64_t n) {
    // The view keeps the strides of `t`; the copy makes the result fit for a later reshape or
    // product. The chunked attention uses this to cut its padding frames off again.
    return cont(ctx, ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], from * t->nb[1]));
}

// Copies the last C frames of `seq` into `out` as a node of the cache graph.
void update_cache(ggml_context* ctx, ggml_tensor* seq, ggml_tensor* out, int64_t C, ggml_cgraph* cache_graph) {
    // Without an output tensor or a cache graph the caller wants no update, and the old cache
    // stays as it is.
    if (!out || !cache_graph) return;
    // `seq` is the old cache followed by the new frames, so it has at least C of them. With a
    // cache of 70 and 16 new frames the view starts at frame 16 of 86: the 16 oldest drop out.
    ggml_tensor* last = ggml_view_3d(ctx, seq, seq->ne[0], C, seq->ne[2], seq->nb[1], seq->nb[2],
                                     (seq->ne[1] - C) * seq->nb[1]);
    // Nothing reads the copy's result, so it would not be computed unless it were expanded into a
    // graph explicitly.
    ggml_build_forward_expand(cache_graph, ggml_cpy(ctx, last, out));
}

// Tensor of the given extents holding `value` everywhere.
ggml_tensor* constant(ggml_context* ctx, int64_t a, int64_t b, int64_t c, int64_t d, float value) {
    // The new tensor lends its extents; the values are in the node that ggml_fill returns.
    return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d), value);
}

ggml_type resolve_kv_type(int32_t requested, const ggml_tensor* k_w) {
    // Auto follows the key weights: F32 keys stay F32, while F16 or quantised weights give F16. A
    // null `k_w`, possible when the caller brings its own keys, gives F16 too.
    if (requested == k_ggml_type_auto) return k_w && k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // Zero is GGML_TYPE_F32 itself; any other value outside the enum falls back to F32 as well.
    if (requested <= 0 || requested >= GGML_TYPE_COUNT) return GGML_TYPE_F32;
    return static_cast<ggml_type>(requested);
}

// For flash, the F16 mask from the F32 position scores (masks added) unless
// one is given, and K and V cast to the flash type; then the attention.
// Result [d_h, H, T_q, B'], contiguous.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* bias,
                    ggml_tensor* f16_mask, bool flash, float scale, bool clamp, ggml_type kv_type) {
    if (flash) {
        if (!f16_mask) {
            // Flash attention adds its mask to scores that are already scaled, while `bias` holds
            // unscaled ones, so it is scaled here: (qk + pos) * scale = qk * scale + pos * scale.
            // With d_h 64 the scale is 0.125 and a position score of 8 enters the mask as 1. Minus
            // infinity stays what it is.
            f16_mask = ggml_scale(ctx, cont(ctx, bias), scale);
            // The clamp must come before the cast: F16 ends near -65504, so a mask value such as
            // -1e9 would turn into minus infinity, and a row masked everywhere would give NaN in
            // the softmax. At -30000 such a row stays finite, and a masked position beside an open
            // one still gets a weight of practically zero.
            if (clamp) f16_mask = ggml_clamp(ctx, f16_mask, -30000.0f, INFINITY);
            f16_mask = ggml_cast(ctx, f16_mask, GGML_TYPE_F16);
        }
        if (kv_type != GGML_TYPE_F32) {
            if (K->type != kv_type) K = ggml_cast(ctx, K, kv_type);
            if (V->type != kv_type) V = ggml_cast(ctx, V, kv_type);
        }
    }
    // Off flash the position scores and masks act through `bias` alone; the F16 mask is withheld.
    return graph::attention(ctx, q, K, V, {bias, flash ? f16_mask : nullptr}, flash, scale);
}

// Pairwise concatenation along the third axis.
ggml_tensor* concat_all(ggml_context* ctx, std::vector<ggml_tensor*> parts) {
    // Each round halves the list: 5 parts become 3, then 2, then 1. An odd part moves to the end
    // of the next round, which keeps the order. A part is thus copied about log2(n) times, where a
    // running concatenation would copy the first one n - 1 times. `parts` must not be empty.
    while (parts.size() > 1) {
        std::vector<ggml_tensor*> next;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
        if (parts.size() % 2) next.push_back(parts.back());
        parts.swap(next);
    }
    return parts.front();
}

// Checks one feed-forward step; `which` ("ff1" or "ff2") prefixes the field names in the messages.
// The inner width is no parameter: it is read from w1, and b1 and w2 must then agree with it.
void check_ff(ShapeCheck& c, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
              ggml_tensor* b2, int64_t d, const char* which) {
    char n[6][32];
    const char* fields[6] = {"norm_w", "norm_b", "w1", "b1", "w2", "b2"};
    for (int i = 0; i < 6; ++i) std::snprintf(n[i], sizeof n[i], "%s_%s", which, fields[i]);
    c.need(nw, n[0], {d}, TypeRule::f32).opt(nb, n[1], {d}, TypeRule::f32);
    c.need_rows(w1, n[2], d, TypeRule::matrix);
    // w1 may be null after a failed check, and the next line reads its extents.
    if (!c.ok()) return;
    const int64_t d_ff = w1->ne[1];
    c.require(ggml_n_dims(w1) <= 2, "%s has extents %s, expected [%lld, d_ff]", n[2], graph::extents_text(w1).c_str(),
              static_cast<long long>(d));
    c.opt(b1, n[3], {d_ff}, TypeRule::f32).need(w2, n[4], {d_ff, d}, TypeRule::matrix).opt(b2, n[5], {d},
                                                                                            TypeRule::f32);
}

// `with_kv` is false when the caller supplies projected keys and values, and `with_pos_w` when it
// supplies the projected positional table; the weights those would need may then be null. Run
// check_widths() first, since the extents below come from the head split.
void check_attention(ShapeCheck& c, const BlockView& v, const BlockParams& p, bool with_kv, bool with_pos_w) {
    const int64_t d = p.d_model, H = p.n_heads, d_h = p.n_heads > 0 ? p.d_model / p.n_heads : 0;
    c.need(v.q_w, "q_w", {d, d}, TypeRule::matrix).opt(v.q_b, "q_b", {d}, TypeRule::f32);
    if (with_kv) {
        c.need(v.k_w, "k_w", {d, d}, TypeRule::matrix).opt(v.k_b, "k_b", {d}, TypeRule::f32);
        c.need(v.v_w, "v_w", {d, d}, TypeRule::matrix).opt(v.v_b, "v_b", {d}, TypeRule::f32);
    }
    c.need(v.out_w, "out_w", {d, d}, TypeRule::matrix).opt(v.out_b, "out_b", {d}, TypeRule::f32);
    c.opt(v.qkv_w, "qkv_w", {d, 3 * d}, TypeRule::matrix).opt(v.qkv_b, "qkv_b", {3 * d}, TypeRule::f32);
    if (with_pos_w) c.need(v.pos_w, "pos_w", {d, d}, TypeRule::matrix);
    c.need(v.pos_bias_u, "pos_bias_u", {d_h, H}, TypeRule::f32).need(v.pos_bias_v, "pos_bias_v", {d_h, H},
                                                                     TypeRule::f32);
}

// Pointwise weights in the im2col form must be convolution kernels (F32 or F16).
void check_conv(ShapeCheck& c, const BlockView& v, const BlockParams& p, bool im2col_pw) {
    const int64_t d = p.d_model, K = p.conv_kernel;
    const TypeRule pw_rule = im2col_pw ? TypeRule::kernel : TypeRule::matrix;
    // Both forms hold the same values in the same order: a convolution kernel of width 1, [1, d,
    // 2d], is the product matrix [d, 2d] with a leading extent of 1. This is why the
    // channels-first path can simply reshape it.
    c.need_either(v.pw1_w, "pw1_w", {d, 2 * d}, {1, d, 2 * d}, pw_rule).opt(v.pw1_b, "pw1_b", {2 * d}, TypeRule::f32);
    c.need(v.dw_w, "dw_w", {K, 1, d}, TypeRule::kernel).opt(v.dw_b, "dw_b", {d}, TypeRule::f32);
    c.need_either(v.pw2_w, "pw2_w", {d, d}, {1, d, d}, pw_rule).opt(v.pw2_b, "pw2_b", {d}, TypeRule::f32);
    // Kind 1 is a layer norm over the channels; every other value takes the batch norm, folded
    // into one scale and one shift per channel.
    if (p.conv_norm_kind == 1) {
        c.need(v.conv_ln_w, "conv_ln_w", {d}, TypeRule::f32).opt(v.conv_ln_b, "conv_ln_b", {d}, TypeRule::f32);
    } else {
        c.need(v.bn_scale, "bn_scale", {d}, TypeRule::f32).need(v.bn_shift, "bn_shift", {d}, TypeRule::f32);
    }
}

// Comes before the other checks and any head arithmetic, because d_model / n_heads is used freely
// afterwards. The order of the conditions matters too: the remainder is taken only once n_heads is
// known to be positive.
void check_widths(ShapeCheck& c, const BlockParams& p) {
    c.require(p.d_model > 0 && p.n_heads > 0 && p.d_model % p.n_heads == 0,
              "d_model %d must be a positive multiple of n_heads %d", p.d_model, p.n_heads);
    c.require(p.conv_kernel > 0, "conv_kernel %d must be positive", p.conv_kernel);
}

// x must be an F32 sequence [d, T, B].
void check_sequence(ShapeCheck& c, const ggml_tensor* x, const char* name, int64_t d) {
    c.require(x != nullptr, "%s is missing", name);
    // The next check reads x, so a null x has to end here.
    if (!c.ok()) return;
    c.require(x->type == GGML_TYPE_F32 && x->ne[0] == d && x->ne[3] == 1 && x->ne[1] > 0,
              "%s must be an F32 sequence [%lld, T, B], got %s %s", name, static_cast<long long>(d),
              ggml_type_name(x->type), graph::extents_text(x).c_str());
}

// A cache [d, C, B] with an output tensor of as many elements (when set).
void check_cache(ShapeCheck& c, const ggml_tensor* cache, const ggml_tensor* out, const char* name, int64_t d,
                 int64_t B) {
    if (!cache) return;
    // The number of cached frames C is left open; the concatenations and update_cache() take it
    // from the tensor.
    c.require(cache->type == GGML_TYPE_F32 && cache->ne[0] == d && cache->ne[2] == B && cache->ne[3] == 1,
              "%s must be F32 [%lld, C, %lld], got %s", name, static_cast<long long>(d), static_cast<long long>(B),
              graph::extents_text(cache).c_str());
    // ggml_cpy needs equal element counts, not equal extents, so an output of another shape is
    // accepted.
    if (out)
        c.require(ggml_nelements(out) == ggml_nelements(cache) && ggml_is_contiguous(out),
                  "%s_out must be a contiguous tensor of %s's %lld values", name, name,
                  static_cast<long long>(ggml_nelements(cache)));
}

// A null mask means no mask and passes. F32 is required because the mask is added to F32 scores.
void check_mask(ShapeCheck& c, const ggml_tensor* m, const char* name, std::initializer_list<int64_t> over) {
    if (!m) return;
    c.require(m->type == GGML_TYPE_F32 && graph::broadcasts(m, over), "%s %s does not broadcast over the scores",
              name, graph::extents_text(m).c_str());
}

void geometry_error(const char* fmt, long long a, long long b) { std::fprintf(stderr, fmt, a, b); }

// Logs the check's error; the builders then return null.
ggml_tensor* fail(const ShapeCheck& c) {
    c.report();
    return nullptr;
}

}  // namespace

ravlin_status check_block_view(const BlockView& v, const BlockParams& p, const char* tag) {
    ShapeCheck c(tag ? tag : k_tag);
    check_widths(c, p);
    // check_ff() and check_attention() rely on valid widths, so a bad head split is reported
    // alone.
    if (!c.ok()) return c.status();
    const int64_t d = p.d_model;
    check_ff(c, v.ff1_norm_w, v.ff1_norm_b, v.ff1_w1, v.ff1_b1, v.ff1_w2, v.ff1_b2, d, "ff1");
    c.need(v.attn_norm_w, "attn_norm_w", {d}, TypeRule::f32).opt(v.attn_norm_b, "attn_norm_b", {d}, TypeRule::f32);
    // The separate q, k and v weights are required even when a stacked `qkv_w` is set, since the
    // cached forms project with them. `pos_w` is needed only without a projected table.
    check_attention(c, v, p, true, p.pos_proj == nullptr);
    c.need(v.conv_norm_w, "conv_norm_w", {d}, TypeRule::f32).opt(v.conv_norm_b, "conv_norm_b", {d}, TypeRule::f32);
    // The batch size is not known here, so the pointwise weights must fit the im2col form unless
    // the policy asks for products; conv_module() decides again with the batch at hand.
    check_conv(c, v, p, !p.conv_policy.direct_pw);
    check_ff(c, v.ff2_norm_w, v.ff2_norm_b, v.ff2_w1, v.ff2_b1, v.ff2_w2, v.ff2_b2, d, "ff2");
    c.need(v.out_norm_w, "out_norm_w", {d}, TypeRule::f32).opt(v.out_norm_b, "out_norm_b", {d}, TypeRule::f32);
    return c.status();
}

// Attention with relative positions, result [d, T_q, B]. By default queries, keys and values all
// come from x. With `q_src`, x supplies the keys and values and `q_src` the queries; with `ext_k`
// and `ext_v`, x supplies the queries and `q_src` is ignored. After the checks it takes one of
// three routes: chunks with a key window each, flash with the position scores as its only mask, or
// the full score matrix, which takes windows, masks and unequal lengths.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const BlockView& view,
                          const BlockParams& p, ggml_tensor* q_src, ggml_tensor* ext_k, ggml_tensor* ext_v,
                          ggml_tensor* residual) {
    ShapeCheck c("conformer rel_pos_mhsa");
    check_widths(c, p);
    if (!c.ok()) return fail(c);
    const int64_t d = p.d_model, H = p.n_heads, d_h = d / H;
    c.require((ext_k == nullptr) == (ext_v == nullptr), "external keys and values must be given together");
    const bool external = ext_k && ext_v;
    check_sequence(c, x, "x", d);
    if (!c.ok()) return fail(c);
    const int64_t B = x->ne[2];
    ggml_tensor* q_in = external ? x : (q_src ? q_src : x);
    // `rect` marks queries that are not the same tensor as the keys' source. It rules out the
    // stacked product, the chunked route and flash.
    const bool rect = external || (q_src && q_src != x);
    check_sequence(c, q_in, "query source", d);
    if (external) {
        check_sequence(c, ext_k, "external K", d);
        check_sequence(c, ext_v, "external V", d);
        if (c.ok())
            c.require(ext_v->ne[1] == ext_k->ne[1] && ext_k->ne[2] == B && ext_v->ne[2] == B,
                      "external K %s and V %s must have the same frames and batch as x %s",
                      graph::extents_text(ext_k).c_str(), graph::extents_text(ext_v).c_str(),
                      graph::extents_text(x).c_str());
    }
    if (c.ok()) c.require(q_in->ne[2] == B, "query source batch %lld differs from %lld", (long long)q_in->ne[2], (long long)B);
    // `pos_proj` is the table already multiplied by `pos_w`; when it is given, `pos` is not read.
    ggml_tensor* table = p.pos_proj ? p.pos_proj : pos;
    c.require(table && table->type == GGML_TYPE_F32 && table->ne[0] == d && ggml_n_dims(table) <= 2,
              "the positional table must be F32 [%lld, L], got %s", static_cast<long long>(d),
              graph::extents_text(table).c_str());
    check_attention(c, view, p, !external, p.pos_proj == nullptr);
    if (!c.ok()) return fail(c);

    const int64_t T_q = q_in->ne[1];
    const int64_t T_kv = external ? ext_k->ne[1] : x->ne[1];
    const int64_t L = table->ne[1];
    // One table row per possible offset between a query and a key: 16 new frames over 86 keys need
    // 16 + 86 - 1 = 101.
    if (rect && L != T_q + T_kv - 1) {
        geometry_error("conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n", L,
                       T_q + T_kv - 1);
        return nullptr;
    }

    const bool chunked = p.chunk_len > 0;
    // The window limits how far a query sees to either side. A negative limit on either side turns
    // it off, as do chunks and mask mode 1.
    const bool window = !chunked && p.mask_mode != 1 && p.att_left >= 0 && p.att_right >= 0;
    // R and S are the table columns missing on the left and right of a window's table. For 100
    // frames with 10 to the left and 5 to the right, the table has 16 rows, R = 89 and S = 94, and
    // 16 + 89 + 94 = 199 = 2 * 100 - 1. Short inputs make them negative: 8 frames give R = -3, so
    // three columns are cut off instead.
    const int64_t R = window ? T_q - 1 - p.att_left : 0;
    const int64_t S = window ? T_q - 1 - p.att_right : 0;
    int64_t n_chunks = 0;
    if (chunked) {
        const int64_t cl = p.chunk_len, w = p.chunk_window, T = x->ne[1];
        // Rounded up: 100 frames in chunks of 16 make 7 chunks, the last one padded.
        n_chunks = (T + cl - 1) / cl;
        const ggml_tensor* m = p.extra_mask;
        // A chunk of `cl` queries over `w` keys needs a table of cl + w - 1 rows: 95 for 16 and
        // 80. The mask is mandatory, one slice per chunk and batch item, and its head extent must
        // divide H so that the add can broadcast it. The null test on `m` has to precede the reads
        // of its fields.
        const bool ok = !rect && w > 0 && n_chunks > 0 && p.chunk_left >= 0 && cl + w == L + 1 && m &&
                        m->type == GGML_TYPE_F32 && m->ne[0] == w && m->ne[1] == cl && H % m->ne[2] == 0 &&
                        m->ne[3] == n_chunks * B;
        if (!ok) {
            std::fprintf(stderr,
                         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld "
                         "N=%lld pos=%lld)\n",
                         static_cast<long long>(T), static_cast<long long>(B), static_cast<long long>(cl),
                         static_cast<long long>(w), static_cast<long long>(n_chunks), static_cast<long long>(L));
            return nullptr;
        }
    } else {
        // Every other form reads the table through the strided shift, which
        // needs exactly T_q + T_kv - 1 rows once the window columns are applied.
        if (L + (R < 0 ? R : 0) < 1 || L + R + S != T_q + T_kv - 1) {
            // Also reached when a negative R would cut away every column of the table, which would
            // leave the later view empty.
            geometry_error("conformer rel_pos_mhsa: pos_emb length %lld does not give T_q + T_kv - 1 = %lld rows\n",
                           L, T_q + T_kv - 1);
            return nullptr;
        }
        check_mask(c, p.attn_mask, "attn_mask", {T_kv, T_q, H, B});
        // The extra mask counts here in mode 1 only; in the other modes of the unchunked routes it
        // is neither checked nor added.
        if (p.mask_mode == 1) check_mask(c, p.extra_mask, "extra_mask", {T_kv, T_q, H, B});
        if (!c.ok()) return fail(c);
    }

    // The residual is matched against the queries' frames, not those of x, which may include
    // cached ones.
    if (residual)
        c.require(residual->type == GGML_TYPE_F32 && residual->ne[0] == d && residual->ne[1] == T_q &&
                      residual->ne[2] == B && residual->ne[3] == 1,
                  "the residual %s must be F32 [%lld, %lld, %lld]", graph::extents_text(residual).c_str(),
                  static_cast<long long>(d), static_cast<long long>(T_q), static_cast<long long>(B));
    if (!c.ok()) return fail(c);
    // The output projection, with the residual added in the same pass.
    auto out_proj = [&](ggml_tensor* o) {
        return residual ? graph::add_linear(ctx, residual, view.out_w, o, view.out_b)
                        : linear(ctx, view.out_w, o, view.out_b);
    };
    const float scale = 1.0f / std::sqrt(static_cast<float>(d_h));
    const ggml_type kv_type = resolve_kv_type(p.flash_kv_type, view.k_w);
    ggml_tensor *q, *k, *v;
    // The stacked weights project a single input, so they serve only when queries and keys share
    // one.
    if (view.qkv_w && !rect) {
        // One product for the three; q, k and v are views of its rows.
        ggml_tensor* qkv = linear(ctx, view.qkv_w, x, view.qkv_b);  // [3d, T, B]
        auto part = [&](int i) {
            // Each view is d wide but keeps the row stride of 3d values, so it is not contiguous.
            // Code below must copy it or view it with its own strides before any reshape.
            return ggml_view_3d(ctx, qkv, d, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2],
                                static_cast<size_t>(i) * d * qkv->nb[0]);
        };
        q = part(0), k = part(1), v = part(2);
    } else {
        q = linear(ctx, view.q_w, q_in, view.q_b);
        // External keys and values are taken as already projected.
        k = external ? ext_k : linear(ctx, view.k_w, x, view.k_b);
        v = external ? ext_v : linear(ctx, view.v_w, x, view.v_b);
    }
    ggml_tensor* pp = p.pos_proj ? p.pos_proj : ggml_mul_mat(ctx, view.pos_w, pos);  // [d, L]
    // Asks the backend for full precision in the product; some would otherwise accumulate it in
    // half precision when the weights are F16.
    if (!p.pos_proj && view.pos_w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(pp, GGML_PREC_F32);
    // From [d, L] to [d_h, L, H, 1], so that a product with queries [d_h, T_q, H, B] gives [L,
    // T_q, H, B]: one table per head, broadcast over the batch.
    ggml_tensor* P = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, cont(ctx, pp), d_h, H, L, 1), 0, 2, 1, 3));

    if (chunked) {
        const int64_t cl = p.chunk_len, w = p.chunk_window, T = x->ne[1], n = n_chunks;
        // 100 frames in 7 chunks of 16 get 112 - 100 = 12 padding frames.
        const int pad = static_cast<int>(n * cl - T);
        const bool flash = p.use_flash;
        // [d, T, B] -> [d_h, H, n*c, B] with the padding frames at the end.
        auto padded = [&](ggml_tensor* t, ggml_tensor* bias) {
            ggml_tensor* h4 = ggml_reshape_4d(ctx, cont(ctx, t), d_h, H, T, B);
            // The bias goes on before the padding, so the padding frames stay zero.
            if (bias) h4 = ggml_add(ctx, h4, bias);
            return pad > 0 ? ggml_pad_ext(ctx, h4, 0, 0, 0, 0, 0, pad, 0, 0) : h4;
        };
        // Queries regrouped as [d_h, c, H, n*B], chunk k of item b at b*n + k.
        auto chunks = [&](ggml_tensor* h4) {
            // The n * c frames of one item lie together in memory, which lets the reshape cut them
            // into chunks without moving data.
            ggml_tensor* r = ggml_reshape_4d(ctx, cont(ctx, h4), d_h, H, cl, n * B);
            return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
        };
        // im2col writes F16 or F32. For any other key type the windows are made in F32 and
        // attend() casts them.
        const ggml_type win_type = flash && kv_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_tensor* shape = ggml_new_tensor_2d(ctx, win_type, w, d_h);  // im2col reads only its extents
        // Key windows [d_h, w, H, n*B]: window k covers padded frames k*c - left ... k*c - left + w - 1.
        auto windows = [&](ggml_tensor* t) -> ggml_tensor* {
            // im2col slides over its first extent, so time goes first; each head of each item
            // becomes a batch entry of its own.
            ggml_tensor* tm = ggml_cont(ctx, ggml_permute(ctx, padded(t, nullptr), 1, 2, 0, 3));  // [n*c, d_h, H, B]
            tm = ggml_reshape_3d(ctx, tm, n * cl, d_h, H * B);
            ggml_tensor* cols = ggml_im2col(ctx, shape, tm, static_cast<int>(cl), 0, p.chunk_left, 0, 1, 0, false,
                                            win_type);  // [d_h*w, OW, H*B]
            // im2col pads `chunk_left` zeros on both sides. With 112 frames, chunks of 16, a
            // window of 80 and 64 on the left it yields 11 columns, of which the first 7 are kept.
            // With nothing on the left and a window of 32 it yields 6, too few for 7 chunks,
            // because the last window would run past the padding.
            if (cols->ne[1] < n) return nullptr;
            // A column holds the w frames of one channel after another, hence the view [w, d_h];
            // the permutations below put channels first and bring the heads ahead of the chunks,
            // matching the queries.
            ggml_tensor* kept = ggml_view_4d(ctx, cols, w, d_h, n, H * B, w * cols->nb[0], cols->nb[1], cols->nb[2], 0);
            ggml_tensor* ej = ggml_cont(ctx, ggml_permute(ctx, kept, 1, 0, 2, 3));  // [d_h, w, n, H*B]
            ej = ggml_reshape_4d(ctx, ej, d_h * w, n, H, B);
            ej = ggml_cont(ctx, ggml_permute(ctx, ej, 0, 2, 1, 3));  // [d_h*w, H, n, B]
            return ggml_reshape_4d(ctx, ej, d_h, w, H, n * B);
        };
        // The same queries go in twice: with bias u they are scored against the keys, with bias v
        // against the positional table.
        ggml_tensor* q_u = chunks(padded(q, view.pos_bias_u));
        ggml_tensor* q_v = chunks(padded(q, view.pos_bias_v));
        ggml_tensor* K = windows(k);
        ggml_tensor* V = windows(v);
        if (!K || !V) {
            std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
            return nullptr;
        }
        ggml_tensor* bd = rel_shift_view(ctx, ggml_mul_mat(ctx, P, q_v), w);  // [w, c, H, n*B]
        // `extra_mask` is the one mask this route applies; `attn_mask` is not read. Zero keys from
        // the padding take part in the softmax unless this mask excludes them.
        ggml_tensor* bias = ggml_add(ctx, ggml_cont(ctx, bd), p.extra_mask);
        ggml_tensor* o = attend(ctx, q_u, K, V, bias, nullptr, flash, scale, false, kv_type);  // [d_h, H, c, n*B]
        o = ggml_reshape_3d(ctx, o, d, n * cl, B);
        // The padding frames leave before the output projection, whose residual has T frames.
        if (pad > 0) o = frames(ctx, o, 0, T);
        return out_proj(o);
    }

    const bool flash = p.use_flash && !rect;
    // A view with the strides of q rather than a reshape, because q may be a slice of the stacked
    // product.
    ggml_tensor* q4 = ggml_view_4d(ctx, q, d_h, H, T_q, B, d_h * q->nb[0], q->nb[1], q->nb[2], 0);
    // Windows and masks change individual scores, so they need the whole matrix; so does attention
    // without flash.
    const bool full_matrix = !flash || window || p.attn_mask || p.mask_mode == 1;
    if (!full_matrix) {
        // Flash attention with the position scores as its F16 mask. The
        // queries, keys and values go in as head views of their projections;
        // the scale is applied to the position queries before the product.
        ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_u), 0, 2, 1, 3);
        auto heads = [&](ggml_tensor* t) {
            // Either branch leaves a contiguous tensor, also when `t` is a slice of the stacked
            // product.
            t = kv_type != GGML_TYPE_F32 && t->type != kv_type ? ggml_cast(ctx, t, kv_type) : cont(ctx, t);
            return graph::heads_view(ctx, t, d_h, H);
        };
        // The mask straight from the projections: only the scores the shift keeps, in F16.
        if (ggml_tensor* mask = rel_pos_mask_f16(ctx, q, view.pos_bias_v, cont(ctx, pp), T_kv, scale)) {
            // The helper may return null, in which case the code below builds the same mask by
            // explicit products.
            ggml_tensor* o = graph::attention(ctx, q_u, heads(k), heads(v), {nullptr, mask}, true, scale);
            return out_proj(ggml_reshape_3d(ctx, o, d, T_q, B));
        }
        ggml_tensor* q_v =
            ggml_cont(ctx, ggml_permute(ctx, ggml_scale(ctx, ggml_add(ctx, q4, view.pos_bias_v), scale), 0, 2, 1, 3));
        // Position scores of as many heads at a time as keep the F32 product
        // within k_pos_score_bytes.
        const int64_t head_bytes = L * T_q * B * static_cast<int64_t>(sizeof(float));
        // At least one head per group, so the loop advances even when a single head exceeds the
        // limit. For 1500 frames, L = 2999 and one head takes about 18 MB; 64 MiB holds 3, and 8
        // heads go as 3, 3 and 2.
        const int64_t group = std::max<int64_t>(1, std::min<int64_t>(H, k_pos_score_bytes / head_bytes));
        std::vector<ggml_tensor*> parts;
        for (int64_t h0 = 0; h0 < H; h0 += group) {
            const int64_t n = std::min(group, H - h0);
            ggml_tensor* P_g = ggml_view_4d(ctx, P, d_h, L, n, 1, P->nb[1], P->nb[2], P->nb[3], h0 * P->nb[2]);
            ggml_tensor* qv_g =
                ggml_view_4d(ctx, q_v, d_h, T_q, n, B, q_v->nb[1], q_v->nb[2], q_v->nb[3], h0 * q_v->nb[2]);
            // The shift keeps T_kv of the L columns and the cast halves each value, so a group's
            // large F32 product is needed only until its small part exists. The scale is already
            // in the queries, so none is applied here.
            parts.push_back(ggml_cast(ctx, rel_shift_view(ctx, ggml_mul_mat(ctx, P_g, qv_g), T_kv), GGML_TYPE_F16));
        }
        // The parts are joined along the head axis in ascending order, which lines them up with
        // the heads of q, k and v.
        ggml_tensor* o = graph::attention(ctx, q_u, heads(k), heads(v), {nullptr, concat_all(ctx, parts)}, true, scale);
        o = ggml_reshape_3d(ctx, o, d, T_q, B);
        return out_proj(o);
    }
    ggml_tensor* q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_u), 0, 2, 1, 3));
    ggml_tensor* q_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_v), 0, 2, 1, 3));
    // [d, T_kv, B] to [d_h, T_kv, H, B] in one copy, also from views of a stacked product.
    auto split = [&](ggml_tensor* t) {
        ggml_tensor* h4 = ggml_view_4d(ctx, t, d_h, H, t->ne[1], t->ne[2], d_h * t->nb[0], t->nb[1], t->nb[2], 0);
        return ggml_cont(ctx, ggml_permute(ctx, h4, 0, 2, 1, 3));
    };
    ggml_tensor* K = split(k);
    ggml_tensor* V = split(v);

    ggml_tensor* bd = ggml_mul_mat(ctx, P, q_v);  // [L, T_q, H, B]
    // Offsets beyond the window get minus infinity as their score, so the softmax gives them no
    // weight. This must happen before the shift, while a column still stands for one offset.
    if (R > 0) bd = ggml_concat(ctx, constant(ctx, R, T_q, H, B, -INFINITY), bd, 0);
    // The input is shorter than the left reach: the first -R columns are offsets that no pair of
    // frames has.
    if (R < 0)
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] + R, T_q, H, B, bd->nb[1], bd->nb[2], bd->nb[3],
                                         static_cast<size_t>(-R) * bd->nb[0]));
    if (S > 0) bd = ggml_concat(ctx, bd, constant(ctx, S, T_q, H, B, -INFINITY), 0);
    if (S < 0)
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, bd->ne[0] + S, T_q, H, B, bd->nb[1], bd->nb[2], bd->nb[3], 0));
    // Turns columns by offset into columns by key, giving [T_kv, T_q, H, B]. The masks are laid
    // out by key and can be added only after this.
    ggml_tensor* bias = rel_shift_view(ctx, bd, T_kv);
    if (flash) bias = ggml_cont(ctx, bias);
    if (p.mask_mode == 1 && p.extra_mask) bias = ggml_add(ctx, bias, p.extra_mask);
    if (p.attn_mask) bias = ggml_add(ctx, bias, p.attn_mask);
    ggml_tensor* f16_mask = nullptr;
    // With the F16 mask null, attend() derives it from `bias` under flash. The clamp is on when
    // the caller gave an `attn_mask`, whose values may lie outside the F16 range.
    ggml_tensor* o = attend(ctx, q_u, K, V, bias, f16_mask, flash, scale, p.attn_mask != nullptr, kv_type);
    o = ggml_reshape_3d(ctx, o, d, T_q, B);
    return out_proj(o);
}

// The convolution module with pointwise convolutions as products, channels
// first throughout: x [d, T, B] -> [d, T, B]. The convolution cache keeps its
// frames-first layout [pl, d, B].
static ggml_tensor* conv_module_channels(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& p,
                                  int pl, int pr, ggml_tensor* residual) {
    // conv_module() has checked the extents and resolved the padding before it calls this.
    const int64_t d = p.d_model, T = x->ne[1], B = x->ne[2];
    ggml_tensor* h = linear(ctx, ggml_reshape_2d(ctx, view.pw1_w, d, 2 * d), x, view.pw1_b);  // [2d, T, B]
    ggml_tensor* y = graph::sigmoid_glu(ctx, h);                                             // [d, T, B]
    // Masked frames are zeroed before the depthwise convolution, which would otherwise carry them
    // into their neighbours.
    if (p.conv_mask) y = ggml_mul(ctx, y, ggml_reshape_3d(ctx, p.conv_mask, 1, T, B));
    int pad = pl;
    // The convolution takes a single padding for both sides. Unequal ones are therefore attached
    // to the input by hand, and the convolution then pads nothing.
    if (pl != pr) {
        if (pl > 0) {
            if (p.conv_cache) {
                // The cache is stored frames first, so it is transposed to join the channels-first
                // data along time.
                y = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, p.conv_cache)), y, 1);
                if (p.conv_cache_out && p.cache_graph) {
                    // Taken after the join and before the right padding, so no padding zeros enter
                    // the cache from this call. With pl = 8 and 3 new frames it keeps 5 old ones
                    // and the 3 new.
                    ggml_tensor* last = ggml_view_3d(ctx, y, d, pl, B, y->nb[1], y->nb[2], (y->ne[1] - pl) * y->nb[1]);
                    ggml_build_forward_expand(p.cache_graph,
                                              ggml_cpy(ctx, ggml_transpose(ctx, last), p.conv_cache_out));
                }
            } else {
                // Without a cache the frames before the start count as zeros.
                y = ggml_pad_ext(ctx, y, 0, 0, pl, 0, 0, 0, 0, 0);
            }
        }
        if (pr > 0) y = ggml_pad_ext(ctx, y, 0, 0, 0, pr, 0, 0, 0, 0);
        pad = 0;
    }
    // At stride 1 this gives T + pl + pr - K + 1 frames, so the length is preserved only when pl +
    // pr = K - 1, as with 15 and 15 for a kernel of 31. The residual add depends on that.
    y = conv_1d_dw_channels(ctx, view.dw_w, y, 1, pad, 1);
    graph::Affine norm;  // the depthwise bias, then the folded batch norm, in one pass
    norm.bias = view.dw_b;
    if (p.conv_norm_kind == 1) {
        // The layer norm sits between the bias and everything after it, so here the bias needs a
        // pass of its own.
        if (norm.bias) y = graph::affine(ctx, y, norm);
        y = graph::fused_layer_norm(ctx, y, view.conv_ln_w, view.conv_ln_b);
    } else {
        norm.scale = view.bn_scale;
        norm.shift = view.bn_shift;
        y = graph::affine(ctx, y, norm);
    }
    graph::Affine silu;
    silu.act = graph::Act::silu;
    y = graph::affine(ctx, y, silu);
    ggml_tensor* pw2 = ggml_reshape_2d(ctx, view.pw2_w, d, d);
    return residual ? graph::add_linear(ctx, residual, pw2, y, view.pw2_b) : linear(ctx, pw2, y, view.pw2_b);
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& p,
                         ggml_tensor* residual) {
    ShapeCheck c("conformer conv_module");
    check_widths(c, p);
    if (!c.ok()) return fail(c);
    const int64_t d = p.d_model, K = p.conv_kernel;
    check_sequence(c, x, "x", d);
    if (!c.ok()) return fail(c);
    const int64_t T = x->ne[1], B = x->ne[2];
    // A two-dimensional weight is a plain matrix and cannot serve as a convolution kernel, so it
    // forces the product form.
    const bool two_dim = (view.pw1_w && ggml_n_dims(view.pw1_w) == 2) || (view.pw2_w && ggml_n_dims(view.pw2_w) == 2);
    // The im2col form below is written for a batch of one; larger batches take the channels-first
    // path whatever the policy says.
    const bool direct = B >= 2 || p.conv_policy.direct_pw || two_dim;
    check_conv(c, view, p, !direct);
    int pl = p.conv_pad_left, pr = p.conv_pad_right;
    // A negative value on either side replaces both with the symmetric padding, 15 each for a
    // kernel of 31.
    if (pl < 0 || pr < 0) pl = pr = static_cast<int>((K - 1) / 2);
    const bool asym = pl != pr;
    // With symmetric padding, or none on the left, a given cache is neither checked nor read.
    const bool use_cache = asym && pl > 0 && p.conv_cache;
    if (use_cache) {
        c.require(p.conv_cache->type == GGML_TYPE_F32 && p.conv_cache->ne[0] == pl && p.conv_cache->ne[1] == d &&
                      p.conv_cache->ne[2] == B && p.conv_cache->ne[3] == 1,
                  "conv_cache must be F32 [%d, %lld, %lld], got %s", pl, static_cast<long long>(d),
                  static_cast<long long>(B), graph::extents_text(p.conv_cache).c_str());
        if (p.conv_cache_out)
            c.require(ggml_nelements(p.conv_cache_out) == ggml_nelements(p.conv_cache) &&
                          ggml_is_contiguous(p.conv_cache_out),
                      "conv_cache_out must be a contiguous tensor of conv_cache's %lld values",
                      static_cast<long long>(ggml_nelements(p.conv_cache)));
    }
    if (p.conv_mask)
        c.require(p.conv_mask->type == GGML_TYPE_F32 && p.conv_mask->ne[0] == T && p.conv_mask->ne[1] == 1 &&
                      p.conv_mask->ne[2] == B && p.conv_mask->ne[3] == 1,
                  "conv_mask must be F32 [%lld, 1, %lld], got %s", static_cast<long long>(T),
                  static_cast<long long>(B), graph::extents_text(p.conv_mask).c_str());
    // Below this the depthwise convolution would have no output frame at all.
    c.require(T + (asym ? pl + pr : 2 * pl) >= K, "%lld frames are too few for a kernel of %lld",
              static_cast<long long>(T), static_cast<long long>(K));
    if (residual)
        c.require(residual->type == GGML_TYPE_F32 && ggml_are_same_shape(residual, x),
                  "the residual %s must be F32 of x's extents %s", graph::extents_text(residual).c_str(),
                  graph::extents_text(x).c_str());
    if (!c.ok()) return fail(c);

    if (direct) return conv_module_channels(ctx, x, view, p, pl, pr, residual);

    // Pointwise 1 and GLU, to [T, d, 1].
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, d, 1]
    ggml_tensor* h = conv_1d_f32(ctx, view.pw1_w, xt, 1, 0, 1);  // [T, 2d, 1]
    // Reshaped to [1, 2d], the bias broadcasts over time, which is the first axis on this path.
    if (view.pw1_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, view.pw1_b, 1, 2 * d));
    // The gated linear unit: the first d channels are the values, and the sigmoid of the last d
    // gates them.
    ggml_tensor* a = ggml_view_3d(ctx, h, T, d, 1, h->nb[1], h->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, h, T, d, 1, h->nb[1], h->nb[2], d * h->nb[1]);
    ggml_tensor* y = ggml_mul(ctx, a, graph::pointwise(ctx, g, graph::Pointwise::sigmoid));
    if (p.conv_mask) y = ggml_mul(ctx, y, p.conv_mask);

    int pad = pl;
    if (asym) {
        if (pl > 0) {
            if (p.conv_cache) {
                // Frames come first on this path, as in the cache, so no transposition is needed.
                y = ggml_concat(ctx, p.conv_cache, y, 0);
                if (p.conv_cache_out && p.cache_graph) {
                    ggml_tensor* last =
                        ggml_view_3d(ctx, y, pl, d, B, y->nb[1], y->nb[2], (y->ne[0] - pl) * y->nb[0]);
                    ggml_build_forward_expand(p.cache_graph, ggml_cpy(ctx, last, p.conv_cache_out));
                }
            } else {
                y = ggml_pad_ext(ctx, y, pl, 0, 0, 0, 0, 0, 0, 0);
            }
        }
        if (pr > 0) y = ggml_pad_ext(ctx, y, 0, pr, 0, 0, 0, 0, 0, 0);
        pad = 0;
    }

    // Depthwise convolution over time.
    if (p.conv_policy.direct_dw) {
        // Posed as a two-dimensional convolution of height 1: time is the width, each channel has
        // its own kernel, and the padding applies to the width alone.
        ggml_tensor* k4 = ggml_reshape_4d(ctx, view.dw_w, K, 1, 1, d);
        ggml_tensor* y4 = ggml_reshape_4d(ctx, y, y->ne[0], 1, d, B);
        y = conv_2d_dw_direct_f32(ctx, k4, y4, 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, B);
    } else {
        y = conv_1d_dw_f32(ctx, view.dw_w, y, 1, pad, 1);
    }
    if (view.dw_b) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, view.dw_b, 1, d, 1));

    if (p.conv_norm_kind == 1) {
        // The norm runs over the first extent, so the channels move there and back.
        ggml_tensor* t =
            graph::fused_layer_norm(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), view.conv_ln_w, view.conv_ln_b);
        y = ggml_cont(ctx, ggml_transpose(ctx, t));
    } else {
        y = fused_batch_norm(ctx, y, view.bn_scale, view.bn_shift);
    }
    y = ggml_silu(ctx, y);

    h = conv_1d_f32(ctx, view.pw2_w, y, 1, 0, 1);  // [T, d, 1]
    if (view.pw2_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, view.pw2_b, 1, d));
    // Back to channels first, the layout of x and of the residual.
    h = ggml_cont(ctx, ggml_transpose(ctx, h));
    return residual ? ggml_add(ctx, residual, h) : h;
}

ravlin_status stack_qkv(ggml_backend_t backend, const std::vector<QkvSlots>& blocks, graph::StackedHeads& out,
                        const char* tag) {
    // Releases an earlier stacking first. Views that still point into it must not be used until
    // they are set again.
    out.free();
    // With nothing to stack the result is a success with `out` empty, and the slots keep their
    // values.
    if (blocks.empty() || !blocks.front().q_w) return RAVLIN_OK;
    std::vector<graph::AttnWeights> attn;
    for (const QkvSlots& b : blocks) {
        graph::AttnWeights a;
        a.q_w = b.q_w, a.q_b = b.q_b, a.k_w = b.k_w, a.k_b = b.k_b, a.v_w = b.v_w, a.v_b = b.v_b, a.out_w = b.out_w;
        attn.push_back(a);
    }
    std::vector<const graph::AttnWeights*> list;
    // The pointers are collected in a second loop, once `attn` has stopped growing; a push_back
    // could move its elements and leave earlier pointers dangling.
    for (const graph::AttnWeights& a : attn) list.push_back(&a);
    // No head padding: the stacked rows do not depend on the head split.
    const int64_t inner = blocks.front().q_w->ne[1];
    const ravlin_status st = graph::stack_heads(backend, list, 1, inner, inner, out, tag);
    // A success with a different number of blocks also ends here, leaving the slots untouched, so
    // the blocks go on using their separate weights.
    if (st != RAVLIN_OK || out.blocks.size() != blocks.size()) return st;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Writes through the slot into the caller's view. The tensors belong to `out`, which must
        // live as long as any graph that uses them.
        if (blocks[i].qkv_w) *blocks[i].qkv_w = out.blocks[i].qkv_w;
        if (blocks[i].qkv_b) *blocks[i].qkv_b = out.blocks[i].qkv_b;
    }
    return RAVLIN_OK;
}

ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const BlockView& view,
                                   const BlockParams& p, const BlockObserver* observer) {
    ShapeCheck c(k_tag);
    check_widths(c, p);
    if (c.ok()) check_sequence(c, x, "x", p.d_model);
    if (!c.ok()) return fail(c);
    if (check_block_view(view, p, k_tag) != RAVLIN_OK) return nullptr;
    const int64_t d = p.d_model, B = x->ne[2];
    // The key and value caches take effect only together and only beside `attn_cache`; if one is
    // absent, the block falls back to the cache of attention inputs.
    const bool kv_caches = p.attn_cache && p.k_cache && p.v_cache;
    // With key and value caches in use `attn_cache_out` is not written, so its extents are not
    // checked.
    check_cache(c, p.attn_cache, kv_caches ? nullptr : p.attn_cache_out, "attn_cache", d, B);
    if (kv_caches) {
        check_cache(c, p.k_cache, p.k_cache_out, "k_cache", d, B);
        check_cache(c, p.v_cache, p.v_cache_out, "v_cache", d, B);
    }
    if (!c.ok()) return fail(c);

    auto tap = [&](const char* name, ggml_tensor* t) {
        if (observer && observer->callback) observer->callback(observer->user, name, t);
    };
    ggml_tensor* x1 =
        macaron_ff_residual(ctx, x, view.ff1_norm_w, view.ff1_norm_b, view.ff1_w1, view.ff1_b1, view.ff1_w2, view.ff1_b2);
    tap("after_ff1", x1);
    // The norm feeds the attention while x1 itself goes along as the residual.
    ggml_tensor* xn = graph::fused_layer_norm(ctx, x1, view.attn_norm_w, view.attn_norm_b);

    ggml_tensor* a;
    if (kv_caches) {
        // Only the new frames are projected; the cached ones were stored as finished keys and
        // values. With 70 cached and 16 new frames, 16 queries attend over 86 keys.
        ggml_tensor* k = linear(ctx, view.k_w, xn, view.k_b);
        ggml_tensor* v = linear(ctx, view.v_w, xn, view.v_b);
        ggml_tensor* K = ggml_concat(ctx, p.k_cache, k, 1);
        ggml_tensor* V = ggml_concat(ctx, p.v_cache, v, 1);
        // The cache keeps its own length: the last 70 of 86 frames are copied out.
        update_cache(ctx, K, p.k_cache_out, p.k_cache->ne[1], p.cache_graph);
        update_cache(ctx, V, p.v_cache_out, p.v_cache->ne[1], p.cache_graph);
        a = rel_pos_mhsa(ctx, xn, pos, view, p, nullptr, K, V, x1);
    } else if (p.attn_cache) {
        // This cache holds normalised attention inputs, so the keys and values of all frames are
        // projected again on every call. Passing xn as the query source restricts the output to
        // the new frames.
        ggml_tensor* kv = ggml_concat(ctx, p.attn_cache, xn, 1);
        update_cache(ctx, kv, p.attn_cache_out, p.attn_cache->ne[1], p.cache_graph);
        a = rel_pos_mhsa(ctx, kv, pos, view, p, xn, nullptr, nullptr, x1);
    } else {
        a = rel_pos_mhsa(ctx, xn, pos, view, p, nullptr, nullptr, nullptr, x1);
    }
    if (!a) return nullptr;
    // The residual is already in the attention's result, so no add follows; the same holds for the
    // convolution module below.
    ggml_tensor* x2 = a;
    tap("after_attn", x2);
    ggml_tensor* xc = graph::fused_layer_norm(ctx, x2, view.conv_norm_w, view.conv_norm_b);
    ggml_tensor* x3 = conv_module(ctx, xc, view, p, x2);
    if (!x3) return nullptr;
    tap("after_conv", x3);
    ggml_tensor* x4 = macaron_ff_residual(ctx, x3, view.ff2_norm_w, view.ff2_norm_b, view.ff2_w1, view.ff2_b1,
                                          view.ff2_w2, view.ff2_b2);
    tap("after_ff2", x4);
    ggml_tensor* out = graph::fused_layer_norm(ctx, x4, view.out_norm_w, view.out_norm_b);
    tap("out", out);
    return out;
}

}  // namespace ravlin::conformer
