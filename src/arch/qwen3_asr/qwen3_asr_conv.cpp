/*
 * Computes the 3x3, stride-2 convolutions and their GELUs as ggml custom nodes, with channels
 * innermost so that the inner loops run over contiguous channels. The builders at the end only
 * record nodes; the `_share` functions do the work when the graph is computed, each thread taking
 * its own range of output rows. The first convolution does kernel, bias and GELU in one node.
 * Later ones gather their input windows into columns and multiply them by the reshaped kernel,
 * after which a separate node adds the bias and applies the GELU. The order of the `args` arrays
 * in the builders must match the `src` indices read by the workers.
 */
#include "arch/qwen3_asr/qwen3_asr_conv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "graph/graph_ops.h"

namespace ravlin::qwen3_asr {

namespace {

constexpr int64_t k_taps = 9;  // 3 x 3

// Rounds half of n up, so an edge sample is never dropped: 100 gives 50, 25 gives 13 and 1 stays
// 1.
int64_t out_extent(int64_t n) { return (n - 1) / 2 + 1; }  // stride 2, padding 1, 3 taps

// erf within 3e-7 (Abramowitz and Stegun 7.1.28): polynomial and division
// only, so loops over it vectorise.
inline float erf_poly(float x) {
    // Capped because erf is already 1 in float precision there: at 6 the sixteenth power is about
    // 3e15, so `1 - 1/p` rounds to 1 and larger inputs give the same result.
    const float a = std::min(std::fabs(x), 6.0f);
    float p = 1.0f + a * (0.0705230784f + a * (0.0422820123f + a * (0.0092705272f + a * (0.0001520143f +
                                                      a * (0.0002765672f + a * 0.0000430638f)))));
    p *= p;  // p^16
    p *= p;
    p *= p;
    p *= p;
    // The polynomial holds for non-negative arguments only; erf is odd, so the sign of x is put
    // back at the end.
    return std::copysign(1.0f - 1.0f / p, x);
}

// The constant is 1/sqrt(2). For x = 1 the erf is about 0.683 and the result 0.841; for x = -1 it
// is about -0.159.
inline float gelu_erf(float x) { return 0.5f * x * (1.0f + erf_poly(x * 0.70710678118654752f)); }

// n floats of a row of type `type` (F16 or F32).
void read_row(const void* src, int type, float* out, int64_t n) {
    if (type == GGML_TYPE_F16) ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(src), out, n);
    else std::memcpy(out, src, static_cast<size_t>(n) * sizeof(float));
}
void write_row(const float* in, int type, void* dst, int64_t n) {
    if (type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(in, static_cast<ggml_fp16_t*>(dst), n);
    else std::memcpy(dst, in, static_cast<size_t>(n) * sizeof(float));
}

// dst [C, W', H', n] from src[0] x [W, H, 1, n] F32, src[1] kernel [3, 3, 1, C], src[2] bias [C].
void first_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t C = dst->ne[0], OW = dst->ne[1], OH = dst->ne[2], N = dst->ne[3], W = x->ne[0], H = x->ne[1];
    // The work is split by output position, and each position is one whole row of C values.
    // Threads therefore never write to the same row and need no locking.
    const graph::ThreadShare s = graph::thread_share(OW * OH * N, ith, nth);
    if (s.first >= s.last) return;
    // Tap-major kernel rows: w[tap x C + c].
    std::vector<float> w(static_cast<size_t>(k_taps * C)), acc(static_cast<size_t>(C)), kc(k_taps);
    const char* kd = static_cast<const char*>(k->data);
    // The kernel stores the nine taps of a channel together. Transposing it puts the weights of
    // all channels for one tap side by side, which lets the accumulation below run straight over
    // the channels.
    for (int64_t c = 0; c < C; ++c) {
        read_row(kd + c * k->nb[3], k->type, kc.data(), k_taps);
        for (int64_t t = 0; t < k_taps; ++t) w[static_cast<size_t>(t * C + c)] = kc[static_cast<size_t>(t)];
    }
    const float* bias = static_cast<const float*>(b->data);
    for (int64_t r = s.first; r < s.last; ++r) {
        // Unfolds the flat row number. With OW = 50 and OH = 64, r = 3300 gives ox = 0, oy = 2 and
        // image n = 1.
        const int64_t ox = r % OW, oy = (r / OW) % OH, n = r / (OW * OH);
        // Starting from the bias makes the finished sum y + b, ready for the GELU.
        std::copy(bias, bias + C, acc.begin());
        for (int64_t ky = 0; ky < 3; ++ky) {
            // The window starts one sample before 2 x oy because of the padding. Skipping an
            // outside row equals adding zeros: at oy = 0 row -1 is skipped, and with H = 5 and oy
            // = 2 rows 3 and 4 are read and 5 is skipped.
            const int64_t iy = 2 * oy - 1 + ky;
            if (iy < 0 || iy >= H) continue;
            for (int64_t kx = 0; kx < 3; ++kx) {
                const int64_t ix = 2 * ox - 1 + kx;
                if (ix < 0 || ix >= W) continue;
                // Addressed through the byte strides, which is why a view of a larger input works
                // here.
                const float v = *reinterpret_cast<const float*>(static_cast<const char*>(x->data) + ix * x->nb[0] +
                                                                iy * x->nb[1] + n * x->nb[3]);
                const float* wt = w.data() + (ky * 3 + kx) * C;
                for (int64_t c = 0; c < C; ++c) acc[static_cast<size_t>(c)] += v * wt[c];
            }
        }
        for (float& a : acc) a = gelu_erf(a);
        write_row(acc.data(), dst->type, static_cast<char*>(dst->data) + r * dst->nb[1], C);
    }
}

// dst [9 C, W', H', n] from src[0] x [C, W, H, n] (contiguous, F16 or F32):
// for every output position the nine input vectors it reads, in the kernel's
// own row order (input channel ic, tap kx + 3 ky at ic x 9 + tap), zeros outside.
template <class T>
void gather_rows(ggml_tensor* dst, int ith, int nth) {
    const ggml_tensor* x = dst->src[0];
    const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2], OW = dst->ne[1], OH = dst->ne[2], N = dst->ne[3];
    const graph::ThreadShare s = graph::thread_share(OW * OH * N, ith, nth);
    for (int64_t r = s.first; r < s.last; ++r) {
        const int64_t ox = r % OW, oy = (r / OW) % OH, n = r / (OW * OH);
        T* out = reinterpret_cast<T*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
        for (int64_t tap = 0; tap < k_taps; ++tap) {
            // Splits the tap number into column and row: tap 5 is kx = 2, ky = 1.
            const int64_t ix = 2 * ox - 1 + tap % 3, iy = 2 * oy - 1 + tap / 3;
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) {
                // All-zero bits are 0.0 in both element types, so the padding needs no conversion.
                for (int64_t c = 0; c < C; ++c) out[c * k_taps + tap] = T{};
                continue;
            }
            const T* in = reinterpret_cast<const T*>(static_cast<const char*>(x->data) + ix * x->nb[1] +
                                                     iy * x->nb[2] + n * x->nb[3]);
            // Interleaves by tap to match the kernel's memory order: channel 2, tap 4 lands at 2 x
            // 9 + 4 = 22. Another order would pair inputs with the wrong weights in the product.
            for (int64_t c = 0; c < C; ++c) out[c * k_taps + tap] = in[c];
        }
    }
}

