/*
 * Builds small SANM blocks from random weights, runs them through ggml and compares the output
 * with double-precision arithmetic over host copies of the same tensors. The whole block is
 * checked against the reference in block_test, the memory branch against a sum written out in the
 * test itself. Two further tests cover the position table and the refusal of weights, parameters
 * and inputs whose shapes do not fit. The references take one sequence at a time, so batched
 * outputs are compared item by item or after joining the per-item references.
 */
#include "graph/sanm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "graph/sanm_test_support.h"

namespace ravlin::sanm {
namespace {

using block_test::Tensors;
using block_test::Vec;
namespace ref = block_test;

// The first norm and the qkv product read d_in values, everything after them d, so one helper
// serves both block kinds. With d_in 6 and d 8, qkv_w is [6, 24]: outputs 0-7 are the query, 8-15
// the key, 16-23 the value. Absent norm biases stay null, which the reference accepts through
// host_opt.
SanmBlockView make_view(Tensors& w, int d_in, int d, int K, int d_ff, bool norm_biases) {
    SanmBlockView v;
    v.norm1_w = w.rand({d_in});
    v.norm1_b = norm_biases ? w.rand({d_in}) : nullptr;
    v.qkv_w = w.rand({d_in, 3 * d}, GGML_TYPE_F32, 0.5f);
    v.qkv_b = w.rand({3 * d});
    v.out_w = w.rand({d, d}, GGML_TYPE_F32, 0.5f);
    v.out_b = w.rand({d});
    v.fsmn_w = w.rand({K, 1, d}, GGML_TYPE_F32, 0.5f);
    v.norm2_w = w.rand({d});
    v.norm2_b = norm_biases ? w.rand({d}) : nullptr;
    v.ffn_w1 = w.rand({d, d_ff}, GGML_TYPE_F32, 0.5f);
    v.ffn_b1 = w.rand({d_ff});
    v.ffn_w2 = w.rand({d_ff, d}, GGML_TYPE_F32, 0.5f);
    v.ffn_b2 = w.rand({d});
    return v;
}

TEST(SanmBlock, MatchesReference) {
    struct Case {
        const char* name;
        bool projection, flash, masks;
        int B;
    };
    const Case cases[] = {
        {"residual", false, false, false, 1},
        {"residual flash", false, true, false, 2},
        {"projection", true, false, false, 2},
        {"projection flash", true, true, false, 1},
        {"masked batch (flash falls back)", false, true, true, 2},
        {"masked single", true, false, true, 1},
    };
    // T is above K, so both kernel situations occur: frames 2 to 4 see all five taps, while the
    // two frames at either end lose the taps that fall outside the sequence.
    const int d = 8, H = 2, K = 5, d_ff = 12, T = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        // A projection block changes the width from 6 to 8, so its input cannot be added back
        // after the attention. The same flag therefore turns off the residual in the reference,
        // and here also the norm biases.
        const int d_in = c.projection ? 6 : d;
        const SanmBlockView v = make_view(w, d_in, d, K, d_ff, !c.projection);
        SanmBlockParams p;
        p.n_heads = H, p.d_model = d, p.fsmn_kernel = K, p.use_flash = c.flash;
        ggml_tensor* x = w.rand({d_in, T, c.B});
        // The two masks work differently: key values are added to the attention scores, so 0 keeps
        // a frame, while frame values multiply the memory branch's input, so 1 keeps it.
        std::vector<float> keys(size_t(T) * c.B, 0.0f), frames(size_t(T) * c.B, 1.0f);
        if (c.masks) {
            // The last batch item has two padded frames.
            keys[keys.size() - 1] = keys[keys.size() - 2] = -1e30f;
            frames[frames.size() - 1] = frames[frames.size() - 2] = 0.0f;
            // One value per key and sequence; the singleton dimensions spread it over heads and
            // queries, as the reference does by adding entry j to the score of key j for each
            // query.
            p.attn_mask = w.input({T, 1, 1, c.B}, keys);
            p.fsmn_mask = w.input({1, T, c.B}, frames);
        }
        ggml_tensor* out = c.projection ? sanm_block_projection(w.ctx, x, v, p) : sanm_block_residual(w.ctx, x, v, p);
        ASSERT_NE(out, nullptr);
        // The graph is made here rather than left to the helper, so that its nodes can be counted
        // after the run.
        ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
        const std::vector<float> got = w.compute(out, 2, gf);
        // Close outputs alone would not show which attention path ran. A flash case without masks
        // must hold exactly one flash node, and a masked one none, even with use_flash set.
        EXPECT_EQ(block_test::nodes_of(gf, GGML_OP_FLASH_ATTN_EXT).size(), c.flash && !c.masks ? 1u : 0u);
        Vec want;
        for (int b = 0; b < c.B; ++b) {
            const std::vector<float> kb(keys.begin() + b * T, keys.begin() + (b + 1) * T);
            const std::vector<float> fb(frames.begin() + b * T, frames.begin() + (b + 1) * T);
            // Cuts item b out of the batch: with T 7 and d_in 8, item 1 starts at float 56.
            const Vec xb(w.host(x).begin() + size_t(b) * T * d_in, w.host(x).begin() + size_t(b + 1) * T * d_in);
            // The masks are passed in unmasked cases too, where their zeros and ones change
            // nothing in the reference.
            const Vec yb = block_test::sanm_block(w, v, xb, d_in, d, H, K, &kb, &fb, !c.projection);
            want.insert(want.end(), yb.begin(), yb.end());
        }
        // The flash path gets a bound fifteen times wider than the plain one.
        ref::expect_close(got, want, c.flash && !c.masks ? 3e-3 : 2e-4);
    }
}

// Two properties of the memory branch: the mask acts on what the kernel reads but not on the value
// added beside it, and an item gives the same result alone as in a batch.
TEST(SanmBlock, MemoryBranchKeepsTheUnmaskedValueAndBatchesAgree) {
    // Kernels as stored (F32 or F16), values contiguous or a strided view of a wider product.
    const struct {
        ggml_type kernel_type;
        bool strided;
    } cases[] = {{GGML_TYPE_F32, false}, {GGML_TYPE_F16, false}, {GGML_TYPE_F16, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kernel_type == GGML_TYPE_F16 ? "F16" : "F32") + (c.strided ? " strided" : ""));
        Tensors w;
        const int d = 4, T = 6, K = 3;
        ggml_tensor* kernel = w.rand({K, 1, d}, c.kernel_type);
        ggml_tensor* wide = w.rand({3 * d, T, 2});
        // The strided case takes the last third of each 12-float row, where the value lies in a
        // q/k/v product. Its rows start 8 floats in and keep the 48-byte stride of the wide
        // tensor.
        ggml_tensor* v2 = c.strided ? ggml_view_3d(w.ctx, wide, d, T, 2, wide->nb[1], wide->nb[2], 2 * d * sizeof(float))
                                    : w.rand({d, T, 2});
        std::vector<float> m(size_t(T) * 2, 1.0f);
        m[T + T - 1] = 0.0f;  // last frame of item 1 padded
        ggml_tensor* mask = w.input({1, T, 2}, m);
        const std::vector<float> batch = w.compute(fsmn_branch(w.ctx, v2, kernel, K, mask));
        for (int b = 0; b < 2; ++b) {
            // The copy makes the single item contiguous, so in the strided case this also compares
            // a strided input with a packed one.
            ggml_tensor* one = ggml_cont(w.ctx, ggml_view_3d(w.ctx, v2, d, T, 1, v2->nb[1], v2->nb[2], b * v2->nb[2]));
            ggml_tensor* one_mask =
                ggml_cont(w.ctx, ggml_view_3d(w.ctx, mask, 1, T, 1, mask->nb[1], mask->nb[2], b * mask->nb[2]));
            const std::vector<float> single = w.compute(fsmn_branch(w.ctx, one, kernel, K, one_mask));
            ref::expect_close(single, std::vector<float>(batch.begin() + b * T * d, batch.begin() + (b + 1) * T * d),
                              1e-5);
        }
        // Every output: the value plus the centred taps over the masked neighbours.
        const auto& kh = w.host(kernel);
        // Reads the inputs from the host copy of the tensor that owns them, which is the wide one
        // in the strided case. There item 1, frame 2, channel 1 is float (6 + 2) * 12 + 8 + 1 =
        // 105.
        const auto value = [&](int b, int t, int ch) {
            if (!c.strided) return double(w.host(v2)[(size_t(b) * T + t) * d + ch]);
            return double(w.host(wide)[(size_t(b) * T + t) * 3 * d + 2 * d + ch]);
        };
        for (int b = 0; b < 2; ++b)
            for (int t = 0; t < T; ++t)
                for (int ch = 0; ch < d; ++ch) {
                    // The sum starts from the unmasked value. For the padded frame 5 of item 1 the
                    // centre tap adds nothing, yet the frame's own value remains, plus the tap on
                    // frame 4.
                    double want = value(b, t, ch);
                    for (int j = 0; j < K; ++j) {
                        // The 1 is (K - 1) / 2 for K 3 and must change with it. At t 0 the first
                        // tap points to frame -1 and is skipped, which equals zero padding.
                        const int it = t - 1 + j;
                        if (it >= 0 && it < T) want += kh[size_t(ch) * K + j] * m[size_t(b) * T + it] * value(b, it, ch);
                    }
                    EXPECT_NEAR(batch[(size_t(b) * T + t) * d + ch], want, 1e-5) << b << " " << t << " " << ch;
                }
    }
}

