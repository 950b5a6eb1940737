/*
 * Checks the graph-building helpers against plain loops in double precision. A fixture gives each
 * test its own ggml context, fills input tensors from a seeded generator and keeps a host copy of
 * their values. A test passes the tensors to a helper, computes the resulting node on the CPU and
 * compares it with a reference worked out from the host copies, so those copies must match what
 * the tensors hold. The mask tests compute or widen F16 results themselves, because the common run
 * path takes F32 only. The last test needs no graph and sets environment variables through a guard
 * that restores them.
 */
#include "graph/conformer_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/graph_ops.h"

namespace ravlin::conformer {
namespace {

// A ggml context on host memory; graphs are computed on the CPU.
class Graph : public ::testing::Test {
protected:
    // The zeroed parameters leave no_alloc false, so a new tensor has its data at once and can be
    // filled before any graph exists. The 64 MiB pool also holds graphs and their work buffers,
    // and nothing returns to it before TearDown: a loop over cases adds up all their tensors.
    void SetUp() override {
        ggml_init_params p{};
        p.mem_size = 64u << 20;
        ctx = ggml_init(p);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // Tensor of the given extents with deterministic values in [-1, 1].
    ggml_tensor* tensor(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        // Missing trailing extents become 1, so {D, T} stands for [D, T, 1, 1]. The vector is a
        // by-value copy, and the caller's extents stay as they are.
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        std::vector<float> v(ggml_nelements(t));
        // Values follow the order of the draws. An extra or moved tensor() call changes the
        // contents of the tensors created after it in the same test.
        for (float& x : v) x = u(rng);
        if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
            // Reading the stored values back puts the F16 rounding into the host copy too. Near 1
            // that rounding can reach about 2.4e-4, far more than the 1e-5 allowed in most
            // comparisons, so a reference fed the unrounded values would fail.
            ggml_fp16_to_fp32_row(static_cast<ggml_fp16_t*>(t->data), v.data(), ggml_nelements(t));  // as stored
        } else {
            std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        }
        // Keyed by the tensor's address. Views and tensors made directly through ggml have no
        // entry, and values() throws for them. A test that writes into t->data afterwards has to
        // update this entry as well.
        host[t] = v;
        return t;
    }
    // Host copy of an input tensor (F16 values widened).
    const std::vector<float>& values(ggml_tensor* t) { return host.at(t); }

    // Computes `out` with all it depends on and returns a flat copy. The copy ignores strides,
    // hence the contiguity check; callers wrap a strided view in ggml_cont first. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<float> run(ggml_tensor* out) {
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        // Two threads, so that the custom nodes which split their rows by thread index are run
        // with a real split.
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(ggml_is_contiguous(out));
        EXPECT_EQ(out->type, GGML_TYPE_F32);
        std::vector<float> r(ggml_nelements(out));
        std::memcpy(r.data(), out->data, r.size() * sizeof(float));
        return r;
    }

    static void expect_shape(const ggml_tensor* t, std::vector<int64_t> ne) {
        ne.resize(4, 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t->ne[i], ne[i]) << "axis " << i;
    }
    // The tolerance is absolute, and 0 demands equal values. A NaN fails as well, since its
    // distance is not below any bound. ASSERT leaves only this function, so the calling test goes
    // on after a mismatch.
    static void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
    }

    ggml_context* ctx = nullptr;
    // The fixed seed, with a new fixture object for each test, makes a test's inputs independent
    // of which other tests ran before it.
    std::mt19937 rng{5};
    std::uniform_real_distribution<float> u{-1.0f, 1.0f};
    std::map<ggml_tensor*, std::vector<float>> host;
};

// ---- references in double --------------------------------------------------------

std::vector<double> ref_layer_norm(const std::vector<float>& x, int D, const std::vector<float>& w,
                                   const std::vector<float>* b) {
    // Normalises each row of D values by itself. The variance is divided by D, not D - 1, and 1e-5
    // is added under the root, which also keeps a constant row from dividing by zero.
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / D; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < D; ++i) mean += x[r * D + i] / double(D);
        for (int i = 0; i < D; ++i) var += (x[r * D + i] - mean) * (x[r * D + i] - mean) / D;
        for (int i = 0; i < D; ++i)
            y[r * D + i] = (x[r * D + i] - mean) / std::sqrt(var + 1e-5) * w[i] + (b ? (*b)[i] : 0.0);
    }
    return y;
}

