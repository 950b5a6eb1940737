// The orvik benchmark setup: the benchmark size with random F16 matrices and
// the matrix-multiply work of a frame.
#pragma once

#include "arch/orvik/orvik.h"
#include "fixtures/orvik_fixture.h"

namespace ravlin::bench::orvik_setup {

inline fixtures::OrvikFixture fixture() {
    fixtures::OrvikFixture f;
    f.geometry = fixtures::OrvikGeometry::bench();
    f.matrix_type = GGML_TYPE_F16;
    return f;
}

inline void write_model(fixtures::GgufWriter& w) { fixture().write(w); }

// 2 x the matrix elements every frame passes: the F16 weights of the model.
inline double flops_per_frame(const orvik::Model& m) {
    double f = 0.0;
    for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx); t; t = ggml_get_next_tensor(m.weight_ctx, t))
        if (t->type == GGML_TYPE_F16) f += 2.0 * static_cast<double>(ggml_nelements(t));
    return f;
}

}  // namespace ravlin::bench::orvik_setup
