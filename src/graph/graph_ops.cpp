/*
 * Builds ggml graph nodes for common neural network steps, many of them fused into one custom node
 * that makes a single pass over each row. A builder checks type, layout and shapes; where they do
 * not suit the kernel, most fall back to the same arithmetic in plain ggml nodes. Otherwise it
 * records the options in an interned Spec and passes its address as the node's user data. At
 * compute time each thread runs the kernel on its own share of rows, elements or channels, so
 * kernels write disjoint ranges without locks.
 */
#include "graph/graph_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "ggml.h"
#include "graph/float_exp.h"
#include "graph/step_attention.h"
#include "runtime/fork_guard.h"

namespace ravlin::graph {

namespace {

// Thread `ith` of `nth` maps its share of the elements, in whole cache lines.
template <float (*F)(float)>
void map_share(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    // The share is rounded up to 16 floats, 64 bytes, so that threads do not write to the same
    // line of an aligned buffer. For 100 elements on 3 threads it is 34 rounded to 48, giving the
    // ranges 0-48, 48-96 and 96-100; the clamps leave late threads a short or empty range.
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
    // n is the output width, half of a source row, so the gate values start n floats after the
    // row's beginning.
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

// What a fused node does, kept for the life of the process (the node holds a
// pointer to it); equal specs share one entry.
struct Spec {
    // Norm and time-sum nodes leave act at none and use f[0] alone, for the epsilon or the scale.
    // The fitted activation uses all four values.
    Act act = Act::none;
    uint8_t has = 0;  // which optional sources follow x, in the order of the bits below
    float f[4] = {};
    bool operator==(const Spec& o) const {
        return act == o.act && has == o.has && std::equal(f, f + 4, o.f);
    }
};
// The bits mark presence only. In an affine node the sources follow x as plus0, plus1, bias,
// scale, shift, residual, and the builder and the kernel must both keep that order. Norm nodes
// reuse k_scale for the weight and k_shift for the bias.
constexpr uint8_t k_bias = 1, k_scale = 2, k_shift = 4, k_residual = 8, k_plus0 = 16, k_plus1 = 32;

// The lock is needed because graphs may be built on several threads at once. Entries are never
// removed, so building the same graph again adds nothing.
const Spec* intern(const Spec& s) {
    static std::mutex m;
    static const bool held = (hold_across_fork(m), true);
    (void)held;
    // A deque keeps its elements in place on push_back; with a vector, growth would leave earlier
    // nodes holding dangling pointers.
    static std::deque<Spec> all;
    std::lock_guard<std::mutex> lock(m);
    for (const Spec& e : all)
        if (e == s) return &e;
    all.push_back(s);
    return &all.back();
}

// The row (a1, a2, a3) of t, broadcast where t has one entry along an axis.
const float* row_of(const ggml_tensor* t, int64_t a1, int64_t a2, int64_t a3) {
    // The modulo does the broadcasting: with one entry along an axis the index becomes 0, with a
    // full axis it is unchanged. Axis 0 is left to the caller, which has to know whether the row
    // holds one value or n.
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + (a1 % t->ne[1]) * t->nb[1] +
                                          (a2 % t->ne[2]) * t->nb[2] + (a3 % t->ne[3]) * t->nb[3]);
}

// Rows [i0, i1) of thread ith's share of dst's rows.
struct RowShare {
    int64_t i0, i1;
    RowShare(const ggml_tensor* dst, int ith, int nth) {
        const ThreadShare s = thread_share(dst->ne[1] * dst->ne[2] * dst->ne[3], ith, nth);
        i0 = s.first;
        i1 = s.last;
    }
};

// The kernels below vectorise only where comparisons may be taken as not
// trapping (results are unchanged); they call no function defined outside
// (it would not be inlined).
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// Each activation is defined for every float: NaN gives NaN, ±inf its limit.
constexpr float k_inf = __builtin_inff();

inline float silu_of(float v) {
    // For v = -inf the quotient is -inf / inf, which is NaN, so the limit is chosen explicitly. A
    // finite v such as -100 needs no special case, because exp_of clamps its argument and the
    // divisor stays finite.
    const float y = v / (1.0f + exp_of(-v));
    return v == -k_inf ? -0.0f : y;
}

// tanh as (1 - e) / (1 + e) with e = exp(-2|v|), v's sign; within 1e-7.
inline float tanh_exp_of(float v) {
    // The exponent is never positive, so e lies between 0 and 1 and the quotient cannot become inf
    // / inf. For v = 1, e is about 0.1353 and t is 0.8647 / 1.1353, about 0.7616.
    const float e = exp_of(-2.0f * (v < 0.0f ? -v : v));
    const float t = (1.0f - e) / (1.0f + e);
    return v < 0.0f ? -t : t;
}

// 0.5 v (1 + erf(v / sqrt 2)), erf within 1.5e-7 (Abramowitz and Stegun 7.1.26).
inline float gelu_erf_of(float v) {
    const float z = __builtin_fabsf(v) * 0.70710678118654752f;
    const float t = 1.0f / (1.0f + 0.3275911f * z);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    const float e = 1.0f - p * t * exp_of(-z * z);
    const float y = 0.5f * v * (1.0f + (v < 0.0f ? -e : e));
    // At -inf the product above is -inf times 0, which is NaN, so the limit is returned instead.
    return v == -k_inf ? -0.0f : y;
}

// The activation is a template argument, so the choice is settled at compile time and the loops
// that call this carry no switch per element. Only fitted reads f: with f = {2, 1, 0.5, 3} and v =
// 1 it gives silu(3) + 3.5, about 6.36. The relu test is written so that NaN passes through.
template <Act A>
inline float apply(float v, const float* f) {
    if constexpr (A == Act::relu) return v < 0.0f ? 0.0f : v;
    if constexpr (A == Act::gelu_erf) return gelu_erf_of(v);
    if constexpr (A == Act::silu) return silu_of(v);
    if constexpr (A == Act::tanh) return tanh_exp_of(v);
    if constexpr (A == Act::sigmoid) return 1.0f / (1.0f + exp_of(-v));
    if constexpr (A == Act::fitted) return silu_of(v * f[0] + f[1]) + (v * f[2] + f[3]);
    return v;
}

// y[i] = y[i] op p[i], or op p[0] when p is one value a row.
template <class Op>
inline void with(float* y, const float* p, bool vec, int64_t n, Op op) {
    if (vec) {
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) y[i] = op(y[i], p[i]);
    } else {
        const float c = p[0];
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) y[i] = op(y[i], c);
    }
}

