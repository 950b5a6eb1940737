#include "graph/conformer_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/env.h"
#include "ggml.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define RAVLIN_REL_POS_AVX2 1
#endif

namespace ravlin::conformer {

namespace {

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

ggml_tensor* add_opt(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) { return b ? ggml_add(ctx, x, b) : x; }

ggml_tensor* dw2_node(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int64_t C, int s0, int s1, int p0,
                      int p1, int d0, int d1);

}  // namespace

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                          ggml_tensor* b2) {
    ggml_tensor* h = graph::linear_act(ctx, w1, x, b1, graph::Act::silu);
    return add_opt(ctx, graph::linear(ctx, w2, h, nullptr), b2);
}

ggml_tensor* one_half(ggml_context* ctx) {
    constexpr const char* k_name = "conformer.one_half";
    if (ggml_tensor* t = ggml_get_tensor(ctx, k_name)) return t;
    return named(ggml_fill(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), 0.5f), k_name);
}

ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = graph::linear_act(ctx, w1, graph::fused_layer_norm(ctx, x, norm_w, norm_b), b1, graph::Act::silu);
    // x + 0.5 · (w2·h + b2) in one pass after the product.
    graph::Affine a;
    a.bias = b2;
    a.scale = one_half(ctx);
    a.residual = x;
    return graph::affine(ctx, graph::linear(ctx, w2, h, nullptr), a);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s) {
    const int64_t a = s->ne[0], b = s->ne[1], c = s->ne[2], d = s->ne[3];
    ggml_tensor* padded = ggml_pad_ext(ctx, s, 1, 0, 0, 0, 0, 0, 0, 0);  // [a+1, b, c, d]
    const size_t es = ggml_element_size(padded);
    // Seen as [b, a+1, c, d], without its first row.
    ggml_tensor* rows = ggml_view_4d(ctx, padded, b, a, c, d, b * es, (a + 1) * b * es, (a + 1) * b * c * es, b * es);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, rows), a, b, c, d);
}

ggml_tensor* rel_shift_view(ggml_context* ctx, ggml_tensor* bd, int64_t T_kv) {
    const int64_t T_q = bd->ne[1];
    const size_t nb0 = bd->nb[0];
    const size_t row = T_q == 1 ? static_cast<size_t>(T_kv) * nb0 : bd->nb[1] - nb0;
    return ggml_view_4d(ctx, bd, T_kv, T_q, bd->ne[2], bd->ne[3], row, bd->nb[2], bd->nb[3],
                        static_cast<size_t>(T_q - 1) * nb0);
}

ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                         int d0, int d1) {
    // One input channel: each output channel through the threaded depthwise node.
    if (kernel->ne[2] == 1 && input->ne[2] == 1)
        if (ggml_tensor* y = dw2_node(ctx, kernel, input, kernel->ne[3], s0, s1, p0, p1, d0, d1)) return y;
    ggml_tensor* k = as_f32(ctx, kernel);  // the product below reads the kernel as F32
    ggml_tensor* cols = ggml_im2col(ctx, k, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);  // [KW*KH*IC, OW, OH, N]
    const int64_t taps = cols->ne[0], OW = cols->ne[1], OH = cols->ne[2], N = cols->ne[3], OC = k->ne[3];
    ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, taps, OW * OH * N);
    ggml_tensor* k2 = ggml_reshape_2d(ctx, k, taps, OC);
    // ggml's fast product kernels take the inner extent in whole vectors: zero
    // taps up to a multiple of 16 (they add nothing to any sum).
    if (const int extra = static_cast<int>((16 - taps % 16) % 16)) {
        c2 = ggml_pad(ctx, c2, extra, 0, 0, 0);
        k2 = ggml_pad(ctx, graph::contiguous(ctx, k2), extra, 0, 0, 0);
    }
    ggml_tensor* y = ggml_mul_mat(ctx, c2, k2);  // [OW*OH*N, OC]
    if (N == 1) return ggml_reshape_4d(ctx, y, OW, OH, OC, 1);
    y = ggml_reshape_4d(ctx, y, OW, OH, N, OC);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s, int p, int d) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, s, 0, p, 0, d, 0, false, kernel->type);  // [K*IC, OT, B]
    const int64_t OT = cols->ne[1], B = cols->ne[2], OC = kernel->ne[2];
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], OC);
    ggml_tensor* y;
    if (B == 1) {
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], OT), k2);  // [OT, OC]
        if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, y, OT, OC, 1);
    }
    y = ggml_mul_mat(ctx, k2, cols);  // [OC, OT, B]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

