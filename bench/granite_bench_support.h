// The matrix-multiply work of the Granite conformer encoder at full length
// (Granite Speech and Granite Speech NAR benchmarks) and the Granite Speech
// model at its benchmark size.
#pragma once

#include <cmath>
#include <cstdint>

#include "fixtures/granite_fixture.h"

namespace ravlin::bench {

struct GraniteEncoderShape {
    double input_dim, d, F, C, c, Hh, K, n_layers, output_dim;  // Hh: heads x head width
};

// Over T stacked frames: input projection, the two half-step feed-forwards,
// attention projections, the block-local scores with their position terms,
// the convolution's pointwise products and the self-conditioning pair.
inline double granite_encoder_flops(const GraniteEncoderShape& s, double T) {
    const double d = s.d, F = s.F, C = s.C, c = s.c, Hh = s.Hh;
    const double P = std::ceil(T / c) * c;
    const double per_block = 2.0 * T * (2 * 2 * d * F) + 2.0 * P * d * 3 * Hh + 2.0 * T * Hh * d +
                             2.0 * P * c * Hh * 2 + 2.0 * P * (2 * c - 1) * Hh + 2.0 * T * (d * 2 * C + C * d) +
                             2.0 * T * C * s.K;
    return 2.0 * T * s.input_dim * d + s.n_layers * per_block + 2.0 * T * 2 * d * s.output_dim;
}

// The same for an encoder hyper-parameter record of the Granite families
// (hidden, feedforward_mult, conv_expansion, context_size, heads and widths).
template <class Enc>
double granite_encoder_flops_of(const Enc& e, double T) {
    const double d = e.hidden;
    return granite_encoder_flops({double(e.input_dim), d, d * e.feedforward_mult, d * e.conv_expansion,
                                  double(e.context_size), double(e.n_heads) * e.head_dim, double(e.conv_kernel_size),
                                  double(e.n_layers), double(e.output_dim)},
                                 T);
}

namespace granite_setup {

namespace fx = ravlin::fixtures;

// Granite Speech at a realistic size (encoder 16 x 1024, 8 heads of 128, FFN
// 4096, convolution 2048 wide with kernel 15, blocks of 200 frames, 80 mels;
// projector 2 layers of 1024, windows of 15 frames and 3 queries; decoder
// `dec_layers` x 2048, 32/8 heads of 64, FFN 8192, vocabulary 49160).
inline fx::GraniteGeometry real_size(int32_t dec_layers = 40) {
    fx::GraniteGeometry g;
    g.encoder = {16, 1024, 8, 128, 0, 348, 4, 15, 2, 512, 200};
    g.frontend.num_mels = 80;
    g.frontend.f_max = 8000.0f;
    g.prj_layers = 2;
    g.prj_hidden = 1024;
    g.prj_intermediate = 4096;
    g.prj_heads = 16;
    g.dec_layers = dec_layers;
    g.dec_hidden = 2048;
    g.dec_intermediate = 8192;
    g.dec_heads = 32;
    g.dec_kv_heads = 8;
    g.dec_head_dim = 64;
    g.max_positions = 131072;
    g.pad_vocab_to = 49160;
    return g;
}

// That model with random matrices (F16 unless another type is given).
inline void write_model(fx::GgufWriter& w, int32_t dec_layers = 40, int32_t matrix_type = GGML_TYPE_F16) {
    fx::GraniteTensors t;
    t.matrix_type = matrix_type;
    fx::granite_gguf_model(w, real_size(dec_layers), t);
}

}  // namespace granite_setup

}  // namespace ravlin::bench