// Computes act(x + plus0 + plus1 + bias) * scale + shift + residual for each row, leaving out the
// absent terms. The order matters: the bias acts before the activation, the scale and shift after
// it, and the residual is added last, unscaled.
template <Act A>
void affine_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const Spec& s = *static_cast<const Spec*>(ud);
    // k advances only past sources that are present, so these lines have to run in the order in
    // which affine fills its argument list.
    int k = 0;
    const ggml_tensor* x = dst->src[k++];
    const ggml_tensor* plus0 = s.has & k_plus0 ? dst->src[k++] : nullptr;
    const ggml_tensor* plus1 = s.has & k_plus1 ? dst->src[k++] : nullptr;
    const ggml_tensor* bias = s.has & k_bias ? dst->src[k++] : nullptr;
    const ggml_tensor* scale = s.has & k_scale ? dst->src[k++] : nullptr;
    const ggml_tensor* shift = s.has & k_shift ? dst->src[k++] : nullptr;
    const ggml_tensor* res = s.has & k_residual ? dst->src[k++] : nullptr;
    const int64_t n = dst->ne[0], r1 = dst->ne[1], r2 = dst->ne[2];
    const auto add = [](float a, float b) { return a + b; };
    const auto mul = [](float a, float b) { return a * b; };
    const float* f = s.f;
    const RowShare share(dst, ith, nth);
    for (int64_t r = share.i0; r < share.i1; ++r) {
        // Splits the flat row number into the three outer indices. With r1 = 3 and r2 = 2, row 7
        // is a1 = 1, a2 = 0, a3 = 1.
        const int64_t a1 = r % r1, a2 = (r / r1) % r2, a3 = r / (r1 * r2);
        const float* xr = row_of(x, a1, a2, a3);
        float* y = const_cast<float*>(row_of(dst, a1, a2, a3));
        if (plus0) {
            const float* p0 = row_of(plus0, a1, a2, a3);
#pragma omp simd
            for (int64_t i = 0; i < n; ++i) y[i] = xr[i] + p0[i];
            if (plus1) with(y, row_of(plus1, a1, a2, a3), true, n, add);
            // The sums are already in the output row, so the activation reads from there and works
            // in place. plus1 is reached only together with plus0, which is why affine does not
            // fuse a lone plus1.
            xr = y;
        }
        if (bias) {
            const float* b = row_of(bias, a1, a2, a3);
            if (bias->ne[0] > 1) {
#pragma omp simd
                for (int64_t i = 0; i < n; ++i) y[i] = apply<A>(xr[i] + b[i], f);
            } else {
                const float c = b[0];
#pragma omp simd
                for (int64_t i = 0; i < n; ++i) y[i] = apply<A>(xr[i] + c, f);
            }
        } else {
#pragma omp simd
            for (int64_t i = 0; i < n; ++i) y[i] = apply<A>(xr[i], f);
        }
        if (scale) with(y, row_of(scale, a1, a2, a3), scale->ne[0] > 1, n, mul);
        if (shift) with(y, row_of(shift, a1, a2, a3), shift->ne[0] > 1, n, add);
        if (res) with(y, row_of(res, a1, a2, a3), true, n, add);
    }
}

