// The naming hook's dumps: a named view keeps its source's memory until the
// dump, a name on a tensor outside the computed graph is reported, and with
// dumps off the hook leaves the graph as it is.
#include "graph/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "graph/graph_ops.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace dbg = ravlin::debug;
using ravlin::graph::GraphContext;

namespace {

// x = 2a is named through a view, and what follows reads it through another
// view (a block's output reshaped for the next block): the allocator may
// compute the next node in x's memory unless the dump keeps it.
struct ViewGraph {
    ggml_tensor* a = nullptr;
    ggml_tensor* view = nullptr;
    ggml_tensor* out = nullptr;
};

ViewGraph build_view_graph(GraphContext& g) {
    ViewGraph v;
    v.a = g.input(GGML_TYPE_F32, {8, 4}, "a");
    ggml_tensor* x = ggml_scale(g.ctx, v.a, 2.0f);
    v.view = g.cb(ggml_reshape_1d(g.ctx, x, 32), "x.flat");
    ggml_tensor* y = ggml_scale(g.ctx, ggml_reshape_2d(g.ctx, v.view, 8, 4), 3.0f);
    for (int i = 0; i < 4; ++i) y = ggml_cont(g.ctx, ggml_transpose(g.ctx, ggml_sqr(g.ctx, y)));
    v.out = g.output(y);
    return v;
}

struct Cpu {
    Cpu() {
        backend = ggml_backend_cpu_init();
        sched = ggml_backend_sched_new(&backend, nullptr, 1, 1024, false, true);
        ggml_init_params p{64 * ggml_tensor_overhead() + ggml_graph_overhead_custom(256, false), nullptr, true};
        ctx = ggml_init(p);
    }
    ~Cpu() {
        ggml_free(ctx);
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    ggml_backend_t backend;
    ggml_backend_sched_t sched;
    ggml_context* ctx;
};

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i) - 3.0f;
    return v;
}

}  // namespace

TEST(GraphContextDumps, ANamedViewHoldsItsValues) {
    ravlin::test_seams::TempDir dir;
    testing::internal::CaptureStderr();
    dbg::test::ScopedDumps dumps(dir.path().string());
    Cpu cpu;
    GraphContext g(cpu.ctx, 256, "test", true);
    const ViewGraph v = build_view_graph(g);
    ASSERT_TRUE(ravlin::alloc_sched_graph(cpu.sched, g.gf, "test", 0, -1));
    const std::vector<float> a = ramp(32);
    ggml_backend_tensor_set(v.a, a.data(), 0, a.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(cpu.sched, g.gf), GGML_STATUS_SUCCESS);
    g.dump();
    testing::internal::GetCapturedStderr();

    for (const std::string& e : dumps.capture().errors) ADD_FAILURE() << e;
    ASSERT_TRUE(dumps.capture().has("x.flat"));
    std::vector<float> got(32);
    ggml_backend_tensor_get(v.view, got.data(), 0, got.size() * sizeof(float));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 2.0f * a[i]) << i;
    for (const auto& r : dumps.capture().dumps) EXPECT_TRUE(r.checked) << r.name;  // "a" and "x.flat"
}

TEST(GraphContextDumps, ANameOutsideTheComputedGraphIsReported) {
    ravlin::test_seams::TempDir dir;
    testing::internal::CaptureStderr();
    dbg::test::ScopedDumps dumps(dir.path().string());
    Cpu cpu;
    GraphContext g(cpu.ctx, 256, "test", true);
    const ViewGraph v = build_view_graph(g);
    g.cb(ggml_cont(g.ctx, ggml_transpose(g.ctx, v.out)), "never.computed");  // built, never added
    ASSERT_TRUE(ravlin::alloc_sched_graph(cpu.sched, g.gf, "test", 0, -1));
    const std::vector<float> a = ramp(32);
    ggml_backend_tensor_set(v.a, a.data(), 0, a.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(cpu.sched, g.gf), GGML_STATUS_SUCCESS);
    g.dump();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ravlin-debug: dump_tensor(\"never.computed\"): tensor has no data"), std::string::npos) << err;
    ASSERT_EQ(dumps.capture().errors.size(), 1u);
    EXPECT_EQ(dumps.capture().errors[0], "dump_tensor(\"never.computed\"): tensor has no data");
}

// Dumps off (the variable unset, or the graph not dumping): names only, no output flags.
TEST(GraphContextDumps, OffLeavesTheGraphAsItIs) {
    auto flagged = [](const ggml_cgraph* gf) {
        std::vector<std::string> out;
        auto* graph = const_cast<ggml_cgraph*>(gf);
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const ggml_tensor* t = ggml_graph_node(graph, i);
            if (t->flags & GGML_TENSOR_FLAG_OUTPUT) out.push_back(ggml_get_name(t));
        }
        return out;
    };
    Cpu plain;
    GraphContext off(plain.ctx, 256, "test", true);  // dumping is off in this process
    ASSERT_FALSE(dbg::enabled());
    build_view_graph(off);
    EXPECT_TRUE(off.dumped().empty());
    const std::vector<std::string> base = flagged(off.gf);
    EXPECT_EQ(base.size(), 1u);

    ravlin::test_seams::TempDir dir;
    testing::internal::CaptureStderr();
    dbg::test::ScopedDumps dumps(dir.path().string());
    Cpu other;
    GraphContext not_dumping(other.ctx, 256, "test", false);
    build_view_graph(not_dumping);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(not_dumping.dumped().empty());
    EXPECT_EQ(flagged(not_dumping.gf), base);
    EXPECT_EQ(ggml_graph_n_nodes(not_dumping.gf), ggml_graph_n_nodes(off.gf));
}