// y = W x (+ b) for rows of x; W is [in, out] in ggml order.
std::vector<double> ref_linear(const std::vector<double>& x, int in, const std::vector<float>& W, int out,
                               const std::vector<float>* b) {
    // The first ggml extent varies fastest, so the `in` weights of output o lie together from W[o
    // * in]. A tensor made as {in, out} can be passed as it is.
    const size_t rows = x.size() / in;
    std::vector<double> y(rows * out);
    for (size_t r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[o] : 0.0;
            for (int i = 0; i < in; ++i) s += W[o * in + i] * x[r * in + i];
            y[r * out + o] = s;
        }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Convolution over a [W, H, IC, N] input with a [KW, KH, IC(or 1), OC] kernel;
// depthwise when `depthwise` (OC = IC, one input channel per output channel).
std::vector<double> ref_conv2d(const std::vector<float>& x, int W, int H, int IC, int N, const std::vector<float>& k,
                               int KW, int KH, int OC, int s0, int s1, int p0, int p1, int d0, int d1, bool depthwise,
                               int& OW, int& OH) {
    // Both extents are written through the reference parameters, so callers can use them only
    // after this call. With W = 9, KW = 3, stride 2, padding 1 and dilation 1: (9 + 2 - 2 - 1) / 2
    // + 1 = 5.
    OW = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    OH = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    std::vector<double> y(static_cast<size_t>(OW) * OH * OC * N);
    // A depthwise kernel has one input channel per output channel; the loop over c then runs once
    // and the input channel is taken from oc instead.
    const int kic = depthwise ? 1 : IC;
    for (int n = 0; n < N; ++n)
        for (int oc = 0; oc < OC; ++oc)
            for (int oh = 0; oh < OH; ++oh)
                for (int ow = 0; ow < OW; ++ow) {
                    double s = 0;
                    for (int c = 0; c < kic; ++c)
                        for (int kh = 0; kh < KH; ++kh)
                            for (int kw = 0; kw < KW; ++kw) {
                                // With padding 1 and dilation 1, output 0 reads input columns -1,
                                // 0 and 1. The kernel is applied unflipped, as ggml does.
                                const int iw = ow * s0 - p0 + kw * d0, ih = oh * s1 - p1 + kh * d1;
                                // Skipping a tap outside the input gives the same sum as zero
                                // padding.
                                if (iw < 0 || iw >= W || ih < 0 || ih >= H) continue;
                                const int ic = depthwise ? oc : c;
                                s += k[((oc * kic + c) * KH + kh) * KW + kw] * x[((n * IC + ic) * H + ih) * W + iw];
                            }
                    y[((n * OC + oc) * OH + oh) * OW + ow] = s;
                }
    return y;
}

// ---- layer norm and feed-forwards ------------------------------------------------

TEST_F(Graph, LayerNormFeedForwardAndMacaron) {
    // The three extents differ, so a swapped axis in a weight or a result shows up as a wrong size
    // or wrong values.
    const int D = 8, T = 5, Hd = 12;
    for (bool biases : {false, true}) {
        SCOPED_TRACE(biases ? "with biases" : "without biases");
        ggml_tensor* x = tensor({D, T});
        ggml_tensor* nw = tensor({D});
        ggml_tensor* nb = biases ? tensor({D}) : nullptr;
        ggml_tensor* w1 = tensor({D, Hd});
        ggml_tensor* b1 = biases ? tensor({Hd}) : nullptr;
        ggml_tensor* w2 = tensor({Hd, D});
        ggml_tensor* b2 = biases ? tensor({D}) : nullptr;
        // The returned pointers stay valid while more tensors are created, because std::map does
        // not move its elements on insertion. A missing bias becomes null, which the references
        // read as no bias.
        auto opt = [&](ggml_tensor* t) { return t ? &values(t) : nullptr; };

        const auto ln = ref_layer_norm(values(x), D, values(nw), opt(nb));
        expect_close(run(layer_norm(ctx, x, nw, nb)), ln, 1e-5);

        // Takes its input as an argument so that one reference serves twice: on the raw x for the
        // plain feed-forward and on the normalised rows for the macaron form.
        auto ff_ref = [&](const std::vector<double>& in) {
            auto h = ref_linear(in, D, values(w1), Hd, opt(b1));
            for (double& v : h) v = silu(v);
            return ref_linear(h, Hd, values(w2), D, opt(b2));
        };
        const std::vector<double> xd(values(x).begin(), values(x).end());
        expect_close(run(feed_forward(ctx, x, w1, b1, w2, b2)), ff_ref(xd), 1e-5);

        auto mac = ff_ref(ln);
        // The residual is x before normalisation, while the branch was fed the normalised rows.
        // The half applies to the whole branch, including its last bias.
        for (size_t i = 0; i < mac.size(); ++i) mac[i] = xd[i] + 0.5 * mac[i];
        ggml_tensor* y = macaron_ff_residual(ctx, x, nw, nb, w1, b1, w2, b2);
        expect_shape(y, {D, T});
        expect_close(run(y), mac, 1e-5);
    }
}

// ---- relative shift --------------------------------------------------------------

TEST_F(Graph, RelShiftIsThePadAndReshapeShift) {
    const int a = 7, b = 4, c = 2;
    ggml_tensor* s = tensor({a, b, c});
    ggml_tensor* y = rel_shift(ctx, s);
    expect_shape(y, {a, b, c});
    // Output element q of each [a, b] slice is element q + b of the slice
    // padded with one leading zero per row of a + 1.
    const auto& v = values(s);
    std::vector<double> want(v.size());
    for (int k = 0; k < c; ++k)
        for (int q = 0; q < a * b; ++q) {
            // With a = 7 and b = 4, q = 0 gives p = 4, row 0, column 4, which is score 3 of the
            // first row. q = 7 gives p = 11, row 1, column 3, which is score 2 of the second row:
            // each row starts one score earlier. q = 4 gives p = 8 and column 0, a padding zero.
            const int p = q + b, row = p / (a + 1), col = p % (a + 1);
            want[k * a * b + q] = col == 0 ? 0.0 : v[k * a * b + row * a + col - 1];
        }
    // The shift only moves values and inserts zeros, so the match must be exact.
    expect_close(run(y), want, 0);
}

// The strided view reads what the pad-and-reshape shift puts in the first T
// columns of a [2T - 1, T] score matrix; one query reads its row as it stands.
TEST_F(Graph, RelShiftViewIsTheShiftWithoutACopy) {
    // T = 1 takes the branch of rel_shift_view that sets its row stride from T_kv; the larger
    // sizes step by one row less one element.
    for (int T : {1, 2, 5}) {
        SCOPED_TRACE(T);
        // 2T - 1 scores per row is the shortest length the view accepts for T queries and T keys.
        ggml_tensor* s = tensor({2 * T - 1, T, 3});
        ggml_tensor* shifted = rel_shift(ctx, s);
        // Columns past T hold the part of the pad-and-reshape result that the view does not cover,
        // including the padding zeros, so only the first T are compared.
        ggml_tensor* first = ggml_cont(ctx, ggml_view_4d(ctx, shifted, T, T, 3, 1, shifted->nb[1], shifted->nb[2],
                                                         shifted->nb[3], 0));
        const std::vector<float> want = run(first);
        // For T = 5 the view starts at element 4 and steps 8 elements between rows of 9, so row i
        // begins at its own score 4 - i. Those rows are not packed, and ggml_cont lays them out
        // for run().
        expect_close(run(ggml_cont(ctx, rel_shift_view(ctx, s, T))), std::vector<double>(want.begin(), want.end()), 0);
    }
}

// The position scores of rel_pos_mask_f16 in double, each row less its largest,
// [T_kv, T_q, H, B]; q rows `cols` floats apart, starting `q_cols` in.
std::vector<double> shifted_scores(const std::vector<float>& sv, const std::vector<float>& bv,
                                   const std::vector<float>& pv, int d_h, int H, int T_q, int T_kv, int B, int cols,
                                   int q_cols, float scale) {
    const int d = d_h * H;
    std::vector<double> out(size_t(T_kv) * T_q * H * B);
    for (int b = 0; b < B; ++b)
        for (int h = 0; h < H; ++h)
            for (int i = 0; i < T_q; ++i) {
                double* row = out.data() + ((size_t(b) * H + h) * T_q + i) * T_kv;
                for (int j = 0; j < T_kv; ++j) {
                    double s = 0;
                    for (int c = 0; c < d_h; ++c) {
                        // The bias is added before scaling, and q is addressed by the full row
                        // width `cols`, which exceeds d when q is a slice of a wider tensor.
                        const double qc = (sv[(b * T_q + i) * cols + q_cols + h * d_h + c] + double(bv[h * d_h + c])) *
                                          double(scale);
                        // With T_q = 5 and T_kv = 4, query 0 reads table rows 4 to 7 and query 4
                        // reads rows 0 to 3, so the table needs at least T_q + T_kv - 1 = 8 rows.
                        s += qc * pv[(T_q - 1 - i + j) * d + h * d_h + c];
                    }
                    row[j] = s;
                }
                // Taken over the finished row, so the largest entry becomes 0 and the others are
                // negative or zero, as in the helper's output.
                const double top = *std::max_element(row, row + T_kv);
                for (int j = 0; j < T_kv; ++j) row[j] -= top;
            }
    return out;
}

// The relative-position mask: the shifted scores of the scaled, biased queries
// against the table, in F16, for vector and scalar head widths, odd and single
// query rows, longer tables, and queries read out of a wider stacked product.
TEST_F(Graph, RelPosMaskIsTheShiftedPositionScoresInF16) {
    struct Case {
        int d_h, H, T_q, T_kv, B, extra_rows, q_cols;
    };
    // Head width 6 is no multiple of 8 and stays on the scalar path even in an AVX2 build. T_q =
    // 33 makes five groups of up to 8 query rows, the last with a single row; its first group
    // reads table rows 25 to 64, 40 in all, and so needs two slices of 32.
    for (const Case k : {Case{64, 2, 7, 7, 1, 0, 0}, Case{64, 3, 6, 9, 2, 3, 128}, Case{6, 2, 5, 4, 1, 2, 6},
                         Case{8, 1, 1, 5, 1, 0, 0}, Case{16, 2, 33, 33, 1, 0, 64}}) {
        SCOPED_TRACE(testing::Message() << k.d_h << "x" << k.H << " T_q " << k.T_q << " T_kv " << k.T_kv);
        // For the second case d = 64 * 3 = 192, L = 6 + 9 - 1 + 3 = 17 and cols = 192 + 128 = 320.
        const int d = k.d_h * k.H, L = k.T_q + k.T_kv - 1 + k.extra_rows, cols = d + k.q_cols;
        ggml_tensor* stacked = tensor({cols, k.T_q, k.B});
        // The view keeps the strides of the wide tensor, so with a non-zero q_cols its rows are
        // not adjacent. The helper has to step by nb[1] and nb[2] rather than by the row length.
        ggml_tensor* q = ggml_view_3d(ctx, stacked, d, k.T_q, k.B, stacked->nb[1], stacked->nb[2],
                                      static_cast<size_t>(k.q_cols) * sizeof(float));
        ggml_tensor* bias = tensor({k.d_h, k.H});
        ggml_tensor* pp = tensor({d, L});
        const float scale = 0.125f;
        ggml_tensor* m = rel_pos_mask_f16(ctx, q, bias, pp, k.T_kv, scale);
        ASSERT_NE(m, nullptr);
        expect_shape(m, {k.T_kv, k.T_q, k.H, k.B});
        ASSERT_EQ(m->type, GGML_TYPE_F16);
        // run() insists on an F32 result, so the F16 mask is computed here, on three threads, and
        // widened afterwards.
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, m);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
        std::vector<float> got(static_cast<size_t>(ggml_nelements(m)));
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(m->data), got.data(), ggml_nelements(m));
        const std::vector<double> want = shifted_scores(values(stacked), values(bias), values(pp), k.d_h, k.H, k.T_q,
                                                        k.T_kv, k.B, cols, k.q_cols, scale);
        // Rounding to F16 costs up to about 4.9e-4 of a value, which the relative term covers. The
        // absolute term is for entries close to 0.
        for (size_t e = 0; e < want.size(); ++e)
            ASSERT_NEAR(got[e], want[e], 1e-3 * std::fabs(want[e]) + 1e-5) << "entry " << e;
    }
    // A table too short for the shift is refused.
    ggml_tensor* q = tensor({8, 4});
    // Four queries and four keys need 4 + 4 - 1 = 7 table rows and get 6. The other shapes and
    // types fit, so the length alone causes the refusal.
    EXPECT_EQ(rel_pos_mask_f16(ctx, q, tensor({4, 2}), tensor({8, 6}), 4, 1.0f), nullptr);
}

