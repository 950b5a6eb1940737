// Moonshine graph geometry computed on the host: stem frames and head widths.
#include "arch/moonshine/moonshine.h"

namespace ravlin::moonshine {

int32_t encoder_t_enc(const MoonshineHParams& hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int64_t len = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i];
        const int64_t s = hp.conv_strides[i];
        if (k < 1 || s < 1 || len < k) return 0;
        len = (len - k) / s + 1;
    }
    return static_cast<int32_t>(len);
}

int32_t rotary_dims(int32_t head_dim, float factor) {
    // The product is taken in single precision, as the factor is stored: a
    // factor such as 0.7 then gives the width its decimal value means.
    const float product = static_cast<float>(head_dim) * factor;
    if (!(product > 0.0f)) return 0;
    return static_cast<int32_t>(product) & ~int32_t{1};
}

int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
    if (head_dim <= 0 || multiple <= 0) return head_dim;
    return static_cast<int32_t>((int64_t{head_dim} + multiple - 1) / multiple * multiple);
}

}  // namespace ravlin::moonshine
