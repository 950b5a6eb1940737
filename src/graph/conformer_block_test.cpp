/*
 * Checks the graph builders for relative-position attention, the convolution module and a whole
 * conformer block against a double-precision reference on small random weights. Each numeric test
 * fills a BlockView and a BlockParams, builds a graph in the context of one Tensors object,
 * computes it, and recomputes the result item by item with the reference from the host copies of
 * the same tensors. The two streaming tests compare pieces against one long run instead, and feed
 * the caches written by one piece into the next. The remaining tests read tensor contents, node
 * types, return codes or log text, so their graphs need not be computed.
 */
#include "graph/conformer_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "graph/conformer_test_support.h"

namespace ravlin::conformer {
namespace {

using block_test::Tensors;
using block_test::Vec;
namespace ref = block_test;

constexpr double k_tol = 2e-4;        // F32 graph against the double reference
constexpr double k_flash_tol = 6e-3;  // flash attention reads its mask in F16

struct Sizes {
    // d must divide by H, because make_view sizes the position biases as d / H by H. The defaults
    // give [4, 2], and d = 16 with H = 4 gives [4, 4].
    int d = 8, H = 2, K = 3, d_ff = 12;
};

// Random weights of one block. Matrices of `mat` type; pointwise weights 2-D when pw_2d.
BlockView make_view(Tensors& w, const Sizes& s, bool biases, bool pw_2d = false, ggml_type mat = GGML_TYPE_F32) {
    const int d = s.d, dh = s.d / s.H;
    // With `biases` false every optional bias stays null, which is how a bias-free model is
    // expressed. The position biases and the batch norm scale and shift do not go through this
    // helper and are present either way.
    auto opt = [&](std::vector<int64_t> ne) { return biases ? w.rand(ne) : nullptr; };
    BlockView v;
    v.ff1_norm_w = w.rand({d});
    v.ff1_norm_b = opt({d});
    v.ff1_w1 = w.rand({d, s.d_ff}, mat, 0.5f);
    v.ff1_b1 = opt({s.d_ff});
    v.ff1_w2 = w.rand({s.d_ff, d}, mat, 0.5f);
    v.ff1_b2 = opt({d});
    v.attn_norm_w = w.rand({d});
    v.attn_norm_b = opt({d});
    v.q_w = w.rand({d, d}, mat, 0.5f);
    v.q_b = opt({d});
    v.k_w = w.rand({d, d}, mat, 0.5f);
    v.k_b = opt({d});
    v.v_w = w.rand({d, d}, mat, 0.5f);
    v.v_b = opt({d});
    v.out_w = w.rand({d, d}, mat, 0.5f);
    v.out_b = opt({d});
    v.pos_w = w.rand({d, d}, mat, 0.5f);
    v.pos_bias_u = w.rand({dh, s.H}, GGML_TYPE_F32, 0.5f);
    v.pos_bias_v = w.rand({dh, s.H}, GGML_TYPE_F32, 0.5f);
    v.conv_norm_w = w.rand({d});
    v.conv_norm_b = opt({d});
    // The 3-D form carries a leading kernel length of 1. The first pointwise weight produces 2 * d
    // channels and the second takes d, so the module has to halve the channels between them.
    v.pw1_w = pw_2d ? w.rand({d, 2 * d}, mat, 0.5f) : w.rand({1, d, 2 * d}, mat, 0.5f);
    v.pw1_b = opt({2 * d});
    // The depthwise kernel follows `mat` only for F16; another matrix type leaves it in F32.
    v.dw_w = w.rand({s.K, 1, d}, mat == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32, 0.5f);
    v.dw_b = opt({d});
    v.pw2_w = pw_2d ? w.rand({d, d}, mat, 0.5f) : w.rand({1, d, d}, mat, 0.5f);
    v.pw2_b = opt({d});
    // Both normalisations of the convolution module are filled, so one view serves conv_norm_kind
    // 0 and 1. A test that needs one of them absent clears it afterwards.
    v.bn_scale = w.rand({d});
    v.bn_shift = w.rand({d});
    v.conv_ln_w = w.rand({d});
    v.conv_ln_b = opt({d});
    v.ff2_norm_w = w.rand({d});
    v.ff2_norm_b = opt({d});
    v.ff2_w1 = w.rand({d, s.d_ff}, mat, 0.5f);
    v.ff2_b1 = opt({s.d_ff});
    v.ff2_w2 = w.rand({s.d_ff, d}, mat, 0.5f);
    v.ff2_b2 = opt({d});
    v.out_norm_w = w.rand({d});
    v.out_norm_b = opt({d});
    return v;
}

// Only the geometry is set. Masks, caches, padding and flash options keep their defaults, so a
// test assigns just what it exercises. conv_kernel has to agree with the first extent of dw_w,
// hence both come from the same Sizes.
BlockParams make_params(const Sizes& s) {
    BlockParams p;
    p.d_model = s.d;
    p.n_heads = s.H;
    p.conv_kernel = s.K;
    return p;
}

using block_test::concat_rows;
using block_test::mask_at;
using block_test::rows;
using Reference = block_test::ConformerReference;

// ---- attention -------------------------------------------------------------------

struct AttnCase {
    const char* name;
    int T, B;
    bool flash;
    // The window counts only when both sides are set and mode1 is false. The mode1 case sets 1 and
    // 1 yet still uses the full table of 2T - 1 rows.
    int left, right;      // local window, -1 = none
    bool key_padding;     // attn_mask hiding the last two keys of item 1
    bool mode1;           // mask_mode 1 with a random extra_mask
    int32_t kv_type;      // flash_kv_type
    bool projected;       // pos_proj instead of pos_w
    bool stacked = false;  // q, k and v through one stacked product
};

// q_w, k_w and v_w of `v` stacked as one [d, 3d] matrix and their biases as
// one [3d] vector (zeros where one has none).
void stack_view_qkv(Tensors& w, BlockView& v, int d) {
    std::vector<float> m, b;
    // The order query, key, value is the layout of the stacked matrix: with d = 8, rows 0 to 7 are
    // q, 8 to 15 are k and 16 to 23 are v. The biases must follow the same order.
    for (auto [wt, bt] : {std::pair{v.q_w, v.q_b}, std::pair{v.k_w, v.k_b}, std::pair{v.v_w, v.v_b}}) {
        const std::vector<float>& h = w.host(wt);
        m.insert(m.end(), h.begin(), h.end());
        const std::vector<float> zeros(size_t(d), 0.0f);
        const std::vector<float>& hb = bt ? w.host(bt) : zeros;
        b.insert(b.end(), hb.begin(), hb.end());
    }
    // The stacked weight takes the type of q_w, so all three projections should share one type.
    // The separate q_w, k_w and v_w stay in the view, and the reference goes on reading them.
    v.qkv_w = w.input({d, 3 * d}, m, v.q_w->type);
    v.qkv_b = w.input({3 * d}, b);
}

// Each case builds one attention graph and compares it with the reference computed per batch item.
// Flash cases get the wider tolerance. The stacked cases repeat earlier geometries, so they should
// give what the separate projections give.
TEST(ConformerAttention, MatchesReference) {
    const AttnCase cases[] = {
        {"full", 5, 2, false, -1, -1, false, false, 0, false},
        {"full flash", 5, 2, true, -1, -1, false, false, k_ggml_type_auto, false},
        {"full flash F16 keys", 5, 1, true, -1, -1, false, false, GGML_TYPE_F16, false},
        {"one frame", 1, 2, false, -1, -1, false, false, 0, false},
        {"one frame flash", 1, 1, true, -1, -1, false, false, 0, false},
        {"window", 6, 2, false, 2, 1, false, false, 0, false},
        {"window flash", 6, 1, true, 2, 1, false, false, 0, false},
        {"window wider than the sequence", 3, 1, false, 5, 4, false, false, 0, false},
        {"own frame only", 4, 1, false, 0, 0, false, false, 0, false},
        {"key padding", 5, 2, false, -1, -1, true, false, 0, false},
        {"key padding flash", 5, 2, true, -1, -1, true, false, 0, false},
        {"mask mode 1 flash", 4, 2, true, 1, 1, false, true, 0, false},
        {"projected table", 4, 1, false, -1, -1, false, false, 0, true},
        {"full stacked", 5, 2, false, -1, -1, false, false, 0, false, true},
        {"full flash stacked", 5, 2, true, -1, -1, false, false, k_ggml_type_auto, false, true},
        {"window flash stacked", 6, 1, true, 2, 1, false, false, 0, false, true},
        {"key padding stacked", 5, 2, false, -1, -1, true, false, 0, false, true},
    };
    for (const AttnCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        Sizes s;
        BlockView v = make_view(w, s, true);
        if (c.stacked) {
            // The bias is dropped before stacking and before the reference is set up, so the
            // stacked vector holds zeros in its first d entries and the reference also works
            // without a query bias.
            if (c.flash) v.q_b = nullptr;  // a query bias folded away, as some loads do
            stack_view_qkv(w, v, s.d);
        }
        BlockParams p = make_params(s);
        p.use_flash = c.flash;
        p.flash_kv_type = c.kv_type;
        p.att_left = c.left;
        p.att_right = c.right;
        const bool window = c.left >= 0 && c.right >= 0 && !c.mode1;
        // A window needs one table row per visible offset: left 2 and right 1 give 4 rows, for
        // offsets +2 to -1. Full attention over T = 5 needs 9 rows, for offsets +4 to -4.
        const int L = window ? c.left + c.right + 1 : 2 * c.T - 1;
        ggml_tensor* x = w.rand({s.d, c.T, c.B});
        ggml_tensor* pos = w.rand({s.d, L});
        Reference r{w, v, s.d, s.H};
        // The table is projected once in double precision and shared by all batch items, since it
        // depends only on the offset between query and key.
        Vec table = ref::linear(ref::to_vec(w.host(pos)), s.d, w.host(v.pos_w), s.d, nullptr);
        // The projected case hands over the finished table and sets pos to null, so the graph has
        // no raw embedding left to project. A second projection by pos_w would show up as a
        // mismatch.
        if (c.projected) {
            p.pos_proj = w.input({s.d, L}, std::vector<float>(table.begin(), table.end()));
            pos = nullptr;
        }
        if (c.key_padding) {
            std::vector<float> m(size_t(c.T) * c.B, 0.0f);
            // The mask holds T entries per item and is added to the scores, with -1e30 meaning
            // hidden. For T = 5 this sets entries 8 and 9, which are keys 3 and 4 of item 1. It
            // therefore needs B of at least 2, as the key padding cases have.
            m[size_t(c.T) * 1 + c.T - 1] = m[size_t(c.T) * 1 + c.T - 2] = -1e30f;
            p.attn_mask = w.input({c.T, 1, 1, c.B}, m);
        }
        if (c.mode1) {
            p.mask_mode = 1;
            p.extra_mask = w.rand({c.T, c.T, 1, c.B});
        }
        ggml_tensor* out = rel_pos_mhsa(w.ctx, x, pos, v, p);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], s.d);
        ASSERT_EQ(out->ne[1], c.T);
        ASSERT_EQ(out->ne[2], c.B);
        const std::vector<float> got = w.compute(out);

