#include "graph/step_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml.h"
#include "graph/block_test_support.h"
#include "graph/step_heads.h"

namespace ravlin::graph {
namespace {

namespace bt = ravlin::block_test;

enum class Mask { none, tail, holes, per_sequence, all };

struct Case {
    int64_t d, T, H, Hkv, B, n;
    ggml_type kv;
    Mask mask;
    int threads;
    bool cache_layout;    // keys and values as views of a [d, H_kv, n, B] cache
    bool poison = false;  // NaN keys and infinite values where every query position masks
};

// Mask value of position j for query position t of sequence b.
float mask_value(const Case& c, int64_t j, int64_t t, int64_t b) {
    const float inf = std::numeric_limits<float>::infinity();
    switch (c.mask) {
        case Mask::none: return 0.0f;
        case Mask::tail: return j < c.n - 5 + t ? 0.0f : -inf;  // causal over the last positions
        case Mask::holes: return j % 3 == 1 ? -inf : 0.0f;
        case Mask::per_sequence: return j < c.n / (b + 2) ? 0.0f : -inf;
        case Mask::all: return -inf;
    }
    return 0.0f;
}

// Every output row against softmax(scale · k·q + mask) · v in double precision,
// on thread counts that split the positions unevenly, for F16 and F32 caches,
// grouped heads that take the vector kernels (1, 2, 4, 8 per kv head) and one
// that does not (3), head widths with and without them, several positions per
// query step, sequences with their own mask rows, masks with holes and rows
// every position is masked in (zeros, as ggml's op gives). A position every
// query masks is never read: NaN keys and infinite values there change nothing.
TEST(StepAttention, MatchesTheDoublePrecisionSoftmax) {
    const Case cases[] = {
        {128, 1, 16, 8, 1, 430, GGML_TYPE_F16, Mask::tail, 8, true},
        {128, 1, 16, 8, 1, 430, GGML_TYPE_F16, Mask::tail, 1, true},
        {64, 1, 8, 8, 1, 1500, GGML_TYPE_F16, Mask::none, 5, false},
        {64, 1, 8, 2, 1, 77, GGML_TYPE_F16, Mask::holes, 3, true},
        {64, 2, 8, 1, 1, 40, GGML_TYPE_F16, Mask::tail, 4, true},
        {48, 3, 6, 2, 1, 29, GGML_TYPE_F16, Mask::tail, 2, true},
        {64, 1, 12, 4, 1, 33, GGML_TYPE_F16, Mask::none, 7, true},
        {64, 1, 16, 4, 1, 300, GGML_TYPE_F16, Mask::tail, 6, true},
        {32, 1, 4, 2, 3, 90, GGML_TYPE_F32, Mask::per_sequence, 4, true},
        {128, 1, 16, 8, 2, 64, GGML_TYPE_F16, Mask::per_sequence, 8, true},
        {64, 1, 8, 4, 3, 200, GGML_TYPE_F16, Mask::per_sequence, 15, true},
        {64, 1, 4, 2, 20, 50, GGML_TYPE_F16, Mask::per_sequence, 8, true},
        {64, 1, 4, 4, 1, 1, GGML_TYPE_F16, Mask::none, 8, true},
        {64, 1, 4, 2, 1, 20, GGML_TYPE_F16, Mask::all, 3, true},
        // a cache per kv head: tasks take one head each
        {128, 1, 16, 8, 1, 430, GGML_TYPE_F16, Mask::tail, 8, false},
        {64, 2, 8, 2, 1, 77, GGML_TYPE_F16, Mask::holes, 3, false},
        {64, 1, 12, 3, 1, 33, GGML_TYPE_F16, Mask::none, 7, false},
        {32, 1, 4, 2, 3, 90, GGML_TYPE_F32, Mask::per_sequence, 4, false},
        {64, 1, 4, 2, 1, 20, GGML_TYPE_F16, Mask::all, 3, false},
        // the last task of a group of kv heads merges its ranges: fewer
        // positions than ranges, every position masked, sequences' own extents
        {128, 1, 16, 8, 1, 12, GGML_TYPE_F16, Mask::tail, 8, false},
        {64, 1, 16, 8, 1, 20, GGML_TYPE_F16, Mask::all, 5, false},
        {64, 1, 8, 8, 2, 300, GGML_TYPE_F16, Mask::per_sequence, 6, false},
        // unwritten cache positions hold anything
        {128, 1, 16, 8, 1, 100, GGML_TYPE_F16, Mask::holes, 4, false, true},
        {64, 3, 8, 8, 1, 45, GGML_TYPE_F16, Mask::tail, 2, true, true},
        {64, 1, 32, 4, 2, 70, GGML_TYPE_F16, Mask::per_sequence, 8, false, true},
        {32, 1, 4, 2, 1, 50, GGML_TYPE_F32, Mask::holes, 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << " T " << c.T << " heads " << c.H << "/" << c.Hkv << " B "
                                        << c.B << " n " << c.n << " " << ggml_type_name(c.kv) << " mask "
                                        << static_cast<int>(c.mask) << " threads " << c.threads);
        bt::Tensors t(64);
        ggml_tensor* qs = t.rand({c.d, c.H, c.T, c.B});
        ggml_tensor* q = ggml_permute(t.ctx, qs, 0, 2, 1, 3);  // [d, T, H, B]
        ggml_tensor *ks, *vs, *K, *V;
        if (c.cache_layout) {
            ks = t.rand({c.d, c.Hkv, c.n, c.B}, c.kv);
            vs = t.rand({c.d, c.Hkv, c.n, c.B}, c.kv);
        } else {
            ks = t.rand({c.d, c.n, c.Hkv, c.B}, c.kv);
            vs = t.rand({c.d, c.n, c.Hkv, c.B}, c.kv);
        }
        const auto masked_for_all = [&c](int64_t j, int64_t b) {
            for (int64_t tt = 0; tt < c.T; ++tt)
                if (mask_value(c, j, tt, b) != -INFINITY) return false;
            return true;
        };
        if (c.poison) {
            std::vector<float> pk = t.host(ks), pv = t.host(vs);
            for (size_t i = 0; i < pk.size(); ++i) {
                const int64_t row = static_cast<int64_t>(i) / c.d;
                const int64_t j = c.cache_layout ? row / c.Hkv % c.n : row % c.n;
                const int64_t b = c.cache_layout ? row / (c.Hkv * c.n) : row / (c.n * c.Hkv);
                if (masked_for_all(j, c.mask == Mask::per_sequence ? b : 0)) {
                    pk[i] = std::numeric_limits<float>::quiet_NaN();
                    pv[i] = std::numeric_limits<float>::infinity();
                }
            }
            ks = t.input({ks->ne[0], ks->ne[1], ks->ne[2], ks->ne[3]}, pk, c.kv);
            vs = t.input({vs->ne[0], vs->ne[1], vs->ne[2], vs->ne[3]}, pv, c.kv);
        }
        if (c.cache_layout) {
            K = ggml_permute(t.ctx, ks, 0, 2, 1, 3);
            V = ggml_permute(t.ctx, vs, 0, 2, 1, 3);
        } else {
            K = ks;
            V = vs;
        }
        ggml_tensor* mask = nullptr;
        const int64_t mB = c.mask == Mask::per_sequence ? c.B : 1;
        if (c.mask != Mask::none) {
            std::vector<float> m;
            for (int64_t b = 0; b < mB; ++b)
                for (int64_t tt = 0; tt < c.T; ++tt)
                    for (int64_t j = 0; j < c.n; ++j) m.push_back(mask_value(c, j, tt, b));
            mask = t.input({c.n, c.T, 1, mB}, m, GGML_TYPE_F16);
        }
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        ggml_tensor* out = step_attention(t.ctx, q, K, V, mask, scale);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], c.d);
        ASSERT_EQ(out->ne[1], c.H);
        ASSERT_EQ(out->ne[2], c.T);
        ASSERT_EQ(out->ne[3], c.B);
        const std::vector<float> got = t.compute(out, c.threads);
        const std::vector<float>&hq = t.host(qs), &hk = t.host(ks), &hv = t.host(vs);
        // Element (c, j, kvh, b) of the keys or values.
        auto kv = [&](const std::vector<float>& h, int64_t e, int64_t j, int64_t kh, int64_t b) {
            const int64_t i = c.cache_layout ? ((b * c.n + j) * c.Hkv + kh) * c.d + e : ((b * c.Hkv + kh) * c.n + j) * c.d + e;
            return static_cast<double>(h[static_cast<size_t>(i)]);
        };
        for (int64_t b = 0; b < c.B; ++b)
            for (int64_t tt = 0; tt < c.T; ++tt)
                for (int64_t h = 0; h < c.H; ++h) {
                    const int64_t kh = h / (c.H / c.Hkv);
                    std::vector<double> s(static_cast<size_t>(c.n));
                    double mx = -INFINITY;
                    for (int64_t j = 0; j < c.n; ++j) {
                        s[size_t(j)] = mask_value(c, j, tt, c.mask == Mask::per_sequence ? b : 0);
                        if (s[size_t(j)] == -INFINITY) continue;
                        double acc = 0;
                        for (int64_t e = 0; e < c.d; ++e)
                            acc += hq[static_cast<size_t>(((b * c.T + tt) * c.H + h) * c.d + e)] * kv(hk, e, j, kh, b);
                        s[size_t(j)] += acc * scale;
                        mx = std::max(mx, s[size_t(j)]);
                    }
                    for (int64_t e = 0; e < c.d; ++e) {
                        double num = 0, den = 0;
                        for (int64_t j = 0; j < c.n && mx != -INFINITY; ++j) {
                            if (s[size_t(j)] == -INFINITY) continue;
                            const double w = std::exp(s[size_t(j)] - mx);
                            num += w * kv(hv, e, j, kh, b);
                            den += w;
                        }
                        const double want = den > 0 ? num / den : 0.0;
                        ASSERT_NEAR(got[static_cast<size_t>(((b * c.T + tt) * c.H + h) * c.d + e)], want, 2e-5)
                            << "b " << b << " t " << tt << " head " << h << " component " << e;
                    }
                }
    }
}

