// The decoder block in its five graph forms.
#include <cmath>

#include "causal_lm/causal_lm.h"
#include "base/log.h"
#include "graph/graph_ops.h"
#include "graph/shape_check.h"
#include "graph/step_attention.h"
#include "graph/step_heads.h"

namespace ravlin::causal_lm {

namespace {

using graph::linear;
using graph::rms_norm;
using graph::ShapeCheck;
using graph::TypeRule;

// How one builder writes and reads the cache.
struct Access {
    const char* name;       // builder name for messages
    int T = 1;              // new tokens per sequence
    int B = 1;              // sequences in the graph
    int n_read = 0;         // cache positions attention reads
    int row = 0;            // first cache sequence
    int n_rows = 1;         // cache sequences (layout)
    bool copy = false;      // ggml_cpy into positions 0 ... T-1 instead of ggml_set_rows at kv_idx
    bool last_only = false;
    int64_t mask_cols = 0;  // mask values per row
    bool shared = false;    // positions and mask may be one set for every sequence
    bool no_cache = false;  // keys and values of the T positions only, nothing written
};

bool check_inputs(const ggml_tensor* x, const BlockView& view, const BlockParams& p, const KvCache& cache, int layer,
                  ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash, const Access& a) {
    ShapeCheck c(a.name);
    c.require(x && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x), "x must be a contiguous F32 tensor");
    if (!c.report()) return false;
    const int64_t n_embd = x->ne[0];
    c.require(ggml_nelements(x) == n_embd * a.T * a.B && a.T >= 1 && a.B >= 1,
              "x %s does not hold %d positions for %d sequences", graph::extents_text(x).c_str(), a.T, a.B);
    if (!c.report()) return false;
    if (check_block_view(view, p, n_embd, a.name) != RAVLIN_OK) return false;
    if (a.no_cache) {
        c.require(positions && positions->type == GGML_TYPE_I32 && ggml_nelements(positions) == a.T,
                  "positions must be I32 with %d values", a.T);
        if (mask)
            c.require((mask->type == GGML_TYPE_F16 || (!flash && mask->type == GGML_TYPE_F32)) &&
                          ggml_is_contiguous(mask) && ggml_nelements(mask) == int64_t{a.T} * a.T,
                      "mask must hold %d values per position", a.T);
        return c.report();
    }
    c.require(cache.k && cache.v && cache.k->type == cache.v->type &&
                  (cache.k->type == GGML_TYPE_F32 || cache.k->type == GGML_TYPE_F16),
              "the cache has no F32 or F16 tensors");
    if (!c.report()) return false;
    const int64_t R = int64_t{p.n_head_kv} * p.head_dim;
    const int64_t block_elems = int64_t{cache.n_ctx} * R;
    c.require(layer >= 0 && a.row >= 0 && a.n_rows >= 1 && a.row + a.B <= a.n_rows &&
                  (int64_t{layer} * a.n_rows + a.row + a.B) * block_elems <= ggml_nelements(cache.k) &&
                  ggml_nelements(cache.v) == ggml_nelements(cache.k),
              "layer %d, sequences %d ... %d of %d lie outside the cache", layer, a.row, a.row + a.B - 1, a.n_rows);
    c.require(a.n_read >= 1 && a.n_read <= cache.n_ctx && (!a.copy || a.T <= cache.n_ctx),
              "%d positions do not fit a cache of %d", a.copy ? a.T : a.n_read, cache.n_ctx);
    c.require(positions && positions->type == GGML_TYPE_I32 &&
                  (ggml_nelements(positions) == int64_t{a.T} * a.B || (a.shared && ggml_nelements(positions) == a.T)),
              "positions must be I32 with %d values", a.T * a.B);
    if (!a.copy)
        c.require(kv_idx && kv_idx->type == GGML_TYPE_I64 && ggml_nelements(kv_idx) == int64_t{a.T} * a.B &&
                      ggml_is_contiguous(kv_idx),
                  "kv_idx must be I64 with %d values", a.T * a.B);
    if (mask)
        c.require((mask->type == GGML_TYPE_F16 || (!flash && mask->type == GGML_TYPE_F32)) &&
                      ggml_is_contiguous(mask) &&
                      (ggml_nelements(mask) == a.mask_cols * a.T * a.B ||
                       (a.shared && ggml_nelements(mask) == a.mask_cols * a.T)),
                  "mask %s %s must hold %lld values per position in %s", ggml_type_name(mask->type),
                  graph::extents_text(mask).c_str(), static_cast<long long>(a.mask_cols),
                  flash ? "F16" : "F16 or F32");
    return c.report();
}

// t [hd, heads, T * B] (possibly strided) as [hd, heads, T, B].
ggml_tensor* heads_4d(ggml_context* ctx, ggml_tensor* t, int64_t T, int64_t B) {
    if (ggml_is_contiguous(t)) return ggml_reshape_4d(ctx, t, t->ne[0], t->ne[1], T, B);
    return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], T, B, t->nb[1], t->nb[2], t->nb[2] * size_t(T), 0);
}

