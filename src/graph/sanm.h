// SANM encoder blocks: multi-head self-attention whose value path also feeds a
// depthwise FSMN convolution over time (the memory branch). The builders only
// add nodes to the caller's ggml context and return null when a geometry check
// fails. A sequence is [width, T, B].
#pragma once

#include <cstdint>
#include <vector>

#include "ravlin.h"

struct ggml_context;
struct ggml_tensor;

namespace ravlin::sanm {

// Weight handles of one block (d_in: the block's input width, d: the model width).
struct SanmBlockView {
    ggml_tensor* norm1_w = nullptr;  // [d_in]
    ggml_tensor* norm1_b = nullptr;  // may be null
    ggml_tensor* qkv_w = nullptr;    // [d_in, 3d]: query, key, value
    ggml_tensor* qkv_b = nullptr;    // [3d]
    ggml_tensor* out_w = nullptr;    // [d, d]
    ggml_tensor* out_b = nullptr;    // [d]
    ggml_tensor* fsmn_w = nullptr;   // [K, 1, d]
    ggml_tensor* norm2_w = nullptr;  // [d]
    ggml_tensor* norm2_b = nullptr;  // may be null
    ggml_tensor* ffn_w1 = nullptr;   // [d, d_ff]
    ggml_tensor* ffn_b1 = nullptr;   // [d_ff]
    ggml_tensor* ffn_w2 = nullptr;   // [d_ff, d]
    ggml_tensor* ffn_b2 = nullptr;   // [d]
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;
    int32_t fsmn_kernel = 0;             // odd
    ggml_tensor* attn_mask = nullptr;    // additive, broadcast over the scores [T, T, H, B]
    ggml_tensor* fsmn_mask = nullptr;    // [1, T, B], multiplied onto the values before the FSMN
    bool use_flash = false;              // flash attention when no attn_mask is given
};

// Checks one block's weights for an input width d_in. 0, or 4 after an error
// message starting with `tag`.
ravlin_status check_block_view(const SanmBlockView& view, const SanmBlockParams& params, int64_t d_in,
                               const char* tag);

// ggml_norm(x, 1e-12) · w (+ b).
ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Depthwise convolution of the (masked) values over time plus the unmasked values: [d, T, B].
ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int kernel_size,
                         ggml_tensor* mask);
// Attention with the memory branch added: x [d_in, T, B] -> [d, T, B], or null.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params);
// w2 · relu(w1 · x + b1) + b2.
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view);
// x + attention, then + feed-forward (input width d): [d, T, B], or null.
ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params);
// Attention without a residual (input width d_in), then + feed-forward: [d, T, B], or null.
ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params);

// count rows of depth values, row p - 1 holding position p = 1 ... count:
// sin in the first half of the columns, cos in the second.
void build_sinusoidal_pe(std::vector<float>& pe, int depth, int count);

}  // namespace ravlin::sanm
