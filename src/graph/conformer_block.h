// Conformer encoder blocks: macaron feed-forwards around Transformer-XL style
// relative-position attention and a convolution module. The builders only add
// nodes to the caller's ggml context and return null when a geometry check
// fails. Shapes are in ggml axis order; a sequence of T frames of width d for a
// batch of B is [d, T, B].
#pragma once

#include <cstdint>
#include <vector>

#include "graph/conformer_helpers.h"
#include "graph/stacked_attn.h"
#include "ravlin.h"
#include "runtime/compute.h"

struct ggml_cgraph;

namespace ravlin::conformer {

// Weight handles of one block; fields marked opt may be null.
struct BlockView {
    ggml_tensor* ff1_norm_w = nullptr;  // [d]
    ggml_tensor* ff1_norm_b = nullptr;  // opt
    ggml_tensor* ff1_w1 = nullptr;      // [d, d_ff]
    ggml_tensor* ff1_b1 = nullptr;      // opt [d_ff]
    ggml_tensor* ff1_w2 = nullptr;      // [d_ff, d]
    ggml_tensor* ff1_b2 = nullptr;      // opt [d]
    ggml_tensor* attn_norm_w = nullptr;
    ggml_tensor* attn_norm_b = nullptr;  // opt
    ggml_tensor* q_w = nullptr;          // [d, d]
    ggml_tensor* q_b = nullptr;          // opt [d]
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    // opt: q_w, k_w and v_w stacked [d, 3d] with their biases [3d] (zeros where
    // one has none): one product gives all three when they come from the same
    // frames. The separate weights stay for the other forms.
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* qkv_b = nullptr;
    ggml_tensor* pos_w = nullptr;       // [d, d], no bias
    ggml_tensor* pos_bias_u = nullptr;  // [d_h, H]
    ggml_tensor* pos_bias_v = nullptr;  // [d_h, H]
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;  // opt
    ggml_tensor* pw1_w = nullptr;        // [d, 2d] or [1, d, 2d]
    ggml_tensor* pw1_b = nullptr;        // opt [2d]
    ggml_tensor* dw_w = nullptr;         // [K, 1, d]
    ggml_tensor* dw_b = nullptr;         // opt [d]
    ggml_tensor* pw2_w = nullptr;        // [d, d] or [1, d, d]
    ggml_tensor* pw2_b = nullptr;        // opt [d]
    ggml_tensor* bn_scale = nullptr;     // [d], folded batch norm
    ggml_tensor* bn_shift = nullptr;     // [d]
    ggml_tensor* conv_ln_w = nullptr;    // [d], layer norm over channels
    ggml_tensor* conv_ln_b = nullptr;    // opt
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;  // opt
};

// Convolution implementation choices (filled from the backend and the environment).
struct ConvPolicy {
    bool direct_pw = false;      // pointwise convolutions as plain matrix products
    bool direct_conv0 = false;   // kept for callers: the first subsampling convolution takes conv_2d_f32 either way
    bool direct_dw = false;      // depthwise convolution with ggml_conv_2d_dw_direct
    bool direct_dw_pre = false;  // subsampling depthwise convolutions the threaded node cannot take:
                                 // ggml_conv_2d_dw_direct instead of im2col
    bool causal = false;         // causal subsampling
    bool stage_masks = false;    // valid-frame and extent masks between subsampling stages
    bool pre_pw_f32 = false;     // subsampling pointwise convolutions through conv_2d_f32
};

// Per-graph settings and inputs shared by all blocks of one encoder graph.
// The defaults mean: full attention, symmetric convolution padding, folded
// batch norm, no masks, no caches, no chunks.
struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    // Type K and V are cast to for flash attention: GGML_TYPE_F32 (0) casts
    // nothing, k_ggml_type_auto gives F16 unless k_w is F32.
    int32_t flash_kv_type = 0;
    bool use_flash = false;
    ConvPolicy conv_policy{};
    int32_t att_left = -1;  // local window in frames; -1 (either side) = unlimited
    int32_t att_right = -1;
    int32_t mask_mode = 0;  // 1: add extra_mask to the scores and ignore the local window
    int32_t chunk_len = 0;  // > 0: chunked attention with chunks of this many query frames
    int32_t chunk_left = 0;
    int32_t chunk_window = 0;
    ggml_tensor* extra_mask = nullptr;  // [chunk_window, chunk_len, 1, chunks*B], or the mask of mask_mode 1
    ggml_tensor* attn_mask = nullptr;   // additive, broadcast over the scores [T_kv, T_q, H, B]
    int32_t conv_pad_left = -1;         // a negative value in either: (K-1)/2 on both sides
    int32_t conv_pad_right = -1;
    ggml_tensor* conv_mask = nullptr;  // [T, 1, B], multiplied onto the GLU output
    int32_t conv_norm_kind = 0;        // 1 = layer norm, otherwise folded batch norm
    ggml_tensor* attn_cache = nullptr;  // [d, C, B] normalised attention inputs of the previous C frames
    ggml_tensor* attn_cache_out = nullptr;
    ggml_tensor* conv_cache = nullptr;  // [conv_pad_left, d, B] previous GLU outputs
    ggml_tensor* conv_cache_out = nullptr;
    ggml_tensor* k_cache = nullptr;  // [d, C, B] projected keys of the previous C frames
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_proj = nullptr;  // already projected positional table; pos_w is then not applied
    ggml_cgraph* cache_graph = nullptr;  // receives the cache copies
};

// Optional tap called after each stage of a block ("after_ff1", "after_attn",
// "after_conv", "after_ff2", "out").
struct BlockObserver {
    void (*callback)(void* user, const char* name, ggml_tensor* t) = nullptr;
    void* user = nullptr;
};

// Checks the weights of one block against the widths in `params` (d_model,
// n_heads, conv_kernel, conv_norm_kind and whether a projected positional
// table replaces pos_w). 0, or 4 after an error message starting with `tag`.
ravlin_status check_block_view(const BlockView& view, const BlockParams& params, const char* tag);

// One block's projections to stack, and where the stacked weights go.
struct QkvSlots {
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
                *out_w = nullptr;
    ggml_tensor** qkv_w = nullptr;
    ggml_tensor** qkv_b = nullptr;
};

// Stacks every block's q, k and v (with their biases) once at load into
// `out` on `backend` and points the slots at them; blocks that cannot be
// stacked leave every slot null (status 0). Status 5 when the tensors cannot be made.
ravlin_status stack_qkv(ggml_backend_t backend, const std::vector<QkvSlots>& blocks, graph::StackedHeads& out,
                        const char* tag);

// One block: x [d, T, B] and the positional table pos [d, L] (one row per
// relative position, from +(T_q-1) down to -(T_kv-1)) give [d, T, B], or null.
ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer = nullptr);

// Relative-position multi-head attention with the output projection: keys and
// values from x (or external K and V [d, T_kv, B]), queries from q_src (or x).
// [d, T_q, B] (plus `residual` [d, T_q, B] when given), or null on a geometry error.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const BlockView& view,
                          const BlockParams& params, ggml_tensor* q_src = nullptr, ggml_tensor* ext_k = nullptr,
                          ggml_tensor* ext_v = nullptr, ggml_tensor* residual = nullptr);

// The convolution module on an already normalised x [d, T, B]: [d, T, B]
// (plus `residual` [d, T, B] when given), or null.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                         ggml_tensor* residual = nullptr);

}  // namespace ravlin::conformer
