/*
 * Builds one row of random query, key and value heads per token, runs step_heads over views of it,
 * and checks both results: the query tensor it returns and the rows it writes into the two caches.
 * The first test recomputes both in double precision from the same inputs and compares every cache
 * element, so a write to a wrong row shows up as well as a missing one. The second changes a valid
 * StepHeads in one way at a time and expects null. Tensors come from bt::Tensors, which also runs
 * the graph and gives the host copies that the reference reads.
 */
#include "graph/step_heads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml.h"
#include "graph/block_test_support.h"

namespace ravlin::graph {
namespace {

namespace bt = ravlin::block_test;

// Sets the number of norm columns: one per head, a single column that every head uses, or no norm
// tensors set at all.
enum class Norm { none, per_head, shared };

// H counts query heads and Hkv key or value heads, T positions per sequence, B sequences and n_ctx
// cache rows per sequence. The step handles T · B tokens at once, with token n belonging to
// sequence n / T.
struct Case {
    int64_t hd, H, Hkv, T, B, n_ctx;
    ggml_type cache;
    bool by_head;  // [hd, n_ctx, Hkv] per sequence, else [Hkv · hd, n_ctx]
    Norm norm;
    int threads;
};

// The queries against the double-precision norm and rotation, and the whole
// cache against the fresh keys and values written at their rows (every other
// row as it was): F16 and F32 caches in both layouts, norms per head, one for
// every head and none, several positions and sequences, thread counts that
// split the heads unevenly; a row index outside the cache writes nothing.
TEST(StepHeads, NormsRotatesAndWritesTheCache) {
    const Case cases[] = {
        {128, 16, 8, 1, 1, 40, GGML_TYPE_F16, true, Norm::per_head, 8},
        {128, 16, 8, 1, 1, 40, GGML_TYPE_F16, true, Norm::per_head, 1},
        {64, 8, 2, 1, 1, 9, GGML_TYPE_F32, false, Norm::shared, 3},
        {64, 32, 8, 1, 3, 12, GGML_TYPE_F16, false, Norm::none, 7},
        {32, 4, 4, 3, 1, 10, GGML_TYPE_F32, true, Norm::shared, 5},
        {16, 4, 2, 2, 2, 6, GGML_TYPE_F16, true, Norm::per_head, 15},
        {8, 2, 1, 1, 4, 5, GGML_TYPE_F32, false, Norm::per_head, 2},
    };
    const float eps = 1e-6f, theta = 1e6f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hd " << c.hd << " heads " << c.H << "/" << c.Hkv << " T " << c.T << " B "
                                        << c.B << " " << ggml_type_name(c.cache) << (c.by_head ? " by head" : "")
                                        << " norm " << static_cast<int>(c.norm) << " threads " << c.threads);
        bt::Tensors t(64);
        // A row holds the H query heads, then Hkv keys, then Hkv values. With hd 128, 16 and 8
        // heads that is per = 32 heads, or 4096 floats.
        const int64_t N = c.T * c.B, per = c.H + 2 * c.Hkv, hd = c.hd;
        ggml_tensor* qkv = t.rand({per * hd, N}, GGML_TYPE_F32, 3.0f);
        const size_t row = qkv->nb[1], es = sizeof(float);
        StepHeads s;
        // The three views share the row stride of qkv and differ only in offset and head count, so
        // they alias one tensor without a copy.
        s.q = ggml_view_3d(t.ctx, qkv, hd, c.H, N, hd * es, row, 0);
        s.k = ggml_view_3d(t.ctx, qkv, hd, c.Hkv, N, hd * es, row, size_t(c.H * hd) * es);
        s.v = ggml_view_3d(t.ctx, qkv, hd, c.Hkv, N, hd * es, row, size_t((c.H + c.Hkv) * hd) * es);
        if (c.norm != Norm::none) {
            s.q_norm = t.rand({hd, c.norm == Norm::shared ? 1 : c.H}, GGML_TYPE_F32, 2.0f);
            s.k_norm = t.rand({hd, c.norm == Norm::shared ? 1 : c.Hkv}, GGML_TYPE_F32, 2.0f);
        }
        s.eps = eps;
        s.theta = theta;
        std::vector<float> pos, idx;
        for (int64_t i = 0; i < N; ++i) {
            // Positions are neither consecutive nor equal to the cache rows, so mixing up the two
            // inputs changes the result. With T = 3 they are 1000, 1020 and 1040.
            pos.push_back(static_cast<float>(17 * i + 3 * (i % c.T) + 1000));
            // Rows jump by five and wrap at n_ctx. With T = 3 and n_ctx = 10, tokens 0 and 2 both
            // get row 2, and the reference below keeps the later one.
            idx.push_back(static_cast<float>((5 * i + 2) % c.n_ctx));
        }
        // The index is one past the last row. In the by-head layout an unchecked write there would
        // land on row 0 of the next head.
        if (N > 1) idx[1] = static_cast<float>(c.n_ctx);  // outside: nothing written
        s.positions = t.input({N}, pos, GGML_TYPE_I32);
        s.kv_idx = t.input({N}, idx, GGML_TYPE_I64);
        // Two layers of the cache; the second is the one written.
        const int64_t R = c.Hkv * hd;
        // The stores start with random values rather than zeros, so a stray write anywhere in them
        // is visible.
        ggml_tensor* store[2] = {t.rand({R * c.n_ctx * c.B * 2}, c.cache), t.rand({R * c.n_ctx * c.B * 2}, c.cache)};
        // A block is one sequence's share of the cache in bytes, and first skips all B blocks of
        // the first layer.
        const size_t ces = ggml_type_size(c.cache), block = size_t(c.n_ctx * R) * ces, first = block * size_t(c.B);
        ggml_tensor* view[2];
        // Both layouts have the same extents and differ in strides. By head, the rows of one head
        // lie together; otherwise one row holds all Hkv heads side by side, so the row stride is R
        // and the head stride hd.
        for (int i = 0; i < 2; ++i)
            view[i] = c.by_head ? ggml_view_4d(t.ctx, store[i], hd, c.n_ctx, c.Hkv, c.B, hd * ces, c.n_ctx * hd * ces,
                                               block, first)
                                : ggml_view_4d(t.ctx, store[i], hd, c.n_ctx, c.Hkv, c.B, R * ces, hd * ces, block, first);
        s.k_cache = view[0];
        s.v_cache = view[1];
        ggml_tensor* q = step_heads(t.ctx, s);
        ASSERT_NE(q, nullptr);
        const std::vector<float> got_q = t.compute(q, c.threads);

