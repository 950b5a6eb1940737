#include "graph/graph_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graph/block_test_support.h"
#include "graph/float_exp.h"
#include "graph/step_attention.h"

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

double act_of(Act a, double v, const float* f) {
    const auto silu = [](double u) { return u / (1.0 + std::exp(-u)); };
    switch (a) {
        case Act::relu: return v > 0 ? v : 0;
        case Act::gelu_erf: return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        case Act::silu: return silu(v);
        case Act::tanh: return std::tanh(v);
        case Act::sigmoid: return 1.0 / (1.0 + std::exp(-v));
        case Act::fitted: return silu(f[0] * v + f[1]) + f[2] * v + f[3];
        case Act::none: break;
    }
    return v;
}

// act(x + plus + bias) · scale + shift (+ residual) of every element, the per-channel
// vectors broadcast along either axis, x a view into wider rows, on any
// thread count; a transposed input takes ggml's nodes for the same result.
TEST(Affine, BiasActivationScaleShiftAndResidualInOnePass) {
    struct Case {
        Act act;
        bool bias, scale, shift, residual;
        bool per_row;  // the vectors [1, R] (one value a row) instead of [C]
        bool view;     // x the first C entries of rows C + 3 wide
        bool transposed;  // x a transposed view (ggml's nodes)
        int threads;
        int plus = 0;     // summands before the bias
    };
    const Case cases[] = {
        {Act::relu, true, true, true, false, false, false, false, 8, 2},
        {Act::gelu_erf, true, false, false, true, false, true, false, 3},
        {Act::silu, true, false, false, false, true, false, false, 5, 1},
        {Act::tanh, false, true, true, false, true, true, false, 1},
        {Act::sigmoid, false, false, false, true, false, false, false, 4},
        {Act::fitted, true, false, true, true, false, false, false, 7},
        {Act::none, false, true, false, true, false, true, false, 2},
        {Act::relu, true, true, true, true, false, false, true, 2, 2},
    };
    const int64_t C = 37, R = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "act " << int(c.act) << " per_row " << c.per_row << " view " << c.view
                                        << " transposed " << c.transposed << " threads " << c.threads);
        bt::Tensors t(16);
        ggml_tensor* wide = c.transposed ? t.rand({R, C}, GGML_TYPE_F32, 3.0f) : t.rand({c.view ? C + 3 : C, R}, GGML_TYPE_F32, 3.0f);
        ggml_tensor* x = c.transposed ? ggml_transpose(t.ctx, wide)
                         : c.view     ? ggml_view_2d(t.ctx, wide, C, R, wide->nb[1], 0)
                                      : wide;
        const std::vector<int64_t> vec = c.per_row ? std::vector<int64_t>{1, R} : std::vector<int64_t>{C};
        Affine a;
        a.act = c.act;
        const float fit[4] = {0.7f, -0.3f, -0.01f, 0.13f};
        std::copy(fit, fit + 4, a.fitted);
        if (c.bias) a.bias = t.rand(vec);
        if (c.scale) a.scale = t.rand(vec);
        if (c.shift) a.shift = t.rand(vec);
        if (c.residual) a.residual = t.rand({C, R});
        for (int i = 0; i < c.plus; ++i) a.plus[i] = t.rand({C, R});
        ggml_tensor* y = affine(t.ctx, x, a);
        EXPECT_EQ(y->op == GGML_OP_CUSTOM, !c.transposed);
        const std::vector<float> got = t.compute(y, c.threads);
        ASSERT_EQ(got.size(), size_t(C * R));
        const std::vector<float>& xv = t.host(wide);
        const auto at = [&](ggml_tensor* p, int64_t i, int64_t r) -> double {
            return p ? t.host(p)[size_t(c.per_row ? r : i)] : 0.0;
        };
        for (int64_t r = 0; r < R; ++r)
            for (int64_t i = 0; i < C; ++i) {
                double v = xv[size_t(c.transposed ? i * R + r : r * wide->ne[0] + i)] + at(a.bias, i, r);
                for (int k = 0; k < c.plus; ++k) v += t.host(a.plus[k])[size_t(r * C + i)];
                v = act_of(c.act, v, fit);
                if (a.scale) v *= at(a.scale, i, r);
                v += at(a.shift, i, r);
                if (a.residual) v += t.host(a.residual)[size_t(r * C + i)];
                ASSERT_NEAR(got[size_t(r * C + i)], v, 2e-5 * (1.0 + std::fabs(v))) << "row " << r << " entry " << i;
            }
    }
}