        Vec want;
        for (int b = 0; b < c.B; ++b) {
            const Vec xb = rows(ref::to_vec(w.host(x)), s.d, b * c.T, c.T);
            // Maps query i and key j to a table row. Rows run from the largest i - j downwards:
            // for T = 5, query 4 with key 0 reads row 0 and query 0 with key 4 reads row 8. In the
            // window form with left 2 and right 1, offset 2 gives row 0, offset -1 gives row 3,
            // and a pair outside the window gives -1.
            auto row_of = [&](int i, int j) -> int {
                if (!window) return c.T - 1 - i + j;
                const int rel = i - j;
                return rel > c.left || rel < -c.right ? -1 : c.left - rel;
            };
            // Adds up the additive masks for one query and key pair. The key index j comes before
            // the query index i in the lookup, because keys are the first mask extent.
            auto extra = [&](int h, int i, int j) {
                double e = 0;
                if (p.attn_mask) e += mask_at(p.attn_mask, w.host(p.attn_mask), j, i, h, b);
                if (p.extra_mask) e += mask_at(p.extra_mask, w.host(p.extra_mask), j, i, h, b);
                return e;
            };
            want = concat_rows(want, r.attention(xb, xb, table, row_of, extra));
        }
        ref::expect_close(got, want, c.flash ? k_flash_tol : k_tol);
    }
}

