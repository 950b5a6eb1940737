#include "graph/step_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define RAVLIN_STEP_ATTN_AVX2 1
#endif

#include "ggml.h"
#include "graph/float_exp.h"
#include "graph/graph_ops.h"
#include "graph/head_rows.h"
#include "graph/step_heads.h"

namespace ravlin::graph {

namespace {

constexpr int64_t kMaxDim = 256;     // head width the node takes
constexpr int64_t kMaxQueries = 64;  // query rows (positions × heads)
constexpr int64_t kSlots = 32;       // key ranges per sequence and kv head at most
constexpr int64_t kAllSlots = 64;    // key ranges over all sequences and kv heads at most
constexpr int64_t kBlock = 32;       // positions scored together
constexpr int64_t kFoldedRows = 32;  // partial rows a group's last task merges at most
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

void to_f32(ggml_type type, const char* p, float* out, int64_t d) {
    if (type == GGML_TYPE_F32) {
        std::memcpy(out, p, size_t(d) * sizeof(float));
        return;
    }
    const auto* h = reinterpret_cast<const ggml_fp16_t*>(p);
    int64_t i = 0;
#if RAVLIN_STEP_ATTN_AVX2
    for (; i + 8 <= d; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
#endif
    for (; i < d; ++i) out[i] = ggml_fp16_to_fp32(h[i]);
}

// Asks for rows [0, L) of `row_bytes` each, `stride` apart, ahead of their use:
// the rows of a head lie a cache row apart, a stride the prefetcher is slow to
// follow, and a step's keys and values come from memory.
void prefetch_rows(const char* p, int64_t L, size_t stride, size_t row_bytes) {
    for (int64_t j = 0; j < L; ++j)
        for (size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(p + size_t(j) * stride + o);
}

// Whether each kv head's keys K [d, n, H_kv, B] lie in one block of their own
// (a cache per head) rather than interleaved with the other heads' position by
// position: then a task takes one head, whose keys lie side by side.
bool head_major(const ggml_tensor* K) { return K->nb[2] > K->nb[1]; }

// Groups of kv heads the tasks share out: every head alone where the cache is
// head-major, all heads together where a position's heads lie side by side.
int64_t kv_groups(const ggml_tensor* K) { return head_major(K) ? K->ne[2] : 1; }

float dot(const float* a, const float* b, int64_t d) {
    float l[8] = {};
    int64_t i = 0;
    for (; i + 8 <= d; i += 8)
        for (int k = 0; k < 8; ++k) l[k] += a[i + k] * b[i + k];
    float s = 0.0f;
    for (int k = 0; k < 8; ++k) s += l[k];
    for (; i < d; ++i) s += a[i] * b[i];
    return s;
}

#if RAVLIN_STEP_ATTN_AVX2
float hsum(__m256 v) {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

__m256 load_f16(const ggml_fp16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// G query rows (q, q + d, ...) against one F16 key row; d a multiple of 16.
template <int G>
void scores_f16(const float* q, const ggml_fp16_t* k, int64_t d, float* out) {
    __m256 a0[G], a1[G];
    for (int i = 0; i < G; ++i) a0[i] = a1[i] = _mm256_setzero_ps();
    for (int64_t c = 0; c < d; c += 16) {
        const __m256 k0 = load_f16(k + c), k1 = load_f16(k + c + 8);
        for (int i = 0; i < G; ++i) {
            a0[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q + i * d + c), k0, a0[i]);
            a1[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q + i * d + c + 8), k1, a1[i]);
        }
    }
    for (int i = 0; i < G; ++i) out[i] = hsum(_mm256_add_ps(a0[i], a1[i]));
}

// Lane k of the result: the sum of v[k]'s lanes.
__m256 hsum8(const __m256* v) {
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// G query rows against the 8 / G F16 key rows k, k + stride, ...: out[p·G + i]
// is row i's score of key p. Eight sums in flight, reduced together; d a
// multiple of 8.
template <int G>
void scores8_f16(const float* q, const char* k, size_t stride, int64_t d, float* out) {
    constexpr int P = 8 / G;
    __m256 a[8];
    for (auto& x : a) x = _mm256_setzero_ps();
    for (int64_t c = 0; c < d; c += 8) {
        __m256 qv[G];
        for (int i = 0; i < G; ++i) qv[i] = _mm256_loadu_ps(q + i * d + c);
        for (int p = 0; p < P; ++p) {
            const __m256 kv = load_f16(reinterpret_cast<const ggml_fp16_t*>(k + size_t(p) * stride) + c);
            for (int i = 0; i < G; ++i) a[p * G + i] = _mm256_fmadd_ps(qv[i], kv, a[p * G + i]);
        }
    }
    _mm256_storeu_ps(out, hsum8(a));
}

// acc[i] += Σ_j w[i][j] · v_j over the live ones of L F16 value rows `stride`
// bytes apart, for G accumulator rows, 8 / G vectors of every row held in
// registers at a time; d a multiple of 64 / G.
template <int G>
void values_f16(const char* v, size_t stride, int64_t L, const bool* live, const float (*w)[kBlock], float* const* acc,
                int64_t d) {
    constexpr int W = 8 / G;
    for (int64_t c = 0; c < d; c += 8 * W) {
        __m256 a[G][W];
        for (int i = 0; i < G; ++i)
            for (int x = 0; x < W; ++x) a[i][x] = _mm256_loadu_ps(acc[i] + c + 8 * x);
        for (int64_t j = 0; j < L; ++j) {
            if (!live[j]) continue;
            const auto* row = reinterpret_cast<const ggml_fp16_t*>(v + size_t(j) * stride) + c;
            __m256 x8[W];
            for (int x = 0; x < W; ++x) x8[x] = load_f16(row + 8 * x);
            for (int i = 0; i < G; ++i) {
                const __m256 wi = _mm256_set1_ps(w[i][j]);
                for (int x = 0; x < W; ++x) a[i][x] = _mm256_fmadd_ps(wi, x8[x], a[i][x]);
            }
        }
        for (int i = 0; i < G; ++i)
            for (int x = 0; x < W; ++x) _mm256_storeu_ps(acc[i] + c + 8 * x, a[i][x]);
    }
}
#endif

// A step's fresh heads, taken by the attention node itself: q, k and v as row
// ranges of one product's columns [(H + 2 H_kv) d, N], the queries' and keys'
// norms and rotation, and the keys' and values' writes into the caches.
struct Fresh {
    const ggml_tensor* qkv;
    const ggml_tensor *q_norm, *k_norm;    // [d, heads] or [d]; null: no norm
    const int64_t* idx;                    // the cache row each token writes
    const ggml_tensor *k_cache, *v_cache;  // [d, n_ctx, H_kv, B], head-major
    const float* angles;                   // per token: cos [d / 2], then sin [d / 2]
    float eps;
};

struct Node {
    const ggml_tensor *q, *K, *V, *mask;
    float* out;     // the result [d, H, T, B]
    float* part;    // the ranges' rows [d + 2, slots, H, T · B], after the result
    int32_t* done;  // tasks done per sequence and group of kv heads
    float scale;
    int64_t d = 0, T = 0, H = 0, B = 0, n = 0, Hkv = 0, g = 0, nq = 0, slots = 0;
    const Fresh* fresh = nullptr;  // null: q holds the queries as they are

    float mask_at(int64_t j, int64_t t, int64_t b) const {
        if (!mask) return 0.0f;
        const int64_t mb = mask->ne[3] > 1 ? b : 0;
        return ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(
            static_cast<const char*>(mask->data) + j * mask->nb[0] + t * mask->nb[1] + mb * mask->nb[3]));
    }
    // One past the last position some query of sequence b may see: the mask's
    // F16 bits compared with -inf's, four positions at a time (a window's masked
    // tail is long, and every task of the node asks).
    int64_t extent(int64_t b) const {
        if (!mask) return n;
        constexpr uint16_t kMinusInfF16 = 0xFC00;
        constexpr uint64_t kMinusInf4 = 0xFC00FC00FC00FC00ull;
        const char* base = static_cast<const char*>(mask->data) + (mask->ne[3] > 1 ? b : 0) * mask->nb[3];
        const bool packed = mask->nb[0] == sizeof(uint16_t);
        int64_t last = 0;
        for (int64_t t = 0; t < T; ++t) {
            const char* r = base + t * mask->nb[1];
            int64_t j = n;
            for (; packed && j - 4 >= last; j -= 4) {
                uint64_t bits;
                std::memcpy(&bits, r + (j - 4) * sizeof(uint16_t), sizeof bits);
                if (bits != kMinusInf4) break;
            }
            for (; j > last; --j) {
                uint16_t bits;
                std::memcpy(&bits, r + (j - 1) * mask->nb[0], sizeof bits);
                if (bits != kMinusInfF16) break;
            }
            last = j;
        }
        return last;
    }
    // The partial row of query row i (position i / H, head i % H) in slot p.
    float* row(int64_t i, int64_t b, int64_t p) const {
        return part + (((b * T + i / H) * H + i % H) * slots + p) * (d + 2);
    }
    // The result row of query row i of sequence b: the first `used` slots'
    // partials rescaled to one maximum.
    void merge(int64_t i, int64_t b, int64_t used) const;

    // Every query row of sequence b over positions [j0, j1), into slot p:
    // running maximum and sum, values rescaled as the maximum grows. G > 0:
    // the vector kernels for G query heads per kv head (F16 keys and values).
    template <int G>
    void run(int64_t b, int64_t p, int64_t j0, int64_t j1, int64_t kh0, int64_t kh1) const;
    // Query head h of position t of sequence b, scaled, into out.
    void query(int64_t t, int64_t h, int64_t b, float* out) const {
        if (fresh) {
            alignas(32) float y[kMaxDim];
            fresh_row(t + T * b, h, fresh->q_norm, h, y);
            for (int64_t c = 0; c < d; ++c) out[c] = y[c] * scale;
            return;
        }
        const auto* src = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + t * q->nb[1] +
                                                         h * q->nb[2] + b * q->nb[3]);
        for (int64_t c = 0; c < d; ++c) out[c] = src[c] * scale;
    }
    // Head `col` of the fresh product's column n, as it is.
    const float* fresh_head(int64_t n, int64_t col) const {
        return reinterpret_cast<const float*>(static_cast<const char*>(fresh->qkv->data) + n * fresh->qkv->nb[1]) +
               col * d;
    }
    // Head `col` of the fresh product's column n, normed by row wh of w and rotated, into y.
    void fresh_row(int64_t n, int64_t col, const ggml_tensor* w, int64_t wh, float* y) const {
        const float* x = fresh_head(n, col);
        if (w) rms_norm_row(x, reinterpret_cast<const float*>(static_cast<const char*>(w->data) +
                                                              (w->ne[1] == 1 ? 0 : wh) * w->nb[1]),
                            y, d, fresh->eps);
        else std::memcpy(y, x, size_t(d) * sizeof(float));
        const float* a = fresh->angles + n * d;
        rotate_row(y, a, a + d / 2, d);
    }
    // The fresh keys and values of sequence b's tokens whose cache rows lie in
    // [j0, j1), for kv heads [kh0, kh1), written into the caches.
    void write_fresh(int64_t b, int64_t kh0, int64_t kh1, int64_t j0, int64_t j1) const {
        alignas(32) float y[kMaxDim];
        for (int64_t t = 0; t < T; ++t) {
            const int64_t tok = t + T * b, r = fresh->idx[tok];
            if (r < j0 || r >= j1) continue;
            for (int64_t kh = kh0; kh < kh1; ++kh) {
                fresh_row(tok, H + kh, fresh->k_norm, kh, y);
                store_row(y, fresh->k_cache, r, kh, b, d);
                store_row(fresh_head(tok, H + Hkv + kh), fresh->v_cache, r, kh, b, d);
            }
        }
    }
    // The sizes, from the head width, positions, query heads, sequences,
    // positions read, kv heads and the floats the ranges' rows take.
    void shape(int64_t d_, int64_t T_, int64_t H_, int64_t B_, int64_t n_, int64_t Hkv_, int64_t part_floats) {
        d = d_, T = T_, H = H_, B = B_, n = n_, Hkv = Hkv_, g = H / Hkv, nq = T * H;
        slots = part_floats / ((d + 2) * nq * B);
    }
    // Whether query row i reads one of kv heads [kh0, kh1).
    bool reads(int64_t i, int64_t kh0, int64_t kh1) const {
        const int64_t kh = (i % H) / g;
        return kh >= kh0 && kh < kh1;
    }
};

// Weights exp(s - m) of one row of scores (0 where masked) and their sum.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
float weights(float* s, int64_t L, float m) {
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (int64_t j = 0; j < L; ++j) {
        const float v = s[j], w = exp_of(v - m);
        s[j] = v == kMinusInf ? 0.0f : w;
        sum += s[j];
    }
    return sum;
}
#pragma GCC pop_options

template <int G>
void Node::run(int64_t b, int64_t p, int64_t j0, int64_t j1, int64_t kh0, int64_t kh1) const {
    const int64_t gq = G > 0 ? G : g;
    alignas(32) float qs[kMaxQueries * kMaxDim];
    alignas(32) float buf[kMaxDim];
    alignas(32) float s[kMaxQueries][kBlock];
    alignas(32) float mt[kMaxQueries][kBlock];  // the block's mask, per query position
    bool live[kMaxQueries][kBlock];              // the positions query position t sees
    float mx[kMaxQueries], sum[kMaxQueries];
    float* acc[kMaxQueries];
    // The task's query rows: for query position t and kv head kh, the gq rows from i0 = t·H + kh·gq.
    struct Group {
        int64_t t, kh, i0;
    };
    Group grp[kMaxQueries];
    int64_t ng = 0;
    for (int64_t t = 0; t < T; ++t)
        for (int64_t kh = kh0; kh < kh1; ++kh) grp[ng++] = {t, kh, t * H + kh * gq};
    for (int64_t e = 0; e < ng; ++e)
        for (int64_t i = grp[e].i0; i < grp[e].i0 + gq; ++i) {
            query(grp[e].t, i % H, b, qs + i * d);
            mx[i] = kMinusInf;
            sum[i] = 0.0f;
            acc[i] = row(i, b, p);
            std::fill(acc[i], acc[i] + d, 0.0f);
        }
    const char* kb = static_cast<const char*>(K->data) + b * K->nb[3];
    const char* vb = static_cast<const char*>(V->data) + b * V->nb[3];
    const int64_t mb = mask && mask->ne[3] > 1 ? b : 0;
    const size_t ks = K->nb[1];
    const size_t k_row = size_t(d) * ggml_type_size(K->type), v_row = size_t(d) * ggml_type_size(V->type);
    for (int64_t c0 = j0; c0 < j1; c0 += kBlock) {
        const int64_t L = std::min(kBlock, j1 - c0);
        for (int64_t t = 0; t < T; ++t) {
            if (!mask) std::fill(mt[t], mt[t] + L, 0.0f);
            else if (mask->nb[0] == sizeof(ggml_fp16_t))
                to_f32(GGML_TYPE_F16, static_cast<const char*>(mask->data) + c0 * mask->nb[0] + t * mask->nb[1] + mb * mask->nb[3], mt[t], L);
            else
                for (int64_t jj = 0; jj < L; ++jj) mt[t][jj] = mask_at(c0 + jj, t, b);
            for (int64_t jj = 0; jj < L; ++jj) live[t][jj] = mt[t][jj] != kMinusInf;
        }
        if (head_major(K) && (G == 0 || c0 == j0)) {
            // one kv head per task (kv_groups), its keys side by side: the block's
            // keys and values asked for before it scores (the vector kernels ask
            // for the next block's while they score)
            prefetch_rows(kb + kh0 * K->nb[2] + c0 * ks, L, ks, k_row);
            prefetch_rows(vb + kh0 * V->nb[2] + c0 * V->nb[1], L, V->nb[1], v_row);
        }
        // Scores over the mask; a key its query position masks is never read.
        for (int64_t e = 0; e < ng; ++e)
            for (int64_t i = grp[e].i0; i < grp[e].i0 + gq; ++i) std::copy(mt[grp[e].t], mt[grp[e].t] + L, s[i]);
        // The scores of the gq rows from i0 against one key row, at position jj.
        const auto score_one = [&](int64_t i0, const char* key, int64_t jj) {
#if RAVLIN_STEP_ATTN_AVX2
            if constexpr (G > 0) {
                float sc[G];
                scores_f16<G>(qs + i0 * d, reinterpret_cast<const ggml_fp16_t*>(key), d, sc);
                for (int i = 0; i < G; ++i) s[i0 + i][jj] += sc[i];
                return;
            }
#endif
            to_f32(K->type, key, buf, d);
            for (int64_t i = i0; i < i0 + gq; ++i) s[i][jj] += dot(qs + i * d, buf, d);
        };
        if (head_major(K)) {
            // one head's keys side by side: 8 / G keys at a time where the query
            // position sees them all
            for (int64_t e = 0; e < ng; ++e) {
                const int64_t t = grp[e].t, i0 = grp[e].i0;
                const char* k = kb + grp[e].kh * K->nb[2] + c0 * ks;
                int64_t jj = 0;
#if RAVLIN_STEP_ATTN_AVX2
                if constexpr (G > 0) {
                    constexpr int P = 8 / G;
                    alignas(32) float sc[8];
                    // the next block's keys and values asked for as these keys
                    // score, a few lines at a time: a burst of requests beyond
                    // the misses a core keeps in flight is dropped; the task's
                    // other query positions read the same keys, so only the
                    // first asks
                    const char* nk = k + size_t(kBlock) * ks;
                    const char* nv = vb + grp[e].kh * V->nb[2] + (c0 + kBlock) * V->nb[1];
                    const int64_t next = e == 0 ? j1 - c0 - kBlock : 0;
                    for (; jj + P <= L; jj += P) {
                        if (jj + P <= next) {
                            prefetch_rows(nk + size_t(jj) * ks, P, ks, k_row);
                            prefetch_rows(nv + size_t(jj) * V->nb[1], P, V->nb[1], v_row);
                        }
                        bool all = true;
                        for (int x = 0; x < P; ++x) all = all && live[t][jj + x];
                        if (!all) {
                            for (int x = 0; x < P; ++x)
                                if (live[t][jj + x]) score_one(i0, k + size_t(jj + x) * ks, jj + x);
                            continue;
                        }
                        scores8_f16<G>(qs + i0 * d, k + size_t(jj) * ks, ks, d, sc);
                        for (int x = 0; x < P; ++x)
                            for (int i = 0; i < G; ++i) s[i0 + i][jj + x] += sc[x * G + i];
                    }
                }
#endif
                for (; jj < L; ++jj)
                    if (live[t][jj]) score_one(i0, k + size_t(jj) * ks, jj);
            }
        } else {
            // a position's heads side by side: a position at a time, its heads in order
            for (int64_t jj = 0; jj < L; ++jj)
                for (int64_t t = 0; t < T; ++t) {
                    if (!live[t][jj]) continue;
                    const char* kj = kb + (c0 + jj) * ks;
                    for (int64_t kh = kh0; kh < kh1; ++kh) score_one(t * H + kh * gq, kj + kh * K->nb[2], jj);
                }
        }
        // Weights, with the running maximum and sum.
        for (int64_t e = 0; e < ng; ++e)
            for (int64_t i = grp[e].i0; i < grp[e].i0 + gq; ++i) {
                // A NaN score makes the maximum NaN, so the row turns NaN rather than masked.
                float m = mx[i];
                for (int64_t jj = 0; jj < L; ++jj) m = s[i][jj] > m || s[i][jj] != s[i][jj] ? s[i][jj] : m;
                if (m == kMinusInf) {
                    std::fill(s[i], s[i] + L, 0.0f);
                    continue;
                }
                if (m > mx[i] && mx[i] != kMinusInf) {
                    const float r = std::exp(mx[i] - m);
                    sum[i] *= r;
                    for (int64_t c = 0; c < d; ++c) acc[i][c] *= r;
                }
                mx[i] = m;
                sum[i] += weights(s[i], L, m);
            }
        // Weighted values.
        for (int64_t e = 0; e < ng; ++e) {
            const int64_t t = grp[e].t, i0 = grp[e].i0;
            const char* v = vb + c0 * V->nb[1] + grp[e].kh * V->nb[2];
#if RAVLIN_STEP_ATTN_AVX2
            if constexpr (G > 0) {
                values_f16<G>(v, V->nb[1], L, live[t], &s[i0], &acc[i0], d);
                continue;
            }
#endif
            for (int64_t jj = 0; jj < L; ++jj) {
                if (!live[t][jj]) continue;
                to_f32(V->type, v + jj * V->nb[1], buf, d);
                for (int64_t i = i0; i < i0 + gq; ++i) {
                    const float w = s[i][jj];
                    for (int64_t c = 0; c < d; ++c) acc[i][c] += w * buf[c];
                }
            }
        }
    }
    for (int64_t e = 0; e < ng; ++e)
        for (int64_t i = grp[e].i0; i < grp[e].i0 + gq; ++i) {
            acc[i][d] = mx[i];
            acc[i][d + 1] = sum[i];
        }
}

// The run for this node's types and grouping: the vector kernels for F16
// keys and values at 1, 2, 4 or 8 query heads per kv head, element loops otherwise.
using Run = void (Node::*)(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) const;
Run run_for(const Node& x) {
#if RAVLIN_STEP_ATTN_AVX2
    if (x.K->type == GGML_TYPE_F16 && x.V->type == GGML_TYPE_F16 && x.d % 64 == 0) switch (x.g) {
            case 1: return &Node::run<1>;
            case 2: return &Node::run<2>;
            case 4: return &Node::run<4>;
            case 8: return &Node::run<8>;
            default: break;
        }
#endif
    return &Node::run<0>;
}

// The partials node: sources q, K, V, then the mask where there is one, then
// the counters where it merges its ranges itself (`folded`). Its data holds
// the result, then the ranges' rows, where it merges them; the ranges' rows
// alone, [d + 2, slots, H, T · B], where a merge node follows (its result `out`).
Node node_of(const ggml_tensor* partials, bool folded, float scale, float* out) {
    const ggml_tensor* const* src = partials->src;
    int n_src = 3;
    while (n_src < GGML_MAX_SRC && src[n_src]) ++n_src;
    const ggml_tensor* q = src[0];
    float* data = static_cast<float*>(partials->data);
    Node x{q, src[1], src[2], n_src > (folded ? 4 : 3) ? src[3] : nullptr, folded ? data : out,
           folded ? data + ggml_nelements(q) : data, folded ? static_cast<int32_t*>(src[n_src - 1]->data) : nullptr,
           scale};
    x.shape(q->ne[0], q->ne[1], q->ne[2], q->ne[3], x.K->ne[1], x.K->ne[2],
            ggml_nelements(partials) - (folded ? ggml_nelements(q) : 0));
    return x;
}

// Positions a range holds at least: a shorter one costs more in its setup
// (the queries, the rows it fills) than it saves.
constexpr int64_t kMinRange = 8;

// Position ranges per group of kv heads and sequence for nth tasks.
int64_t ranges_for(int64_t B, int64_t groups, int nth, int64_t slots) {
    return std::clamp<int64_t>(nth / (B * groups), 1, slots);
}

void Node::merge(int64_t i, int64_t b, int64_t used) const {
    float M = kMinusInf;
    for (int64_t p = 0; p < used; ++p) {
        const float m = row(i, b, p)[d];
        M = m > M || m != m ? m : M;  // a NaN slot makes the row NaN
    }
    alignas(32) float acc[kMaxDim];
    std::fill(acc, acc + d, 0.0f);
    float S = 0.0f;
    for (int64_t p = 0; p < used && M != kMinusInf; ++p) {
        const float* s = row(i, b, p);
        if (s[d] == kMinusInf) continue;
        const float w = std::exp(s[d] - M);
        S += w * s[d + 1];
        for (int64_t c = 0; c < d; ++c) acc[c] += w * s[c];
    }
    const float inv = S == 0.0f ? 0.0f : 1.0f / S;
    float* o = out + (b * nq + i) * d;  // row i = t · H + h of [d, H, T, B]
    for (int64_t c = 0; c < d; ++c) o[c] = acc[c] * inv;
}

// The counters of the tasks done, zeroed before the tasks start.
void zero_share(ggml_tensor* dst, int ith, int nth, void*) {
    const auto [first, last] = thread_share(ggml_nelements(dst), ith, nth);
    std::fill(static_cast<int32_t*>(dst->data) + first, static_cast<int32_t*>(dst->data) + last, 0);
}

// Task (b, group of kv heads, range): one contiguous share of the positions
// sequence b sees, for the query heads of the group's kv heads, in as many
// ranges as the positions fill (slot r of a row holds range r). Folded, the
// group's last task to finish merges its ranges into the result, so that no
// second node (a hand-off of the threads) is needed; else the slots no range
// fills are marked empty for the merge node.
//
// With fresh heads a task first writes the keys and values of the tokens whose
// cache rows lie in its range (the last range: from its start to the cache's
// end), so that each is written once and before it is read.
void partials(const Node& x, bool folded, int ith, int nth) {
    const Run run = run_for(x);
    const int64_t groups = kv_groups(x.K), group = x.Hkv / groups;
    const int64_t ranges = ranges_for(x.B, groups, nth, x.slots), per_b = groups * ranges;
    const auto mark_empty = [&x](int64_t b, int64_t r, int64_t kh0, int64_t kh1) {
        for (int64_t i = 0; i < x.nq; ++i) {
            if (!x.reads(i, kh0, kh1)) continue;
            float* row = x.row(i, b, r);
            row[x.d] = kMinusInf;
            row[x.d + 1] = 0.0f;
        }
    };
    for (int64_t task = ith; task < x.B * per_b; task += nth) {
        const int64_t b = task / per_b, gi = task % per_b / ranges, kh = gi * group, r = task % ranges;
        const int64_t n_eff = x.extent(b);
        const int64_t used = std::clamp<int64_t>((n_eff + kMinRange - 1) / kMinRange, 1, ranges);
        if (r < used) {
            const int64_t j0 = n_eff * r / used, j1 = n_eff * (r + 1) / used;
            if (x.fresh) x.write_fresh(b, kh, kh + group, j0, r + 1 == used ? x.fresh->k_cache->ne[1] : j1);
            (x.*run)(b, r, j0, j1, kh, kh + group);
        } else if (!folded) {
            mark_empty(b, r, kh, kh + group);
        }
        if (!folded) continue;
        std::atomic_ref<int32_t> done(x.done[b * groups + gi]);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 != ranges) continue;
        for (int64_t i = 0; i < x.nq; ++i)
            if (x.reads(i, kh, kh + group)) x.merge(i, b, used);
    }
    if (folded) return;
    const int64_t empty = x.slots - ranges;
    for (int64_t e = ith; e < x.B * empty; e += nth) mark_empty(e / empty, ranges + e % empty, 0, x.Hkv);
}

void partials_share(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const bool folded = carried_second(userdata) != 0.0f;
    partials(node_of(dst, folded, carried(userdata), nullptr), folded, ith, nth);
}

// The node before one that takes the fresh heads, [d, 1 + counter rows + N]
// from the positions [N]: row 0 the norms' epsilon, then the counters of the
// tasks done (zeroed), then each token's rotation (cos, then sin).
void prep_share(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto* pos = static_cast<const int32_t*>(dst->src[0]->data);
    const int64_t d = dst->ne[0], N = ggml_nelements(dst->src[0]), counter_rows = dst->ne[1] - 1 - N;
    float* f = static_cast<float*>(dst->data);
    if (ith == 0) {
        std::memset(f, 0, size_t(d * (1 + counter_rows)) * sizeof(float));
        f[0] = carried_second(userdata);
    }
    const auto [first, last] = thread_share(N, ith, nth);
    for (int64_t n = first; n < last; ++n) {
        float* a = f + (1 + counter_rows + n) * d;
        rotation_angles(pos[n], d, carried(userdata), a, a + d / 2);
    }
}

// Sources of the node that takes the fresh heads (null where there is none).
enum HeadsSrc { kHQkv, kHKCache, kHVCache, kHIdx, kHPrep, kHQNorm, kHKNorm, kHMask, kHSrcs };

void heads_partials_share(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* const* src = dst->src;
    const ggml_tensor *qkv = src[kHQkv], *prep = src[kHPrep];
    const int64_t d = src[kHKCache]->ne[0], Hkv = src[kHKCache]->ne[2], B = src[kHKCache]->ne[3], N = qkv->ne[1];
    // the keys and values attention reads: the caches' first n_read rows
    ggml_tensor K = *src[kHKCache], V = *src[kHVCache];
    K.ne[1] = V.ne[1] = static_cast<int64_t>(carried_second(userdata));
    auto* pf = static_cast<float*>(prep->data);
    const int64_t counter_rows = prep->ne[1] - 1 - N;
    const Fresh fresh{qkv, src[kHQNorm], src[kHKNorm], static_cast<const int64_t*>(src[kHIdx]->data),
                      src[kHKCache], src[kHVCache], pf + (1 + counter_rows) * d, pf[0]};
    auto* data = static_cast<float*>(dst->data);
    const int64_t H = qkv->ne[0] / d - 2 * Hkv;
    Node x{nullptr, &K, &V, src[kHMask], data, data + d * H * N, reinterpret_cast<int32_t*>(pf + d), carried(userdata)};
    x.shape(d, N / B, H, B, K.ne[1], Hkv, ggml_nelements(dst) - d * H * N);
    x.fresh = &fresh;
    partials(x, true, ith, nth);
}

// Rows (t · H + h, b) of the merge node's result, over every slot (those no
// range filled are marked empty).
void merge_share(ggml_tensor* dst, int ith, int nth, void*) {
    const Node x = node_of(dst->src[0], false, 0.0f, static_cast<float*>(dst->data));
    const auto [first, last] = thread_share(x.B * x.nq, ith, nth);
    for (int64_t r = first; r < last; ++r) x.merge(r % x.nq, r / x.nq, x.slots);
}

// Null, or an F16 mask [>= n, >= T, 1, 1 or B].
bool mask_fits(const ggml_tensor* mask, int64_t n, int64_t T, int64_t B) {
    return !mask || (mask->type == GGML_TYPE_F16 && mask->ne[0] >= n && mask->ne[1] >= T && mask->ne[2] == 1 &&
                     (mask->ne[3] == 1 || mask->ne[3] == B));
}

// The heads of `of` laid out in its view source `src`: [d, heads, N] from
// column offset `offset` (in heads), rows of src apart.
bool heads_in(const ggml_tensor* of, const ggml_tensor* src, int64_t offset) {
    return of->view_src == src && of->view_offs == size_t(offset * of->ne[0]) * sizeof(float) &&
           of->nb[1] == size_t(of->ne[0]) * sizeof(float) && of->nb[2] == src->nb[1] && of->ne[2] == src->ne[1];
}

bool kv_rows(const ggml_tensor* t, const ggml_tensor* q) {
    return (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && t->nb[0] == ggml_type_size(t->type) &&
           t->ne[0] == q->ne[0] && t->ne[3] == q->ne[3] && t->ne[2] > 0 && q->ne[2] % t->ne[2] == 0 &&
           q->ne[2] / t->ne[2] <= 8;
}

}  // namespace

ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask,
                            float scale) {
    if (!q || !K || !V || q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float)) return nullptr;
    const int64_t d = q->ne[0], T = q->ne[1], H = q->ne[2], B = q->ne[3];
    if (d > kMaxDim || !kv_rows(K, q) || !kv_rows(V, q) || V->ne[1] != K->ne[1] || V->ne[2] != K->ne[2]) return nullptr;
    if (T * H > kMaxQueries || K->ne[1] < 1) return nullptr;
    if (!mask_fits(mask, K->ne[1], T, B)) return nullptr;
    const int64_t groups = kv_groups(K);
    const int64_t slots = std::clamp<int64_t>(kAllSlots / (B * groups), 1, kSlots);  // enough for every thread
    ggml_tensor* args[5] = {q, K, V, mask, nullptr};
    int n_args = mask ? 4 : 3;
    if ((H / groups) * T * slots > kFoldedRows) {
        // a merge node: one last task would merge too many rows alone
        ggml_tensor* P = ggml_custom_4d(ctx, GGML_TYPE_F32, d + 2, slots, H, T * B, args, n_args, partials_share,
                                        GGML_N_TASKS_MAX, carry(scale, 0.0f));
        ggml_tensor* margs[1] = {P};
        return ggml_custom_4d(ctx, GGML_TYPE_F32, d, H, T, B, margs, 1, merge_share, GGML_N_TASKS_MAX, nullptr);
    }
    // The counters, zeroed by a node of their own (one element of q as its
    // source orders it after q's), small enough for the thread that completes
    // the node before it to run it.
    ggml_tensor* zargs[1] = {ggml_view_1d(ctx, q, 1, 0)};
    args[n_args++] = ggml_custom_4d(ctx, GGML_TYPE_I32, B * groups, 1, 1, 1, zargs, 1, zero_share, GGML_N_TASKS_MAX,
                                    nullptr);
    // One node's data: the result [d, H, T, B], then the ranges' rows.
    const int64_t results = d * H * T * B;
    ggml_tensor* o = ggml_custom_4d(ctx, GGML_TYPE_F32, results + (d + 2) * slots * H * T * B, 1, 1, 1, args, n_args,
                                    partials_share, GGML_N_TASKS_MAX, carry(scale, 1.0f));
    return ggml_view_4d(ctx, o, d, H, T, B, size_t(d) * sizeof(float), size_t(d * H) * sizeof(float),
                        size_t(d * H * T) * sizeof(float), 0);
}