// Maps the run-time activation to its own instance of the kernel. Act::none leaves the switch and
// gets the instance whose apply returns its input.
ggml_custom_op_t affine_op(Act a) {
    switch (a) {
        case Act::relu: return affine_share<Act::relu>;
        case Act::gelu_erf: return affine_share<Act::gelu_erf>;
        case Act::silu: return affine_share<Act::silu>;
        case Act::tanh: return affine_share<Act::tanh>;
        case Act::sigmoid: return affine_share<Act::sigmoid>;
        case Act::fitted: return affine_share<Act::fitted>;
        case Act::none: break;
    }
    return affine_share<Act::none>;
}

void mul_sigmoid_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* a = dst->src[0];
    const ggml_tensor* g = dst->src[1];
    const int64_t n = dst->ne[0], r1 = dst->ne[1], r2 = dst->ne[2];
    const RowShare share(dst, ith, nth);
    for (int64_t r = share.i0; r < share.i1; ++r) {
        const int64_t a1 = r % r1, a2 = (r / r1) % r2, a3 = r / (r1 * r2);
        const float* ar = row_of(a, a1, a2, a3);
        const float* gr = row_of(g, a1, a2, a3);
        float* y = const_cast<float*>(row_of(dst, a1, a2, a3));
#pragma omp simd
        // One division replaces computing the sigmoid and multiplying by it. A gate of -inf makes
        // the divisor infinite, so a finite a becomes zero.
        for (int64_t i = 0; i < n; ++i) y[i] = ar[i] / (1.0f + exp_of(-gr[i]));
    }
}

// One row of layer norm (mean removed) or RMS norm, before the weights.
template <bool Rms>
void norm_row(const float* xr, float* y, int64_t n, float eps) {
    // The sums run in double so that long rows lose little precision. For the row [1, 3] layer
    // norm takes mean 2 and variance 1 and gives about [-1, 1]; RMS norm keeps the mean at 0,
    // finds 10 / 2 = 5 and gives about [0.447, 1.342]. A positive eps turns a constant row into
    // zeros under layer norm instead of 0 / 0.
    float mean = 0.0f;
    if constexpr (!Rms) {
        double sum = 0.0;
#pragma omp simd reduction(+ : sum)
        for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(xr[i]);
        mean = static_cast<float>(sum / static_cast<double>(n));
    }
    double sum2 = 0.0;
#pragma omp simd reduction(+ : sum2)
    for (int64_t i = 0; i < n; ++i) {
        const float v = xr[i] - mean;
        y[i] = v;
        sum2 += static_cast<double>(v * v);
    }
    const float var = static_cast<float>(sum2 / static_cast<double>(n));
    const float sc = 1.0f / __builtin_sqrtf(var + eps);
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) y[i] *= sc;
}

