/*
 * Computes the tail of the attention in a single custom node: residual + ((projection + bias) +
 * (convolved values + values)), with the residual and projection parts optional. memory_add packs
 * the inputs into a source list and records the optional ones in a bit set; memory_share, run by
 * each worker thread at compute time, unpacks them by the same order and bits. The two must be
 * changed together.
 */
#include "graph/sanm_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "graph/graph_ops.h"

namespace ravlin::sanm {

namespace {

// Turns a flat row number into indices over dims 1 to 3 and goes by the strides, so views work
// too. With ne[1] = 10 and ne[2] = 3, row 25 is frame 5 of batch entry 2.
const float* f32_row(const ggml_tensor* t, int64_t r) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + (r % t->ne[1]) * t->nb[1] +
                                          (r / t->ne[1] % t->ne[2]) * t->nb[2] + r / (t->ne[1] * t->ne[2]) * t->nb[3]);
}

float* dst_row(ggml_tensor* dst, int64_t r) { return reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]); }

// src: v, kernel, then the projection and its bias (bit 2 of `present`), the
// mask (bit 0) and the residual (bit 1) when given.
void memory_share(ggml_tensor* dst, int ith, int nth, void* present) {
    // The pointer carries the bits themselves and is never dereferenced.
    const uintptr_t has = reinterpret_cast<uintptr_t>(present);
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    int next = 2;
    const ggml_tensor* proj = has & 4 ? dst->src[next] : nullptr;
    const float* ob = has & 4 ? static_cast<const float*>(dst->src[next + 1]->data) : nullptr;
    next += has & 4 ? 2 : 0;
    const ggml_tensor* mask = has & 1 ? dst->src[next++] : nullptr;
    const ggml_tensor* res = has & 2 ? dst->src[next] : nullptr;
    const int64_t d = dst->ne[0], T = dst->ne[1], B = dst->ne[2], K = k->ne[0], pad = (K - 1) / 2;
    const graph::ThreadShare s = graph::thread_share(T * B, ith, nth);
    // A thread without rows leaves before it allocates and converts the kernel.
    if (s.first >= s.last) return;
    // Tap-major kernel: w[tap x d + c].
    std::vector<float> w(static_cast<size_t>(K * d)), tap(static_cast<size_t>(K)), acc(static_cast<size_t>(d));
    // Transposes the kernel from one row per channel to one row per tap, so the inner loops below
    // run over adjacent channels. F16 weights are widened on the way.
    for (int64_t c = 0; c < d; ++c) {
        const char* row = static_cast<const char*>(k->data) + c * k->nb[2];
        if (k->type == GGML_TYPE_F16) ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(row), tap.data(), K);
        else std::memcpy(tap.data(), row, static_cast<size_t>(K) * sizeof(float));
        for (int64_t j = 0; j < K; ++j) w[static_cast<size_t>(j * d + c)] = tap[static_cast<size_t>(j)];
    }
    const auto value = [&](int64_t t, int64_t b) {
        return reinterpret_cast<const float*>(static_cast<const char*>(v->data) + t * v->nb[1] + b * v->nb[2]);
    };
    const auto mask_at = [&](int64_t t, int64_t b) {
        return mask ? *reinterpret_cast<const float*>(static_cast<const char*>(mask->data) + t * mask->nb[1] +
                                                       b * mask->nb[2])
                    : 1.0f;
    };
    for (int64_t r = s.first; r < s.last; ++r) {
        const int64_t t = r % T, b = r / T;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t j = 0; j < K; ++j) {
            // The window is centred on t, and frames outside the sequence count as zero: with K =
            // 11 and t = 2, taps 0 to 2 fall on frames -3 to -1 and are skipped.
            const int64_t it = t - pad + j;
            if (it < 0 || it >= T) continue;
            // The mask belongs to the source frame, not to t, so a masked frame is suppressed in
            // every window that covers it.
            const float m = mask_at(it, b);
            const float* x = value(it, b);
            const float* wj = w.data() + j * d;
            if (mask)
                for (int64_t c = 0; c < d; ++c) acc[static_cast<size_t>(c)] += (x[c] * m) * wj[c];
            else
                for (int64_t c = 0; c < d; ++c) acc[static_cast<size_t>(c)] += x[c] * wj[c];
        }
        // Taken without the mask: a masked frame still adds its own value here.
        const float* vt = value(t, b);
        float* out = dst_row(dst, r);
        if (proj) {
            const float* p = f32_row(proj, r);
            // The parentheses fix the order of the float additions; regrouping them can change the
            // last bits.
            for (int64_t c = 0; c < d; ++c) out[c] = (p[c] + ob[c]) + (acc[static_cast<size_t>(c)] + vt[c]);
        } else {
            for (int64_t c = 0; c < d; ++c) out[c] = acc[static_cast<size_t>(c)] + vt[c];
        }
        if (res) {
            const float* x = f32_row(res, r);
            for (int64_t c = 0; c < d; ++c) out[c] = x[c] + out[c];
        }
    }
}

ggml_tensor* rows_op(ggml_context* ctx, ggml_tensor* like, ggml_tensor** args, int n_args, ggml_custom_op_t fun,
                     void* user) {
    return ggml_custom_4d(ctx, GGML_TYPE_F32, like->ne[0], like->ne[1], like->ne[2], like->ne[3], args, n_args, fun,
                          GGML_N_TASKS_MAX, user);
}

}  // namespace

ggml_tensor* memory_add(ggml_context* ctx, ggml_tensor* proj, ggml_tensor* out_b, ggml_tensor* v, ggml_tensor* kernel,
                        ggml_tensor* mask, ggml_tensor* residual) {
    ggml_tensor* args[7] = {v, kernel};
    int n = 2;
    // The projection and its bias go in as a pair under one bit, so out_b has to be given whenever
    // proj is.
    if (proj) args[n++] = proj, args[n++] = out_b;
    if (mask) args[n++] = mask;
    if (residual) args[n++] = residual;
    // Projection and residual without a mask give 2 | 4 = 6. Carried inside the pointer, the bits
    // need no storage that would have to outlive the build until the graph is computed.
    const uintptr_t present = (mask ? 1u : 0u) | (residual ? 2u : 0u) | (proj ? 4u : 0u);
    return rows_op(ctx, v, args, n, memory_share, reinterpret_cast<void*>(present));
}

}  // namespace ravlin::sanm