// ---- fused elementwise nodes ----------------------------------------------

namespace {

using ravlin::block_test::Tensors;

// Largest difference between two results, relative to the largest magnitude.
double relative_gap(const std::vector<float>& got, const std::vector<float>& want) {
    double gap = 0.0, scale = 1e-30;
    for (size_t i = 0; i < want.size(); ++i) {
        gap = std::max(gap, static_cast<double>(std::fabs(got[i] - want[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(want[i])));
    }
    return gap / scale;
}

}  // namespace

// Each fused node against ggml's separate nodes on the same inputs: rows of odd
// and vector widths, one row (a decoding step) and many, one thread and several,
// with and without the optional vectors.
TEST(FusedNodes, MatchTheSeparateNodes) {
    struct Case {
        int64_t d, rows;
        int threads;
        bool scale, shift;
    };
    const Case cases[] = {{512, 1, 4, true, true}, {512, 37, 3, true, true}, {37, 5, 4, true, false},
                          {24, 3, 1, false, true}, {16, 2, 2, false, false}, {2048, 9, 8, true, true}};
    namespace g = ravlin::graph;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << " rows " << c.rows << " threads " << c.threads);
        Tensors t(64);
        ggml_tensor* x = t.rand({c.d, c.rows}, GGML_TYPE_F32, 3.0f);
        ggml_tensor* w = c.scale ? t.rand({c.d}) : nullptr;
        ggml_tensor* b = c.shift ? t.rand({c.d}) : nullptr;
        ggml_tensor* W = t.rand({c.d, c.d}, GGML_TYPE_F16, 0.2f);
        ggml_tensor* bias = t.rand({c.d});
        auto run = [&](ggml_tensor* out) { return t.compute(out, c.threads); };
        // Layer norm (x shifted so that its rows have a mean far from zero).
        ggml_tensor* xs = ggml_add(t.ctx, x, t.input({1}, {5.0f}));
        EXPECT_LE(relative_gap(run(g::fused_layer_norm(t.ctx, xs, w, b, 1e-5f)), run(g::layer_norm(t.ctx, xs, w, b, 1e-5f))),
                  1e-6);
        // Residual add of a biased product; the product's bias broadcast over the rows.
        const std::vector<float> fused = run(g::add_residual(t.ctx, x, g::linear(t.ctx, W, x, bias)));
        EXPECT_EQ(fused, run(ggml_add(t.ctx, x, g::linear(t.ctx, W, x, bias))));
        // GELU (erf) of a biased product, and of the product alone.
        ggml_tensor* p = g::linear(t.ctx, W, x, nullptr);
        EXPECT_LE(relative_gap(run(g::bias_activation(t.ctx, p, bias, g::Activation::gelu_erf)),
                               run(ggml_gelu_erf(t.ctx, ggml_add(t.ctx, p, bias)))),
                  1e-6);
        EXPECT_LE(relative_gap(run(g::bias_activation(t.ctx, p, nullptr, g::Activation::gelu_erf)),
                               run(ggml_gelu_erf(t.ctx, p))),
                  1e-6);
        // One bias value per row (a time-major convolution's channels).
        ggml_tensor* per_row = t.rand({1, c.rows});
        EXPECT_LE(relative_gap(run(g::bias_activation(t.ctx, p, per_row, g::Activation::gelu_erf)),
                               run(ggml_gelu_erf(t.ctx, ggml_add(t.ctx, p, per_row)))),
                  1e-6);
    }
}

// The residual add fuses only a product plus its bias that nothing named (a
// named sum may be dumped); anything else is a plain add.
TEST(FusedNodes, ResidualAddFusesOnlyAnUnnamedBiasedProduct) {
    namespace g = ravlin::graph;
    Tensors t(16);
    ggml_tensor* x = t.rand({8, 3});
    ggml_tensor* W = t.rand({8, 8}, GGML_TYPE_F16);
    ggml_tensor* bias = t.rand({8});
    EXPECT_EQ(g::add_residual(t.ctx, x, g::linear(t.ctx, W, x, bias))->op, GGML_OP_CUSTOM);
    EXPECT_EQ(g::add_residual(t.ctx, x, g::linear(t.ctx, W, x, nullptr))->op, GGML_OP_ADD);
    ggml_tensor* named = g::linear(t.ctx, W, x, bias);
    ggml_set_name(named, "shown");
    EXPECT_EQ(g::add_residual(t.ctx, x, named)->op, GGML_OP_ADD);
    EXPECT_EQ(g::add_residual(t.ctx, x, ggml_add(t.ctx, x, bias))->op, GGML_OP_ADD);  // not a product
    EXPECT_EQ(g::bias_activation(t.ctx, x, bias, g::Activation::silu)->op, GGML_OP_UNARY);
    EXPECT_EQ(g::bias_activation(t.ctx, x, t.rand({1, 3}), g::Activation::gelu_erf)->op, GGML_OP_CUSTOM);
    EXPECT_EQ(g::bias_activation(t.ctx, x, t.rand({1, 1}), g::Activation::gelu_erf)->op, GGML_OP_CUSTOM);  // one value
}