namespace {

// Strides, paddings and dilations of a depthwise 2-D convolution, ten bits
// each, carried in the custom op's user pointer.
constexpr int k_dw2_bits = 10;
constexpr int k_dw2_max = (1 << k_dw2_bits) - 1;
static_assert(sizeof(uintptr_t) * 8 >= 6 * k_dw2_bits, "the geometry needs 60 bits of the user pointer");

void* dw2_geometry(const int (&g)[6]) {
    uintptr_t v = 0;
    for (int i = 0; i < 6; ++i) v |= static_cast<uintptr_t>(g[i]) << (k_dw2_bits * i);
    return reinterpret_cast<void*>(v);
}

// First and one-past-last output column whose input column o*s - p + off lies in [0, W).
void dw2_columns(int64_t OW, int64_t W, int64_t s, int64_t p, int64_t off, int64_t& lo, int64_t& hi) {
    const int64_t a = p - off;  // o*s >= a and o*s <= W - 1 + a
    lo = a > 0 ? (a + s - 1) / s : 0;
    hi = W - 1 + a < 0 ? 0 : std::min<int64_t>(OW, (W - 1 + a) / s + 1);
    if (lo > hi) lo = hi;
}

// dst [OW, OH, C, N] from src[0] x [W, H, C, N] (or [W, H, 1, N], read by
// every channel) and src[1] the kernel [KW, KH, C], both contiguous F32; output rows split over the threads. Each
// output sums its taps in the kernel's order (width fastest) in float.
void dw2_share(ggml_tensor* dst, int ith, int nth, void* geometry) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(geometry);
    int64_t g[6];
    for (int i = 0; i < 6; ++i) g[i] = static_cast<int64_t>((v >> (k_dw2_bits * i)) & k_dw2_max);
    const int64_t s0 = g[0], s1 = g[1], p0 = g[2], p1 = g[3], d0 = g[4], d1 = g[5];
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const int64_t OW = dst->ne[0], OH = dst->ne[1], C = dst->ne[2], W = x->ne[0], H = x->ne[1];
    const int64_t KW = w->ne[0], KH = w->ne[1];
    const graph::ThreadShare share = graph::thread_share(OH * C * dst->ne[3], ith, nth);
    const int64_t r0 = share.first, r1 = share.last;
    const float* xd = static_cast<const float*>(x->data);
    const float* wd = static_cast<const float*>(w->data);
    float* yd = static_cast<float*>(dst->data);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t oh = r % OH, plane = r / OH, c = plane % C;
        float* y = yd + r * OW;
        std::fill(y, y + OW, 0.0f);
        const float* xp = xd + (x->ne[2] == 1 ? plane / C : plane) * W * H;
        const float* wc = wd + c * KW * KH;
        for (int64_t kh = 0; kh < KH; ++kh) {
            const int64_t ih = oh * s1 - p1 + kh * d1;
            if (ih < 0 || ih >= H) continue;
            const float* xr = xp + ih * W;
            for (int64_t kw = 0; kw < KW; ++kw) {
                const float wk = wc[kh * KW + kw];
                const int64_t off = kw * d0 - p0;
                int64_t lo = 0, hi = 0;
                dw2_columns(OW, W, s0, p0, kw * d0, lo, hi);
                if (s0 == 1) {
#pragma omp simd
                    for (int64_t o = lo; o < hi; ++o) y[o] += wk * xr[o + off];
                } else {
                    for (int64_t o = lo; o < hi; ++o) y[o] += wk * xr[o * s0 + off];
                }
            }
        }
    }
}

