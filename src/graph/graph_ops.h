// Small graph pieces every family composes with: projections, normalisation,
// head layouts and the one scaled dot-product attention. They only add nodes to
// the caller's ggml context; shapes are in ggml axis order [ne0, ne1, ne2, ne3].
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ravlin::graph {

// w·x (+ b); F32 accumulation is requested when w is F16.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// ggml_norm(x, eps) * w (+ b); w may be null (no scale).
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps = 1e-5f);
// ggml_rms_norm(x, eps) * w, through fused_rms_norm.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

// Gives t the ggml name (when t is not null) and returns it.
ggml_tensor* named(ggml_tensor* t, const char* name);

// Element-wise tanh or logistic sigmoid of F32 x, split over every compute
// thread (ggml's own nodes for these run on one); other types go to ggml's.
enum class Pointwise { tanh, sigmoid };
ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* x, Pointwise f);

// Gated linear unit with a sigmoid gate over the first axis: h [2n, ...] (F32,
// rows contiguous) gives its first half times the sigmoid of its second,
// [n, ...], contiguous, split over every compute thread.
ggml_tensor* sigmoid_glu(ggml_context* ctx, ggml_tensor* h);

// One threaded pass over F32 x [C, ...] (rows contiguous, any row strides):
// y = act(x + plus[0] + plus[1] + bias) · scale + shift (+ residual),
// contiguous. bias, scale and shift broadcast onto x as ggml_add and ggml_mul
// would (each axis 1 or x's); plus and residual have x's shape (views
// allowed); any of them may be null. `fitted` is Act::fitted's silu(a·v + b)
// + c·v + d.
enum class Act : uint8_t { none, relu, gelu_erf, silu, tanh, sigmoid, fitted };
struct Affine {
    ggml_tensor* plus[2] = {nullptr, nullptr};
    ggml_tensor* bias = nullptr;
    Act act = Act::none;
    ggml_tensor* scale = nullptr;
    ggml_tensor* shift = nullptr;
    ggml_tensor* residual = nullptr;
    float fitted[4] = {1.0f, 0.0f, 0.0f, 0.0f};
};
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* x, const Affine& a);

// act(w·x + b) and residual + w·x + b: the product, then one fused pass.
ggml_tensor* linear_act(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Act act);
ggml_tensor* add_linear(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// a · sigmoid(g) of two F32 tensors of one shape (rows contiguous, any row
// strides, views allowed), contiguous, split over every compute thread.
ggml_tensor* mul_sigmoid(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g);

// layer_norm and rms_norm (ggml_norm's and ggml_rms_norm's arithmetic, then
// · w (+ b)) in one threaded pass over the rows of F32 x (rows contiguous, any
// row strides); w and b are rows of ne0 values broadcast onto x (one row, or
// one per row along any axis), or null. Result contiguous.
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps = 1e-5f);
ggml_tensor* fused_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);
// One row of fused_rms_norm's arithmetic, for nodes that norm rows of their
// own: y = x / sqrt(mean(x²) + eps) · w (w null: no weights).
void rms_norm_row(const float* x, const float* w, float* y, int64_t n, float eps);

// Rotate-half with per-row tables, in one threaded pass: each row of F32 x
// [d, ...] (rows contiguous, any row strides) with halves (x1, x2) gives
// x · c + (x2, x1) · s, contiguous; c and s are rows of d values broadcast
// onto x (one row, or one per row along any axis).
ggml_tensor* rotate_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* s);

// scale · the sum over the second axis of F32 x [C, T, B...] (rows contiguous):
// [C, 1, B...], one threaded pass with no transposition (double sums).
ggml_tensor* sum_over_time(ggml_context* ctx, ggml_tensor* x, float scale);

// ggml_argmax of F32 x [n, rows], I32 [rows] (its result to the index: the
// last entry equal to the largest, NaN rows as its one scan takes them), with
// every row split over the threads.
ggml_tensor* argmax(ggml_context* ctx, ggml_tensor* x);

// Thread ith's share [first, last) of `count` items split over nth threads
// (custom ops split their rows with it).
struct ThreadShare {
    int64_t first, last;
};
inline ThreadShare thread_share(int64_t count, int ith, int nth) {
    const int64_t per = (count + nth - 1) / nth;
    const int64_t first = per * ith < count ? per * ith : count;
    return {first, first + per < count ? first + per : count};
}

// One or two floats carried by value in a custom node's user pointer, and
// read back: carried(p) is the first, carried_second(p) the second.
inline void* carry(float v, float second = 0.0f) {
    uint32_t bits, bits2;
    __builtin_memcpy(&bits, &v, sizeof bits);
    __builtin_memcpy(&bits2, &second, sizeof bits2);
    static_assert(sizeof(uintptr_t) >= 8, "two floats need a 64-bit pointer");
    return reinterpret_cast<void*>(static_cast<uintptr_t>(bits) | (static_cast<uintptr_t>(bits2) << 32));
}
inline float carried(const void* p) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    float v;
    __builtin_memcpy(&v, &bits, sizeof v);
    return v;
}
inline float carried_second(const void* p) {
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 32);
    float v;
    __builtin_memcpy(&v, &bits, sizeof v);
    return v;
}

// t itself when contiguous, else a contiguous copy.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t);

// [d, T, B] split into H heads of d_h and permuted to [d_h, T, H, B] (contiguous).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H);
// [d_h * H, T] as a [d_h, T, H] view, [d_h * H, T, B] as [d_h, T, H, B] (not contiguous).
ggml_tensor* heads_view(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H);

// What an attention adds to its scores. `bias` (F32, broadcast onto the scores
// [T_kv, T_q, H, B]) is added before the scale and used without flash only;
// `mask` (F16, or F32 without flash) is the softmax mask, or the flash mask.
struct AttnMask {
    ggml_tensor* bias = nullptr;
    ggml_tensor* mask = nullptr;
};

// Scaled dot-product attention of q [d_h, T_q, H, B] over K, V [d_h, T_kv, H, B]
// (views allowed). Without flash: softmax(scale · (K·q + bias) + mask) · V; with
// flash: ggml_flash_attn_ext at F32 precision (step_attention for up to 4
// query positions). Result [d_h, H, T_q, B], contiguous.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& mask,
                       bool flash, float scale);
// The same without flash over values stored positions-innermost, Vt [T_kv, d_h,
// H_kv, B] (a view is fine): softmax(scale · (K·q + bias) + mask) · V with no
// transposition. K and Vt may have fewer heads than q when the query heads are
// a multiple of them (grouped queries: head h reads kv head h / (H / H_kv)).
ggml_tensor* attention_vt(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* Vt, const AttnMask& mask,
                          float scale);
// The same with the heads zero-padded to `padded` components (when above d_h)
// before the products; the zeros change no score and `scale` is the caller's.
// Result [d_h, H, T_q, B], contiguous.
ggml_tensor* attention_padded(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& mask,
                              bool flash, float scale, int64_t padded);

}  // namespace ravlin::graph
