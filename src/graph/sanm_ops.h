// The SANM block's memory node: it replaces a run of short element-wise
// ggml nodes over one [d, T, B] sequence by one node whose rows (frames) are
// split over every compute thread, with the arithmetic of the nodes it replaces
// in the same order.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace ravlin::sanm {

// (proj + out_b) + (v + depthwise(mask · v)) (+ residual): the attention output
// projection with its bias, the memory branch and the block's residual in one
// node; v + depthwise(mask · v) alone when proj is null. proj [d, T, B] F32
// contiguous with out_b [d]; v [d, T, B] F32 with contiguous rows (a
// strided view of the q/k/v product is fine); kernel [K, 1, d] F16 or F32 with
// K odd, centred (padding (K - 1) / 2); mask [1, T, B] F32 or null; residual
// [d, T, B] F32 contiguous or null. Result [d, T, B] F32 contiguous.
ggml_tensor* memory_add(ggml_context* ctx, ggml_tensor* proj, ggml_tensor* out_b, ggml_tensor* v, ggml_tensor* kernel,
                        ggml_tensor* mask, ggml_tensor* residual);

}  // namespace ravlin::sanm