// a · sigmoid(g) over two row views of one tensor; the layer and RMS norms
// with and without their weights; the sum over time, against double sums.
TEST(FusedOps, GateNormsAndTimeSumsOfEveryRow) {
    const int64_t C = 45, T = 13;
    bt::Tensors t(16);
    ggml_tensor* h = t.rand({3 * C, T}, GGML_TYPE_F32, 4.0f);
    const std::vector<float>& hv = t.host(h);
    const auto part = [&](int k) { return ggml_view_2d(t.ctx, h, C, T, h->nb[1], size_t(k * C) * sizeof(float)); };
    {
        const std::vector<float> got = t.compute(mul_sigmoid(t.ctx, part(0), part(2)), 5);
        for (int64_t r = 0; r < T; ++r)
            for (int64_t i = 0; i < C; ++i) {
                const double a = hv[size_t(r * 3 * C + i)], g = hv[size_t(r * 3 * C + 2 * C + i)];
                ASSERT_NEAR(got[size_t(r * C + i)], a / (1.0 + std::exp(-g)), 1e-5) << r << " " << i;
            }
    }
    ggml_tensor* w = t.rand({C});
    ggml_tensor* b = t.rand({C});
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(testing::Message() << "norm kind " << kind);
        const bool rms = kind >= 2, weighted = kind % 2 == 1;
        ggml_tensor* y = rms ? fused_rms_norm(t.ctx, part(1), weighted ? w : nullptr, 1e-6f)
                             : fused_layer_norm(t.ctx, part(1), weighted ? w : nullptr, weighted ? b : nullptr, 1e-5f);
        const std::vector<float> got = t.compute(y, 3);
        for (int64_t r = 0; r < T; ++r) {
            const float* row = hv.data() + r * 3 * C + C;
            double mean = 0, sq = 0;
            for (int64_t i = 0; i < C; ++i) mean += row[i];
            mean = rms ? 0.0 : mean / double(C);
            for (int64_t i = 0; i < C; ++i) sq += (row[i] - mean) * (row[i] - mean);
            const double s = 1.0 / std::sqrt(sq / double(C) + (rms ? 1e-6 : 1e-5));
            for (int64_t i = 0; i < C; ++i) {
                double v = (row[i] - mean) * s;
                if (weighted) v = v * t.host(w)[size_t(i)] + (rms ? 0.0 : t.host(b)[size_t(i)]);
                ASSERT_NEAR(got[size_t(r * C + i)], v, 1e-5) << r << " " << i;
            }
        }
    }
    {  // one weight row per head, broadcast over time (per-head query and key norms)
        const int64_t heads = 3;
        ggml_tensor* x = ggml_view_3d(t.ctx, h, C / heads, heads, T, size_t(C / heads) * sizeof(float), h->nb[1], 0);
        ggml_tensor* wh = t.rand({C / heads, heads});
        const std::vector<float> got = t.compute(fused_rms_norm(t.ctx, x, wh, 1e-6f), 4);
        for (int64_t r = 0; r < T; ++r)
            for (int64_t k = 0; k < heads; ++k) {
                const float* row = hv.data() + r * 3 * C + k * (C / heads);
                double sq = 0;
                for (int64_t i = 0; i < C / heads; ++i) sq += double(row[i]) * row[i];
                const double s = 1.0 / std::sqrt(sq / double(C / heads) + 1e-6);
                for (int64_t i = 0; i < C / heads; ++i)
                    ASSERT_NEAR(got[size_t((r * heads + k) * (C / heads) + i)],
                                row[i] * s * t.host(wh)[size_t(k * (C / heads) + i)], 1e-5)
                        << r << " " << k << " " << i;
            }
    }
    for (int threads : {1, 4, 8}) {
        ggml_tensor* s = sum_over_time(t.ctx, part(1), 0.5f);
        ASSERT_EQ(s->ne[0], C);
        ASSERT_EQ(s->ne[1], 1);
        const std::vector<float> got = t.compute(s, threads);
        for (int64_t i = 0; i < C; ++i) {
            double want = 0;
            for (int64_t r = 0; r < T; ++r) want += hv[size_t(r * 3 * C + C + i)];
            ASSERT_NEAR(got[size_t(i)], 0.5 * want, 1e-5) << "channel " << i << " threads " << threads;
        }
    }
}