// Inputs the node does not take: the caller keeps ggml's op.
TEST(StepAttention, LeavesOtherShapesToTheCaller) {
    bt::Tensors t(16);
    ggml_tensor* K = t.rand({64, 10, 2, 1}, GGML_TYPE_F16);
    ggml_tensor* V = t.rand({64, 10, 2, 1}, GGML_TYPE_F16);
    EXPECT_EQ(step_attention(t.ctx, t.rand({64, 9, 8, 1}), K, V, nullptr, 1.0f), nullptr);  // 72 query rows
    EXPECT_EQ(step_attention(t.ctx, t.rand({64, 1, 3, 1}), K, V, nullptr, 1.0f), nullptr);  // 3 heads over 2
    EXPECT_EQ(step_attention(t.ctx, t.rand({64, 1, 4, 1}, GGML_TYPE_F16), K, V, nullptr, 1.0f), nullptr);
    ggml_tensor* short_mask = t.rand({9, 1}, GGML_TYPE_F16);
    EXPECT_EQ(step_attention(t.ctx, t.rand({64, 1, 4, 1}), K, V, short_mask, 1.0f), nullptr);
    EXPECT_NE(step_attention(t.ctx, t.rand({64, 1, 4, 1}), K, V, nullptr, 1.0f), nullptr);
}

