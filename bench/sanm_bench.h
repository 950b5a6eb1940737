// Matrix-multiply work of the SANM encoder stack the SANM families share,
// for the benchmarks' GFLOP/s figures.
#pragma once

#include "graph/sanm_hparams.h"

namespace ravlin::bench {

// One pass over L frames: per block the fused q/k/v projection, the output
// projection, the scores and their weighted sum, and the two feed-forward
// products; the first block reads d_input-wide frames.
inline double sanm_encoder_flop(const sanm::SanmEncoderHParams& e, double L) {
    const double d = e.d_model, f = e.d_ff;
    const auto block = [&](double in) { return 2 * L * in * 3 * d + 2 * L * d * d + 2 * 2 * L * L * d + 4 * L * d * f; };
    return block(e.d_input) + (e.n_blocks - 1 + e.tp_blocks) * block(d);
}

}  // namespace ravlin::bench
