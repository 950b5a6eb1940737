// The Cohere v2 benchmark setup: the published size with random F16 weights,
// the end token's embedding row zero so that it never wins.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/cohere_v2_fixture.h"

namespace ravlin::bench::cohere_v2_setup {

namespace fx = ravlin::fixtures;

inline void write_model(fx::GgufWriter& w) {
    const fx::CohereV2Geometry g = fx::cohere_v2_real_geometry();
    fx::CohereV2Tensors t;
    t.matrix_type = GGML_TYPE_F16;
    const int64_t eos = g.eos_id, width = g.dec_d_model;
    t.edit = [eos, width](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name != "dec.embed.token.weight") return false;
        std::fill(v.begin() + eos * width, v.begin() + (eos + 1) * width, 0.0f);
        return true;
    };
    fx::cohere_v2_gguf_model(w, g, t);
}

}  // namespace ravlin::bench::cohere_v2_setup
