// The Canary-Qwen benchmark setup: the 2.5b variant's size, its model and
// the encoder's matrix-multiply work.
#pragma once

#include <cmath>
#include <cstdint>

#include "arch/canary_qwen/canary_qwen.h"
#include "fixtures/canary_qwen_fixture.h"

namespace ravlin::bench::canary_qwen_setup {

namespace fx = ravlin::fixtures;
namespace cq = ravlin::canary_qwen;

// Encoder 32 x 1024, 8 heads, FFN 4096, kernel 9, 256 subsampling channels;
// decoder `dec_layers` x 2048, 16/8 heads of 128, FFN 6144, vocabulary 151936.
inline fx::CanaryQwenGeometry variant_2_5b(int32_t dec_layers = 28) {
    fx::CanaryQwenGeometry g;
    g.encoder = {32, 1024, 8, 4096, 9, 8, 256, 5000, true};
    g.decoder.n_layers = dec_layers;
    g.decoder.hidden_size = 2048;
    g.decoder.intermediate_size = 6144;
    g.decoder.n_heads = 16;
    g.decoder.n_kv_heads = 8;
    g.decoder.head_dim = 128;
    g.decoder.max_position_embeddings = 40960;
    g.vocab.pad_to = 151936;
    return g;
}

// That model with random F16 matrices and kernels.
inline void write_model(fx::GgufWriter& w, int32_t dec_layers = 28) {
    fx::CanaryQwenTensors t;
    t.matrix_type = GGML_TYPE_F16;
    t.kernel_type = GGML_TYPE_F16;
    fx::canary_qwen_gguf_model(w, variant_2_5b(dec_layers), t);
}

// Matrix-multiply work of the encoder over T_in mel frames: the front, the
// blocks (attention over all frames, the position projection), the projection.
inline double encoder_flops(const cq::CanaryQwenHParams& hp, int32_t frames) {
    const double C = hp.encoder.subsampling_channels, D = hp.encoder.d_model, F = hp.encoder.d_ff;
    const double K = hp.encoder.conv_kernel, H = hp.decoder.hidden_size;
    double t = frames, f = 128, conv = 0;
    t = std::floor((t - 1) / 2) + 1, f = std::floor((f - 1) / 2) + 1;
    conv += 2.0 * 9 * C * t * f;  // conv0
    for (int s = 0; s < 2; ++s) {
        t = std::floor((t - 1) / 2) + 1, f = std::floor((f - 1) / 2) + 1;
        conv += 2.0 * 9 * C * t * f + 2.0 * C * C * t * f;  // depthwise, pointwise
    }
    conv += 2.0 * C * f * D * t;
    const double T = t;
    const double block = 2.0 * T * (4 * D * F + 4 * D * D + D * D * 3 + K * D) + 2.0 * (2 * T - 1) * D * D +
                         4.0 * T * T * D;  // FFNs, q k v out, conv pointwise, depthwise, positions, scores + values
    return conv + hp.encoder.n_layers * block + 2.0 * T * D * H;
}

}  // namespace ravlin::bench::canary_qwen_setup
