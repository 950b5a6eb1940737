/*
 * Checks the graph that build_pre_encode makes against a double-precision host reference, and pins
 * its output extents, its refusal of ill-fitting weights and the mask inputs it creates. The
 * numeric test draws random weights, builds the graph, fills the masks through the returned tensor
 * pointers and only then computes, because the reference has to apply the very same mask values.
 * The other two tests read shapes, names, flags, return codes and log text, and run no graph.
 */
#include "graph/conformer_pre_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "graph/conformer_test_support.h"

namespace ravlin::conformer {
namespace {

using block_test::Tensors;
using block_test::Vec;

// F_out is the number of frequency bins left after the three stride-2 stages, so out_w takes rows
// of F_out * C values. The depthwise kernels conv2 and conv5 have one input channel each; the 1x1
// kernels conv3 and conv6 mix all C. The view holds pointers to tensors made by w, so w has to
// outlive it.
PreEncodeView make_view(Tensors& w, int C, int F_out, int d) {
    PreEncodeView v;
    v.conv0_w = w.rand({3, 3, 1, C});
    v.conv0_b = w.rand({C});
    v.conv2_w = w.rand({3, 3, 1, C});
    v.conv2_b = w.rand({C});
    v.conv3_w = w.rand({1, 1, C, C});
    v.conv3_b = w.rand({C});
    v.conv5_w = w.rand({3, 3, 1, C});
    v.conv5_b = w.rand({C});
    v.conv6_w = w.rand({1, 1, C, C});
    v.conv6_b = w.rand({C});
    v.out_w = w.rand({F_out * C, d}, GGML_TYPE_F32, 0.3f);
    v.out_b = w.rand({d});
    return v;
}

using block_test::conv2d;
using block_test::Image;
using block_test::frame_mask;
using block_test::relu;
using block_test::zero_beyond;

struct Case {
    const char* name;
    ConvPolicy policy;
    bool masks;
};

TEST(ConformerPreEncode, MatchesReference) {
    // The flags are positional. The reference reads only causal and stage_masks, so the other
    // three select a kernel and must leave the numbers within the tolerance.
    const auto policy = [](bool causal, bool stage_masks, bool conv0, bool dw, bool pw) {
        ConvPolicy p;
        p.causal = causal, p.stage_masks = stage_masks, p.direct_conv0 = conv0, p.direct_dw_pre = dw,
        p.pre_pw_f32 = pw;
        return p;
    };
    const Case cases[] = {
        {"plain", policy(false, false, false, false, false), false},
        {"masks", policy(false, false, false, false, false), true},
        {"stage masks, direct kernels", policy(false, true, true, true, true), true},
        {"causal", policy(true, false, false, false, false), false},
        {"causal with stage masks", policy(true, true, false, true, false), true},
    };
    // Odd extents leave the extra column and frame that the causal tail step zeroes.
    const int M = 11, T = 15, C = 3, d = 5, B = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors w;
        // Traced per stage, M = 11 goes 6, 3, 2 without causal padding and 6, 4, 3 with it; T = 15
        // goes 8, 4, 2 and 8, 5, 3.
        const int F_out = int(pre_encode_extent(M, c.policy.causal)), T_out = int(pre_encode_extent(T, c.policy.causal));
        const PreEncodeView v = make_view(w, C, F_out, d);
        ggml_tensor* mel = w.rand({T, M, 1, B});
        PreEncodeValidMasks masks;
        ggml_tensor* out = build_pre_encode(w.ctx, v, mel, c.policy, nullptr, nullptr, c.masks ? &masks : nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], d);
        ASSERT_EQ(out->ne[1], T_out);
        ASSERT_EQ(out->ne[2], B);
        // Fill the created masks: most frames kept, a few dropped.
        std::vector<std::vector<float>> mask_values(5);
        // The position in this array is the index the reference uses below: 0 for the first stage,
        // 1 and 2 for the later valid masks, 3 and 4 for the extent masks. Masks that were not
        // created stay null and are skipped.
        ggml_tensor* all[5] = {masks.valid_s1, masks.valid_s2, masks.valid_s3, masks.extent_s2, masks.extent_s3};
        for (int i = 0; i < 5; ++i) {
            if (!all[i]) continue;
            mask_values[i].resize(size_t(ggml_nelements(all[i])));
            // Zeroes one entry in five, shifted by i so that the masks differ: the first mask
            // drops entries 0, 5, 10 and so on. Swapped masks would then show up as a mismatch.
            for (size_t k = 0; k < mask_values[i].size(); ++k) mask_values[i][k] = (k * 7 + i) % 5 == 0 ? 0.0f : 1.0f;
            std::memcpy(all[i]->data, mask_values[i].data(), mask_values[i].size() * sizeof(float));
        }
        const std::vector<float> got = w.compute(out);