enum class Norm { none, per_head, shared };

struct FusedCase {
    int64_t d, H, Hkv, T, B, n_ctx, n_read;
    ggml_type cache;
    Norm norm;
    Mask mask;
    int threads;
};

// A step's fresh heads and its attention, [d, n_ctx, H_kv, B] caches per kv head.
struct FusedInputs {
    StepHeads s;
    ggml_tensor* qkv;
    ggml_tensor* store[2];  // the keys' and values' caches, as written
    ggml_tensor* mask = nullptr;
};

FusedInputs fused_inputs(bt::Tensors& t, const FusedCase& c, const std::vector<float>& idx) {
    FusedInputs in;
    const int64_t N = c.T * c.B, per = c.H + 2 * c.Hkv, d = c.d;
    in.qkv = t.rand({per * d, N}, GGML_TYPE_F32, 2.0f);
    const size_t row = in.qkv->nb[1], es = sizeof(float);
    StepHeads& s = in.s;
    s.q = ggml_view_3d(t.ctx, in.qkv, d, c.H, N, d * es, row, 0);
    s.k = ggml_view_3d(t.ctx, in.qkv, d, c.Hkv, N, d * es, row, size_t(c.H * d) * es);
    s.v = ggml_view_3d(t.ctx, in.qkv, d, c.Hkv, N, d * es, row, size_t((c.H + c.Hkv) * d) * es);
    if (c.norm != Norm::none) {
        s.q_norm = t.rand({d, c.norm == Norm::shared ? 1 : c.H}, GGML_TYPE_F32, 2.0f);
        s.k_norm = t.rand({d, c.norm == Norm::shared ? 1 : c.Hkv}, GGML_TYPE_F32, 2.0f);
    }
    s.eps = 1e-6f;
    s.theta = 1e6f;
    std::vector<float> pos;
    for (int64_t i = 0; i < N; ++i) pos.push_back(static_cast<float>(idx[size_t(i)] + 7));
    s.positions = t.input({N}, pos, GGML_TYPE_I32);
    s.kv_idx = t.input({N}, idx, GGML_TYPE_I64);
    const size_t ces = ggml_type_size(c.cache);
    for (int i = 0; i < 2; ++i) {
        in.store[i] = t.rand({d, c.n_ctx, c.Hkv, c.B}, c.cache);
        (i == 0 ? s.k_cache : s.v_cache) =
            ggml_view_4d(t.ctx, in.store[i], d, c.n_ctx, c.Hkv, c.B, d * ces, c.n_ctx * d * ces, in.store[i]->nb[3], 0);
    }
    if (c.mask != Mask::none) {
        const int64_t mB = c.mask == Mask::per_sequence ? c.B : 1;
        std::vector<float> m;
        for (int64_t b = 0; b < mB; ++b)
            for (int64_t tt = 0; tt < c.T; ++tt)
                for (int64_t j = 0; j < c.n_read; ++j) {
                    const Case like{c.d, c.T, c.H, c.Hkv, c.B, c.n_read, c.cache, c.mask, c.threads, false};
                    m.push_back(mask_value(like, j, tt, b));
                }
        in.mask = t.input({c.n_read, c.T, 1, mB}, m, GGML_TYPE_F16);
    }
    return in;
}