const auto k_mul = [](float a, float c) { return a * c; };

// Layer norm (mean removed) or RMS norm of each row, then · w (+ b).
template <bool Rms>
void norm_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const Spec& s = *static_cast<const Spec*>(ud);
    int k = 0;
    const ggml_tensor* x = dst->src[k++];
    const ggml_tensor* w = s.has & k_scale ? dst->src[k++] : nullptr;
    const ggml_tensor* b = s.has & k_shift ? dst->src[k++] : nullptr;
    const int64_t n = dst->ne[0], r1 = dst->ne[1], r2 = dst->ne[2];
    // fused_norm stores the epsilon in f[0]. Since it is part of the Spec, nodes with different
    // epsilons get different entries.
    const float eps = s.f[0];
    const RowShare share(dst, ith, nth);
    for (int64_t r = share.i0; r < share.i1; ++r) {
        const int64_t a1 = r % r1, a2 = (r / r1) % r2, a3 = r / (r1 * r2);
        float* y = const_cast<float*>(row_of(dst, a1, a2, a3));
        norm_row<Rms>(row_of(x, a1, a2, a3), y, n, eps);
        if (w) with(y, row_of(w, a1, a2, a3), true, n, k_mul);
        if (b) with(y, row_of(b, a1, a2, a3), true, n, [](float a, float c) { return a + c; });
    }
}

// Computes x * c + swap(x) * s, where swap exchanges the two halves of the row. Nothing is
// subtracted here, so for a rotation the first half of s must already be negated: x = [1, 2], c =
// [0, 0], s = [-1, 1] gives [-2, 1], a quarter turn.
void rotate_half_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* c = dst->src[1];
    const ggml_tensor* s = dst->src[2];
    const int64_t half = dst->ne[0] / 2, r1 = dst->ne[1], r2 = dst->ne[2];
    const RowShare share(dst, ith, nth);
    for (int64_t r = share.i0; r < share.i1; ++r) {
        const int64_t a1 = r % r1, a2 = (r / r1) % r2, a3 = r / (r1 * r2);
        const float* xr = row_of(x, a1, a2, a3);
        const float* cr = row_of(c, a1, a2, a3);
        const float* sr = row_of(s, a1, a2, a3);
        float* y = const_cast<float*>(row_of(dst, a1, a2, a3));
#pragma omp simd
        for (int64_t i = 0; i < half; ++i) {
            const float a = xr[i] * cr[i], b = xr[half + i] * sr[i];
            y[i] = a + b;
        }
#pragma omp simd
        for (int64_t i = 0; i < half; ++i) {
            const float a = xr[half + i] * cr[half + i], b = xr[i] * sr[half + i];
            y[half + i] = a + b;
        }
    }
}

#pragma GCC pop_options

// Slots of the threaded argmax: the best (value bits, index) of one thread's
// share of a row; index -1 marks a slot no thread fills, -2 a share holding NaN.
constexpr int64_t k_argmax_slots = 64;

// ggml_argmax's recurrence over v[first, last) from (m, at): the running
// maximum a > b ? a : b and the last index equal to it.
void argmax_scan(const float* v, int64_t first, int64_t last, float& m, int64_t& at) {
    // A NaN makes the running maximum NaN, and the next value then replaces it, so the search in
    // effect restarts: [5, NaN, 1] ends at index 2. The result therefore depends on scanning the
    // row in one piece, which is why shares holding NaN are only marked.
    for (int64_t i = first; i < last; ++i) {
        m = m > v[i] ? m : v[i];
        if (v[i] == m) at = i;
    }
}