        // The reference: heads of hd, normed and rotated in double precision.
        const std::vector<float>& x = t.host(qkv);
        // Takes head j of token n out of the row. Here w is the norm weight or null, and wh its
        // column, which falls back to 0 when there is just one. The norm comes before the
        // rotation, and the whole head turns by one position, so the callback ignores its
        // argument.
        const auto head = [&](int64_t n, int64_t j, const ggml_tensor* w, int64_t wh, bool rotate) {
            bt::Vec h(x.begin() + (n * per + j) * hd, x.begin() + (n * per + j + 1) * hd);
            if (w) {
                const std::vector<float>& hw = t.host(w);
                h = bt::rms_norm(h, int(hd), std::vector<float>(hw.begin() + (w->ne[1] == 1 ? 0 : wh) * hd,
                                                                hw.begin() + ((w->ne[1] == 1 ? 0 : wh) + 1) * hd), eps);
            }
            if (rotate) bt::rope_half(h, int(hd), theta, [&](size_t) { return double(pos[size_t(n)]); });
            return h;
        };
        bt::Vec want_q;
        for (int64_t n = 0; n < N; ++n)
            for (int64_t h = 0; h < c.H; ++h) {
                const bt::Vec r = head(n, h, s.q_norm, h, true);
                want_q.insert(want_q.end(), r.begin(), r.end());
            }
        // The angles are floats, as ggml's are: an error of a few ulps of the position.
        const double tol = 2e-5 + 1e-6 * *std::max_element(pos.begin(), pos.end());
        bt::expect_close(got_q, want_q, tol);

        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "keys" : "values");
            // The expected cache starts from the host copy of the contents before the step; only
            // the rows named by valid indices are then replaced.
            bt::Vec want(t.host(store[i]).begin(), t.host(store[i]).end());
            for (int64_t n = 0; n < N; ++n) {
                if (idx[size_t(n)] >= c.n_ctx) continue;
                for (int64_t h = 0; h < c.Hkv; ++h) {
                    // Keys are normed and rotated like queries, while values are copied as they
                    // are.
                    const bt::Vec r = i == 0 ? head(n, c.H + h, s.k_norm, h, true) : head(n, c.H + c.Hkv + h, nullptr, 0, false);
                    const int64_t b = n / c.T, p = static_cast<int64_t>(idx[size_t(n)]);
                    // The offset skips the first layer, then the earlier sequences. With hd 64,
                    // Hkv 8, n_ctx 12 and B 3, token 2 goes to row 0 of sequence 2: 18432 + 12288
                    // + h · 64.
                    const int64_t at = c.n_ctx * c.B * R + b * c.n_ctx * R + (c.by_head ? (h * c.n_ctx + p) * hd : p * R + h * hd);
                    for (int64_t e = 0; e < hd; ++e) {
                        const double v = r[size_t(e)];
                        // An expected value takes the same trip through F16 as the cache, so the
                        // comparison does not count that rounding as an error.
                        want[size_t(at + e)] = c.cache == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v))) : v;
                    }
                }
            }
            std::vector<float> got(want.size());
            if (c.cache == GGML_TYPE_F16) {
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(store[i]->data), got.data(), int64_t(got.size()));
            } else {
                std::memcpy(got.data(), store[i]->data, got.size() * sizeof(float));
            }
            // An F16 value may round the other way from a float a few ulps off.
            for (size_t e = 0; e < got.size(); ++e)
                ASSERT_NEAR(got[e], want[e], (c.cache == GGML_TYPE_F16 ? 1e-3 : tol) * (1.0 + std::fabs(want[e])))
                    << "element " << e;
        }
    }
}