// Scores far beyond F16's range (corrupt weights) keep their differences in the
// mask, and flash attention over it stays finite and equals the F32 softmax.
TEST_F(Graph, RelPosMaskBeyondF16RangeStaysFinite) {
    const int d_h = 8, H = 2, T_q = 6, T_kv = 6, d = d_h * H, L = T_q + T_kv - 1;
    ggml_tensor* q = tensor({d, T_q});
    ggml_tensor* bias = tensor({d_h, H});
    ggml_tensor* pp = tensor({d, L});
    // Every score near ±(300 · 400 · 1.5) = ±180000, differing by a few hundred.
    auto* qd = static_cast<float*>(q->data);
    auto* pd = static_cast<float*>(pp->data);
    // Subtracting the bias here cancels the one the helper adds, leaving ±300 in the first
    // component of each head. The remaining components stay small.
    for (int i = 0; i < T_q; ++i)
        for (int h = 0; h < H; ++h) qd[i * d + h * d_h] = (h == 0 ? 300.0f : -300.0f) - static_cast<float*>(bias->data)[h * d_h];
    // One table row further changes a score by 300 * 1.5 = 450, so a row of six spans about 2250.
    // That fits F16, whose largest finite value is 65504, while the scores themselves do not.
    for (int t = 0; t < L; ++t)
        for (int h = 0; h < H; ++h) pd[t * d + h * d_h] = 400.0f + static_cast<float>(t);
    // The values were written past tensor(), so the host copies are replaced here; otherwise the
    // reference would use the earlier random numbers.
    host[q].assign(qd, qd + ggml_nelements(q));
    host[pp].assign(pd, pd + ggml_nelements(pp));
    const float scale = 1.5f;
    ggml_tensor* m = rel_pos_mask_f16(ctx, q, bias, pp, T_kv, scale);
    ASSERT_NE(m, nullptr);
    // The reshape gives [d_h, H, T_q] and the permutation [d_h, T_q, H]. It only changes strides,
    // so the call below packs it with ggml_cont.
    ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_3d(ctx, tensor({d, T_q}), d_h, H, T_q), 0, 2, 1, 3);
    ggml_tensor* k = tensor({d_h, T_kv, H}, GGML_TYPE_F16);
    ggml_tensor* v = tensor({d_h, T_kv, H}, GGML_TYPE_F16);
    ggml_tensor* o = graph::attention(ctx, ggml_cont(ctx, qh), k, v, {nullptr, m}, true, 0.25f);
    // The mask is an input of the attention node, so this run computes it too. m->data may be read
    // only after this line.
    const std::vector<float> got = run(o);
    std::vector<float> mask(static_cast<size_t>(ggml_nelements(m)));
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(m->data), mask.data(), ggml_nelements(m));

    const std::vector<double> want_mask =
        shifted_scores(values(q), values(bias), values(pp), d_h, H, T_q, T_kv, 1, d, 0, scale);
    for (size_t e = 0; e < mask.size(); ++e) {
        ASSERT_TRUE(std::isfinite(mask[e])) << "mask entry " << e;
        // The 0.5 allows for float rounding in scores near 180000, where neighbouring floats are
        // 1/64 apart and errors build up before the subtraction. The relative term covers the F16
        // step.
        ASSERT_NEAR(mask[e], want_mask[e], 1e-3 * std::fabs(want_mask[e]) + 0.5) << "mask entry " << e;
    }
    // softmax(0.25 · k·q + mask) · v per head and query row, in double.
    const std::vector<float>& qv = host.at(qh->src[0]->src[0]);
    const std::vector<float>& kv = values(k);
    const std::vector<float>& vv = values(v);
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < T_q; ++i) {
            std::vector<double> w(T_kv);
            for (int j = 0; j < T_kv; ++j) {
                double s = 0;
                for (int c = 0; c < d_h; ++c) s += double(qv[i * d + h * d_h + c]) * kv[(h * T_kv + j) * d_h + c];
                // Uses the mask as computed, not want_mask, so its F16 rounding does not count
                // against the attention result.
                w[j] = 0.25 * s + mask[(size_t(h) * T_q + i) * T_kv + j];
            }
            const double top = *std::max_element(w.begin(), w.end());
            double sum = 0;
            // Replaces each score by its weight while summing. With the largest score removed
            // first, the biggest weight is exp(0) = 1, so nothing overflows and the sum is at
            // least 1.
            for (double& x : w) sum += x = std::exp(x - top);
            for (int c = 0; c < d_h; ++c) {
                double y = 0;
                for (int j = 0; j < T_kv; ++j) y += w[j] / sum * vv[(h * T_kv + j) * d_h + c];
                // In the result the heads of one query row lie side by side, whereas the keys,
                // values and mask keep each head as a separate block.
                const float g = got[(size_t(i) * H + h) * d_h + c];
                ASSERT_TRUE(std::isfinite(g)) << "h " << h << " i " << i << " c " << c;
                EXPECT_NEAR(g, y, 2e-3) << "h " << h << " i " << i << " c " << c;
            }
        }
}