// Thread ith's share of every row of x [n, rows].
void argmax_part_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t n = x->ne[0], parts = std::min<int64_t>(nth, k_argmax_slots);
    for (int64_t r = 0; r < x->ne[1]; ++r) {
        auto* slot = reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + r * dst->nb[2]);
        // Every unused slot has to be marked, because the merge reads all of them. The threads
        // divide this work: with 4 threads, thread 0 marks slots 4, 8, 12 and thread 1 marks 5, 9,
        // 13, and so on. Threads beyond the slot count take no share of the row.
        for (int64_t e = parts + ith; e < k_argmax_slots; e += nth) slot[2 * e + 1] = -1;
        if (ith >= parts) continue;
        const ThreadShare share = thread_share(n, ith, static_cast<int>(parts));
        const float* v = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]);
        float m = -std::numeric_limits<float>::infinity();
        int64_t at = -1;
        bool nan = false;
        for (int64_t i = share.first; i < share.last && !nan; ++i) nan = v[i] != v[i];
        if (!nan) argmax_scan(v, share.first, share.last, m, at);
        std::memcpy(&slot[2 * ith], &m, sizeof m);
        // An empty share leaves at as -1, so the merge passes over it like an unused slot. The
        // value's bits go through memcpy because the slots are stored as integers.
        slot[2 * ith + 1] = nan ? -2 : static_cast<int32_t>(at);
    }
}

// Per row the largest slot value, the last index on ties, as one scan gives
// it; a row holding NaN is scanned again in one piece.
void argmax_merge_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* P = dst->src[1];
    const ThreadShare share = thread_share(dst->ne[0], ith, nth);
    for (int64_t r = share.first; r < share.last; ++r) {
        const auto* slot = reinterpret_cast<const int32_t*>(static_cast<const char*>(P->data) + r * P->nb[2]);
        // Starting from -inf with >= lets a row made up of -inf still choose its last index, as
        // the single scan would.
        float m = -std::numeric_limits<float>::infinity();
        int64_t at = 0;
        bool nan = false;
        for (int64_t e = 0; e < k_argmax_slots && !nan; ++e) {
            if (slot[2 * e + 1] == -2) nan = true;
            if (slot[2 * e + 1] < 0) continue;
            float v;
            std::memcpy(&v, &slot[2 * e], sizeof v);
            // On equal values the later slot wins. The row [3, 7, 7, 1] split in halves gives (7,
            // index 1) and (7, index 2), and the result is 2.
            if (v >= m) m = v, at = slot[2 * e + 1];
        }
        if (nan) {
            // Both values are reset because earlier slots may already have moved them. A row of
            // nothing but NaN keeps index 0.
            m = -std::numeric_limits<float>::infinity(), at = 0;
            argmax_scan(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + r * x->nb[1]), 0, x->ne[0],
                        m, at);
        }
        static_cast<int32_t*>(dst->data)[r] = static_cast<int32_t>(at);
    }
}

// Thread ith's share of the channels of x [C, T, B...], summed over T.
void time_sum_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const ggml_tensor* x = dst->src[0];
    const float scale = *static_cast<const Spec*>(ud)->f;
    // The split is over channels, not time, so each thread owns its output entries and no partial
    // sums need merging. With 10 channels on 4 threads the ranges are 0-3, 3-6, 6-9 and 9-10.
    const int64_t C = x->ne[0], T = x->ne[1], share = (C + nth - 1) / nth;
    const int64_t c0 = std::min(C, share * ith), c1 = std::min(C, c0 + share);
    if (c0 >= c1) return;
    std::vector<double> acc(static_cast<size_t>(c1 - c0));
    for (int64_t a3 = 0; a3 < x->ne[3]; ++a3)
        for (int64_t a2 = 0; a2 < x->ne[2]; ++a2) {
            // The accumulators are reused for each outer index, so they must be cleared before
            // each one.
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int64_t t = 0; t < T; ++t) {
                const float* r = row_of(x, t, a2, a3) + c0;
                for (int64_t c = 0; c < c1 - c0; ++c) acc[size_t(c)] += static_cast<double>(r[c]);
            }
            float* y = const_cast<float*>(row_of(dst, 0, a2, a3)) + c0;
            for (int64_t c = 0; c < c1 - c0; ++c) y[c] = static_cast<float>(acc[size_t(c)]) * scale;
        }
}

// Only the entries within a row must be packed. The outer axes may have any stride, since row_of
// steps by nb; permuted or viewed tensors can still qualify.
bool rows_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

// p broadcasts onto x row by row: F32, contiguous rows of 1 or x's entries,
// each other axis 1 or x's.
bool broadcasts(const ggml_tensor* p, const ggml_tensor* x) {
    if (!rows_f32(p)) return false;
    for (int i = 0; i < 4; ++i)
        if (p->ne[i] != 1 && p->ne[i] != x->ne[i]) return false;
    return true;
}