// Inputs the node does not take give null, for the caller's ggml nodes.
TEST(StepHeads, RefusesWhatItDoesNotHandle) {
    bt::Tensors t(8);
    const int64_t hd = 8, H = 2, Hkv = 1, N = 1;
    ggml_tensor* qkv = t.rand({(H + 2 * Hkv) * hd, N});
    const size_t row = qkv->nb[1], es = sizeof(float);
    ggml_tensor* cache = t.rand({hd * 4 * Hkv}, GGML_TYPE_F16);
    // Each call builds a fresh valid step of one token over the same qkv and cache. Keys and
    // values can share a cache view here because nothing is computed.
    const auto base = [&] {
        StepHeads s;
        s.q = ggml_view_3d(t.ctx, qkv, hd, H, N, hd * es, row, 0);
        s.k = ggml_view_3d(t.ctx, qkv, hd, Hkv, N, hd * es, row, size_t(H * hd) * es);
        s.v = ggml_view_3d(t.ctx, qkv, hd, Hkv, N, hd * es, row, size_t((H + Hkv) * hd) * es);
        s.positions = t.input({N}, {0.0f}, GGML_TYPE_I32);
        s.kv_idx = t.input({N}, {0.0f}, GGML_TYPE_I64);
        s.k_cache = s.v_cache = ggml_view_4d(t.ctx, cache, hd, 4, Hkv, 1, hd * 2, hd * 8, hd * 8 * Hkv, 0);
        return s;
    };
    // The unmodified step must be accepted, or the nulls below would prove nothing about the
    // single changes.
    ASSERT_NE(step_heads(t.ctx, base()), nullptr);
    StepHeads odd = base();
    odd.q = ggml_view_3d(t.ctx, qkv, hd - 1, H, N, hd * es, row, 0);
    StepHeads positions = base();
    positions.positions = t.input({2}, {0.0f, 1.0f}, GGML_TYPE_I32);
    StepHeads index = base();
    index.kv_idx = t.input({N}, {0.0f}, GGML_TYPE_I32);
    StepHeads norm = base();
    // Three columns are neither one shared norm nor one per key head.
    norm.k_norm = t.rand({hd, 3});
    StepHeads kv_heads = base();
    // The value cache has two heads where the step has one, and is F32 beside an F16 key cache.
    kv_heads.v_cache = ggml_view_4d(t.ctx, t.rand({64}, GGML_TYPE_F32), hd, 4, 2, 1, hd * 4, hd * 16, hd * 32, 0);
    for (const StepHeads& s : {odd, positions, index, norm, kv_heads}) EXPECT_EQ(step_heads(t.ctx, s), nullptr);
}

}  // namespace
}  // namespace ravlin::graph