void gather_share(ggml_tensor* dst, int ith, int nth, void*) {
    // Values are copied in their stored type, so the half-precision path never converts.
    if (dst->type == GGML_TYPE_F16) gather_rows<ggml_fp16_t>(dst, ith, nth);
    else gather_rows<float>(dst, ith, nth);
}

// GELU(y + b): src[0] y [C, W, H, n] F32 contiguous, src[1] bias [C]; the
// same layout, or (flatten) [H x C, W, n] F32 channel-major.
void bias_gelu_share(ggml_tensor* dst, int ith, int nth, void* flatten) {
    // `flatten` is a flag carried in the user-data pointer; it is only tested, never dereferenced.
    const ggml_tensor* y = dst->src[0];
    const float* bias = static_cast<const float*>(dst->src[1]->data);
    const float* yd = static_cast<const float*>(y->data);
    const int64_t C = y->ne[0], W = y->ne[1], H = y->ne[2], N = y->ne[3];
    std::vector<float> buf(static_cast<size_t>(flatten ? H * C : C));
    if (!flatten) {
        const graph::ThreadShare s = graph::thread_share(W * H * N, ith, nth);
        for (int64_t r = s.first; r < s.last; ++r) {
            const float* in = yd + r * C;
            for (int64_t c = 0; c < C; ++c) buf[static_cast<size_t>(c)] = gelu_erf(in[c] + bias[c]);
            write_row(buf.data(), dst->type, static_cast<char*>(dst->data) + r * dst->nb[1], C);
        }
        return;
    }
    // Split by time step instead of by position, because one output row collects all H frequency
    // rows of its step and must belong to a single thread.
    const graph::ThreadShare s = graph::thread_share(W * N, ith, nth);
    for (int64_t r = s.first; r < s.last; ++r) {
        const int64_t w = r % W, n = r / W;
        float* out = static_cast<float*>(dst->data) + r * H * C;
        for (int64_t h = 0; h < H; ++h) {
            // Steps through y by plain index arithmetic, so y has to be contiguous.
            const float* in = yd + ((n * H + h) * W + w) * C;
            // Writes F32 directly, scattered by channel: with H = 16, channel 2 and row 3 go to 2
            // x 16 + 3 = 35.
            for (int64_t c = 0; c < C; ++c) out[c * H + h] = gelu_erf(in[c] + bias[c]);
        }
    }
}

}  // namespace

