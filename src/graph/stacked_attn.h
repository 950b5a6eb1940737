// Self-attention weights stacked once at load: query, key and value in one
// matrix (heads optionally zero-padded to a wider head, with the output
// projection reading the padded heads), and the attention that reads them
// through one product and views, without copies of the heads.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graph/build.h"
#include "ravlin.h"

namespace ravlin::graph {

struct StackedAttn {
    ggml_tensor* qkv_w = nullptr;  // [d, 3 x H x width]
    ggml_tensor* qkv_b = nullptr;  // [3 x H x width], null without biases
    ggml_tensor* out_w = nullptr;  // [H x width, d]: the model's own when width is the head size
    ggml_tensor* out_b = nullptr;  // the model's own, may be null
};

struct StackedHeads {
    int64_t width = 0;  // 0: nothing stacked
    std::vector<StackedAttn> blocks;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void free();
};

// Stacks the blocks' attention weights (q, k, v [d, H x head] of one type,
// out [H x head, d], F32 biases or none) with heads of `width` >= head on
// `backend`. Padding (width above head) takes F16 or F32 weights only.
// Weights it cannot take leave `out` empty (status 0); status 5 when the
// tensors cannot be made.
ravlin_status stack_heads(ggml_backend_t backend, const std::vector<const AttnWeights*>& blocks, int64_t n_heads,
                          int64_t head, int64_t width, StackedHeads& out, const char* tag);

// Flash self-attention of x [d, T, B] (B sequences each within itself)
// through stacked weights: heads of `head`
// components stored `width` wide, the rotary embedding of `rope` (none
// without positions), the F16 `mask` when given ([T, T, 1, B]); scale
// 1/sqrt(head). [d, T, B].
ggml_tensor* stacked_self_attention(ggml_context* ctx, ggml_tensor* x, const StackedAttn& a, int64_t n_heads,
                                    int64_t head, int64_t width, const AttnShape& rope, ggml_tensor* mask);

// build_prenorm_block's arithmetic with the block's attention through `a`
// (stacked without padding; flash attention).
ggml_tensor* stacked_prenorm_block(ggml_context* ctx, const PreNormBlock& b, const StackedAttn& a, ggml_tensor* x,
                                   ggml_tensor* mask, int64_t n_heads, Activation act, float eps);

}  // namespace ravlin::graph
