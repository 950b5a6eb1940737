// The Voxtral benchmark setup: the model and the encoder work of a window.
#pragma once

#include <cstdlib>

#include "arch/voxtral/voxtral.h"
#include "fixtures/voxtral_fixture.h"

namespace ravlin::bench::voxtral_setup {

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;

// Matrix-multiply work of the encoder for one window: convolutions, blocks
// (attention over all 1500 frames), projector.
inline double window_flops(const vx::VoxtralHParams& hp) {
    const double D = hp.encoder.d_model, F = hp.encoder.ffn_dim, M = hp.encoder.num_mel_bins;
    const double P = hp.encoder.max_source_positions, k = hp.projector.downsample_factor;
    const double H = hp.decoder.hidden_size;
    const double conv = 2.0 * 3 * M * D * 2 * P + 2.0 * 3 * D * D * P;
    const double blocks = hp.encoder.n_layers * (2.0 * P * (4 * D * D + 2 * D * F) + 4.0 * P * P * D);
    return conv + blocks + 2.0 * (P / k) * (D * k * H + H * H);
}

// The Mini 3B model: F16 encoder, Q8_0 decoder unless RAVLIN_BENCH_F16_DECODER=1.
inline void write_model(fx::GgufWriter& w) {
    fx::VoxtralTensors t;
    t.matrix_type = GGML_TYPE_F16;
    const char* f16 = std::getenv("RAVLIN_BENCH_F16_DECODER");
    t.decoder_matrix_type = f16 && *f16 == '1' ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
    fx::voxtral_gguf_model(w, fx::VoxtralGeometry::mini_3b(), t);
}

}  // namespace ravlin::bench::voxtral_setup
