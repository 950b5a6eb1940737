// Tensor tables: entries that exist only under a switch and block numbers
// spread over several tensors per block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tensor_table.h"

namespace ravlin::weights {
namespace {

struct W {
    std::vector<ggml_tensor*> a, b;
};
struct HP {
    int blocks = 0;
    int with_b = 0;
};

enum : int { kBlocks, kWithB, kWidth };

Dims dims_of(const HP& hp, int) {
    Dims d{};
    d[kBlocks] = hp.blocks;
    d[kWithB] = hp.with_b;
    d[kWidth] = 4;
    return d;
}

TensorTable<W, HP> table() {
    TensorSpec<W> a{"t.%d.weight", {dim(kWidth)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(W, a[size_t(block)])};
    a.index_mul = 3;
    a.index_add = 2;
    TensorSpec<W> b{"t.%d.bias", {dim(kWidth)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(W, b[size_t(block)])};
    b.if_dim = kWithB;
    return {"test", dims_of, {{kBlocks, {a, b}, [](W& w, int n) { w.a.assign(size_t(n), nullptr), w.b.assign(size_t(n), nullptr); }}}};
}

TEST(TensorTable, SwitchedEntriesAndSpreadBlockNumbers) {
    const struct {
        HP hp;
        std::vector<std::string> names;
    } cases[] = {
        {{2, 1}, {"t.2.weight", "t.0.bias", "t.5.weight", "t.1.bias"}},
        {{2, 0}, {"t.2.weight", "t.5.weight"}},
        {{0, 1}, {}},
    };
    const TensorTable<W, HP> t = table();
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for_each_tensor(t, c.hp, [&](const TensorSpec<W>&, const std::string& name, const std::vector<int64_t>& ne,
                                     int) {
            EXPECT_EQ(ne, std::vector<int64_t>{4});
            names.push_back(name);
        });
        EXPECT_EQ(names, c.names) << c.hp.blocks << " " << c.hp.with_b;
    }
}

}  // namespace
}  // namespace ravlin::weights
