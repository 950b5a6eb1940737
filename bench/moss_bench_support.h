// The MOSS benchmark setup: the real-size geometry, its model and the encoder work.
#pragma once

#include "arch/moss/moss.h"
#include "fixtures/moss_fixture.h"

namespace ravlin::bench::moss_setup {

namespace fx = ravlin::fixtures;
namespace mo = ravlin::moss;

inline fx::MossGeometry real_variant() {
    fx::MossGeometry g;
    g.enc_layers = 32;
    g.enc_d_model = 1280;
    g.enc_heads = 20;
    g.enc_ffn = 5120;
    g.num_mel_bins = 128;
    g.max_source_positions = 1500;
    g.merge = 4;
    g.decoder.n_layers = 28;
    g.decoder.hidden_size = 1280;
    g.decoder.intermediate_size = 3072;
    g.decoder.n_heads = 16;
    g.decoder.n_kv_heads = 8;
    g.decoder.head_dim = 128;
    g.decoder.max_position_embeddings = 65536;
    g.frontend.num_mels = 128;
    g.n_samples = 0;  // 30-s chunks
    g.vocab.pad_to = 151936;
    return g;
}

// Matrix-multiply work of the encoder and adaptor over n samples: every
// chunk runs whole (1500 frames), the adaptor over the kept frames.
inline double encoder_flops(const mo::MossHParams& hp, int32_t n) {
    const double D = hp.encoder.d_model, F = hp.encoder.ffn_dim, M = hp.encoder.num_mel_bins;
    const double T = mo::whisper_enc_len(mo::chunk_samples(hp) / hp.frontend.hop_length);
    const double conv = 2.0 * 3 * M * D * 2 * T + 2.0 * 3 * D * D * T;
    const double blocks = hp.encoder.n_layers * (2.0 * T * (4 * D * D + 2 * D * F) + 4.0 * T * T * D);
    const double chunks = static_cast<double>(mo::plan_chunks(n, hp).size());
    const double H = hp.decoder.hidden_size, tokens = mo::audio_token_length(n, hp);
    return chunks * (conv + blocks) + 2.0 * tokens * (hp.adaptor_input_dim * H + H * H);
}

// The model at real size with random F16 matrices.
inline void write_model(fx::GgufWriter& w) {
    fx::MossTensors t;
    t.matrix_type = GGML_TYPE_F16;
    fx::moss_gguf_model(w, real_variant(), t);
}

}  // namespace ravlin::bench::moss_setup