// The vector is reused with stale contents and differing sizes, so each call must replace what the
// previous one left.
TEST(SanmBlock, SinusoidalTable) {
    std::vector<float> pe{1.0f};
    // A depth of 3 is expected to give zeros throughout, in a table still sized for 5 rows of 3.
    build_sinusoidal_pe(pe, 3, 5);
    EXPECT_EQ(pe, std::vector<float>(15, 0.0f));
    build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
    build_sinusoidal_pe(pe, 4, 2);
    ASSERT_EQ(pe.size(), 8u);
    // Positions count from 1, not 0. Each row holds the sines first and then the cosines; at depth
    // 4 the two rates are 1 and 1e-4, so row 1 starts with sin(2).
    const float row0[4] = {std::sin(1.0f), std::sin(1e-4f), std::cos(1.0f), std::cos(1e-4f)};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(pe[i], row0[i], 1e-7);
    EXPECT_NEAR(pe[4], std::sin(2.0f), 1e-7);
    build_sinusoidal_pe(pe, 5, 1);  // odd depth: the last column stays 0
    EXPECT_EQ(pe[4], 0.0f);
    EXPECT_NEAR(pe[2], std::cos(1.0f), 1e-7);
}

// Each refusal changes one thing and then restores it, so the last call, with everything valid
// again, shows that the earlier null results came from those changes.
TEST(SanmBlock, MalformedWeightsAreRefused) {
    Tensors w;
    SanmBlockView v = make_view(w, 8, 8, 3, 12, true);
    SanmBlockParams p;
    p.n_heads = 2, p.d_model = 8, p.fsmn_kernel = 3;
    test_seams::LogCapture log;
    v.qkv_w = w.rand({8, 16});
    EXPECT_EQ(check_block_view(v, p, 8, "sanm test"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("sanm test: qkv_w has extents [8, 16], expected [8, 24]"));
    EXPECT_EQ(sanm_block_residual(w.ctx, w.rand({8, 4, 1}), v, p), nullptr);
    v.qkv_w = w.rand({8, 24});
    // The stored kernel still has 3 taps and no longer matches either, but the message expected is
    // the one about the parameter.
    p.fsmn_kernel = 4;
    EXPECT_EQ(sanm_block_residual(w.ctx, w.rand({8, 4, 1}), v, p), nullptr);
    EXPECT_TRUE(log.contains("fsmn_kernel 4 must be odd and positive"));
    p.fsmn_kernel = 3;
    EXPECT_EQ(sanm_block_residual(w.ctx, w.rand({6, 4, 1}), v, p), nullptr);  // width of a projection block
    EXPECT_NE(sanm_block_residual(w.ctx, w.rand({8, 4, 1}), v, p), nullptr);
}

}  // namespace
}  // namespace ravlin::sanm