ggml_tensor* step_heads_attention(ggml_context* ctx, const StepHeads& s, int64_t n_read, ggml_tensor* mask,
                                  float scale) {
    if (!step_heads_takes(s)) return nullptr;
    const int64_t d = s.q->ne[0], H = s.q->ne[1], N = s.q->ne[2], Hkv = s.k->ne[1], B = s.k_cache->ne[3];
    const int64_t T = N / B;
    // q, k and v side by side in the columns of one F32 product
    ggml_tensor* qkv = s.q->view_src;
    if (!qkv || qkv->type != GGML_TYPE_F32 || !ggml_is_contiguous(qkv) || qkv->ne[0] != (H + 2 * Hkv) * d ||
        ggml_nrows(qkv) != N || !heads_in(s.q, qkv, 0) || !heads_in(s.k, qkv, H) || !heads_in(s.v, qkv, H + Hkv))
        return nullptr;
    // head-major caches, each head of a sequence one group of the tasks
    const ggml_tensor *kc = s.k_cache, *vc = s.v_cache;
    if (!head_major(kc) || !head_major(vc) || d > kMaxDim || H % Hkv != 0 || H / Hkv > 8 || T * H > kMaxQueries ||
        n_read < 1 || n_read > kc->ne[1] || !mask_fits(mask, n_read, T, B))
        return nullptr;
    const int64_t slots = std::clamp<int64_t>(kAllSlots / (B * Hkv), 1, kSlots);
    if ((H / Hkv) * T * slots > kFoldedRows) return nullptr;
    ggml_tensor* pargs[1] = {s.positions};
    const int64_t counter_rows = (B * Hkv + d - 1) / d;
    ggml_tensor* prep = ggml_custom_4d(ctx, GGML_TYPE_F32, d, 1 + counter_rows + N, 1, 1, pargs, 1, prep_share,
                                       GGML_N_TASKS_MAX, carry(s.theta, s.eps));
    ggml_tensor* args[kHSrcs] = {qkv, s.k_cache, s.v_cache, s.kv_idx, prep, s.q_norm, s.k_norm, mask};
    ggml_tensor* o = ggml_custom_4d(ctx, GGML_TYPE_F32, d * H * N + (d + 2) * slots * H * N, 1, 1, 1, args, kHSrcs,
                                    heads_partials_share, GGML_N_TASKS_MAX, carry(scale, static_cast<float>(n_read)));
    return ggml_view_4d(ctx, o, d, H, T, B, size_t(d) * sizeof(float), size_t(d * H) * sizeof(float),
                        size_t(d * H * T) * sizeof(float), 0);
}

}  // namespace ravlin::graph