        // Reference.
        const bool causal = c.policy.causal;
        const int p = causal ? 2 : 1;
        Image im{M, T, 1, B, Vec(size_t(M) * T * B)};
        // The mel tensor has time as its fastest axis while the image has frequency first, so this
        // copy transposes each matrix.
        for (int b = 0; b < B; ++b)
            for (int m = 0; m < M; ++m)
                for (int t = 0; t < T; ++t) im.at(m, t, 0, b) = w.host(mel)[(size_t(b) * M + m) * T + t];
        // Extent that counts as real after one stage. With causal padding of 2 the convolution
        // itself yields (11 + 4 - 3) / 2 + 1 = 7 columns for 11 bins, but only 11 / 2 + 1 = 6
        // count; zero_beyond clears the seventh before the next kernel can read it.
        auto next = [&](int x) { return causal ? x / 2 + 1 : (x - 1) / 2 + 1; };
        int F = M, TT = T;
        im = conv2d(im, w.host(v.conv0_w), 3, C, 2, p, false, w.host(v.conv0_b));
        relu(im);
        if (c.masks) frame_mask(im, mask_values[0]);
        F = next(F), TT = next(TT);
        if (causal) zero_beyond(im, F, TT);
        ggml_tensor* dws[2] = {v.conv2_w, v.conv5_w};
        ggml_tensor* dwb[2] = {v.conv2_b, v.conv5_b};
        ggml_tensor* pws[2] = {v.conv3_w, v.conv6_w};
        ggml_tensor* pwb[2] = {v.conv3_b, v.conv6_b};
        for (int s = 0; s < 2; ++s) {
            im = conv2d(im, w.host(dws[s]), 3, C, 2, p, true, w.host(dwb[s]));
            // With stage masks the valid mask acts between the depthwise and the pointwise
            // convolution, and the extent mask after the relu. Without them the valid mask acts
            // once, after the relu.
            if (c.masks && c.policy.stage_masks) frame_mask(im, mask_values[1 + s]);
            im = conv2d(im, w.host(pws[s]), 1, C, 1, 0, false, w.host(pwb[s]));
            relu(im);
            if (c.masks) frame_mask(im, mask_values[c.policy.stage_masks ? 3 + s : 1 + s]);
            F = next(F), TT = next(TT);
            // The last stage needs no clearing, since the flattening below reads only the first
            // F_out columns and T_out frames.
            if (causal && s == 0) zero_beyond(im, F, TT);
        }
        ASSERT_EQ(F, F_out);
        ASSERT_EQ(TT, T_out);
        // Each output frame becomes one row with frequency fastest and channel next; any other
        // order would pair the values with the wrong columns of out_w.
        Vec flat(size_t(B) * T_out * F_out * C);
        for (int b = 0; b < B; ++b)
            for (int t = 0; t < T_out; ++t)
                for (int ch = 0; ch < C; ++ch)
                    for (int f = 0; f < F_out; ++f)
                        flat[((size_t(b) * T_out + t) * C + ch) * F_out + f] = im.at(f, t, ch, b);
        const Vec want = block_test::linear(flat, F_out * C, w.host(v.out_w), d, &w.host(v.out_b));
        block_test::expect_close(got, want, 2e-4);
    }
}