// The threaded node for `C` output channels of a kernel [KW, KH, 1, C] over an
// F32 input of C channels (depthwise) or of one channel (read by every
// output channel); null where the geometry does not fit the user pointer.
ggml_tensor* dw2_node(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int64_t C, int s0, int s1, int p0,
                      int p1, int d0, int d1) {
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1];
    const int g[6] = {s0, s1, p0, p1, d0, d1};
    const bool fits = std::all_of(g, g + 6, [](int v) { return v >= 0 && v <= k_dw2_max; }) && s0 > 0 && s1 > 0 &&
                      d0 > 0 && d1 > 0 && input->type == GGML_TYPE_F32 && ggml_nelements(kernel) == KW * KH * C;
    if (!fits) return nullptr;
    const int64_t OW = (input->ne[0] + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    const int64_t OH = (input->ne[1] + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    if (OW <= 0 || OH <= 0) return nullptr;
    ggml_tensor* k = graph::contiguous(ctx, ggml_reshape_3d(ctx, as_f32(ctx, graph::contiguous(ctx, kernel)), KW, KH, C));
    ggml_tensor* args[2] = {graph::contiguous(ctx, input), k};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, OW, OH, C, input->ne[3], args, 2, dw2_share, GGML_N_TASKS_MAX,
                          dw2_geometry(g));
}

}  // namespace

ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                            int p1, int d0, int d1) {
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1], C = input->ne[2], N = input->ne[3];
    // Every output row of every channel on its own: ggml's im2col form
    // copied the input once per tap in the kernel's type first.
    if (ggml_tensor* y = dw2_node(ctx, kernel, input, C, s0, s1, p0, p1, d0, d1)) return y;
    ggml_tensor* k = ggml_reshape_4d(ctx, kernel, KW, KH, 1, C);
    ggml_tensor* x = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, C * N);
    ggml_tensor* cols = ggml_im2col(ctx, k, x, s0, s1, p0, p1, d0, d1, true, kernel->type);  // [KW*KH, OW, OH, C*N]
    const int64_t cw = cols->ne[1], ch = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, KW * KH, cw * ch, C, N);
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, KW * KH, 1, C, 1), cols);  // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, cw, ch, C, N);
}

ggml_tensor* conv_2d_dw_threaded(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                                 int p1, int d0, int d1) {
    return dw2_node(ctx, kernel, input, input->ne[2], s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv_2d_dw_direct_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1,
                                   int p0, int p1, int d0, int d1) {
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), input, s0, s1, p0, p1, d0, d1);
    return ggml_is_contiguous(y) ? y : ggml_cont(ctx, y);
}

ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s, int p, int d) {
    const int64_t T = input->ne[0], C = input->ne[1], B = input->ne[2], K = kernel->ne[0];
    ggml_tensor* x = ggml_reshape_4d(ctx, input, T, 1, C, B);
    // ggml's direct depthwise kernel for one sequence too: the im2col form was
    // an order of magnitude slower at encoder sizes.
    ggml_tensor* k = ggml_reshape_4d(ctx, as_f32(ctx, kernel), K, 1, 1, C);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k, x, s, 1, p, 0, d, 1);  // [OT, 1, C, B]
    if (!ggml_is_contiguous(y)) y = ggml_cont(ctx, y);
    return ggml_reshape_3d(ctx, y, y->ne[0], C, B);
}

namespace {

// Stride, padding and dilation of a channels-first depthwise convolution,
// carried in the custom op's user pointer.
void* dw_geometry(int s, int p, int d) {
    return reinterpret_cast<void*>((static_cast<intptr_t>(p) << 24) | (static_cast<intptr_t>(s) << 12) | d);
}

// dst [C, OT, B] from src[0] x [C, T, B] and src[1] the kernel [C, K], both
// contiguous F32; output frames split over the threads, channels innermost.
void dw_channels_share(ggml_tensor* dst, int ith, int nth, void* geometry) {
    const intptr_t g = reinterpret_cast<intptr_t>(geometry);
    const int64_t p = g >> 24, s = (g >> 12) & 0xfff, d = g & 0xfff;
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const int64_t C = dst->ne[0], OT = dst->ne[1], B = dst->ne[2], T = x->ne[1], K = w->ne[1];
    const graph::ThreadShare share = graph::thread_share(OT * B, ith, nth);
    const int64_t r0 = share.first, r1 = share.last;
    const float* xd = static_cast<const float*>(x->data);
    const float* wd = static_cast<const float*>(w->data);
    float* yd = static_cast<float*>(dst->data);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t b = r / OT, t = r % OT;
        float* y = yd + r * C;
        std::fill(y, y + C, 0.0f);
        for (int64_t k = 0; k < K; ++k) {
            const int64_t it = t * s - p + k * d;
            if (it < 0 || it >= T) continue;
            const float* xr = xd + (b * T + it) * C;
            const float* wk = wd + k * C;
#pragma omp simd
            for (int64_t c = 0; c < C; ++c) y[c] += wk[c] * xr[c];
        }
    }
}

}  // namespace