// ---- convolutions ------------------------------------------------------------------

TEST_F(Graph, Conv2dMatchesDirectConvolution) {
    struct Case { int W, H, IC, N, KW, KH, OC, s0, s1, p0, p1, d0, d1; ggml_type kt; };
    // Taps per output are KW * KH * IC: 27 is padded by 5 to 32, 12 by 4 to 16, and 16 stays. The
    // cases with one input channel go through the threaded depthwise node instead. One item and
    // two items end in different final reshapes.
    const Case cases[] = {
        {9, 7, 3, 2, 3, 3, 4, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},  // subsampling-style stride 2
        {8, 6, 2, 1, 3, 2, 3, 1, 1, 0, 1, 2, 1, GGML_TYPE_F32},  // dilation, uneven padding
        {9, 7, 3, 2, 3, 3, 4, 2, 2, 1, 1, 1, 1, GGML_TYPE_F16},
        {10, 8, 1, 1, 3, 3, 5, 2, 2, 1, 1, 1, 1, GGML_TYPE_F16},  // one input channel, as the front's first
        {11, 9, 1, 2, 3, 3, 4, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},  // one input channel, two items
        {5, 4, 16, 2, 1, 1, 3, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32},  // taps in whole vectors: no padding
    };
    for (const Case& c : cases) {
        ggml_tensor* k = tensor({c.KW, c.KH, c.IC, c.OC}, c.kt);
        ggml_tensor* x = tensor({c.W, c.H, c.IC, c.N});
        int OW = 0, OH = 0;
        const auto want = ref_conv2d(values(x), c.W, c.H, c.IC, c.N, values(k), c.KW, c.KH, c.OC, c.s0, c.s1, c.p0,
                                     c.p1, c.d0, c.d1, false, OW, OH);
        ggml_tensor* y = conv_2d_f32(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        expect_shape(y, {OW, OH, c.OC, c.N});
        // The bound is the same for F16 kernels, because the helper widens them to F32 without
        // loss and leaves the input in F32.
        expect_close(run(y), want, 1e-5);
    }
}

TEST_F(Graph, DepthwiseConv2dBothConstructions) {
    struct Case { int W, H, C, N, KW, KH, s0, s1, p0, p1, d0, d1; ggml_type kt; };
    // The packed geometry has ten bits per value, at most 1023. Padding 1030 therefore makes the
    // threaded node return null and sends conv_2d_dw_f32 to its im2col form.
    const Case cases[] = {
        {10, 6, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1, GGML_TYPE_F32},
        {9, 5, 4, 1, 5, 1, 2, 1, 2, 0, 1, 1, GGML_TYPE_F32},
        {10, 6, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1, GGML_TYPE_F16},
        {13, 11, 5, 2, 3, 3, 2, 2, 1, 1, 1, 1, GGML_TYPE_F16},  // the subsampling's stride 2
        {12, 9, 2, 1, 3, 2, 3, 2, 0, 2, 2, 3, GGML_TYPE_F32},   // dilation, padding on one axis
        {4, 3, 2, 1, 3, 3, 1, 1, 1030, 1, 1, 1, GGML_TYPE_F32},  // a padding beyond the packed geometry
    };
    for (const Case& c : cases) {
        ggml_tensor* k = tensor({c.KW, c.KH, 1, c.C}, c.kt);
        ggml_tensor* x = tensor({c.W, c.H, c.C, c.N});
        int OW = 0, OH = 0;
        const auto want = ref_conv2d(values(x), c.W, c.H, c.C, c.N, values(k), c.KW, c.KH, c.C, c.s0, c.s1, c.p0,
                                     c.p1, c.d0, c.d1, true, OW, OH);
        for (bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "direct" : "threaded");
            ggml_tensor* y = direct ? conv_2d_dw_direct_f32(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1)
                                    : conv_2d_dw_f32(ctx, k, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            expect_shape(y, {OW, OH, c.C, c.N});
            expect_close(run(y), want, 1e-5);  // the input is never rounded to the kernel's type
        }
    }
}

TEST_F(Graph, Conv1dBatchOfOneAndTwoGiveTheSameItems) {
    const int T = 11, IC = 3, OC = 5, K = 3, s = 1, p = 1, d = 2;
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(kt == GGML_TYPE_F16 ? "F16 kernel" : "F32 kernel");
        ggml_tensor* k = tensor({K, IC, OC}, kt);
        ggml_tensor* x2 = tensor({T, IC, 2});
        // The first item alone.
        ggml_tensor* x1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, IC, 1);
        // Items are on the slowest axis, so the first T * IC floats are exactly item 0. x1 has no
        // host copy; its expected result is the first half of the reference.
        std::memcpy(x1->data, x2->data, T * IC * sizeof(float));
        int OT = 0, OH = 0;
        // A 1-D convolution is treated as a 2-D one of height 1 with a kernel of height 1, so OH
        // is 1.
        const auto want = ref_conv2d(values(x2), T, 1, IC, 2, values(k), K, 1, OC, s, 1, p, 0, d, 1, false, OT, OH);
        // conv_1d_f32 gathers the input columns in the kernel's type, so an F16 kernel rounds the
        // input as well. The reference uses the unrounded input, hence the wider bound.
        const double tol = kt == GGML_TYPE_F16 ? 5e-3 : 1e-5;
        // One item and several take separate branches, with the operands of the product swapped
        // and a transposition after the batched one. Both must give the same numbers for item 0.
        ggml_tensor* y1 = conv_1d_f32(ctx, k, x1, s, p, d);
        ggml_tensor* y2 = conv_1d_f32(ctx, k, x2, s, p, d);
        expect_shape(y1, {OT, OC, 1});
        expect_shape(y2, {OT, OC, 2});
        const auto r1 = run(y1), r2 = run(y2);
        expect_close(r2, want, tol);
        expect_close(r1, std::vector<double>(want.begin(), want.begin() + OT * OC), tol);
    }
}

