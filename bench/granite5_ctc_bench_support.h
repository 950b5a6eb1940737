// The Granite Speech 5 CTC benchmark setup: the real-size geometry, its model and the encoder work.
#pragma once

#include <cmath>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "fixtures/granite5_ctc_fixture.h"

namespace ravlin::bench::granite5_ctc_setup {

namespace fx = ravlin::fixtures;
namespace g5 = ravlin::granite5_ctc;

inline fx::Granite5CtcGeometry real_size() {
    fx::Granite5CtcGeometry g;
    g.n_layers = 16;
    g.hidden = 1024;
    g.n_heads = 8;
    g.head_dim = 128;
    g.intermediate = 4096;
    g.conv_kernel = 15;
    g.conv_expansion = 2;
    g.context_size = 200;
    g.max_pos_emb = 512;
    g.self_cond_layer = 8;
    g.subsample_layers = {3, 7};
    g.frontend.num_mels = 80;
    return g;
}

// Matrix-multiply work of one block over T frames (T_next after it): the two
// half-step feed-forwards, attention projections over the padded blocks, the
// block-local scores with their position terms, the convolution's pointwise
// products and depthwise taps. A halving block runs its second feed-forward
// and second pointwise product on the halved length.
inline double block_flops(const g5::Granite5CtcHParams& hp, double T, double T_next) {
    const double d = hp.hidden, F = hp.intermediate, C = d * hp.conv_expansion, c = hp.context_size;
    const double P = std::ceil(T / c) * c, Hh = double(hp.n_heads) * hp.head_dim;
    return 2.0 * T * 2 * d * F + 2.0 * T_next * 2 * d * F + 2.0 * P * d * 3 * Hh + 2.0 * T * Hh * d +
           2.0 * P * c * Hh * 2 + 2.0 * P * (2 * c - 1) * Hh + 2.0 * T * d * 2 * C + 2.0 * T_next * C * d +
           2.0 * T_next * C * hp.conv_kernel_size;
}

// The whole encoder over T input rows, stage by stage as the graph runs it,
// with the input projection and the self-conditioning pair; 0 when the plan refuses.
inline double encoder_flops(const g5::Granite5CtcHParams& hp, int32_t T) {
    g5::StagePlan plan;
    if (g5::plan_stages(hp, T, {}, plan) != RAVLIN_OK) return 0.0;
    double sum = 2.0 * T * hp.input_dim * hp.hidden;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const size_t s = static_cast<size_t>(plan.block_stage[static_cast<size_t>(i)]);
        const double Ts = plan.stages[s].T_s;
        const double next = i + 1 < hp.n_layers
                                ? plan.stages[static_cast<size_t>(plan.block_stage[static_cast<size_t>(i + 1)])].T_s
                                : plan.T_out;
        sum += block_flops(hp, Ts, next);
    }
    // CTC logits at the end; the self-conditioning pair at its own block's length.
    sum += 2.0 * plan.T_out * hp.hidden * hp.output_dim;
    if (hp.self_cond_layer > 0 && hp.self_cond_layer <= hp.n_layers) {
        const size_t s = static_cast<size_t>(plan.block_stage[static_cast<size_t>(hp.self_cond_layer - 1)]);
        sum += 2.0 * plan.stages[s].T_s * 2 * hp.hidden * hp.output_dim;
    }
    return sum;
}

// The model at real size with random F16 matrices.
inline void write_model(fx::GgufWriter& w) {
    fx::Granite5CtcTensors t;
    t.matrix_type = GGML_TYPE_F16;
    fx::granite5_ctc_gguf_model(w, real_size(), t);
}

}  // namespace ravlin::bench::granite5_ctc_setup
