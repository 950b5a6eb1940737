// The matrix-multiply work of the Granite conformer encoder at full length
// (Granite Speech and Granite Speech NAR benchmarks).
#pragma once

#include <cmath>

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

}  // namespace ravlin::bench
