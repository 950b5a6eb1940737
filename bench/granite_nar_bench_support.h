// The Granite NAR benchmark setup: the real-size geometry and its model.
#pragma once

#include "audio_llm_bench.h"
#include "fixtures/granite_nar_fixture.h"

namespace ravlin::bench::granite_nar_setup {

namespace fx = ravlin::fixtures;

inline fx::GraniteNarGeometry real_size() {
    fx::GraniteNarGeometry g;
    g.encoder = {16, 1024, 8, 128, 0, 348, 4, 15, 2, 512, 200};
    g.frontend.num_mels = 80;
    g.layer_indices = {8, -1};
    g.prj_layers = 2;
    g.prj_hidden = 1024;
    g.prj_mlp_ratio = 4;
    g.prj_heads = 16;
    g.text_layers = env_int("RAVLIN_BENCH_DEC_LAYERS", 16);
    g.text_hidden = 2048;
    g.text_intermediate = 8192;
    g.text_heads = 32;
    g.text_kv_heads = 8;
    g.text_head_dim = 64;
    g.max_positions = 131072;
    g.pad_vocab_to = 49160;
    return g;
}

// The model at real size with random F16 matrices.
inline void write_model(fx::GgufWriter& w) {
    fx::GraniteNarTensors t;
    t.matrix_type = GGML_TYPE_F16;
    fx::granite_nar_gguf_model(w, real_size(), t);
}

}  // namespace ravlin::bench::granite_nar_setup