// Every custom node is defined for every float: NaN, +inf and -inf at the
// first entry, inside the vector body and in the scalar tail of rows, on
// several thread counts. Element-wise nodes give NaN for NaN and each
// function's limit at ±inf; the other entries are unchanged.
const float k_nan = std::numeric_limits<float>::quiet_NaN(), k_inf = std::numeric_limits<float>::infinity();

// Random rows with NaN, +inf, -inf, ... in turn at a few entries of rows 1, 3
// and 4 (first, vector body and tail of 37 and of 74 entries).
std::vector<float> with_non_finite(bt::Tensors& t, std::vector<int64_t> ne, float scale) {
    ggml_tensor* r = t.rand(std::move(ne), GGML_TYPE_F32, scale);
    std::vector<float> v = t.host(r);
    const int64_t n = r->ne[0];
    const float odd[3] = {k_nan, k_inf, -k_inf};
    int k = 0;
    for (const auto& [row, e] : std::vector<std::pair<int64_t, int64_t>>{{1, 0}, {1, 9}, {1, 20}, {1, 35}, {1, 40}, {1, 50}, {3, 4}, {3, 17}, {3, 36}, {3, 60}, {3, 73}, {4, 45}})
        if (e < n && row * n + e < int64_t(v.size())) v[size_t(row * n + e)] = odd[k++ % 3];
    return v;
}

// The activations of Affine in double, with their limits at ±inf.
double act_at(Act a, double v, const float* f) {
    if (std::isnan(v)) return v;
    const double inf = std::numeric_limits<double>::infinity();
    if (a == Act::fitted) return act_at(Act::silu, v * f[0] + f[1], f) + (v * f[2] + f[3]);
    if (std::isinf(v)) switch (a) {
            case Act::relu:
            case Act::gelu_erf:
            case Act::silu: return v > 0 ? inf : 0.0;
            case Act::tanh: return v > 0 ? 1.0 : -1.0;
            case Act::sigmoid: return v > 0 ? 1.0 : 0.0;
            default: return v;
        }
    return act_of(a, v, f);
}

void expect_same(double want, float got, const std::string& where) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << where << ": got " << got;
    } else if (std::isinf(want)) {
        EXPECT_EQ(double(got), want) << where;
    } else {
        EXPECT_NEAR(got, want, 2e-5 * (1.0 + std::fabs(want))) << where;
    }
}

TEST(NonFinite, ExpOfEveryFloat) {
    EXPECT_TRUE(std::isnan(exp_of(k_nan)));
    EXPECT_TRUE(std::isnan(exp_of(-k_nan)));
    EXPECT_EQ(exp_of(k_inf), k_inf);
    EXPECT_EQ(exp_of(-k_inf), 0.0f);
    EXPECT_EQ(exp_of(std::numeric_limits<float>::max()), exp_of(88.0f));  // finite arguments are clamped
    EXPECT_EQ(exp_of(-std::numeric_limits<float>::max()), exp_of(-87.0f));
    for (float x = -87.0f; x <= 88.0f; x += 0.37f)
        ASSERT_NEAR(exp_of(x), std::exp(double(x)), 2e-7 * std::exp(double(x))) << x;
}