// Stacking at load: the rows of q, k and v and their biases (zeros for a
// missing one) side by side; weights of mixed types stay unstacked.
TEST(ConformerAttention, StackedProjectionsHoldTheRowsOfQueryKeyAndValue) {
    for (bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed types" : "one type");
        Tensors w(16, true);
        Sizes s;
        const int d = s.d;
        ggml_tensor* q = w.rand({d, d}, GGML_TYPE_F16);
        ggml_tensor* k = w.rand({d, d}, GGML_TYPE_F16);
        ggml_tensor* v = w.rand({d, d}, mixed ? GGML_TYPE_F32 : GGML_TYPE_F16);
        ggml_tensor* kb = w.rand({d});
        ggml_tensor* out = w.rand({d, d}, GGML_TYPE_F16);
        ggml_backend_t backend = w.upload();
        ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;
        graph::StackedHeads stacked;
        // Null stands for a missing bias, here those of q and v. Types that differ are not an
        // error: the call still returns RAVLIN_OK and leaves both output pointers null.
        ASSERT_EQ(stack_qkv(backend, {{q, nullptr, k, kb, v, nullptr, out, &qkv_w, &qkv_b}}, stacked, "test"),
                  RAVLIN_OK);
        if (mixed) {
            EXPECT_EQ(qkv_w, nullptr);
            EXPECT_EQ(qkv_b, nullptr);
            continue;
        }
        ASSERT_NE(qkv_w, nullptr);
        ASSERT_NE(qkv_b, nullptr);
        EXPECT_EQ(qkv_w->type, GGML_TYPE_F16);
        // The bias vector starts as 24 zeros and only entries 8 to 15 are overwritten with the key
        // bias. The zeros around them are what the missing query and value biases must turn into.
        std::vector<float> want_w, want_b(size_t(3 * d), 0.0f);
        for (ggml_tensor* t : {q, k, v}) want_w.insert(want_w.end(), w.host(t).begin(), w.host(t).end());
        std::copy(w.host(kb).begin(), w.host(kb).end(), want_b.begin() + d);
        block_test::BackendValues read;
        // The comparison is exact, since stacking only moves values and does no arithmetic on
        // them.
        EXPECT_EQ(read.host(qkv_w), want_w);
        EXPECT_EQ(read.host(qkv_b), want_b);
        stacked.free();
    }
}

