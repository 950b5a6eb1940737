// Test support: the Smart Turn head in double precision on host arrays,
// written from the layer descriptions, for checking the graph. The encoder
// output comes time-major (T rows of D values); weights by tensor name.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "graph/block_test_support.h"

namespace ravlin::smart_turn::reference {

using block_test::Vec;
using Tensors = std::map<std::string, std::vector<float>>;

struct Head {
    Vec pool_weights;  // T
    Vec pooled;        // D
    double logit = 0.0;
    double prob = 0.0;
};

// Attention pooling over time, then two GELU layers (the first layer-normed)
// and the output layer with its sigmoid. P, H1 and H2 come from the weights.
inline Head run_head(const Tensors& w, const Vec& encoded, int D, int T, double norm_eps = 1e-5) {
    const auto& at = [&](const char* name) -> const std::vector<float>& { return w.at(name); };
    const int P = static_cast<int>(at("head.pool.0.bias").size());
    const int H1 = static_cast<int>(at("head.cls.0.bias").size());
    const int H2 = static_cast<int>(at("head.cls.4.bias").size());
    Head h;
    Vec a = block_test::linear(encoded, D, at("head.pool.0.weight"), P, &at("head.pool.0.bias"));
    for (double& v : a) v = std::tanh(v);
    h.pool_weights = block_test::linear(a, P, at("head.pool.2.weight"), 1, &at("head.pool.2.bias"));
    block_test::softmax(h.pool_weights);
    h.pooled.assign(static_cast<size_t>(D), 0.0);
    for (int t = 0; t < T; ++t)
        for (int d = 0; d < D; ++d)
            h.pooled[static_cast<size_t>(d)] += encoded[static_cast<size_t>(t) * D + d] * h.pool_weights[static_cast<size_t>(t)];
    Vec c = block_test::linear(h.pooled, D, at("head.cls.0.weight"), H1, &at("head.cls.0.bias"));
    c = block_test::layer_norm(c, H1, at("head.cls.1.weight"), &at("head.cls.1.bias"), norm_eps);
    for (double& v : c) v = block_test::gelu_erf(v);
    c = block_test::linear(c, H1, at("head.cls.4.weight"), H2, &at("head.cls.4.bias"));
    for (double& v : c) v = block_test::gelu_erf(v);
    h.logit = block_test::linear(c, H2, at("head.cls.6.weight"), 1, &at("head.cls.6.bias"))[0];
    h.prob = block_test::sigmoid(h.logit);
    return h;
}

}  // namespace ravlin::smart_turn::reference
