// The convolutional subsampling front of FastConformer-style encoders: log-mel
// frames in, encoder-width frames at one eighth of the frame rate out.
#pragma once

#include "graph/conformer_block.h"

namespace ravlin::conformer {

// Weight handles; biases may be null. Kernels are 3 x 3.
struct PreEncodeView {
    ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C], stride 2
    ggml_tensor* conv0_b = nullptr;  // [C]
    ggml_tensor* conv2_w = nullptr;  // [3, 3, 1, C] depthwise, stride 2
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr;  // [1, 1, C, C] pointwise
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;  // [3, 3, 1, C] depthwise, stride 2
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;  // [1, 1, C, C] pointwise
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [F'*C, d]
    ggml_tensor* out_b = nullptr;  // [d]
};

// Receives the frame-mask inputs the front creates (null when not created).
// Each is F32 [1, T_stage, 1, B]: 1 keeps a frame, 0 zeroes it.
struct PreEncodeValidMasks {
    ggml_tensor* valid_s1 = nullptr;
    ggml_tensor* valid_s2 = nullptr;
    ggml_tensor* valid_s3 = nullptr;
    ggml_tensor* extent_s2 = nullptr;
    ggml_tensor* extent_s3 = nullptr;
};

// Frequency or time extent after the three stride-2 stages.
int64_t pre_encode_extent(int64_t n, bool causal);

// Checks the weights for num_mels bins. 0, or 4 after an error message
// naming `label` ("conformer" when null).
ravlin_status check_pre_encode_view(const PreEncodeView& view, int64_t num_mels, const ConvPolicy& policy,
                                    const char* label = nullptr);

// mel F32 [T, num_mels, 1, B] -> [d, T', B], or null after an error message
// (`label` names the family in it, "conformer" when null). With `prefix`,
// intermediate tensors are named prefix + "." + stage. With `masks`, the
// frame-mask inputs are created and applied.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel,
                              const ConvPolicy& policy, const char* prefix = nullptr, const char* label = nullptr,
                              PreEncodeValidMasks* masks = nullptr);

}  // namespace ravlin::conformer
