// The runner's check of host-filled row indices before a compute, its uploads
// of inputs the graph does not use, and its refusal of graphs whose buffers
// cannot be had.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/graph_runner.h"

namespace {

using ravlin::graph::GraphRunner;

// A 3 x 4 table of weights (row r holds r * 10 + column) looked up by indices
// the host sets: directly, and through a view of a wider input.
struct Lookup {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_context* wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_tensor* table = nullptr;
    GraphRunner runner;

    Lookup() {
        ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
        wctx = ggml_init(p);
        table = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 3, 4);
        ggml_set_name(table, "t.table");
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
        ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<float> v(12);
        for (int i = 0; i < 12; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i / 3 * 10 + i % 3);
        ggml_backend_tensor_set(table, v.data(), 0, sizeof(float) * v.size());
    }
    ~Lookup() {
        runner.release();
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_backend_free(cpu);
    }

    // Looks up rows `ids` (through a view of the last two of a 4-wide input
    // with `view`); the rows read, or the run's status. With `spare`, the graph
    // also has an input that no node uses, uploaded like the other.
    ravlin_status run(const std::vector<int32_t>& ids, bool view, std::vector<float>& rows, bool spare = false) {
        if (ravlin_status st = runner.ensure({cpu}, 1, "lookup"); st != RAVLIN_OK) return st;
        ggml_tensor* in = nullptr;
        ggml_tensor* unused = nullptr;
        ggml_tensor* out = nullptr;
        GraphRunner::Pass p;
        p.what = "lookup";
        p.n_nodes = 16;
        p.build = [&](ggml_context* ctx) {
            in = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(ids.size()) + (view ? 2 : 0));
            ggml_set_name(in, "t.ids");
            ggml_set_input(in);
            if (spare) {
                unused = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
                ggml_set_name(unused, "t.spare");
                ggml_set_input(unused);
            }
            ggml_tensor* idx = view ? ggml_view_1d(ctx, in, static_cast<int64_t>(ids.size()), 2 * sizeof(int32_t)) : in;
            out = ggml_get_rows(ctx, table, idx);
            ggml_set_output(out);
            ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16, false);
            ggml_build_forward_expand(gf, out);
            return gf;
        };
        p.inputs = [&] {
            std::vector<int32_t> all = ids;
            if (view) all.insert(all.begin(), {0, 0});
            ravlin::graph::upload(in, all.data(), 0, sizeof(int32_t) * all.size());
            if (spare) {
                const std::vector<float> values(8, 1.0f);
                ravlin::graph::upload(unused, values.data(), 0, sizeof(float) * values.size());
            }
        };
        p.read = [&] {
            rows.resize(static_cast<size_t>(ggml_nelements(out)));
            ggml_backend_tensor_get(out, rows.data(), 0, ggml_nbytes(out));
        };
        return runner.run(p);
    }
};

TEST(GraphRunner, RowIndicesOutsideTheSourceEndTheRunWithAStatus) {
    Lookup l;
    for (bool view : {false, true}) {
        SCOPED_TRACE(view ? "view" : "input");
        std::vector<float> rows;
        ASSERT_EQ(l.run({3, 0}, view, rows), RAVLIN_OK);
        EXPECT_EQ(rows, (std::vector<float>{30, 31, 32, 0, 1, 2}));
        struct Case {
            std::vector<int32_t> ids;
            int32_t bad;
        };
        for (const Case& c : {Case{{1, 4}, 4}, Case{{-1, 2}, -1}, Case{{2, 1 << 30}, 1 << 30}}) {
            ravlin::test_seams::LogCapture log;
            EXPECT_EQ(l.run(c.ids, view, rows), RAVLIN_ERR_BACKEND);
            const std::string name = view ? "t.ids (view)" : "t.ids";
            EXPECT_TRUE(log.contains("lookup: row index " + std::to_string(c.bad) + " of " + name +
                                     " lies outside the 4 rows of t.table"))
                << (log.lines().empty() ? "" : log.lines().front().second);
        }
        // The runner is usable again after a refusal.
        ASSERT_EQ(l.run({2}, view, rows), RAVLIN_OK);
        EXPECT_EQ(rows, (std::vector<float>{20, 21, 22}));
    }
}

// A graph input that no node uses gets no buffer from the allocation: its
// upload is skipped with a debug line instead of aborting in ggml.
TEST(GraphRunner, AnInputNoNodeUsesIsNotUploaded) {
    Lookup l;
    std::vector<float> rows;
    ravlin::test_seams::LogCapture log;
    ASSERT_EQ(l.run({1, 3}, false, rows, true), RAVLIN_OK);
    EXPECT_EQ(rows, (std::vector<float>{10, 11, 12, 30, 31, 32}));
    EXPECT_TRUE(log.contains("graph: input t.spare is not used by the graph; not uploaded"));
    EXPECT_FALSE(log.contains("t.ids"));
    ravlin::graph::upload(nullptr, rows.data(), 0, sizeof(float));  // nothing to write into
}

// A graph whose buffer cannot be had is refused with status 7 (ggml itself
// crashes when it grows a buffer it cannot get); the runner works on after it.
TEST(GraphRunner, AGraphTooLargeToAllocateIsRefused) {
    if (ravlin::test_seams::k_sanitized) GTEST_SKIP() << "the sanitizer aborts on the refused allocation";
    Lookup l;
    ASSERT_EQ(l.runner.ensure({l.cpu}, 1, "huge"), RAVLIN_OK);
    ggml_context* ctx = l.runner.begin(16);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t{1} << 40);  // 4 TiB
    ggml_set_input(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(gf, ggml_scale(ctx, x, 2.0f));
    EXPECT_TRUE(ravlin::graph::needs_reservation(l.runner.sched, gf));
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(l.runner.alloc(gf, "huge"), RAVLIN_ERR_OUT_OF_MEMORY);  // never computed
    EXPECT_TRUE(log.contains("huge: graph allocation failed (huge)"));
    std::vector<float> rows;
    ASSERT_EQ(l.run({2}, false, rows), RAVLIN_OK);
    EXPECT_EQ(rows, (std::vector<float>{20, 21, 22}));
}

// Small graphs, and graphs the buffers already hold, are allocated without a reservation.
TEST(GraphRunner, SmallGraphsNeedNoReservation) {
    Lookup l;
    ASSERT_EQ(l.runner.ensure({l.cpu}, 1, "small"), RAVLIN_OK);
    ggml_context* ctx = l.runner.begin(16);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1024);
    ggml_set_input(x);
    ggml_tensor* y = ggml_scale(ctx, ggml_view_1d(ctx, x, 512, 0), 2.0f);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(gf, y);
    EXPECT_FALSE(ravlin::graph::needs_reservation(l.runner.sched, gf));
    EXPECT_FALSE(ravlin::graph::needs_reservation(nullptr, gf));
}

}  // namespace