// Chunked attention splits the queries into chunks of chunk_len, and each chunk attends to its own
// window of chunk_window keys that starts chunk_left frames before it. The reference loops over
// the chunks explicitly and joins their outputs.
TEST(ConformerAttention, ChunkedAttentionPadsTheLastChunkAndReturnsEveryFrame) {
    struct Case {
        bool flash;
        int32_t kv_type;
    };
    for (const Case c : {Case{false, 0}, Case{true, 0}, Case{true, GGML_TYPE_F16}}) {
        SCOPED_TRACE(testing::Message() << "flash " << c.flash << " kv type " << c.kv_type);
        Tensors w;
        Sizes s;
        const BlockView v = make_view(w, s, true);
        // Seven frames in chunks of 3 need n = 3 chunks, or 9 query slots, the last 2 being
        // padding. A window of 5 is 2 left frames plus the chunk itself. The table has 3 + 5 - 1 =
        // 7 rows, one for each offset from +4 to -2.
        const int T = 7, B = 2, cl = 3, left = 2, win = 5, n = 3, L = cl + win - 1;
        BlockParams p = make_params(s);
        p.use_flash = c.flash;
        p.flash_kv_type = c.kv_type;
        p.chunk_len = cl;
        p.chunk_left = left;
        p.chunk_window = win;
        ggml_tensor* x = w.rand({s.d, T, B});
        ggml_tensor* pos = w.rand({s.d, L});
        // Keys outside the sequence are hidden, the others get small random offsets.
        std::vector<float> m(size_t(win) * cl * n * B);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-0.2f, 0.2f);
        // Chunks and batch items share the last mask extent with the chunk index running fastest,
        // so bk = b * n + ck. The reference below indexes the mask in the same way.
        for (int bk = 0; bk < n * B; ++bk)
            for (int i = 0; i < cl; ++i)
                for (int j = 0; j < win; ++j) {
                    // Frame of key j in the window. Chunk 0 covers frames -2 to 2, chunk 1 covers
                    // 1 to 5 and chunk 2 covers 4 to 8, so -2, -1, 7 and 8 are hidden. Every query
                    // keeps three or more visible keys, so no softmax row consists of -INFINITY
                    // alone.
                    const int f = (bk % n) * cl - left + j;
                    m[(size_t(bk) * cl + i) * win + j] = f < 0 || f >= T ? -INFINITY : u(rng);
                }
        p.extra_mask = w.input({win, cl, 1, n * B}, m);
        ggml_tensor* out = rel_pos_mhsa(w.ctx, x, pos, v, p);
        ASSERT_NE(out, nullptr);
        // The result has T = 7 frames rather than the 9 query slots, so the two padded ones must
        // be gone.
        ASSERT_EQ(out->ne[1], T);
        const std::vector<float> got = w.compute(out);

        Reference r{w, v, s.d, s.H};
        const Vec table = ref::linear(ref::to_vec(w.host(pos)), s.d, w.host(v.pos_w), s.d, nullptr);
        Vec want;
        for (int b = 0; b < B; ++b) {
            const Vec xb = rows(ref::to_vec(w.host(x)), s.d, b * T, T);
            const Vec q = ref::linear(xb, s.d, w.host(v.q_w), s.d, w.host_opt(v.q_b));
            const Vec k = ref::linear(xb, s.d, w.host(v.k_w), s.d, w.host_opt(v.k_b));
            const Vec vv = ref::linear(xb, s.d, w.host(v.v_w), s.d, w.host_opt(v.v_b));
            Vec o;
            for (int ck = 0; ck < n; ++ck) {
                // Slots outside the sequence stay zero. Their content does not matter: such keys
                // are hidden by the mask and such query rows are cut off below.
                Vec qc(size_t(cl) * s.d, 0.0), kc(size_t(win) * s.d, 0.0), vc(size_t(win) * s.d, 0.0);
                for (int i = 0; i < cl && ck * cl + i < T; ++i)
                    for (int e = 0; e < s.d; ++e) qc[i * s.d + e] = q[(ck * cl + i) * s.d + e];
                for (int j = 0; j < win; ++j) {
                    const int f = ck * cl - left + j;
                    if (f < 0 || f >= T) continue;
                    for (int e = 0; e < s.d; ++e) {
                        kc[j * s.d + e] = k[f * s.d + e];
                        vc[j * s.d + e] = vv[f * s.d + e];
                    }
                }
                // Row 0 belongs to the largest offset, 4, which is the last query of a chunk
                // against the first key of its window. The first query against the last key reads
                // row 2 + 4 = 6, the end of the table.
                auto row_of = [&](int i, int j) { return cl - 1 - i + j; };
                auto extra = [&](int, int i, int j) { return double(m[(size_t(b * n + ck) * cl + i) * win + j]); };
                o = concat_rows(o, r.core(qc, kc, vc, table, cl, win, row_of, extra));
            }
            // Drops the padded query rows, 9 down to 7, before the output projection.
            o.resize(size_t(T) * s.d);
            want = concat_rows(want, ref::linear(o, s.d, w.host(v.out_w), s.d, w.host_opt(v.out_b)));
        }
        ref::expect_close(got, want, c.flash ? k_flash_tol : k_tol);
    }
}

