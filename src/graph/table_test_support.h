// Test builds only: random weights over a family's tensor table for the graph
// tests that check its graphs against a double-precision host reference.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "graph/block_test_support.h"
#include "runtime/tensor_table.h"

namespace ravlin::block_test {

// Random values for one table entry: products (matrix and kernel fills) at
// scale `product` / sqrt(fan-in), every other entry at scale `other`, and norm
// scales (ones fills) about 1.
template <class Spec>
ggml_tensor* random_entry(Tensors& t, const Spec& s, const std::vector<int64_t>& ne, float product, float other) {
    int64_t fan_in = 1;
    for (size_t i = 0; i + 1 < ne.size(); ++i) fan_in *= ne[i];
    const bool is_product = s.fill == weights::Fill::matrix || s.fill == weights::Fill::kernel;
    ggml_tensor* x = t.rand(ne, GGML_TYPE_F32, is_product ? product / std::sqrt(float(fan_in)) : other);
    if (s.fill == weights::Fill::ones) {
        std::vector<float> v = t.host(x);
        for (float& e : v) e += 1.0f;
        x = t.input(ne, v);
    }
    return x;
}

// A weights record whose every table entry is a `random_entry`, in table order.
template <class W, class HP>
W random_table_weights(Tensors& t, const weights::TensorTable<W, HP>& table, const HP& hp, float product,
                       float other) {
    W w;
    weights::make_tensors(table, hp, w,
                          [&](const weights::TensorSpec<W>& s, const std::string&, const std::vector<int64_t>& ne,
                              int) { return random_entry(t, s, ne, product, other); });
    return w;
}

}  // namespace ravlin::block_test
