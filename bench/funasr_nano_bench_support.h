// The Fun-ASR-Nano benchmark setup: the model and the encoder work.
#pragma once

#include "arch/funasr_nano/funasr_nano.h"
#include "fixtures/funasr_nano_fixture.h"
#include "sanm_bench.h"

namespace ravlin::bench::funasr_nano_setup {

namespace fx = ravlin::fixtures;
namespace fn = ravlin::funasr_nano;

// Matrix-multiply work of the encoder and the adaptor over T LFR frames.
inline double encoder_flops(const fn::FunAsrNanoHParams& hp, double T) {
    const double D = hp.llm_dim, F = hp.block_ffn_dim;
    const double linears = 2 * T * (double(hp.encoder_dim) * hp.pre_ffn_dim + double(hp.pre_ffn_dim) * D);
    const double block = 2 * T * 4 * D * D + 2 * 2 * T * T * D + 4 * T * D * F;
    return ravlin::bench::sanm_encoder_flop(hp.enc, T) + linears + hp.adaptor_n_blocks * block;
}

// The Nano model with random F16 matrices.
inline void write_model(fx::GgufWriter& w) {
    const fx::FunAsrNanoGeometry g = fx::FunAsrNanoGeometry::nano();
    fx::funasr_nano_gguf_keys(w, g);
    fx::funasr_nano_gguf_tensors(w, g, 1, GGML_TYPE_F16);
}

}  // namespace ravlin::bench::funasr_nano_setup