// Inspects the graph without computing it. With k_ggml_type_auto the keys and values take the type
// of the weights, while an explicit type wins over them. The requested 0 in the last case is
// GGML_TYPE_F32, not a marker for unset.
TEST(ConformerAttention, FlashKeyTypeFollowsTheWeights) {
    struct Case {
        ggml_type weights;
        int32_t requested;
        ggml_type keys;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, k_ggml_type_auto, GGML_TYPE_F32},
        {GGML_TYPE_F16, k_ggml_type_auto, GGML_TYPE_F16},
        {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F16},
        {GGML_TYPE_F16, 0, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        Tensors w;
        Sizes s;
        const BlockView v = make_view(w, s, false, false, c.weights);
        BlockParams p = make_params(s);
        p.use_flash = true;
        p.flash_kv_type = c.requested;
        ggml_tensor* out = rel_pos_mhsa(w.ctx, w.rand({s.d, 4, 1}), w.rand({s.d, 7}), v, p);
        ASSERT_NE(out, nullptr);
        ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
        ggml_build_forward_expand(gf, out);
        const auto fa = block_test::nodes_of(gf, GGML_OP_FLASH_ATTN_EXT);
        ASSERT_EQ(fa.size(), 1u);
        // In ggml's flash attention node, sources 1, 2 and 3 are the keys, the values and the
        // mask. The mask is present here although the parameters set none, and it must be F16
        // whatever the key type is.
        EXPECT_EQ(fa[0]->src[1]->type, c.keys);
        EXPECT_EQ(fa[0]->src[2]->type, c.keys);
        EXPECT_EQ(fa[0]->src[3]->type, GGML_TYPE_F16);
    }
}