ggml_tensor* conv_1d_dw_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p, int d) {
    const int64_t K = kernel->ne[0], C = x->ne[0], T = x->ne[1], B = x->ne[2];
    if (s < 1 || s > 0xfff || d < 1 || d > 0xfff || p < 0 || p > 0xfffff) {
        // Beyond what the user pointer carries: the time-innermost kernel, transposed around it.
        ggml_tensor* y = conv_1d_dw_f32(ctx, kernel, ggml_cont(ctx, ggml_transpose(ctx, graph::contiguous(ctx, x))), s, p, d);
        return ggml_cont(ctx, ggml_transpose(ctx, y));
    }
    const int64_t OT = (T + 2 * p - d * (K - 1) - 1) / s + 1;
    // ggml's depthwise kernels run a single sequence on one thread: this one
    // splits the output frames over every thread.
    ggml_tensor* kt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, as_f32(ctx, kernel), K, C)));  // [C, K]
    ggml_tensor* args[2] = {graph::contiguous(ctx, x), kt};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, C, OT, B, 1, args, 2, dw_channels_share, GGML_N_TASKS_MAX,
                          dw_geometry(s, p, d));
}

namespace {

// Row `i` of head `h` of item `b` of a [H·d_h, T, B] F32 tensor.
const float* head_row(const ggml_tensor* t, int64_t i, int64_t b, int64_t h, int64_t d_h) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1] + b * t->nb[2]) + h * d_h;
}

float dot(const float* a, const float* b, int64_t n) {
    float s = 0.0f;
    for (int64_t k = 0; k < n; ++k) s += a[k] * b[k];
    return s;
}

// ra[c] = qa · row(first + c) and rb[c] = qb · row(first + c) for c < n, rows
// of d_h floats `stride` floats apart.
void pair_scores(const float* qa, const float* qb, const float* rows, int64_t stride, int64_t d_h, int64_t n,
                 float* ra, float* rb) {
    int64_t c = 0;
#if RAVLIN_REL_POS_AVX2
    if (d_h % 8 == 0) {
        for (; c + 4 <= n; c += 4) {
            const float* r0 = rows + c * stride;
            __m256 a[4], b[4];
            for (int x = 0; x < 4; ++x) a[x] = b[x] = _mm256_setzero_ps();
            for (int64_t k = 0; k < d_h; k += 8) {
                const __m256 va = _mm256_loadu_ps(qa + k), vb = _mm256_loadu_ps(qb + k);
                for (int x = 0; x < 4; ++x) {
                    const __m256 p = _mm256_loadu_ps(r0 + x * stride + k);
                    a[x] = _mm256_fmadd_ps(va, p, a[x]);
                    b[x] = _mm256_fmadd_ps(vb, p, b[x]);
                }
            }
            // Four sums of eight lanes each into one vector of four.
            auto sums = [](const __m256* v) {
                const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
                return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
            };
            _mm_storeu_ps(ra + c, sums(a));
            _mm_storeu_ps(rb + c, sums(b));
        }
    }
#endif
    for (; c < n; ++c) {
        ra[c] = dot(qa, rows + c * stride, d_h);
        rb[c] = dot(qb, rows + c * stride, d_h);
    }
}

void to_f16(const float* x, ggml_fp16_t* y, int64_t n) {
    int64_t i = 0;
#if RAVLIN_REL_POS_AVX2
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
#endif
    if (i < n) ggml_fp32_to_fp16_row(x + i, y + i, n - i);
}

// Subtracts the row's largest score from every score, so that scores beyond
// F16's range keep their differences (the softmax does not change). NaN scores
// are passed over; a row whose largest score is infinite is kept as it is.
void shift_to_largest(float* x, int64_t n) {
    float top = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) top = x[i] > top ? x[i] : top;
    if (!std::isfinite(top) || top == 0.0f) return;
    for (int64_t i = 0; i < n; ++i) x[i] -= top;
}

// Query rows per work item, and table rows per sweep: the items' pairs of rows
// take each slice of table rows in turn while it is in the first-level cache.
constexpr int64_t k_group_pairs = 4;
constexpr int64_t k_slice_rows = 32;