// The result has x's shape, and the sources in args become the node's dependencies. ggml copies
// these pointers into the node, so callers may pass a local array. The Spec loses its const only
// to fit the void pointer; the kernels just read it.
ggml_tensor* custom(ggml_context* ctx, ggml_tensor* x, ggml_tensor* const* args, int n, ggml_custom_op_t f,
                    const Spec& s) {
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], const_cast<ggml_tensor**>(args),
                          n, f, GGML_N_TASKS_MAX, const_cast<Spec*>(intern(s)));
}

}  // namespace

// Fuses only if x and every operand are F32 with packed rows. Bias, scale and shift may broadcast,
// but the plus terms and the residual need x's exact shape, because the kernel reads n values from
// each of their rows.
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* x, const Affine& a) {
    bool fused = rows_f32(x);
    for (ggml_tensor* p : {a.bias, a.scale, a.shift})
        if (p && !broadcasts(p, x)) fused = false;
    for (ggml_tensor* p : {a.plus[0], a.plus[1], a.residual})
        if (p && !(rows_f32(p) && ggml_are_same_shape(p, x))) fused = false;
    if (a.plus[1] && !a.plus[0]) fused = false;
    if (!fused) {  // the same arithmetic node by node
        ggml_tensor* y = contiguous(ctx, x);
        for (ggml_tensor* p : a.plus)
            if (p) y = ggml_add(ctx, y, p);
        if (a.bias) y = ggml_add(ctx, y, a.bias);
        switch (a.act) {
            case Act::relu: y = ggml_relu(ctx, y); break;
            case Act::gelu_erf: y = ggml_gelu_erf(ctx, y); break;
            case Act::silu: y = ggml_silu(ctx, y); break;
            case Act::tanh: y = ggml_tanh(ctx, y); break;
            case Act::sigmoid: y = ggml_sigmoid(ctx, y); break;
            case Act::fitted:
                y = ggml_add(ctx, ggml_silu(ctx, ggml_scale_bias(ctx, y, a.fitted[0], a.fitted[1])),
                             ggml_scale_bias(ctx, y, a.fitted[2], a.fitted[3]));
                break;
            case Act::none: break;
        }
        if (a.scale) y = ggml_mul(ctx, y, a.scale);
        if (a.shift) y = ggml_add(ctx, y, a.shift);
        return a.residual ? ggml_add(ctx, y, a.residual) : y;
    }
    Spec s;
    s.act = a.act;
    if (a.act == Act::fitted) std::copy(a.fitted, a.fitted + 4, s.f);
    // Seven places hold x and the six optional operands.
    ggml_tensor* args[7] = {x};
    int n = 1;
    const std::pair<ggml_tensor*, uint8_t> parts[] = {{a.plus[0], k_plus0}, {a.plus[1], k_plus1}, {a.bias, k_bias},
                                                      {a.scale, k_scale},  {a.shift, k_shift},  {a.residual, k_residual}};
    for (const auto& [t, bit] : parts)
        if (t) args[n++] = t, s.has |= bit;
    return custom(ctx, x, args, n, affine_op(a.act), s);
}

// The product is built without its bias, so that the bias and the activation share the one pass
// over the rows.
ggml_tensor* linear_act(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Act act) {
    Affine a;
    a.bias = b;
    a.act = act;
    return affine(ctx, linear(ctx, w, x, nullptr), a);
}

// Gives residual + w x + b. The fused form needs the residual to have the shape of the product,
// not of x.
ggml_tensor* add_linear(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    Affine a;
    a.bias = b;
    a.residual = residual;
    return affine(ctx, linear(ctx, w, x, nullptr), a);
}

// Equals a * sigmoid(g). Unlike the affine operands, g must match a's shape for the fused kernel;
// otherwise ggml_mul handles the broadcasting.
ggml_tensor* mul_sigmoid(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g) {
    if (!rows_f32(a) || !rows_f32(g) || !ggml_are_same_shape(a, g))
        return ggml_mul(ctx, a, pointwise(ctx, g, Pointwise::sigmoid));
    ggml_tensor* args[2] = {a, g};
    return custom(ctx, a, args, 2, mul_sigmoid_share, Spec{});
}

