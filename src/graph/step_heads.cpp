/*
 * Norms and rotates a decoder step's queries and keys and writes keys and values into the cache,
 * inside one ggml custom node. step_heads checks the inputs through step_heads_takes, then builds
 * the node; step_heads_share runs later, once per thread, and relies on those checks. Threads
 * share only disjoint ranges of items, each with its own scratch row and angles. The graph sees
 * the queries as the node's output, while the cache writes are a side effect on two of its
 * sources, so a reader of the caches must be ordered after this node.
 */
#include "graph/step_heads.h"

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "graph/graph_ops.h"
#include "graph/head_rows.h"

namespace ravlin::graph {

namespace {

// Sources of the node, in this order.
enum Src { kQ, kK, kV, kPos, kIdx, kKCache, kVCache, kQNorm, kKNorm, kSrcs };

const float* at(const ggml_tensor* t, int64_t i1, int64_t i2) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// The rotation of the last position asked for.
struct Angles {
    float cos[kMaxHeadDim / 2], sin[kMaxHeadDim / 2];
    int32_t pos = 0;
    // Position 0 is valid, so pos alone cannot tell that the arrays are still unfilled.
    bool set = false;
    void fill(int32_t p, int64_t n, float theta) {
        rotation_angles(p, n, theta, cos, sin);
        pos = p;
        set = true;
    }
};

// Item (token, head) over the query heads, then the key heads, then the value heads.
void step_heads_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const float eps = carried(ud), theta = carried_second(ud);
    const ggml_tensor* const* s = dst->src;
    const int64_t hd = dst->ne[0], H = dst->ne[1], N = dst->ne[2], Hkv = s[kK]->ne[1], per = H + 2 * Hkv;
    // Exact because cache_view requires N to be a multiple of the sequence count; n / T below is
    // then the token's sequence: with N = 4 and two sequences, token 3 belongs to sequence 1.
    const int64_t T = N / s[kKCache]->ne[3];
    const auto* pos = static_cast<const int32_t*>(s[kPos]->data);
    const auto* idx = static_cast<const int64_t*>(s[kIdx]->data);
    alignas(32) float y[kMaxHeadDim];
    Angles angles;
    const auto [first, last] = thread_share(N * per, ith, nth);
    for (int64_t item = first; item < last; ++item) {
        // With H = 16 and Hkv = 8, per is 32: item 50 is token 1, j = 18, so key head 2.
        const int64_t n = item / per, j = item % per;
        // Queries still run for such a token, since the output needs their rows. Checking the key
        // cache covers both, as their row counts are equal.
        if (j >= H && (idx[n] < 0 || idx[n] >= s[kKCache]->ne[1])) continue;  // no row of the cache
        if (j >= H + Hkv) {  // a value head: copied as it is
            store_row(at(s[kV], j - H - Hkv, n), s[kVCache], idx[n], j - H - Hkv, n / T, hd);
            continue;
        }
        const bool query = j < H;
        const int64_t h = query ? j : j - H;
        const ggml_tensor* w = s[query ? kQNorm : kKNorm];
        const float* x = at(s[query ? kQ : kK], h, n);
        if (w) rms_norm_row(x, at(w, w->ne[1] == 1 ? 0 : h, 0), y, hd, eps);
        else std::memcpy(y, x, size_t(hd) * sizeof(float));
        // A token's items are consecutive, so its query and key heads reuse one set of angles.
        if (!angles.set || angles.pos != pos[n]) angles.fill(pos[n], hd, theta);
        rotate_row(y, angles.cos, angles.sin, hd);
        if (query) std::memcpy(const_cast<float*>(at(dst, h, n)), y, size_t(hd) * sizeof(float));
        else store_row(y, s[kKCache], idx[n], h, n / T, hd);
    }
}

bool heads_f32(const ggml_tensor* t, int64_t hd, int64_t heads, int64_t N) {
    return t && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[0] == hd && t->ne[1] == heads &&
           t->ne[2] == N && t->ne[3] == 1;
}

bool norm_weights(const ggml_tensor* w, int64_t hd, int64_t heads) {
    return !w || (w->type == GGML_TYPE_F32 && w->nb[0] == sizeof(float) && w->ne[0] == hd &&
                  (w->ne[1] == 1 || w->ne[1] == heads) && w->ne[2] == 1 && w->ne[3] == 1);
}

// Only elements within a row must be packed; row and head strides stay free. The ne[3] >= 1 test
// comes before the modulo to keep it from dividing by zero.
bool cache_view(const ggml_tensor* c, int64_t hd, int64_t Hkv, int64_t N) {
    return c && (c->type == GGML_TYPE_F16 || c->type == GGML_TYPE_F32) && c->nb[0] == ggml_type_size(c->type) &&
           c->ne[0] == hd && c->ne[2] == Hkv && c->ne[3] >= 1 && N % c->ne[3] == 0;
}

}  // namespace

bool step_heads_takes(const StepHeads& s) {
    if (!s.q || !s.k || !s.v) return false;
    const int64_t hd = s.q->ne[0], H = s.q->ne[1], N = s.q->ne[2], Hkv = s.k->ne[1];
    // Rotation works on pairs of components, hence an even width, and the stack buffers hold at
    // most kMaxHeadDim.
    if (hd < 2 || hd % 2 != 0 || hd > kMaxHeadDim || !heads_f32(s.q, hd, H, N) || !heads_f32(s.k, hd, Hkv, N) ||
        !heads_f32(s.v, hd, Hkv, N) || !norm_weights(s.q_norm, hd, H) || !norm_weights(s.k_norm, hd, Hkv) ||
        !cache_view(s.k_cache, hd, Hkv, N) || !cache_view(s.v_cache, hd, Hkv, N) ||
        s.k_cache->ne[3] != s.v_cache->ne[3] || s.k_cache->ne[1] != s.v_cache->ne[1])
        return false;
    return s.positions && s.positions->type == GGML_TYPE_I32 && ggml_nelements(s.positions) == N &&
           ggml_is_contiguous(s.positions) && s.kv_idx && s.kv_idx->type == GGML_TYPE_I64 &&
           ggml_nelements(s.kv_idx) == N && ggml_is_contiguous(s.kv_idx);
}

ggml_tensor* step_heads(ggml_context* ctx, const StepHeads& s) {
    if (!step_heads_takes(s)) return nullptr;
    const int64_t hd = s.q->ne[0], H = s.q->ne[1], N = s.q->ne[2];
    // Must follow the order of Src; absent norms stay as null entries, which the share function
    // reads as no norm.
    ggml_tensor* args[kSrcs] = {s.q, s.k, s.v, s.positions, s.kv_idx, s.k_cache, s.v_cache, s.q_norm, s.k_norm};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, H, N, 1, args, kSrcs, step_heads_share, GGML_N_TASKS_MAX,
                          carry(s.eps, s.theta));
}

}  // namespace ravlin::graph
