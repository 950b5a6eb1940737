/*
 * Stacks two small blocks of attention weights on a backend, reads the resulting tensors back and
 * compares them element by element with the originals. Stacking only moves values, so the
 * comparisons are exact. The second test feeds inputs that cannot be stacked and expects success
 * with an empty result rather than an error.
 */
#include "graph/stacked_attn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph/block_test_support.h"

namespace ravlin::graph {
namespace {

using block_test::Tensors;

// Two blocks of 2 heads of 3 over a width of 4 (q, k, v [4, 6], out [6, 5]).
struct Blocks {
    Tensors w{16, true};
    std::vector<AttnWeights> attn;
    ggml_backend_t backend = nullptr;
    // `second_k`: the type of the second block's key matrix.
    Blocks(ggml_type type, bool biases, ggml_type second_k = GGML_TYPE_COUNT) {
        for (int b = 0; b < 2; ++b) {
            AttnWeights a;
            // GGML_TYPE_COUNT stands for "not given". Only the second block can differ, so the
            // first one passes and the check has to reach further.
            const ggml_type k_type = b == 1 && second_k != GGML_TYPE_COUNT ? second_k : type;
            a.q_w = w.rand({4, 6}, type), a.k_w = w.rand({4, 6}, k_type), a.v_w = w.rand({4, 6}, type);
            // Five rows, unlike the input width of 4, so that mixing up the two sizes shows.
            a.out_w = w.rand({6, 5}, type);
            // The key never gets a bias, which tests that its stretch of the stacked vector is
            // filled with zeros.
            if (biases) a.q_b = w.rand({6}), a.v_b = w.rand({6});
            attn.push_back(a);
        }
        // Comes after all tensors are made, as stack_heads reads their data through the backend.
        backend = w.upload();
    }
    // The pointers lead into `attn`, so they hold only while this object lives and the vector is
    // not resized.
    std::vector<const AttnWeights*> views() const { return {&attn[0], &attn[1]}; }
};

// Handles F16, widened to float without loss, and F32; a type of another size would not match the
// output vector.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    std::vector<char> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    if (t->type == GGML_TYPE_F16)
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), out.data(), ggml_nelements(t));
    else
        std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(StackedAttn, PaddedRowsAndColumnsHoldTheWeightsAndZeros) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        // Width 3 equals the head size and covers the unpadded path; width 5 adds two zero rows
        // per head.
        for (int width : {3, 5}) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(type) << " width " << width);
            Blocks m(type, true);
            StackedHeads s;
            ASSERT_EQ(stack_heads(m.backend, m.views(), 2, 3, width, s, "test"), RAVLIN_OK);
            ASSERT_EQ(s.width, width);
            ASSERT_EQ(s.blocks.size(), 2u);
            for (size_t b = 0; b < 2; ++b) {
                const AttnWeights& a = m.attn[b];
                const StackedAttn& p = s.blocks[b];
                const std::vector<float> qkv = values(p.qkv_w), out = values(p.out_w), bias = values(p.qkv_b);
                int part = 0;
                for (const ggml_tensor* src : {a.q_w, a.k_w, a.v_w}) {
                    const std::vector<float>& want = m.w.host(src);
                    const ggml_tensor* src_b = part == 0 ? a.q_b : part == 2 ? a.v_b : nullptr;
                    for (int h = 0; h < 2; ++h)
                        for (int j = 0; j < width; ++j) {
                            // At width 5, part 2, head 1, component 2 is row 20 + 5 + 2 = 27,
                            // which must equal row 5 of the value matrix; rows 28 and 29 must be
                            // zero.
                            const size_t row = static_cast<size_t>(part * 2 * width + h * width + j);
                            for (int c = 0; c < 4; ++c)
                                EXPECT_EQ(qkv[row * 4 + c], j < 3 ? want[(h * 3 + j) * 4 + c] : 0.0f);
                            EXPECT_EQ(bias[row], j < 3 && src_b ? m.w.host(src_b)[h * 3 + j] : 0.0f);
                        }
                    ++part;
                }
                const std::vector<float>& want_out = m.w.host(a.out_w);
                ASSERT_EQ(out.size(), static_cast<size_t>(2 * width * 5));
                // In the output matrix the zeros follow each head within a row: at width 5,
                // element 15 is element 9 of the source, and elements 18 and 19 are zero.
                for (int r = 0; r < 5; ++r)
                    for (int h = 0; h < 2; ++h)
                        for (int j = 0; j < width; ++j)
                            EXPECT_EQ(out[r * 2 * width + h * width + j], j < 3 ? want_out[r * 6 + h * 3 + j] : 0.0f);
                if (width == 3) { EXPECT_EQ(p.out_w, a.out_w); }  // no padding: the model's own
            }
            // StackedHeads has no destructor that frees, so each round releases its tensors by
            // hand, while the backend still exists.
            s.free();
        }
    }
}

// One result object serves all cases, since stack_heads empties it first. Each case expects
// RAVLIN_OK, so the width is what shows that nothing was stacked.
TEST(StackedAttn, WeightsItCannotTakeLeaveNothingStacked) {
    StackedHeads s;
    {
        SCOPED_TRACE("mixed types");
        // The width passed below equals the head size, so the differing key type is the cause, not
        // the padding.
        Blocks m(GGML_TYPE_F32, false, GGML_TYPE_F16);
        EXPECT_EQ(stack_heads(m.backend, m.views(), 2, 3, 3, s, "test"), RAVLIN_OK);
        EXPECT_EQ(s.width, 0);
        EXPECT_TRUE(s.blocks.empty());
    }
    Blocks m(GGML_TYPE_F32, false);
    {
        SCOPED_TRACE("a head count that does not match the matrices");
        // Three heads of 3 need 9 rows, but the matrices have 6.
        EXPECT_EQ(stack_heads(m.backend, m.views(), 3, 3, 4, s, "test"), RAVLIN_OK);
        EXPECT_EQ(s.width, 0);
    }
    {
        SCOPED_TRACE("no backend");
        EXPECT_EQ(stack_heads(nullptr, m.views(), 2, 3, 4, s, "test"), RAVLIN_OK);
        EXPECT_EQ(s.width, 0);
    }
    {
        SCOPED_TRACE("a missing matrix");
        // Changes the shared blocks for good, so this case has to stay last. The gap is in the
        // second block, past the early test that looks only at the first.
        m.attn[1].v_w = nullptr;
        EXPECT_EQ(stack_heads(m.backend, m.views(), 2, 3, 4, s, "test"), RAVLIN_OK);
        EXPECT_EQ(s.width, 0);
    }
}

}  // namespace
}  // namespace ravlin::graph