namespace {
// A weight or shift of whole rows broadcast onto x.
bool row_operand(const ggml_tensor* p, const ggml_tensor* x) { return p->ne[0] == x->ne[0] && broadcasts(p, x); }

// Weight and shift must span whole rows here, since norm_share reads n entries from each without
// testing for a single value. Either may be null, in which case that step is left out.
ggml_tensor* fused_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps, bool rms) {
    if (!rows_f32(x) || (w && !row_operand(w, x)) || (b && !row_operand(b, x))) {
        ggml_tensor* y = rms ? ggml_rms_norm(ctx, x, eps) : ggml_norm(ctx, x, eps);
        if (w) y = ggml_mul(ctx, y, w);
        return b ? ggml_add(ctx, y, b) : y;
    }
    Spec s;
    s.f[0] = eps;
    ggml_tensor* args[3] = {x};
    int n = 1;
    if (w) args[n++] = w, s.has |= k_scale;
    if (b) args[n++] = b, s.has |= k_shift;
    return custom(ctx, x, args, n, rms ? norm_share<true> : norm_share<false>, s);
}
}  // namespace

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return fused_norm(ctx, x, w, b, eps, false);
}

ggml_tensor* fused_rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return fused_norm(ctx, x, w, nullptr, eps, true);
}

// Runs the graph kernel's arithmetic on a single row for callers outside a graph; w may be null.
// Sharing norm_row keeps both results in step.
void rms_norm_row(const float* x, const float* w, float* y, int64_t n, float eps) {
    norm_row<true>(x, y, n, eps);
    if (w) with(y, w, true, n, k_mul);
}

ggml_tensor* rotate_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* c, ggml_tensor* s) {
    if (!rows_f32(x) || x->ne[0] % 2 != 0 || !row_operand(c, x) || !row_operand(s, x)) {
        const int64_t half = x->ne[0] / 2;
        ggml_tensor* x1 = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        ggml_tensor* x2 = ggml_view_4d(ctx, x, half, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       static_cast<size_t>(half) * x->nb[0]);
        // Joining x2 before x1 makes the swapped row that the kernel gets by indexing, so both
        // paths use the same convention for the sign of s.
        return ggml_add(ctx, ggml_mul(ctx, contiguous(ctx, x), c), ggml_mul(ctx, ggml_concat(ctx, x2, x1, 0), s));
    }
    ggml_tensor* args[3] = {x, c, s};
    return custom(ctx, x, args, 3, rotate_half_share, Spec{});
}

// Falls back to ggml's op for other types, gaps between entries, more than two used axes, or rows
// too long for an int32 index. The work is split along each row, so even a single long row uses
// several threads.
ggml_tensor* argmax(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || ggml_nrows(x) != x->ne[1] ||
        x->ne[0] > std::numeric_limits<int32_t>::max())
        return ggml_argmax(ctx, x);
    ggml_tensor* args[1] = {x};
    ggml_tensor* P = ggml_custom_4d(ctx, GGML_TYPE_I32, 2, k_argmax_slots, x->ne[1], 1, args, 1, argmax_part_share,
                                    GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* margs[2] = {x, P};  // the scores stay the result's first source, as with ggml's op
    // Listing P as a source makes ggml finish all the partial scans before the merge starts.
    return ggml_custom_4d(ctx, GGML_TYPE_I32, x->ne[1], 1, 1, 1, margs, 2, argmax_merge_share, GGML_N_TASKS_MAX,
                          nullptr);
}

// Turns [C, T, B...] into [C, 1, B...]; a scale of 1 / T gives the mean. With T = 3, channels
// holding 1, 2, 3 and 4, 5, 6 give 2 and 5.
ggml_tensor* sum_over_time(ggml_context* ctx, ggml_tensor* x, float scale) {
    if (!rows_f32(x)) {
        ggml_tensor* t = ggml_sum_rows(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)));  // [1, C, B...]
        return ggml_scale(ctx, ggml_reshape_4d(ctx, t, x->ne[0], 1, x->ne[2], x->ne[3]), scale);
    }
    Spec s;
    s.f[0] = scale;
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], 1, x->ne[2], x->ne[3], args, 1, time_sum_share,
                          GGML_N_TASKS_MAX, const_cast<Spec*>(intern(s)));
}

