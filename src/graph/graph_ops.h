// Small graph pieces shared by the encoder and decoder blocks.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ravlin::graph {

// w·x (+ b); F32 accumulation is requested when w is F16.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b);

// t itself when contiguous, else a contiguous copy.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t);

// [d, T, B] split into H heads of d_h and permuted to [d_h, T, H, B] (contiguous).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t d_h, int64_t H);

// Scaled dot-product attention of q [d_h, T_q, H, B] over K, V [d_h, T_kv, H, B].
// Without flash: softmax(scale · (K·q + bias)) with an optional F32 bias
// broadcast over the scores [T_kv, T_q, H, B]; with flash: ggml_flash_attn_ext
// with the optional F16 mask. Result [d_h, H, T_q, B], contiguous.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* bias,
                       ggml_tensor* flash_mask, bool flash, float scale);

}  // namespace ravlin::graph