TEST_F(Graph, DepthwiseConv1dBothBatchPaths) {
    const int T = 13, C = 4, K = 5, s = 1, p = 2, d = 1;
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int B : {1, 3}) {
            SCOPED_TRACE(std::string(kt == GGML_TYPE_F16 ? "F16" : "F32") + " batch " + std::to_string(B));
            ggml_tensor* k = tensor({K, 1, C}, kt);
            ggml_tensor* x = tensor({T, C, B});
            int OT = 0, OH = 0;
            const auto want = ref_conv2d(values(x), T, 1, C, B, values(k), K, 1, C, s, 1, p, 0, d, 1, true, OT, OH);
            ggml_tensor* y = conv_1d_dw_f32(ctx, k, x, s, p, d);
            expect_shape(y, {OT, C, B});
            expect_close(run(y), want, kt == GGML_TYPE_F16 && B == 1 ? 5e-3 : 1e-5);
        }
    }
}

// The channels-first form against the reference: strides, padding, dilation,
// batches, results of one frame, an F16 kernel and a stride it hands on.
TEST_F(Graph, DepthwiseConv1dChannelsFirst) {
    struct Case { int T, C, B, K, s, p, d; ggml_type kt; };
    // Stride 4096 is one more than the 12 bits of the packed geometry hold. With T = 8193 it gives
    // (8193 + 2 - 2 - 1) / 4096 + 1 = 3 frames. With T = 1 and padding 1, only the middle tap
    // falls inside the input.
    const Case cases[] = {
        {13, 4, 1, 5, 1, 2, 1, GGML_TYPE_F32}, {13, 6, 3, 5, 1, 2, 1, GGML_TYPE_F32},
        {14, 5, 2, 3, 2, 1, 1, GGML_TYPE_F32}, {12, 4, 2, 3, 1, 2, 2, GGML_TYPE_F32},
        {1, 8, 2, 3, 1, 1, 1, GGML_TYPE_F32},  {3, 5, 2, 3, 1, 0, 1, GGML_TYPE_F32},
        {9, 7, 1, 9, 1, 0, 1, GGML_TYPE_F16},
        {8193, 2, 2, 3, 4096, 1, 1, GGML_TYPE_F32},  // a stride beyond what the op carries: the transposed path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << " C " << c.C << " B " << c.B << " K " << c.K << " s " << c.s
                                        << " p " << c.p << " d " << c.d);
        ggml_tensor* k = tensor({c.K, 1, c.C}, c.kt);
        ggml_tensor* x = tensor({c.C, c.T, c.B});  // channels first
        // The reference reads frames first.
        std::vector<float> xt(values(x).size());
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < c.T; ++t)
                for (int ch = 0; ch < c.C; ++ch)
                    xt[(static_cast<size_t>(b) * c.C + ch) * c.T + t] =
                        values(x)[(static_cast<size_t>(b) * c.T + t) * c.C + ch];
        int OT = 0, OH = 0;
        const auto ref = ref_conv2d(xt, c.T, 1, c.C, c.B, values(k), c.K, 1, c.C, c.s, 1, c.p, 0, c.d, 1, true, OT, OH);
        std::vector<double> want(ref.size());
        // Turns the reference back to channels first, the reverse of the loop above, with OT
        // frames in place of T.
        for (int b = 0; b < c.B; ++b)
            for (int t = 0; t < OT; ++t)
                for (int ch = 0; ch < c.C; ++ch)
                    want[(static_cast<size_t>(b) * OT + t) * c.C + ch] = ref[(static_cast<size_t>(b) * c.C + ch) * OT + t];
        ggml_tensor* y = conv_1d_dw_channels(ctx, k, x, c.s, c.p, c.d);
        expect_shape(y, {c.C, OT, c.B});
        expect_close(run(ggml_cont(ctx, y)), want, 1e-5);
        // Checked on y itself, because run() above saw only the packed copy.
        EXPECT_TRUE(ggml_is_contiguous(y));
    }
}

