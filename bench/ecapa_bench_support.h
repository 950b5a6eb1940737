// The ECAPA-TDNN benchmark setup: the published size, its model files (F16,
// and Q8_0 widened at load) and the matrix-multiply work of a clip.
#pragma once

#include <cstdint>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/temp_model_file.h"

namespace ravlin::bench::ecapa_setup {

namespace fx = ravlin::fixtures;
namespace ec = ravlin::ecapa_tdnn;

// F16 products, convolutions and first layer; with `q8_0` the products whose
// input width allows it stored as Q8_0.
inline fx::EcapaWeights weights(bool q8_0) {
    fx::EcapaWeights o;
    o.matrix_type = GGML_TYPE_F16;
    o.conv_type = GGML_TYPE_F16;
    o.blk0_type = GGML_TYPE_F16;
    o.q8_0 = q8_0;
    return o;
}

inline void write_model(fx::GgufWriter& w, bool q8_0 = false) {
    const fx::EcapaGeometry g = fx::EcapaGeometry::real();
    fx::ecapa_gguf_keys(w, g);
    fx::ecapa_gguf_tensors(w, g, weights(q8_0));
}

// The model file of the published size, written once per program.
inline const fx::TempModelFile& model_file(bool q8_0 = false) {
    if (q8_0) {
        static const fx::TempModelFile q8("ravlin_bench_ecapa_q8_run.gguf", [](fx::GgufWriter& w) { write_model(w, true); });
        return q8;
    }
    static const fx::TempModelFile f16("ravlin_bench_ecapa_f16.gguf", [](fx::GgufWriter& w) { write_model(w, false); });
    return f16;
}

// Feature frames of a clip of `samples` samples.
inline int64_t frames_of(int64_t samples) { return samples / 160 + 1; }

// Matrix-multiply work of one clip of T frames.
inline double clip_flops(const fx::EcapaGeometry& g, int64_t T) {
    const double C = g.C(), Cm = g.mfa(), w = C / 8, A = g.attention_channels;
    const double R = static_cast<double>(ec::im2col_width(g.num_mels, g.kernel_sizes[0]));
    double per_frame = 2 * R * C;  // first layer
    for (int b = 1; b <= 3; ++b)
        per_frame += 2 * (2 * C * C) + 7 * g.kernel_sizes[static_cast<size_t>(b)] * 2 * w * w;  // tdnn1, tdnn2, res2
    per_frame += 3 * 2 * C * Cm;             // aggregation
    per_frame += 2 * Cm * A + 2 * A * Cm;    // attention
    const double per_clip = 2 * (2 * Cm * A) + 2 * (2 * Cm) * g.embedding_dim +
                            2.0 * g.embedding_dim * g.classifier_hidden + 2.0 * g.classifier_hidden * 107;
    return per_frame * static_cast<double>(T) + per_clip;
}

}  // namespace ravlin::bench::ecapa_setup
