// The Whisper benchmarks' setup: the generated tiny and base models and the
// encoder's matrix-product work of one window.
#pragma once

#include <filesystem>
#include <string>

#include "arch/whisper/whisper.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/whisper_fixture.h"

namespace ravlin::bench {

// The model file (base or tiny, matrices F16 or Q8_0) in the temporary
// directory, written on first use: a random encoder, a decoder that writes 200
// distinct text tokens per window and ends, so that every window decodes the
// same amount, as real speech would.
inline const std::string& whisper_model_path(bool base, ggml_type type = GGML_TYPE_F16) {
    namespace fx = ravlin::fixtures;
    static std::string paths[2][GGML_TYPE_COUNT];
    std::string& p = paths[base ? 1 : 0][type];
    if (p.empty()) {
        const std::string suffix = type == GGML_TYPE_F16 ? "" : std::string("_") + ggml_type_name(type);
        const std::string name = std::string("ravlin_bench_") + (base ? "base" : "tiny") + suffix + ".gguf";
        p = fx::process_model_file(name.c_str(), [base, type](fx::GgufWriter& w) {
            fx::whisper_gguf_scripted(w, base ? fx::WhisperGeometry::base() : fx::WhisperGeometry::tiny(),
                                      fx::distinct_text_script(3, 200), type);
        });
    }
    return p;
}

// Matrix-multiply work of the encoder over one window of every source position:
// the two convolutions, the blocks (attention over all positions).
inline double whisper_window_flops(const whisper::WhisperHParams& hp) {
    const double D = hp.enc_d_model, F = hp.enc_ffn_dim, M = hp.num_mel_bins, P = hp.max_source_positions;
    const double conv = 2.0 * 3 * M * D * 2 * P + 2.0 * 3 * D * D * P;
    return conv + hp.enc_n_layers * (2.0 * P * (4 * D * D + 2 * D * F) + 4.0 * P * P * D);
}

}  // namespace ravlin::bench
