// Fused nodes of the SANM block: each replaces a run of short element-wise
// ggml nodes over one [d, T, B] sequence by one node whose rows (frames) are
// split over every compute thread, with the arithmetic of the nodes it replaces
// in the same order.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace ravlin::sanm {

// ggml_norm(x, eps) · w (+ b) of F32 x [d, ...] (rows contiguous), w and b [d]
// F32 (b may be null): contiguous F32, the same extents.
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

// (proj + out_b) + (v + depthwise(mask · v)) (+ residual): the attention output
// projection with its bias, the memory branch and the block's residual in one
// node; v + depthwise(mask · v) alone when proj is null. proj [d, T, B] F32
// contiguous with out_b [d]; v [d, T, B] F32 with contiguous rows (a
// strided view of the q/k/v product is fine); kernel [K, 1, d] F16 or F32 with
// K odd, centred (padding (K - 1) / 2); mask [1, T, B] F32 or null; residual
// [d, T, B] F32 contiguous or null. Result [d, T, B] F32 contiguous.
ggml_tensor* memory_add(ggml_context* ctx, ggml_tensor* proj, ggml_tensor* out_b, ggml_tensor* v, ggml_tensor* kernel,
                        ggml_tensor* mask, ggml_tensor* residual);

// relu(h + b) (relu = true) or residual + (h + b) (relu = false, residual not
// null): h [n, ...] F32 contiguous, b [n] F32. Contiguous F32, h's extents.
ggml_tensor* bias_relu(ggml_context* ctx, ggml_tensor* h, ggml_tensor* b);
ggml_tensor* bias_residual(ggml_context* ctx, ggml_tensor* h, ggml_tensor* b, ggml_tensor* residual);

}  // namespace ravlin::sanm
