// Graph-building helpers of the Conformer blocks: convolutions, batch norm,
// relative shift and the macaron feed-forward. They only add nodes to the
// caller's ggml context; shapes are in ggml axis order [ne0, ne1, ne2, ne3].
// Optional arguments may be null. Generic pieces live in graph/graph_ops.h.
#pragma once

#include "graph/graph_ops.h"

struct ggml_context;
struct ggml_tensor;

namespace ravlin::conformer {

using graph::layer_norm;
using graph::named;

// w2 * silu(w1 * x + b1) + b2.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                          ggml_tensor* b2);
// A one-element F32 tensor holding 0.5, one per context.
ggml_tensor* one_half(ggml_context* ctx);
// x + 0.5 * feed_forward(layer_norm(x)), with the bias, scale and residual in one pass.
ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// Pad-and-reshape relative shift of a score matrix [a, b, c, d].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s);
// The relative shift as a strided view (no copy): [T_kv, T_q, ...] of bd
// [L, T_q, ...] with out[j, i] = bd[T_q - 1 - i + j, i]. Needs L >= T_q + T_kv - 1.
ggml_tensor* rel_shift_view(ggml_context* ctx, ggml_tensor* bd, int64_t T_kv);

// The relative-position scores of flash attention's mask, F16 [T_kv, T_q, H, B]:
// out[j, i, h, b] = ((q[h, i, b] + bias[h]) · scale) · pp[h, T_q - 1 - i + j]
// less the largest of row (i, h, b) (a finite one: softmax is unchanged, and
// scores beyond F16's range keep their differences), dots over the d_h
// components of head h. q [H·d_h, T_q, B] and pp [H·d_h, L]
// are F32 with contiguous rows (views of a stacked product are fine), bias
// [d_h, H] F32 contiguous, L >= T_q + T_kv - 1. Only the scores the shift keeps
// are computed, pairs of query rows split over every thread. Null when the
// inputs do not fit.
ggml_tensor* rel_pos_mask_f16(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias, ggml_tensor* pp, int64_t T_kv,
                              float scale);

// 2-D convolution: kernel [KW, KH, IC, OC], input [W, H, IC, N] -> [OW, OH, OC, N].
ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                         int d0, int d1);
// 1-D convolution: kernel [K, IC, OC], input [T, IC, B] -> [OT, OC, B].
ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s, int p, int d);
// Depthwise 2-D convolution: kernel [KW, KH, 1, C], input [W, H, C, N] -> [OW, OH, C, N],
// through im2col, or through ggml's direct kernel.
ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                            int p1, int d0, int d1);
ggml_tensor* conv_2d_dw_direct_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1,
                                   int p0, int p1, int d0, int d1);
// The threaded node of conv_2d_dw_f32 alone (output rows split over every
// thread; ggml's direct kernel runs one sequence on one thread): null where
// the geometry or the input type does not fit it.
ggml_tensor* conv_2d_dw_threaded(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                                 int p1, int d0, int d1);
// Depthwise 1-D convolution: kernel [K, 1, C], input [T, C, B] -> [OT, C, B].
ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s, int p, int d);
// The same over a channels-first sequence: kernel [K, 1, C], x [C, T, B] (F32)
// -> [C, OT, B], contiguous, with no transposition around it; the output
// frames are split over every compute thread.
ggml_tensor* conv_1d_dw_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p, int d);

// x * scale + shift per channel (channels on the second axis).
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
// x + bias per channel (channels on the third axis); x itself when bias is null.
ggml_tensor* add_conv_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// True when the flag `force` is set, else false when `disable` is set, else `fallback`.
bool resolve_conv_direct(const char* force, const char* disable, bool fallback);
// Direct pointwise convolutions: RAVLIN_CONV_DIRECT_PW forces them,
// RAVLIN_CONV_NO_DIRECT_PW disables them, otherwise on unless the backend is Vulkan.
bool detect_direct_pw(const char* backend_name);

}  // namespace ravlin::conformer