TEST(NonFinite, ElementwiseNodesGiveNaNAndLimits) {
    const int64_t C = 37, R = 5;
    const float fit[4] = {0.7f, -0.3f, -0.01f, 0.13f};
    for (int threads : {1, 3, 8}) {
        for (Act act : {Act::relu, Act::gelu_erf, Act::silu, Act::tanh, Act::sigmoid, Act::fitted, Act::none}) {
            bt::Tensors t(16);
            ggml_tensor* x = t.input({C, R}, with_non_finite(t, {C, R}, 4.0f));
            Affine a;
            a.act = act;
            std::copy(fit, fit + 4, a.fitted);
            const std::vector<float> got = t.compute(affine(t.ctx, x, a), threads);
            for (size_t i = 0; i < got.size(); ++i)
                expect_same(act_at(act, t.host(x)[i], fit), got[i],
                            "act " + std::to_string(int(act)) + " entry " + std::to_string(i) + " threads " +
                                std::to_string(threads));
        }
        bt::Tensors t(16);
        ggml_tensor* h = t.input({2 * C, R}, with_non_finite(t, {2 * C, R}, 4.0f));
        ggml_tensor* a = ggml_view_2d(t.ctx, h, C, R, h->nb[1], 0);
        ggml_tensor* g = ggml_view_2d(t.ctx, h, C, R, h->nb[1], size_t(C) * sizeof(float));
        const std::vector<float>& hv = t.host(h);
        const auto sig = [](double u) { return act_at(Act::sigmoid, u, nullptr); };
        const auto gate = [&](double av, double gv) { return std::isnan(gv) ? gv : av * sig(gv); };
        const std::vector<float> ms = t.compute(mul_sigmoid(t.ctx, a, g), threads);
        const std::vector<float> glu = t.compute(sigmoid_glu(t.ctx, h), threads);
        for (int64_t r = 0; r < R; ++r)
            for (int64_t i = 0; i < C; ++i) {
                const double av = hv[size_t(r * 2 * C + i)], gv = hv[size_t(r * 2 * C + C + i)];
                const std::string where = "row " + std::to_string(r) + " entry " + std::to_string(i);
                expect_same(gate(av, gv), ms[size_t(r * C + i)], "gate " + where);
                expect_same(gate(av, gv), glu[size_t(r * C + i)], "glu " + where);
            }
        for (Pointwise f : {Pointwise::tanh, Pointwise::sigmoid}) {
            const std::vector<float> got = t.compute(pointwise(t.ctx, h, f), threads);
            for (size_t i = 0; i < got.size(); ++i)
                expect_same(act_at(f == Pointwise::tanh ? Act::tanh : Act::sigmoid, hv[i], nullptr), got[i],
                            "pointwise entry " + std::to_string(i));
        }
    }
}

// Row reductions: a row holding NaN gives NaN throughout; rows without
// non-finite entries are untouched. The step attention: a query holding NaN
// turns its own result to NaN, the other queries' stay finite.
TEST(NonFinite, ReductionsAndStepAttentionPassNaNOn) {
    const int64_t C = 37, R = 5;
    bt::Tensors t(16);
    std::vector<float> v = with_non_finite(t, {C, R}, 2.0f);
    for (float& x : v) x = std::isinf(x) ? k_nan : x;  // NaN only: inf in a norm is IEEE arithmetic's NaN too
    ggml_tensor* x = t.input({C, R}, v);
    const auto row_has_nan = [&](int64_t r) {
        return std::any_of(v.begin() + r * C, v.begin() + (r + 1) * C, [](float e) { return std::isnan(e); });
    };
    for (int kind = 0; kind < 2; ++kind) {
        const std::vector<float> got =
            t.compute(kind == 0 ? fused_layer_norm(t.ctx, x, nullptr, nullptr, 1e-5f) : fused_rms_norm(t.ctx, x, nullptr, 1e-6f), 3);
        for (int64_t r = 0; r < R; ++r)
            for (int64_t i = 0; i < C; ++i) {
                const float g = got[size_t(r * C + i)];
                EXPECT_EQ(std::isnan(g), row_has_nan(r)) << "norm " << kind << " row " << r << " entry " << i;
                EXPECT_FALSE(std::isinf(g)) << "norm " << kind << " row " << r << " entry " << i;
            }
    }
    // The sum over time of [C, R]: a channel with NaN is NaN, with +inf alone +inf.
    ggml_tensor* y = t.input({C, R}, with_non_finite(t, {C, R}, 2.0f));
    const std::vector<float> sums = t.compute(sum_over_time(t.ctx, y, 0.5f), 4);
    for (int64_t i = 0; i < C; ++i) {
        double want = 0;
        for (int64_t r = 0; r < R; ++r) want += t.host(y)[size_t(r * C + i)];
        expect_same(0.5 * want, sums[size_t(i)], "channel " + std::to_string(i));
    }
    // Head 0 of query position 1 holds a NaN.
    const int64_t d = 64, H = 2, T = 4, n = 9;
    ggml_tensor* q = t.rand({d, T, H, 1}, GGML_TYPE_F32, 1.0f);
    static_cast<float*>(q->data)[1 * d + 5] = k_nan;  // head 0, position 1
    ggml_tensor* k = t.rand({d, n, H, 1}, GGML_TYPE_F16, 1.0f);
    ggml_tensor* vv = t.rand({d, n, H, 1}, GGML_TYPE_F16, 1.0f);
    ggml_tensor* o = step_attention(t.ctx, q, k, vv, nullptr, 0.125f);
    ASSERT_NE(o, nullptr);
    const std::vector<float> att = t.compute(o, 4);  // [d, H, T]
    for (int64_t p = 0; p < T; ++p)
        for (int64_t hh = 0; hh < H; ++hh)
            for (int64_t c = 0; c < d; ++c) {
                const float g = att[size_t((p * H + hh) * d + c)];
                EXPECT_EQ(std::isnan(g), p == 1 && hh == 0) << p << " " << hh << " " << c;
                EXPECT_FALSE(std::isinf(g)) << p << " " << hh << " " << c;
            }
}

