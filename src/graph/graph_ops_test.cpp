#include "graph/graph_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml.h"
#include "graph/block_test_support.h"

namespace ravlin::graph {
namespace {

namespace bt = ravlin::block_test;

// Every element on any thread count, for sizes that do not split evenly and
// for a transposed (not contiguous) input, against the double-precision functions.
TEST(Pointwise, TanhAndSigmoidOfEveryElement) {
    struct Case {
        std::vector<int64_t> ne;
        bool transposed;
        int threads;
    };
    const Case cases[] = {{{1}, false, 4}, {{37, 3}, false, 8}, {{257, 9}, false, 3}, {{16, 24}, true, 5}, {{33, 7}, false, 1}};
    for (const Case& c : cases) {
        for (Pointwise f : {Pointwise::tanh, Pointwise::sigmoid}) {
            SCOPED_TRACE(testing::Message() << c.ne[0] << " x " << (c.ne.size() > 1 ? c.ne[1] : 1) << " transposed "
                                            << c.transposed << " threads " << c.threads);
            bt::Tensors t(16);
            ggml_tensor* x = t.rand(c.ne, GGML_TYPE_F32, 6.0f);
            ggml_tensor* in = c.transposed ? ggml_transpose(t.ctx, x) : x;
            const std::vector<float> got = t.compute(pointwise(t.ctx, in, f), c.threads);
            const std::vector<float>& v = t.host(x);
            ASSERT_EQ(got.size(), v.size());
            const int64_t rows = x->ne[0], cols = ggml_nelements(x) / rows;
            for (int64_t i = 0; i < static_cast<int64_t>(v.size()); ++i) {
                // The transposed input's element i is x[i / cols + rows * (i % cols)].
                const double a = c.transposed ? v[static_cast<size_t>(i / cols + rows * (i % cols))] : v[static_cast<size_t>(i)];
                const double want = f == Pointwise::tanh ? std::tanh(a) : 1.0 / (1.0 + std::exp(-a));
                ASSERT_NEAR(got[static_cast<size_t>(i)], want, 1e-6) << "element " << i;
            }
        }
    }
}

// The gate of every row on any thread count, also over rows of a wider tensor.
TEST(SigmoidGlu, FirstHalfTimesGateOfTheSecond) {
    struct Case {
        std::vector<int64_t> ne;
        int threads;
    };
    const Case cases[] = {{{2}, 4}, {{10, 7}, 3}, {{64, 5, 3}, 8}, {{6, 2, 2, 2}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ne[0] << " wide, threads " << c.threads);
        bt::Tensors t(16);
        ggml_tensor* h = t.rand(c.ne, GGML_TYPE_F32, 6.0f);
        ggml_tensor* y = sigmoid_glu(t.ctx, h);
        const int64_t n = h->ne[0] / 2, rows = ggml_nrows(h);
        for (int i = 1; i < 4; ++i) EXPECT_EQ(y->ne[i], h->ne[i]);
        ASSERT_EQ(y->ne[0], n);
        const std::vector<float> got = t.compute(y, c.threads);
        const std::vector<float>& v = t.host(h);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t i = 0; i < n; ++i) {
                const double a = v[static_cast<size_t>(r * 2 * n + i)], g = v[static_cast<size_t>(r * 2 * n + n + i)];
                ASSERT_NEAR(got[static_cast<size_t>(r * n + i)], a / (1.0 + std::exp(-g)), 1e-6) << "row " << r;
            }
    }
}

// Attention without flash over head views against the double-precision
// reference, for key and query counts on and off the vector widths.
TEST(Attention, MatchesTheReferenceForAnyKeyCount) {
    struct Case {
        int T_q, T_kv;
    };
    for (const Case c : {Case{17, 21}, Case{16, 32}, Case{3, 21}, Case{20, 1}}) {
        SCOPED_TRACE(testing::Message() << c.T_q << " queries, " << c.T_kv << " keys");
        const int H = 2, d_h = 8;
        bt::Tensors t(16);
        ggml_tensor* q = t.rand({d_h * H, c.T_q});
        ggml_tensor* k = t.rand({d_h * H, c.T_kv});
        ggml_tensor* v = t.rand({d_h * H, c.T_kv});
        ggml_tensor* o = attention(t.ctx, heads_view(t.ctx, q, d_h, H), heads_view(t.ctx, k, d_h, H),
                                   heads_view(t.ctx, v, d_h, H), {}, false, 1.0f / std::sqrt(float(d_h)));
        const std::vector<float> got = t.compute(o, 3);
        const bt::Vec want = bt::attention(bt::to_vec(t.host(q)), bt::to_vec(t.host(k)), bt::to_vec(t.host(v)), H, d_h);
        bt::expect_close(got, want, 1e-5);
    }
}

}  // namespace
}  // namespace ravlin::graph