ggml_tensor* conv_first_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
    ggml_tensor* args[3] = {x, kernel, bias};
    return ggml_custom_4d(ctx, kernel->type, kernel->ne[3], out_extent(x->ne[0]), out_extent(x->ne[1]), x->ne[3], args,
                          3, first_share, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* conv_strided(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x) {
    const int64_t C_in = x->ne[0], OW = out_extent(x->ne[1]), OH = out_extent(x->ne[2]), N = x->ne[3];
    // `gather_rows` reads the channels of a position as a plain array, so they must lie next to
    // each other.
    ggml_tensor* args[1] = {graph::contiguous(ctx, x)};
    ggml_tensor* cols = ggml_custom_4d(ctx, x->type, k_taps * C_in, OW, OH, N, args, 1, gather_share,
                                       GGML_N_TASKS_MAX, nullptr);
    // The kernel [3, 3, C_in, C] already has its taps innermost, followed by the input channels.
    // Viewing it as one row of 9 x C_in weights per output channel therefore moves no data.
    ggml_tensor* k = ggml_reshape_2d(ctx, kernel, k_taps * C_in, kernel->ne[3]);  // rows ic x 9 + tap
    // Every output position of every image becomes one column, which turns the whole convolution
    // into a single matrix product.
    ggml_tensor* y = graph::linear(ctx, k, ggml_reshape_2d(ctx, cols, k_taps * C_in, OW * OH * N), nullptr);
    return ggml_reshape_4d(ctx, y, kernel->ne[3], OW, OH, N);
}

ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, int type, bool flatten) {
    ggml_tensor* args[2] = {y, bias};
    const int64_t C = y->ne[0], W = y->ne[1], H = y->ne[2], N = y->ne[3];
    // `type` has no effect on this path; the flattened result is always F32. The non-null pointer
    // passed as user data is what selects the branch in the worker.
    if (flatten)
        return ggml_custom_4d(ctx, GGML_TYPE_F32, H * C, W, N, 1, args, 2, bias_gelu_share, GGML_N_TASKS_MAX,
                              reinterpret_cast<void*>(1));
    return ggml_custom_4d(ctx, static_cast<ggml_type>(type), C, W, H, N, args, 2, bias_gelu_share, GGML_N_TASKS_MAX,
                          nullptr);
}

}  // namespace ravlin::qwen3_asr