// t [hd, R / hd, T * B] (rows of R values, possibly strided) as [R, T, B].
ggml_tensor* rows_3d(ggml_context* ctx, ggml_tensor* t, int64_t R, int64_t T, int64_t B) {
    if (ggml_is_contiguous(t)) return ggml_reshape_3d(ctx, t, R, T, B);
    return ggml_view_3d(ctx, t, R, T, B, t->nb[2], t->nb[2] * size_t(T), 0);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const BlockParams& p) {
    return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx_orig,
                         p.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x_in, const BlockView& v, const BlockParams& p,
                   const KvCache& cache, int layer, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx,
                   bool flash, const Access& a) {
    if (!check_inputs(x_in, v, p, cache, layer, mask, positions, kv_idx, flash, a)) return nullptr;
    const int64_t n_embd = x_in->ne[0], hd = p.head_dim, H = p.n_head, Hkv = p.n_head_kv, R = Hkv * hd;
    const int64_t T = a.T, B = a.B, N = T * B;
    ggml_tensor* x = ggml_reshape_2d(ctx, x_in, n_embd, N);

    // Attention input, projections, per-head norms and rotary positions.
    ggml_tensor* h = rms_norm(ctx, x, v.attn_norm, p.rms_eps);
    // One set of T positions for every sequence ([hd, heads, N] seen as [hd, heads, T, B]) or one per token.
    const bool shared_positions = ggml_nelements(positions) != N;
    ggml_tensor* pos = ggml_reshape_1d(ctx, positions, shared_positions ? T : N);
    auto rotate = [&](ggml_tensor* t) {  // rope over [hd, heads, N]; the result is contiguous
        if (!shared_positions) return rope(ctx, t, pos, p);
        ggml_tensor* t4 = heads_4d(ctx, t, T, B);
        return ggml_reshape_3d(ctx, rope(ctx, t4, pos, p), hd, t->ne[1], N);
    };
    // Cache layout: a head-major cache holds [hd, n_ctx, Hkv] per sequence and
    // layer; the fresh [hd, Hkv, T] are written through a permuted view.
    const size_t es = a.no_cache ? 0 : ggml_element_size(cache.k);
    const size_t block_bytes = size_t(a.no_cache ? 0 : cache.n_ctx) * size_t(R) * es;
    const size_t first = (size_t(layer) * size_t(a.n_rows) + size_t(a.row)) * block_bytes;
    const bool by_head = !a.no_cache && cache.head_major();
    const size_t plane = size_t(a.no_cache ? 0 : cache.n_ctx) * size_t(hd) * es;
    ggml_tensor* written[2] = {nullptr, nullptr};
    // The projections: one product whose columns hold q, k and v as row ranges, or three.
    ggml_tensor *Q, *K, *V;
    ggml_tensor* qkv = v.w_qkv ? linear(ctx, v.w_qkv, h, nullptr) : nullptr;  // [(H + 2 Hkv) hd, N]
    if (qkv) {
        const size_t qes = ggml_element_size(qkv), row = qkv->nb[1];
        Q = ggml_view_3d(ctx, qkv, hd, H, N, hd * qes, row, 0);
        K = ggml_view_3d(ctx, qkv, hd, Hkv, N, hd * qes, row, size_t(H * hd) * qes);
        V = ggml_view_3d(ctx, qkv, hd, Hkv, N, hd * qes, row, size_t((H + Hkv) * hd) * qes);
    } else {
        Q = ggml_reshape_3d(ctx, linear(ctx, v.wq, h, nullptr), hd, H, N);
        K = ggml_reshape_3d(ctx, linear(ctx, v.wk, h, nullptr), hd, Hkv, N);
        V = ggml_reshape_3d(ctx, linear(ctx, v.wv, h, nullptr), hd, Hkv, N);
    }
    const int64_t mask_rows = mask && ggml_nelements(mask) == a.mask_cols * T * B ? B : 1;
    ggml_tensor* m = mask ? ggml_reshape_4d(ctx, mask, a.mask_cols, T, 1, mask_rows) : nullptr;
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* step_q = nullptr;
    ggml_tensor* attn = nullptr;  // the step's heads and attention as one node, where it takes them
    if (flash && !a.copy && !a.no_cache && !shared_positions) {
        // A step: the norms, the rotation and the cache writes inside the
        // attention node, each of its tasks taking its own heads, where it takes
        // them, else in one node the threads share by heads (the chunked forms
        // keep ggml's nodes).
        graph::StepHeads sh{Q, K, V};
        if (v.qk_norm) {
            sh.q_norm = ggml_view_2d(ctx, v.qk_norm, hd, H, v.qk_norm->nb[1], 0);
            sh.k_norm = ggml_view_2d(ctx, v.qk_norm, hd, Hkv, v.qk_norm->nb[1], size_t(H) * v.qk_norm->nb[1]);
        } else {
            sh.q_norm = v.q_norm;
            sh.k_norm = v.k_norm;
        }
        sh.eps = p.rms_eps;
        sh.theta = p.rope_theta;
        sh.positions = pos;
        sh.kv_idx = kv_idx;
        auto layer_heads = [&](ggml_tensor* store) {  // [hd, n_ctx, Hkv, B] of this layer, either layout
            return ggml_view_4d(ctx, store, hd, cache.n_ctx, Hkv, B, by_head ? hd * es : R * es,
                                by_head ? plane : hd * es, block_bytes, first);
        };
        sh.k_cache = layer_heads(cache.k);
        sh.v_cache = layer_heads(cache.v);
        if (by_head) attn = graph::step_heads_attention(ctx, sh, a.n_read, m, scale);
        if (!attn) step_q = graph::step_heads(ctx, sh);
        if (step_q) Q = step_q;
        if (step_q || attn) {
            written[0] = sh.k_cache;
            written[1] = sh.v_cache;
        }
    }
    if (!step_q && !attn) {  // else the node gave Q and wrote the keys and values
        if (qkv && (v.qk_norm || (!v.q_norm && !v.k_norm))) {
            // The query and key heads side by side: one norm (per-head weights
            // in one table) and one rotation for both.
            const size_t qes = ggml_element_size(qkv);
            ggml_tensor* qk = ggml_view_3d(ctx, qkv, hd, H + Hkv, N, hd * qes, qkv->nb[1], 0);
            if (v.qk_norm) qk = rms_norm(ctx, qk, v.qk_norm, p.rms_eps);
            qk = rotate(qk);
            Q = ggml_view_3d(ctx, qk, hd, H, N, qk->nb[1], qk->nb[2], 0);
            K = ggml_view_3d(ctx, qk, hd, Hkv, N, qk->nb[1], qk->nb[2], size_t(H) * qk->nb[1]);
        } else {
            if (v.q_norm) Q = rms_norm(ctx, Q, v.q_norm, p.rms_eps);
            if (v.k_norm) K = rms_norm(ctx, K, v.k_norm, p.rms_eps);
            Q = rotate(Q);
            K = rotate(K);
        }
    }

    // Cache writes; the reads below are views of the written tensors, so they
    // run after the writes (the step's node writes them before the queries it
    // gives attention). Without a cache the fresh keys and values are read.
    ggml_tensor* fresh[2] = {K, V};
    ggml_tensor* store[2] = {cache.k, cache.v};
    for (int i = 0; i < 2 && !a.no_cache && !written[i]; ++i) {
        if (a.copy && by_head) {
            ggml_tensor* dst = ggml_view_3d(ctx, store[i], hd, T, Hkv, hd * es, plane, first);
            written[i] = ggml_cpy(ctx, ggml_permute(ctx, fresh[i], 0, 2, 1, 3), dst);
        } else if (a.copy) {
            ggml_tensor* dst = ggml_view_1d(ctx, store[i], T * R, first);
            written[i] = ggml_cpy(ctx, fresh[i], dst);  // fresh may be strided: cpy follows its strides
        } else if (by_head) {
            ggml_tensor* dst = ggml_view_4d(ctx, store[i], hd, cache.n_ctx, Hkv, B, hd * es, plane, block_bytes, first);
            ggml_tensor* src = ggml_permute(ctx, heads_4d(ctx, fresh[i], T, B), 0, 2, 1, 3);  // [hd, T, Hkv, B]
            written[i] = ggml_set_rows(ctx, dst, src, ggml_reshape_3d(ctx, kv_idx, T, 1, B));
        } else {
            ggml_tensor* dst = ggml_view_3d(ctx, store[i], R, cache.n_ctx, B, R * es, block_bytes, first);
            ggml_tensor* idx = ggml_reshape_2d(ctx, kv_idx, T, B);
            written[i] = ggml_set_rows(ctx, dst, rows_3d(ctx, fresh[i], R, T, B), idx);
        }
        ggml_build_forward_expand(gf, written[i]);
    }
    auto read = [&](ggml_tensor* w) {  // [hd, n_read, Hkv, B]
        if (by_head) return ggml_view_4d(ctx, w, hd, a.n_read, Hkv, B, hd * es, plane, block_bytes, 0);
        ggml_tensor* t = ggml_view_4d(ctx, w, hd, Hkv, a.n_read, B, hd * es, R * es, block_bytes, 0);
        return ggml_permute(ctx, t, 0, 2, 1, 3);
    };
    auto fresh_heads = [&](ggml_tensor* t) {  // [hd, T, Hkv, 1]; F16 for the fused kernel
        if (flash) t = ggml_cast(ctx, t, GGML_TYPE_F16);
        else if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, Hkv, T, 1), 0, 2, 1, 3);
    };
    ggml_tensor* Kc = a.no_cache ? fresh_heads(K) : read(written[0]);
    ggml_tensor* Vc = a.no_cache ? fresh_heads(V) : read(written[1]);
    ggml_tensor* q = ggml_permute(ctx, heads_4d(ctx, Q, T, B), 0, 2, 1, 3);  // [hd, T, H, B]
    auto residual = [&](ggml_tensor* branch) {
        return p.residual_scale == 1.0f ? branch : ggml_scale(ctx, branch, p.residual_scale);
    };

    if (!attn && flash) {
        // A few positions over the cache split by key ranges; ggml's op otherwise.
        attn = a.no_cache ? nullptr : graph::step_attention(ctx, q, Kc, Vc, m, scale);
        if (!attn) attn = ggml_flash_attn_ext(ctx, q, Kc, Vc, m, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    } else if (!attn) {
        // One sequence: every query head j uses key/value head j / (H / Hkv).
        const int64_t g = H / Hkv, n = a.n_read;
        auto expand = [&](ggml_tensor* t) {
            ggml_tensor* c = ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, n, 1, Hkv);
            if (g > 1) c = ggml_repeat_4d(ctx, c, hd, n, g, Hkv);
            return ggml_reshape_3d(ctx, c, hd, n, H);
        };
        ggml_tensor* Ke = expand(Kc);
        ggml_tensor* Ve = expand(Vc);
        ggml_tensor* scores = ggml_mul_mat(ctx, Ke, ggml_reshape_3d(ctx, ggml_cont(ctx, q), hd, T, H));
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, m ? ggml_reshape_2d(ctx, m, a.mask_cols, T) : nullptr,
                                               scale, 0.0f);  // [n, T, H]
        ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, Ve)), probs);  // [hd, T, H]
        attn = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                              // [hd, H, T]
    }
    ggml_tensor* x1 = ggml_add(ctx, x, residual(linear(ctx, v.wo, ggml_reshape_2d(ctx, attn, H * hd, N), nullptr)));
    if (a.last_only) x1 = ggml_cont(ctx, ggml_view_2d(ctx, x1, n_embd, 1, x1->nb[1], size_t(N - 1) * x1->nb[1]));

    ggml_tensor* f = rms_norm(ctx, x1, v.ffn_norm, p.rms_eps);
    if (v.ffn_scale) f = ggml_mul(ctx, f, v.ffn_scale);
    ggml_tensor* s = ggml_swiglu(ctx, linear(ctx, v.w_gate_up, f, nullptr));
    ggml_tensor* out = ggml_add(ctx, x1, residual(linear(ctx, v.w_down, s, nullptr)));
    if (a.last_only) return out;
    return ggml_reshape_4d(ctx, out, x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]);
}

}  // namespace