// Heads read as a strided view of a wider row, one table row per frame
// broadcast over the heads, on thread counts that split the rows unevenly.
TEST(RotateHalf, EveryHeadTurnedByItsFramesTable) {
    const int64_t d = 8, heads = 3, T = 7, W = heads * d + 5;
    bt::Tensors t(16);
    ggml_tensor* h = t.rand({W, T}, GGML_TYPE_F32, 2.0f);
    ggml_tensor* c = t.rand({d, 1, T});
    ggml_tensor* s = t.rand({d, 1, T});
    const std::vector<float>&hv = t.host(h), &cv = t.host(c), &sv = t.host(s);
    ggml_tensor* x = ggml_view_3d(t.ctx, h, d, heads, T, size_t(d) * sizeof(float), h->nb[1], sizeof(float));
    for (int threads : {1, 4, 5}) {
        const std::vector<float> got = t.compute(rotate_half(t.ctx, x, c, s), threads);
        for (int64_t r = 0; r < T; ++r)
            for (int64_t k = 0; k < heads; ++k)
                for (int64_t i = 0; i < d; ++i) {
                    const float* row = hv.data() + r * W + 1 + k * d;
                    const int64_t j = i < d / 2 ? i + d / 2 : i - d / 2;
                    const double want = double(row[i]) * cv[size_t(r * d + i)] + double(row[j]) * sv[size_t(r * d + i)];
                    ASSERT_NEAR(got[size_t((r * heads + k) * d + i)], want, 1e-5)
                        << r << " " << k << " " << i << " threads " << threads;
                }
    }
}

// The index ggml_argmax gives, on thread counts that split the rows unevenly:
// ties within and across the threads' shares, NaN entries (first, inside and
// last in a row), rows with no finite entry, one-entry rows, several rows at once.
TEST(Argmax, FirstLargestEntryOfEveryRow) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int64_t n, rows;
        int threads;
        std::vector<std::pair<int64_t, float>> set;  // (element, value) written over the random values
    };
    const Case cases[] = {
        {151936, 1, 8, {}},
        {1000, 1, 3, {{10, 9.0f}, {990, 9.0f}}},   // a tie across shares
        {1000, 1, 4, {{999, 9.0f}, {0, nan}}},
        {1000, 1, 4, {{100, 9.0f}, {500, nan}, {600, 0.5f}}},
        {1000, 1, 4, {{100, 9.0f}, {999, nan}}},
        {7, 3, 8, {{4, 5.0f}, {9, 5.0f}, {20, 5.0f}}},
        {1, 2, 5, {}},
        {300, 1, 6, {}},  // every entry -inf
        {130, 2, 65, {{129, 3.0f}, {131, 3.0f}}},  // more threads than slots
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " x " << c.rows << " threads " << c.threads);
        bt::Tensors t(16);
        std::vector<float> v(size_t(c.n * c.rows));
        for (size_t i = 0; i < v.size(); ++i) v[i] = c.n == 300 ? -inf : float((i * 7919) % 1013) / 1013.0f;
        for (const auto& [i, x] : c.set) v[size_t(i)] = x;
        ggml_tensor* x = t.input({c.n, c.rows}, v);
        const std::vector<float> unused = t.compute(ggml_cont(t.ctx, x), 1);
        ggml_tensor* ours = argmax(t.ctx, x);
        ggml_tensor* theirs = ggml_argmax(t.ctx, x);
        ggml_cgraph* gf = ggml_new_graph(t.ctx);
        ggml_build_forward_expand(gf, ours);
        ggml_build_forward_expand(gf, theirs);
        ASSERT_EQ(ggml_graph_compute_with_ctx(t.ctx, gf, c.threads), GGML_STATUS_SUCCESS);
        ASSERT_EQ(ours->type, GGML_TYPE_I32);
        ASSERT_EQ(ggml_nelements(ours), c.rows);
        for (int64_t r = 0; r < c.rows; ++r)
            EXPECT_EQ(static_cast<const int32_t*>(ours->data)[r], static_cast<const int32_t*>(theirs->data)[r])
                << "row " << r;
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