std::vector<float> cache_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F16)
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), v.data(), static_cast<int64_t>(v.size()));
    else
        std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

// The one node that takes the step's fresh heads against the heads node and
// the attention node run one after the other on the same inputs: the same
// result and the same caches, for norms per head, one for every head and none,
// several positions and sequences, F16 and F32 caches, masks (none, causal,
// per sequence, every position), thread counts that split the tasks unevenly,
// and tokens whose cache row lies beyond the rows attention reads (written,
// not read) or outside the cache (not written).
TEST(StepHeadsAttention, AgreesWithTheHeadsNodeThenAttention) {
    const FusedCase cases[] = {
        {128, 16, 8, 1, 1, 64, 48, GGML_TYPE_F16, Norm::per_head, Mask::tail, 8},
        {128, 16, 8, 1, 1, 64, 48, GGML_TYPE_F16, Norm::per_head, Mask::tail, 1},
        {64, 8, 8, 1, 2, 40, 32, GGML_TYPE_F32, Norm::shared, Mask::per_sequence, 5},
        {64, 16, 8, 2, 1, 40, 40, GGML_TYPE_F16, Norm::none, Mask::tail, 3},
        {32, 8, 4, 1, 1, 30, 16, GGML_TYPE_F16, Norm::per_head, Mask::none, 7},
        {64, 4, 2, 1, 3, 20, 12, GGML_TYPE_F16, Norm::shared, Mask::all, 4},
        {16, 2, 2, 2, 2, 24, 8, GGML_TYPE_F32, Norm::per_head, Mask::holes, 15},
    };
    for (const FusedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "d " << c.d << " heads " << c.H << "/" << c.Hkv << " T " << c.T << " B "
                                        << c.B << " n_read " << c.n_read << " " << ggml_type_name(c.cache) << " norm "
                                        << static_cast<int>(c.norm) << " mask " << static_cast<int>(c.mask)
                                        << " threads " << c.threads);
        const int64_t N = c.T * c.B;
        std::vector<float> idx;
        for (int64_t i = 0; i < N; ++i) idx.push_back(static_cast<float>(c.n_read - c.T + i % c.T));
        if (N > 1) idx[1] = static_cast<float>(c.n_read + 2);  // past what attention reads
        if (N > 2) idx[2] = static_cast<float>(c.n_ctx);       // outside the cache
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
        bt::Tensors t(64, false, 11);
        FusedInputs one = fused_inputs(t, c, idx);
        bt::Tensors t2(64, false, 11);  // the same values
        FusedInputs two = fused_inputs(t2, c, idx);

        ggml_tensor* fused = step_heads_attention(t.ctx, one.s, c.n_read, one.mask, scale);
        ASSERT_NE(fused, nullptr);
        const std::vector<float> got = t.compute(fused, c.threads);

        ggml_tensor* q = step_heads(t2.ctx, two.s);
        ASSERT_NE(q, nullptr);
        const auto read = [&](ggml_tensor* view) {
            return ggml_view_4d(t2.ctx, view, c.d, c.n_read, c.Hkv, c.B, view->nb[1], view->nb[2], view->nb[3], 0);
        };
        ggml_tensor* qp = ggml_permute(t2.ctx, ggml_reshape_4d(t2.ctx, q, c.d, c.H, c.T, c.B), 0, 2, 1, 3);
        ggml_tensor* want_t = step_attention(t2.ctx, qp, read(two.s.k_cache), read(two.s.v_cache), two.mask, scale);
        ASSERT_NE(want_t, nullptr);
        const std::vector<float> want = t2.compute(want_t, c.threads);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "keys" : "values");
            const std::vector<float> a = cache_values(one.store[i]), b = cache_values(two.store[i]);
            const double tol = c.cache == GGML_TYPE_F16 ? 1e-3 : 1e-5;
            for (size_t e = 0; e < a.size(); ++e) ASSERT_NEAR(a[e], b[e], tol * (1.0 + std::fabs(b[e]))) << e;
        }
    }
}