TEST_F(Graph, PerChannelScaleShiftAndBias) {
    const int T = 6, C = 3, B = 2;
    ggml_tensor* x = tensor({T, C, B});
    ggml_tensor* scale = tensor({C});
    ggml_tensor* shift = tensor({C});
    std::vector<double> want(T * C * B);
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < T; ++t) {
                const int i = (b * C + c) * T + t;
                want[i] = values(x)[i] * values(scale)[c] + values(shift)[c];
            }
    expect_close(run(fused_batch_norm(ctx, x, scale, shift)), want, 1e-6);

    ggml_tensor* img = tensor({4, 3, C, B});  // channels on the third axis
    ggml_tensor* bias = tensor({C});
    std::vector<double> want2(4 * 3 * C * B);
    // Each channel plane has 4 * 3 = 12 elements. Element 40 is in plane 3, and 3 % 3 = 0 makes it
    // channel 0 of the second item.
    for (size_t i = 0; i < want2.size(); ++i) want2[i] = values(img)[i] + values(bias)[(i / 12) % C];
    expect_close(run(add_conv_bias(ctx, img, bias)), want2, 1e-6);
    // Without a bias the same pointer comes back and no node is added.
    EXPECT_EQ(add_conv_bias(ctx, img, nullptr), img);
}