// dst F16 [T_kv, T_q, H, B] from src[0] q, src[1] bias and src[2] pp; the
// scale's bits are the user pointer. Thread ith takes its share of the groups
// of query rows of every head and item.
void rel_pos_mask_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const float scale = graph::carried(ud);
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const ggml_tensor* pp = dst->src[2];
    const int64_t T_kv = dst->ne[0], T_q = dst->ne[1], H = dst->ne[2], d_h = bias->ne[0];
    const int64_t rows_per = 2 * k_group_pairs, groups = (T_q + rows_per - 1) / rows_per;
    const graph::ThreadShare share = graph::thread_share(groups * H * dst->ne[3], ith, nth);
    const int64_t stride = static_cast<int64_t>(pp->nb[1] / sizeof(float));
    const int64_t width = T_kv + 1;  // table rows a pair reads
    std::vector<float> qs(static_cast<size_t>(rows_per * d_h)), acc(static_cast<size_t>(rows_per * width));
    for (int64_t item = share.first; item < share.last; ++item) {
        const int64_t i0 = rows_per * (item % groups), h = (item / groups) % H, b = item / (groups * H);
        const int64_t m = std::min(rows_per, T_q - i0), pairs = (m + 1) / 2;
        const float* bh = static_cast<const float*>(bias->data) + h * d_h;
        for (int64_t r = 0; r < rows_per; ++r) {
            const float* x = head_row(q, i0 + std::min(r, m - 1), b, h, d_h);  // a missing second row repeats the first
            float* y = qs.data() + r * d_h;
            for (int64_t k = 0; k < d_h; ++k) y[k] = (x[k] + bh[k]) * scale;
        }
        // Pair p (rows i, i + 1) reads table rows T_q - 2 - i + c, c < width:
        // row i's score j at c = j + 1, row i + 1's at c = j. A lone last row
        // (i = T_q - 1) starts at c = 1.
        auto first_of = [&](int64_t p) { return T_q - 2 - (i0 + 2 * p); };
        const int64_t lo_all = std::max<int64_t>(0, first_of(pairs - 1)), hi_all = first_of(0) + width;
        for (int64_t t0 = lo_all; t0 < hi_all; t0 += k_slice_rows) {
            const int64_t t1 = std::min(hi_all, t0 + k_slice_rows);
            for (int64_t p = 0; p < pairs; ++p) {
                const int64_t f = first_of(p);
                const int64_t a = std::max({t0, f, int64_t{0}}), e = std::min(t1, f + width);
                if (a >= e) continue;
                float* ra = acc.data() + 2 * p * width;
                pair_scores(qs.data() + 2 * p * d_h, qs.data() + (2 * p + 1) * d_h, head_row(pp, a, 0, h, d_h), stride,
                            d_h, e - a, ra + (a - f), ra + width + (a - f));
            }
        }
        for (int64_t r = 0; r < m; ++r) {
            auto* out = reinterpret_cast<ggml_fp16_t*>(static_cast<char*>(dst->data) + (i0 + r) * dst->nb[1] +
                                                       h * dst->nb[2] + b * dst->nb[3]);
            float* row = acc.data() + r * width + (r % 2 == 0 ? 1 : 0);
            shift_to_largest(row, T_kv);
            to_f16(row, out, T_kv);
        }
    }
}

}  // namespace

ggml_tensor* rel_pos_mask_f16(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias, ggml_tensor* pp, int64_t T_kv,
                              float scale) {
    if (!q || !bias || !pp || q->type != GGML_TYPE_F32 || bias->type != GGML_TYPE_F32 || pp->type != GGML_TYPE_F32)
        return nullptr;
    const int64_t d_h = bias->ne[0], H = bias->ne[1], T_q = q->ne[1], B = q->ne[2];
    const bool fits = ggml_is_contiguous(bias) && ggml_n_dims(bias) <= 2 && q->nb[0] == sizeof(float) &&
                      pp->nb[0] == sizeof(float) && q->ne[0] == d_h * H && pp->ne[0] == d_h * H && q->ne[3] == 1 &&
                      pp->ne[2] == 1 && pp->ne[3] == 1 && T_kv > 0 && T_q > 0 && pp->ne[1] >= T_q + T_kv - 1 &&
                      pp->nb[1] % sizeof(float) == 0;
    if (!fits) return nullptr;
    ggml_tensor* args[3] = {q, bias, pp};
    return ggml_custom_4d(ctx, GGML_TYPE_F16, T_kv, T_q, H, B, args, 3, rel_pos_mask_share, GGML_N_TASKS_MAX,
                          graph::carry(scale));
}

ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t C = scale->ne[0];
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

ggml_tensor* add_conv_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
    if (!bias) return x;
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1));
}

bool resolve_conv_direct(const char* force, const char* disable, bool fallback) {
    if (force && env::flag(force)) return true;
    if (disable && env::flag(disable)) return false;
    return fallback;
}

bool detect_direct_pw(const char* backend_name) {
    const bool vulkan = backend_name && std::strstr(backend_name, "Vulkan");
    return resolve_conv_direct("RAVLIN_CONV_DIRECT_PW", "RAVLIN_CONV_NO_DIRECT_PW", !vulkan);
}

}  // namespace ravlin::conformer
