// The convolution front's kernels: 3x3 convolutions of stride 2 and padding 1
// over images stored channels innermost, [C, W, H, n], as threaded custom
// nodes around ggml's matrix product.
#pragma once

struct ggml_context;
struct ggml_tensor;

namespace ravlin::qwen3_asr {

// GELU(conv(x) + b) of a one-channel image x [W, H, 1, n] (F32, a view is
// fine) with kernel [3, 3, 1, C] (F16 or F32) and bias [C]:
// [C, W', H', n] channels innermost, of the kernel's type. The GELUs of this
// front use an erf within 3e-7.
ggml_tensor* conv_first_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x);

// conv(x) of x [C_in, W, H, n] (channels innermost, F16 or F32) with kernel
// [3, 3, C_in, C] of x's type: the nine taps gathered into columns in the
// kernel's own order and one product. Result [C, W', H', n] F32, before bias and GELU.
ggml_tensor* conv_strided(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x);

// GELU(y + b) of y [C, W, H, n] (F32): in the same layout and the given type
// (F16 or F32) when `flatten` is false; else [H x C, W, n] F32 with the
// features of each column channel-major (channel x H + row).
ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, int type, bool flatten);

}  // namespace ravlin::qwen3_asr