TEST_F(Graph, NamedTensors) {
    ggml_tensor* t = tensor({2});
    EXPECT_EQ(named(t, "enc.ln_out"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.ln_out");
    // Null passes through, so an optional tensor can be named without a check.
    EXPECT_EQ(named(nullptr, "x"), nullptr);
}

// ---- convolution switches ------------------------------------------------------------

class EnvVar {
public:
    // Sets the variable for the lifetime of the object, or removes it when value is null. The old
    // value is copied before the change, as the pointer from getenv may not survive setenv.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::string old_;
    // Tells a variable that was set to an empty string from one that was not set at all, so the
    // destructor can restore either state.
    bool had_ = false;
};

TEST(ConvSwitches, ResolveAndDetect) {
    struct Case { const char* force; const char* disable; bool fallback; bool want; };
    // Null leaves a variable unset. Force wins when both are on, while "0" and the empty string
    // count as off, so with force at "0" the disable flag still decides.
    const Case cases[] = {
        {nullptr, nullptr, true, true},  {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
        {nullptr, "1", true, false},     {"1", "1", false, true},           {"0", "1", true, false},
        {"", nullptr, false, false},
    };
    for (const Case& c : cases) {
        EnvVar f("RAVLIN_TEST_CONV_FORCE", c.force), d("RAVLIN_TEST_CONV_DISABLE", c.disable);
        EXPECT_EQ(resolve_conv_direct("RAVLIN_TEST_CONV_FORCE", "RAVLIN_TEST_CONV_DISABLE", c.fallback), c.want)
            << (c.force ? c.force : "-") << " " << (c.disable ? c.disable : "-") << " " << c.fallback;
    }

    // Clears both real switches for the rest of the test, so that settings in the surrounding
    // environment cannot change the defaults checked below.
    EnvVar on("RAVLIN_CONV_DIRECT_PW", nullptr), off("RAVLIN_CONV_NO_DIRECT_PW", nullptr);
    EXPECT_TRUE(detect_direct_pw(nullptr));
    EXPECT_TRUE(detect_direct_pw("Metal"));
    EXPECT_TRUE(detect_direct_pw("CPU"));
    // The backend is matched by substring, so a name with a device number counts as Vulkan too.
    EXPECT_FALSE(detect_direct_pw("Vulkan0"));
    {
        // The inner block ends this guard's life and unsets the variable again. Were it still set,
        // force would win over the disable flag tested next.
        EnvVar force("RAVLIN_CONV_DIRECT_PW", "1");
        EXPECT_TRUE(detect_direct_pw("Vulkan0"));
    }
    {
        EnvVar disable("RAVLIN_CONV_NO_DIRECT_PW", "1");
        EXPECT_FALSE(detect_direct_pw("CPU"));
    }
}

}  // namespace
}  // namespace ravlin::conformer
