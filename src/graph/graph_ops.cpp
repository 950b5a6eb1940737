#include "graph/graph_ops.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace ravlin::graph {

namespace {

// Thread `ith` of `nth` maps its share of the elements, in whole cache lines.
template <float (*F)(float)>
void map_share(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t n = ggml_nelements(dst);
    const int64_t share = ((n + nth - 1) / nth + 15) & ~int64_t{15};
    const int64_t i0 = std::min(n, share * ith), i1 = std::min(n, i0 + share);
    const float* x = static_cast<const float*>(a->data);
    float* y = static_cast<float*>(dst->data);
    for (int64_t i = i0; i < i1; ++i) y[i] = F(x[i]);
}

float tanh_of(float v) { return std::tanh(v); }
float sigmoid_of(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// dst [n, rows...] = a * sigmoid(g) of the two halves of src[0]'s rows.
void glu_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* h = dst->src[0];
    const int64_t n = dst->ne[0], r1 = dst->ne[1], r2 = dst->ne[2], r3 = dst->ne[3];
    const int64_t rows = r1 * r2 * r3, share = (rows + nth - 1) / nth;
    const int64_t i0 = std::min(rows, share * ith), i1 = std::min(rows, i0 + share);
    for (int64_t r = i0; r < i1; ++r) {
        const int64_t a1 = r % r1, a2 = (r / r1) % r2, a3 = r / (r1 * r2);
        const char* row = static_cast<const char*>(h->data) + a1 * h->nb[1] + a2 * h->nb[2] + a3 * h->nb[3];
        const float* a = reinterpret_cast<const float*>(row);
        const float* g = a + n;
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + a1 * dst->nb[1] + a2 * dst->nb[2] +
                                            a3 * dst->nb[3]);
        for (int64_t i = 0; i < n; ++i) y[i] = a[i] * sigmoid_of(g[i]);
    }
}

}  // namespace

ggml_tensor* sigmoid_glu(ggml_context* ctx, ggml_tensor* h) {
    ggml_tensor* args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, glu_share,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* x, Pointwise f) {
    if (x->type != GGML_TYPE_F32) return f == Pointwise::tanh ? ggml_tanh(ctx, x) : ggml_sigmoid(ctx, x);
    return ggml_map_custom1(ctx, contiguous(ctx, x), f == Pointwise::tanh ? map_share<tanh_of> : map_share<sigmoid_of>,
                            GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
    return w ? ggml_mul(ctx, y, w) : y;
}

ggml_tensor* named(ggml_tensor* t, const char* name) {
    if (t) ggml_set_name(t, name);
    return t;
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H) {
    ggml_tensor* v = ggml_reshape_4d(ctx, contiguous(ctx, t), d_h, H, t->ne[1], t->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
}

ggml_tensor* heads_view(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_h, H, t->ne[1], t->ne[2]), 0, 2, 1, 3);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& m,
                       bool flash, float scale) {
    if (flash) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, K, V, m.mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        return o;
    }
    return attention_vt(ctx, q, K, ggml_cont(ctx, ggml_transpose(ctx, V)), m, scale);
}

ggml_tensor* attention_vt(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* Vt, const AttnMask& m,
                          float scale) {
    ggml_tensor* scores = ggml_mul_mat(ctx, K, q);  // [T_kv, T_q, H, B]
    if (m.bias) scores = ggml_add(ctx, scores, m.bias);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, m.mask, scale, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, Vt, probs);  // [d_h, T_q, H, B]
    return contiguous(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

ggml_tensor* attention_padded(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& m,
                              bool flash, float scale, int64_t padded) {
    const int64_t d_h = q->ne[0];
    if (padded <= d_h) return attention(ctx, q, K, V, m, flash, scale);
    const int extra = static_cast<int>(padded - d_h);
    auto pad = [&](ggml_tensor* t) { return ggml_pad(ctx, contiguous(ctx, t), extra, 0, 0, 0); };
    ggml_tensor* o = attention(ctx, pad(q), pad(K), pad(V), m, flash, scale);  // [padded, H, T_q, B]
    return ggml_cont(ctx, ggml_view_4d(ctx, o, d_h, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0));
}

}  // namespace ravlin::graph
