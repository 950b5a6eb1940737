#include "graph/step_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ggml.h"
#include "graph/block_test_support.h"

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

}  // namespace
}  // namespace ravlin::graph
