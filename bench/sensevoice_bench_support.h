// The SenseVoice benchmark setup: the Small model and the encoder work.
#pragma once

#include "arch/sensevoice/sensevoice.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/temp_model_file.h"
#include "sanm_bench.h"

namespace ravlin::bench::sensevoice_setup {

namespace fx = ravlin::fixtures;
namespace sv = ravlin::sensevoice;

inline const fx::TempModelFile& model_file() {
    static const fx::TempModelFile f("ravlin_bench_sensevoice.gguf", [](fx::GgufWriter& w) {
        fx::SenseVoiceWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::small(), o);
    });
    return f;
}

// Matrix-multiply work of one pass over L = T + 4 frames, the CTC head included.
inline double encoder_flop(const sv::SenseVoiceHParams& hp, double L) {
    return ravlin::bench::sanm_encoder_flop(hp.enc, L) + 2 * L * hp.enc.d_model * hp.vocab_size;
}

}  // namespace ravlin::bench::sensevoice_setup
