// The Qwen3-ASR benchmark setup: the 0.6B-size geometry, its model and the encoder work.
#pragma once

#include <cmath>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "fixtures/qwen3_asr_fixture.h"

namespace ravlin::bench::qwen3_asr_setup {

namespace fx = ravlin::fixtures;
namespace q = ravlin::qwen3_asr;

inline fx::Qwen3AsrGeometry small_variant() {
    fx::Qwen3AsrGeometry g;
    g.enc_layers = 18;
    g.enc_d_model = 896;
    g.enc_heads = 14;
    g.enc_ffn = 3584;
    g.num_mel_bins = 128;
    g.downsample_hidden = 480;
    g.n_window = 50;
    g.decoder.n_layers = 28;
    g.decoder.hidden_size = 1024;
    g.decoder.intermediate_size = 3072;
    g.decoder.n_heads = 16;
    g.decoder.n_kv_heads = 8;
    g.decoder.head_dim = 128;
    g.decoder.max_position_embeddings = 65536;
    g.mrope_t = 24;
    g.mrope_h = 20;
    g.mrope_w = 20;
    g.frontend.num_mels = 128;
    g.vocab.pad_to = 151936;
    return g;
}

// Matrix-multiply work of the encoder over `seconds` of audio: convolutions,
// blocks (attention over all frames), projector.
inline double encoder_flops(const q::QwenAsrHParams& hp, int32_t n_frames) {
    const q::EncoderTiming t = q::compute_encoder_timing(n_frames, hp);
    const double C = hp.encoder.downsample_hidden, D = hp.encoder.d_model, F = hp.encoder.ffn_dim;
    const double O = hp.encoder.output_dim, chunks = t.n_chunks, T = t.total_tokens;
    double h = 2 * hp.encoder.n_window, wd = hp.encoder.num_mel_bins, conv = 0, c_in = 1;
    for (int i = 0; i < 3; ++i) {
        h = std::ceil(h / 2);
        wd = std::ceil(wd / 2);
        conv += 2.0 * 9 * c_in * C * h * wd;
        c_in = C;
    }
    conv += 2.0 * C * wd * D * h;  // the flattening projection
    const double blocks = hp.encoder.n_layers * (2.0 * T * (4 * D * D + 2 * D * F) + 4.0 * T * T * D);
    return conv * chunks + blocks + 2.0 * T * (D * D + D * O);
}

// The model at real size with random matrices of `matrix_type`.
inline void write_model_of(fx::GgufWriter& w, int32_t matrix_type) {
    fx::Qwen3AsrTensors t;
    t.matrix_type = matrix_type;
    fx::qwen3_asr_gguf_model(w, small_variant(), t);
}

// That model with F16 matrices.
inline void write_model(fx::GgufWriter& w) { write_model_of(w, GGML_TYPE_F16); }

}  // namespace ravlin::bench::qwen3_asr_setup