TEST(ConformerPreEncode, ExtentsAtFullSizeAndTheWidthCheck) {
    ggml_init_params ip{};
    ip.mem_size = 64u << 20;
    // Tensors get metadata but no data, which is enough for the full-size shapes because this test
    // never computes.
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const int C = 4, d = 8;
    auto view = [&](int F_out) {
        PreEncodeView v;
        v.conv0_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, C);
        v.conv2_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, C);
        v.conv3_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, C, C);
        v.conv5_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, C);
        v.conv6_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, C, C);
        v.out_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, F_out * C, d);
        return v;
    };
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1000, 128, 1, 1);
    struct Case {
        bool causal;
        int F_out, T_out;
    };
    // Three stages take 128 bins to 64, 32, 16 and 1000 frames to 500, 250, 125. The causal rule x
    // / 2 + 1 gives 65, 33, 17 and 501, 251, 126.
    for (const Case& c : {Case{false, 16, 125}, Case{true, 17, 126}}) {
        ConvPolicy policy;
        policy.causal = c.causal;
        ggml_tensor* out = build_pre_encode(ctx, view(c.F_out), mel, policy, "enc.pre_encode");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], d);
        EXPECT_EQ(out->ne[1], c.T_out);
        EXPECT_EQ(out->ne[2], 1);
        EXPECT_STREQ(ggml_get_name(out), "enc.pre_encode.out");
        EXPECT_NE(ggml_get_tensor(ctx, "enc.pre_encode.conv0"), nullptr);
        EXPECT_NE(ggml_get_tensor(ctx, "enc.pre_encode.flat"), nullptr);
    }
    test_seams::LogCapture log;
    ConvPolicy policy;
    // Under the symmetric policy 16 bins times 4 channels give 64 values, while this view's out_w
    // expects 17 * 4 = 68.
    EXPECT_EQ(build_pre_encode(ctx, view(17), mel, policy, nullptr, "parakeet"), nullptr);
    EXPECT_TRUE(log.contains("parakeet encoder: pre_encode_in mismatch: F'*C=64 but out_w expects 68"));
    PreEncodeView bad = view(16);
    bad.conv3_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, C, C + 1);
    EXPECT_EQ(build_pre_encode(ctx, bad, mel, policy), nullptr);
    EXPECT_EQ(check_pre_encode_view(bad, 128, policy), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(check_pre_encode_view(view(16), 128, policy), RAVLIN_OK);
    ConvPolicy causal;
    causal.causal = true;
    // The view that passed under the symmetric policy has to fail here, as the causal one leaves
    // 17 bins.
    EXPECT_EQ(check_pre_encode_view(view(16), 128, causal, "parakeet"), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("conformer encoder: pre_encode: conv3_w has extents [1, 1, 4, 5], expected [1, 1, 4, 4]"));
    ggml_free(ctx);
}

TEST(ConformerPreEncode, MaskInputsFollowThePolicy) {
    struct Case {
        bool masks, stage_masks;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3"}},
        {true, true,
         {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3",
          "pre_encode.extent_mask.s2", "pre_encode.extent_mask.s3"}},
    };
    for (const Case& c : cases) {
        Tensors w(16);
        // The 9 mel bins used below shrink to 5, 3 and 2, hence F_out = 2.
        const PreEncodeView v = make_view(w, 2, 2, 3);
        ConvPolicy policy;
        policy.stage_masks = c.stage_masks;
        PreEncodeValidMasks masks;
        ASSERT_NE(build_pre_encode(w.ctx, v, w.rand({20, 9, 1, 2}), policy, nullptr, nullptr,
                                   c.masks ? &masks : nullptr),
                  nullptr);
        std::vector<std::string> created;
        for (ggml_tensor* t : {masks.valid_s1, masks.valid_s2, masks.valid_s3, masks.extent_s2, masks.extent_s3}) {
            if (!t) continue;
            created.push_back(ggml_get_name(t));
            EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_INPUT);
            EXPECT_EQ(t->ne[0], 1);
            EXPECT_EQ(t->ne[2], 1);
            EXPECT_EQ(t->ne[3], 2);
        }
        // Compares order as well as names, and so also proves that masks the case does not list
        // stayed null.
        EXPECT_EQ(created, c.names);
        if (!c.masks) {
            EXPECT_EQ(ggml_get_tensor(w.ctx, "pre_encode.valid_mask.s1"), nullptr);
        }
    }
}

}  // namespace
}  // namespace ravlin::conformer