ravlin_status check_rope_head_dim(const char* tag, const char* key, int64_t head_dim) {
    if (head_dim >= 2 && head_dim % 2 == 0) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                            "%s: %s (%lld) must be even and at least 2 (rotary positions turn pairs)", tag, key,
                            static_cast<long long>(head_dim));
}

ravlin_status check_block_view(const BlockView& v, const BlockParams& p, int64_t n_embd, const char* tag) {
    ShapeCheck c(tag ? tag : "causal_lm block");
    c.require(p.n_head > 0 && p.n_head_kv > 0 && p.n_head % p.n_head_kv == 0,
              "n_head %d must be a positive multiple of n_head_kv %d", p.n_head, p.n_head_kv);
    c.require(p.head_dim > 0 && p.head_dim % 2 == 0, "head_dim %d must be even and positive", p.head_dim);
    c.require(n_embd > 0, "model width %lld must be positive", static_cast<long long>(n_embd));
    if (!c.ok()) return c.status();
    const int64_t hd = p.head_dim, q_w = int64_t{p.n_head} * hd, kv_w = int64_t{p.n_head_kv} * hd;
    c.need(v.attn_norm, "attn_norm", {n_embd}, TypeRule::f32).need(v.ffn_norm, "ffn_norm", {n_embd}, TypeRule::f32);
    if (v.w_qkv) {
        c.need(v.w_qkv, "w_qkv", {n_embd, q_w + 2 * kv_w}, TypeRule::matrix);
    } else {
        c.need(v.wq, "wq", {n_embd, q_w}, TypeRule::matrix).need(v.wk, "wk", {n_embd, kv_w}, TypeRule::matrix);
        c.need(v.wv, "wv", {n_embd, kv_w}, TypeRule::matrix);
    }
    c.need(v.wo, "wo", {q_w, n_embd}, TypeRule::matrix);
    c.opt(v.q_norm, "q_norm", {hd}, TypeRule::f32).opt(v.k_norm, "k_norm", {hd}, TypeRule::f32);
    c.opt(v.qk_norm, "qk_norm", {hd, int64_t{p.n_head} + p.n_head_kv}, TypeRule::f32);
    c.need_rows(v.w_gate_up, "w_gate_up", n_embd, TypeRule::matrix);
    if (!c.ok()) return c.status();
    const int64_t two_inter = v.w_gate_up->ne[1];
    c.require(two_inter % 2 == 0 && ggml_n_dims(v.w_gate_up) <= 2, "w_gate_up has extents %s, expected [%lld, 2 * intermediate]",
              graph::extents_text(v.w_gate_up).c_str(), static_cast<long long>(n_embd));
    c.need(v.w_down, "w_down", {two_inter / 2, n_embd}, TypeRule::matrix);
    c.opt(v.ffn_scale, "ffn_scale", {n_embd}, TypeRule::f32);
    return c.status();
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int T, ggml_tensor* mask,
                           ggml_tensor* positions, const BlockOpts& opts) {
    Access a{"causal_lm block_prefill"};
    a.T = T;
    a.n_read = T;
    a.row = opts.row;
    a.n_rows = opts.n_rows;
    a.copy = true;
    a.last_only = opts.last_only;
    a.mask_cols = T;
    return block(ctx, gf, x, view, params, cache, layer, mask, positions, nullptr, opts.flash, a);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_idx, bool flash) {
    return block_step_n(ctx, gf, x, view, params, cache, layer, 1, n_kv, mask, positions, kv_idx, flash);
}

ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int T, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash) {
    Access a{T == 1 ? "causal_lm block_step" : "causal_lm block_step_n"};
    a.T = T;
    a.n_read = n_kv;
    a.n_rows = cache.n_rows > 0 ? cache.n_rows : 1;
    a.mask_cols = n_kv;
    return block(ctx, gf, x, view, params, cache, layer, mask, positions, kv_idx, flash, a);
}