TEST(ConformerAttention, GeometryErrorsGiveNullWithAMessage) {
    Tensors w;
    Sizes s;
    const BlockView v = make_view(w, s, false);
    struct Case {
        const char* name;
        // Receives fresh parameters for each case and may change them before it builds, so
        // settings of one case do not leak into the next.
        std::function<ggml_tensor*(BlockParams&)> build;
        const char* message;
    };
    ggml_tensor* x4 = w.rand({s.d, 4, 1});
    ggml_tensor* kv8 = w.rand({s.d, 8, 1});
    // Table lengths are off by one on purpose. Lengths 4 and 8 need 4 + 8 - 1 = 11 rows and get
    // 10; full attention over 4 frames needs 7 and gets 6; a chunk of 2 with a window of 4 needs 5
    // and gets 4.
    const Case cases[] = {
        {"rectangular table too short",
         [&](BlockParams& p) { return rel_pos_mhsa(w.ctx, kv8, w.rand({s.d, 10}), v, p, x4); },
         "rectangular pos_emb length 10 != T_q + T_kv - 1 = 11"},
        {"full table too short", [&](BlockParams& p) { return rel_pos_mhsa(w.ctx, x4, w.rand({s.d, 6}), v, p); },
         "pos_emb length 6"},
        {"chunk table length",
         [&](BlockParams& p) {
             p.chunk_len = 2, p.chunk_window = 4, p.chunk_left = 2;
             p.extra_mask = w.rand({4, 2, 1, 2});
             return rel_pos_mhsa(w.ctx, x4, w.rand({s.d, 4}), v, p);
         },
         "invalid windowed attention geometry (T=4 B=1 C=2 W=4 N=2 pos=4)"},
        {"chunk mask missing",
         [&](BlockParams& p) {
             // The table length of 5 is right here, which leaves the absent extra_mask as the only
             // reason for the refusal.
             p.chunk_len = 2, p.chunk_window = 4, p.chunk_left = 2;
             return rel_pos_mhsa(w.ctx, x4, w.rand({s.d, 5}), v, p);
         },
         "invalid windowed attention geometry"},
        {"too few windows",
         [&](BlockParams& p) {
             // The table has the required 2 + 5 - 1 = 6 rows and the mask fits two chunks, so the
             // geometry check passes. The failure comes later, when a window of 5 keys is cut from
             // 4 frames without left context.
             p.chunk_len = 2, p.chunk_window = 5, p.chunk_left = 0;
             p.extra_mask = w.rand({5, 2, 1, 2});
             return rel_pos_mhsa(w.ctx, x4, w.rand({s.d, 6}), v, p);
         },
         "im2col produced too few chunk windows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockParams p = make_params(s);
        testing::internal::CaptureStderr();
        ggml_tensor* out = c.build(p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, nullptr);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

// ---- convolution module ----------------------------------------------------------

TEST(ConformerConvModule, MatchesReference) {
    struct Case {
        const char* name;
        int B;
        bool direct_pw, direct_dw, pw_2d;
        int norm_kind;
        bool causal, masked;
        ggml_type mat;
        bool expect_im2col_pw;
    };
    // im2col is expected only where the batch is 1, the pointwise weights are 3-D and direct_pw is
    // off. Changing one of these is enough to lose it, as the second, third and fourth cases show.
    const Case cases[] = {
        {"im2col pointwise", 1, false, false, false, 0, false, false, GGML_TYPE_F32, true},
        {"direct pointwise", 1, true, false, false, 0, false, false, GGML_TYPE_F32, false},
        {"2-D pointwise weights", 1, false, false, true, 0, false, false, GGML_TYPE_F32, false},
        {"batch takes the direct form", 2, false, false, false, 0, false, false, GGML_TYPE_F32, false},
        {"direct depthwise", 2, false, true, false, 0, false, true, GGML_TYPE_F32, false},
        {"layer norm", 1, false, false, false, 1, false, false, GGML_TYPE_F32, true},
        {"causal padding", 2, true, false, false, 0, true, true, GGML_TYPE_F32, false},
        {"F16 weights", 1, false, false, false, 0, false, false, GGML_TYPE_F16, true},
        {"F16 weights direct", 2, true, true, false, 1, true, false, GGML_TYPE_F16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        Sizes s;
        s.K = 5;
        const BlockView v = make_view(w, s, true, c.pw_2d, c.mat);
        BlockParams p = make_params(s);
        p.conv_policy.direct_pw = c.direct_pw;
        p.conv_policy.direct_dw = c.direct_dw;
        p.conv_norm_kind = c.norm_kind;
        // With K = 5 the causal form pads 4 frames on the left and none on the right, against 2
        // and 2 in the centred form. Both keep the output at T frames.
        if (c.causal) p.conv_pad_left = s.K - 1, p.conv_pad_right = 0;
        const int T = 6;
        ggml_tensor* x = w.rand({s.d, T, c.B});
        if (c.masked) {
            std::vector<float> m(size_t(T) * c.B, 1.0f);
            // Unlike the additive attention masks, this one holds 1 for a kept frame and 0 for a
            // masked one. The zeros fall on the last two frames of the last batch item.
            m.back() = m[m.size() - 2] = 0.0f;
            p.conv_mask = w.input({T, 1, c.B}, m);
        }
        ggml_tensor* out = conv_module(w.ctx, x, v, p);
        ASSERT_NE(out, nullptr);
        // The graph is created here rather than inside compute so that its nodes can be searched
        // afterwards.
        ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
        const std::vector<float> got = w.compute(out, 2, gf);
        // The depthwise convolution takes ggml's direct kernel: every im2col is a pointwise one.
        const size_t im2col = block_test::nodes_of(gf, GGML_OP_IM2COL).size();
        EXPECT_EQ(im2col > 0, c.expect_im2col_pw) << im2col;

        Reference r{w, v, s.d, s.H};
        Vec want;
        const int pl = c.causal ? s.K - 1 : (s.K - 1) / 2, pr = c.causal ? 0 : (s.K - 1) / 2;
        for (int b = 0; b < c.B; ++b) {
            std::vector<float> mb;
            if (c.masked) mb.assign(w.host(p.conv_mask).begin() + b * T, w.host(p.conv_mask).begin() + (b + 1) * T);
            want = concat_rows(want, r.conv(rows(ref::to_vec(w.host(x)), s.d, b * T, T), s.K, pl, pr, c.norm_kind,
                                            nullptr, c.masked ? &mb : nullptr));
        }
        ref::expect_close(got, want, c.mat == GGML_TYPE_F16 ? 2e-2 : k_tol);
    }
}

// Runs 9 frames whole and then in pieces of 4, 1 and 4 with a cache in between. The kernel of 4
// needs 3 past frames, so after the one-frame piece the new cache must keep two frames of the old
// one beside the new frame.
TEST(ConformerConvModule, CausalCacheStreamsLikeOneLongConvolution) {
    Tensors w;
    Sizes s;
    s.K = 4;
    const BlockView v = make_view(w, s, true);
    const int T = 9, B = 2, pieces[] = {4, 1, 4};
    ggml_tensor* x = w.rand({s.d, T, B});
    BlockParams p = make_params(s);
    p.conv_pad_left = s.K - 1;
    p.conv_pad_right = 0;
    const std::vector<float> whole = w.compute(conv_module(w.ctx, x, v, p));

    // A zero cache equals the zero padding that the whole run has on its left, so the first piece
    // needs no special case.
    std::vector<float> cache(size_t(s.K - 1) * s.d * B, 0.0f);
    int from = 0;
    for (int n : pieces) {
        SCOPED_TRACE(testing::Message() << "piece at " << from);
        // The view keeps the strides of x and so has gaps between batch items; ggml_cont packs it
        // into a contiguous tensor.
        ggml_tensor* piece = ggml_cont(w.ctx, ggml_view_3d(w.ctx, x, s.d, n, B, x->nb[1], x->nb[2], from * x->nb[1]));
        BlockParams ps = p;
        ps.conv_cache = w.input({s.K - 1, s.d, B}, cache);
        ps.conv_cache_out = ggml_new_tensor_3d(w.ctx, GGML_TYPE_F32, s.K - 1, s.d, B);
        // The cache update is a side result that the output does not depend on. It reaches the
        // computation through this graph, so the same graph has to be passed to compute.
        ps.cache_graph = ggml_new_graph_custom(w.ctx, 4096, false);
        const std::vector<float> got = w.compute(conv_module(w.ctx, piece, v, ps), 2, ps.cache_graph);
        for (int b = 0; b < B; ++b)
            for (int t = 0; t < n; ++t)
                for (int e = 0; e < s.d; ++e)
                    ASSERT_NEAR(got[(size_t(b) * n + t) * s.d + e], whole[(size_t(b) * T + from + t) * s.d + e], k_tol);
        // Read after the compute call and fed to the next piece, which makes the pieces depend on
        // being run in order.
        cache = Tensors::read(ps.conv_cache_out);
        from += n;
    }
}

// ---- whole blocks ------------------------------------------------------------------

void record_stage(void* user, const char* name, ggml_tensor* t) {
    // `user` must be the address of a std::vector<std::string>, as given to BlockObserver below.
    // The callback runs while the graph is being built, so the tensors have no computed values yet
    // and only the pointer is checked.
    auto* seen = static_cast<std::vector<std::string>*>(user);
    seen->push_back(name);
    EXPECT_NE(t, nullptr);
}

TEST(ConformerBlock, MatchesReferenceWithAndWithoutFlash) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        Tensors w;
        Sizes s;
        s.d = 16, s.H = 4, s.K = 5;
        const BlockView v = make_view(w, s, true);
        BlockParams p = make_params(s);
        p.use_flash = flash;
        const int T = 6, B = 2;
        ggml_tensor* x = w.rand({s.d, T, B});
        ggml_tensor* pos = w.rand({s.d, 2 * T - 1});
        std::vector<std::string> seen;
        BlockObserver obs{record_stage, &seen};
        ggml_tensor* out = build_conformer_block(w.ctx, x, pos, v, p, &obs);
        ASSERT_NE(out, nullptr);
        // The observer must fire once per stage and in this order, which also pins down the
        // sequence of modules in the block.
        EXPECT_EQ(seen, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
        const std::vector<float> got = w.compute(out);
        Reference r{w, v, s.d, s.H};
        const Vec table = ref::linear(ref::to_vec(w.host(pos)), s.d, w.host(v.pos_w), s.d, nullptr);
        Vec want;
        for (int b = 0; b < B; ++b)
            want = concat_rows(want, r.block(rows(ref::to_vec(w.host(x)), s.d, b * T, T), table, s.K,
                                             [](int, int, int) { return 0.0; }));
        ref::expect_close(got, want, flash ? k_flash_tol : 5e-4);
    }
}

// A sequence fed in two chunks through the attention and convolution caches
// equals the whole sequence under a block-causal mask and a causal convolution.
TEST(ConformerBlock, StreamingCachesMatchTheWholeSequence) {
    // In key/value mode the caches hold projected keys and values; otherwise the cache holds
    // attention inputs that are projected again with each chunk.
    for (bool kv_mode : {true, false}) {
        SCOPED_TRACE(kv_mode ? "key/value caches" : "input cache");
        Tensors w;
        Sizes s;
        s.K = 3;
        const BlockView v = make_view(w, s, true);
        const int C = 4, T = 2 * C;
        ggml_tensor* x = w.rand({s.d, T, 1});
        ggml_tensor* pos = w.rand({s.d, 2 * T - 1});  // relative positions +7 ... -7
        BlockParams p = make_params(s);
        p.conv_pad_left = s.K - 1;
        p.conv_pad_right = 0;
        // A frame sees its own block and the earlier ones. With C = 4, frame 1 sees frames 0 to 3,
        // including later ones of its block, and frame 5 sees all 8. This is exactly what a chunk
        // sees through its cache.
        std::vector<float> causal(size_t(T) * T, 0.0f);
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j)
                if (j / C > i / C) causal[size_t(i) * T + j] = -1e30f;
        p.attn_mask = w.input({T, T}, causal);
        const std::vector<float> whole = w.compute(build_conformer_block(w.ctx, x, pos, v, p));

        // A chunk of C frames against C cached and C new keys reads rows +7 ... -3.
        ggml_tensor* pos_chunk = ggml_cont(w.ctx, ggml_view_2d(w.ctx, pos, s.d, 2 * C + C - 1, pos->nb[1], 0));
        std::vector<float> attn_cache(size_t(C) * s.d, 0.0f), k_cache = attn_cache, v_cache = attn_cache;
        std::vector<float> conv_cache(size_t(s.K - 1) * s.d, 0.0f);
        for (int chunk = 0; chunk < 2; ++chunk) {
            SCOPED_TRACE(chunk);
            // Starts from fresh parameters instead of copying p, whose T by T mask would not fit a
            // chunk with 2C keys and C queries.
            BlockParams ps = make_params(s);
            ps.conv_pad_left = s.K - 1;
            ps.conv_pad_right = 0;
            // The first C of the 2C keys come from the cache. They are hidden for chunk 0, because
            // even all-zero cached frames would take a share of the softmax. For chunk 1 the mask
            // is all zeros and every cached frame counts.
            std::vector<float> hide_cache(size_t(2 * C) * C, 0.0f);
            for (int i = 0; i < C; ++i)
                for (int j = 0; j < C; ++j) hide_cache[size_t(i) * 2 * C + j] = chunk == 0 ? -1e30f : 0.0f;
            ps.attn_mask = w.input({2 * C, C}, hide_cache);
            ps.attn_cache = w.input({s.d, C, 1}, attn_cache);
            ps.attn_cache_out = ggml_new_tensor_3d(w.ctx, GGML_TYPE_F32, s.d, C, 1);
            if (kv_mode) {
                ps.k_cache = w.input({s.d, C, 1}, k_cache);
                ps.v_cache = w.input({s.d, C, 1}, v_cache);
                ps.k_cache_out = ggml_new_tensor_3d(w.ctx, GGML_TYPE_F32, s.d, C, 1);
                ps.v_cache_out = ggml_new_tensor_3d(w.ctx, GGML_TYPE_F32, s.d, C, 1);
            }
            ps.conv_cache = w.input({s.K - 1, s.d, 1}, conv_cache);
            ps.conv_cache_out = ggml_new_tensor_3d(w.ctx, GGML_TYPE_F32, s.K - 1, s.d, 1);
            ps.cache_graph = ggml_new_graph_custom(w.ctx, 8192, false);
            ggml_tensor* piece =
                ggml_cont(w.ctx, ggml_view_3d(w.ctx, x, s.d, C, 1, x->nb[1], x->nb[2], chunk * C * x->nb[1]));
            ggml_tensor* out = build_conformer_block(w.ctx, piece, pos_chunk, v, ps);
            ASSERT_NE(out, nullptr);
            const std::vector<float> got = w.compute(out, 2, ps.cache_graph);
            ref::expect_close(got, std::vector<float>(whole.begin() + chunk * C * s.d, whole.begin() + (chunk + 1) * C * s.d),
                              k_tol);
            // Only the cache of the mode under test is carried over. In key/value mode attn_cache
            // stays zero, so chunk 1 matches only if the block really takes its past from k_cache
            // and v_cache.
            if (!kv_mode) attn_cache = Tensors::read(ps.attn_cache_out);
            if (kv_mode) k_cache = Tensors::read(ps.k_cache_out), v_cache = Tensors::read(ps.v_cache_out);
            conv_cache = Tensors::read(ps.conv_cache_out);
        }
    }
}

// Clearing the batch norm tensors makes the default parameters fail the check, and conv_norm_kind
// = 1 makes the same view pass and build.
TEST(ConformerBlock, LayerNormConvolutionNeedsNoBatchNorm) {
    Tensors w;
    Sizes s;
    BlockView v = make_view(w, s, false);
    v.bn_scale = v.bn_shift = nullptr;
    BlockParams p = make_params(s);
    EXPECT_EQ(check_block_view(v, p, "test"), RAVLIN_ERR_GGUF_LOAD);
    p.conv_norm_kind = 1;
    EXPECT_EQ(check_block_view(v, p, "test"), RAVLIN_OK);
    EXPECT_NE(build_conformer_block(w.ctx, w.rand({s.d, 3, 1}), w.rand({s.d, 5}), v, p), nullptr);
}

// Each case spoils one thing in a valid view or its parameters. check_block_view must name the
// tensor and the extents or type it found, and build_conformer_block must refuse the same input by
// returning null.
TEST(ConformerBlock, MalformedWeightsAreRefusedBeforeAnyNode) {
    struct Case {
        const char* name;
        std::function<void(Tensors&, BlockView&, BlockParams&)> spoil;
        const char* message;
    };
    // The expected extents follow from d = 8, H = 2, K = 3 and d_ff = 12: position biases are [8 /
    // 2, 2] = [4, 2] and the second feed-forward matrix is [12, 8]. The kernel length and heads
    // cases leave the weights alone and change only the parameters.
    const Case cases[] = {
        {"query projection", [](Tensors& w, BlockView& v, BlockParams&) { v.q_w = w.rand({8, 6}); },
         "q_w has extents [8, 6], expected [8, 8]"},
        {"position biases", [](Tensors& w, BlockView& v, BlockParams&) { v.pos_bias_u = w.rand({8}); },
         "pos_bias_u has extents [8], expected [4, 2]"},
        {"missing depthwise kernel", [](Tensors&, BlockView& v, BlockParams&) { v.dw_w = nullptr; },
         "dw_w is missing"},
        {"kernel length", [](Tensors&, BlockView&, BlockParams& p) { p.conv_kernel = 5; },
         "dw_w has extents [3, 1, 8], expected [5, 1, 8]"},
        {"F16 norm weight",
         [](Tensors& w, BlockView& v, BlockParams&) { v.attn_norm_w = w.rand({8}, GGML_TYPE_F16); },
         "attn_norm_w has type f16"},
        {"feed-forward width", [](Tensors& w, BlockView& v, BlockParams&) { v.ff2_w2 = w.rand({10, 8}); },
         "ff2_w2 has extents [10, 8], expected [12, 8]"},
        {"heads", [](Tensors&, BlockView&, BlockParams& p) { p.n_heads = 3; },
         "d_model 8 must be a positive multiple of n_heads 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        Sizes s;
        BlockView v = make_view(w, s, true);
        BlockParams p = make_params(s);
        c.spoil(w, v, p);
        // Must exist before the check runs, because the assertion reads the messages logged from
        // here on.
        test_seams::LogCapture log;
        EXPECT_EQ(check_block_view(v, p, "conformer test"), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(std::string("conformer test: ") + c.message)) << log.lines().size();
        EXPECT_EQ(build_conformer_block(w.ctx, w.rand({s.d, 3, 1}), w.rand({s.d, 5}), v, p), nullptr);
    }
    // Inputs are checked as well.
    Tensors w;
    Sizes s;
    const BlockView v = make_view(w, s, true);
    BlockParams p = make_params(s);
    test_seams::LogCapture log;
    EXPECT_EQ(build_conformer_block(w.ctx, w.rand({6, 3, 1}), w.rand({s.d, 5}), v, p), nullptr);
    EXPECT_TRUE(log.contains("x must be an F32 sequence [8, T, B]"));
    // The cache has to hold as many frames as the left padding it replaces. One frame against
    // conv_pad_left = 2 is refused, and the message gives the expected [2, 8, 1].
    p.conv_cache = w.rand({1, s.d, 1});
    p.conv_pad_left = 2, p.conv_pad_right = 0;
    EXPECT_EQ(conv_module(w.ctx, w.rand({s.d, 3, 1}), v, p), nullptr);
    EXPECT_TRUE(log.contains("conv_cache must be F32 [2, 8, 1]"));
}

}  // namespace
}  // namespace ravlin::conformer