// Halves the row length: the first half is the signal and the second its gate. h has to be F32
// with packed rows of even length, because the kernel reads them as plain float arrays.
ggml_tensor* sigmoid_glu(ggml_context* ctx, ggml_tensor* h) {
    ggml_tensor* args[1] = {h};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, glu_share,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* x, Pointwise f) {
    if (x->type != GGML_TYPE_F32) return f == Pointwise::tanh ? ggml_tanh(ctx, x) : ggml_sigmoid(ctx, x);
    // map_share indexes the data as one flat array, so a tensor with gaps or permuted axes is
    // copied first.
    return ggml_map_custom1(ctx, contiguous(ctx, x), f == Pointwise::tanh ? map_share<tanh_of> : map_share<sigmoid_of>,
                            GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // Asks ggml to carry out the product in F32 when the weights are half precision.
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return b ? ggml_add(ctx, y, b) : y;
}

// Stays with separate ggml nodes, whereas fused_layer_norm does the same steps in one.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* y = ggml_norm(ctx, x, eps);
    if (w) y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return fused_rms_norm(ctx, x, w, eps);
}

// Lets null through, so a builder's failed result can be wrapped without a check.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    if (t) ggml_set_name(t, name);
    return t;
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); }

// Turns [d_h * H, T, B] into [d_h, T, H, B] and copies the result, so it is contiguous. heads_view
// yields the same shape as a view without copying, and therefore needs t to be contiguous already.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H) {
    ggml_tensor* v = ggml_reshape_4d(ctx, contiguous(ctx, t), d_h, H, t->ne[1], t->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
}

ggml_tensor* heads_view(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_h, H, t->ne[1], t->ne[2]), 0, 2, 1, 3);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& m,
                       bool flash, float scale) {
    // m.bias is used only on the path without flash, so a caller with a score bias has to pass
    // flash = false. Both paths return [d_h, H, T_q, B].
    if (flash) {
        // A decoder's step (a few query positions) splits the keys over the threads.
        if (q->ne[1] <= 4)
            if (ggml_tensor* o = step_attention(ctx, q, K, V, m.mask, scale)) return o;
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, K, V, m.mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        return o;
    }
    // ggml_mul_mat does not accept a transposed first operand, hence the copy after the transpose.
    return attention_vt(ctx, q, K, ggml_cont(ctx, ggml_transpose(ctx, V)), m, scale);
}

ggml_tensor* attention_vt(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* Vt, const AttnMask& m,
                          float scale) {
    ggml_tensor* scores = ggml_mul_mat(ctx, K, q);  // [T_kv, T_q, H, B]
    // The bias joins the scores before the softmax scales them, so it is multiplied by scale too.
    // The mask is added after scaling, so its values are used as given.
    if (m.bias) scores = ggml_add(ctx, scores, m.bias);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, m.mask, scale, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, Vt, probs);  // [d_h, T_q, H, B]
    return contiguous(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

// Runs attention with the head width filled up with zeros to `padded`. Zeros add nothing to the
// dot products, and the padded values yield zeros that the final view cuts off: with d_h = 6 and
// padded = 8, two entries are added and later dropped. The scale is passed on unchanged and must
// suit the true d_h.
ggml_tensor* attention_padded(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, const AttnMask& m,
                              bool flash, float scale, int64_t padded) {
    const int64_t d_h = q->ne[0];
    if (padded <= d_h) return attention(ctx, q, K, V, m, flash, scale);
    const int extra = static_cast<int>(padded - d_h);
    auto pad = [&](ggml_tensor* t) { return ggml_pad(ctx, contiguous(ctx, t), extra, 0, 0, 0); };
    ggml_tensor* o = attention(ctx, pad(q), pad(K), pad(V), m, flash, scale);  // [padded, H, T_q, B]
    // The view keeps the padded row stride, so a copy is needed to make the result contiguous.
    return ggml_cont(ctx, ggml_view_4d(ctx, o, d_h, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0));
}

}  // namespace ravlin::graph