// The batched builders: flash attention only.
static ggml_tensor* batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                     const BlockParams& params, const KvCache& cache, int layer, int T, int n_kv, int B,
                            ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash, const char* name,
                     const char* refusal) {
    if (!flash) {
        log_msg(RAVLIN_LOG_ERROR, "%s", refusal);
        return nullptr;
    }
    Access a{name};
    a.T = T;
    a.B = B;
    a.n_read = n_kv;
    a.n_rows = cache.n_rows;
    a.mask_cols = n_kv;
    a.shared = T > 1;
    return block(ctx, gf, x, view, params, cache, layer, mask, positions, kv_idx, true, a);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash) {
    return batched(ctx, gf, x, view, params, cache, layer, 1, n_kv, B, mask, positions, kv_idx, flash,
                   "causal_lm block_step_batched", "causal_lm block_step_batched: non-flash path unsupported");
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash) {
    return batched(ctx, gf, x, view, params, cache, layer, T, T, B, mask, positions, kv_idx, flash,
                   "causal_lm block_prefill_batched", "causal_lm block_prefill_batched: non-flash unsupported");
}

ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params, int T,
                        ggml_tensor* mask, ggml_tensor* positions, bool flash) {
    Access a{"causal_lm block_full"};
    a.T = T;
    a.n_read = T;
    a.mask_cols = T;
    a.no_cache = true;
    return block(ctx, nullptr, x, view, params, KvCache{}, 0, mask, positions, nullptr, flash, a);
}

}  // namespace ravlin::causal_lm