// Inputs the one node does not take give null, for the two nodes.
TEST(StepHeadsAttention, LeavesOtherInputsToTheTwoNodes) {
    bt::Tensors t(16);
    const FusedCase c{32, 4, 4, 1, 1, 16, 8, GGML_TYPE_F16, Norm::per_head, Mask::tail, 2};
    const std::vector<float> idx = {7.0f};
    FusedInputs in = fused_inputs(t, c, idx);
    ASSERT_NE(step_heads_attention(t.ctx, in.s, c.n_read, in.mask, 1.0f), nullptr);
    EXPECT_EQ(step_heads_attention(t.ctx, in.s, c.n_ctx + 1, nullptr, 1.0f), nullptr);  // more rows than the cache
    EXPECT_EQ(step_heads_attention(t.ctx, in.s, c.n_read + 1, in.mask, 1.0f), nullptr);  // a mask too short
    StepHeads apart = in.s;  // keys from a product of their own
    apart.k = ggml_reshape_3d(t.ctx, t.rand({c.d * c.Hkv}), c.d, c.Hkv, 1);
    EXPECT_EQ(step_heads_attention(t.ctx, apart, c.n_read, in.mask, 1.0f), nullptr);
    StepHeads by_position = in.s;  // a position's kv heads side by side
    ggml_tensor* store = t.rand({c.d, c.Hkv, c.n_ctx}, GGML_TYPE_F16);
    by_position.k_cache = by_position.v_cache =
        ggml_view_4d(t.ctx, store, c.d, c.n_ctx, c.Hkv, 1, store->nb[2], store->nb[1], ggml_nbytes(store), 0);
    EXPECT_EQ(step_heads_attention(t.ctx, by_position, c.n_read, in.mask, 1.0f), nullptr);
}

}  // namespace
}  // namespace ravlin::graph
