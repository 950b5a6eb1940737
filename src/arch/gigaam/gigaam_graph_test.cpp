// The conformer encoder graph against a double-precision host encoder written
// from the model's definition, on random weights at tiny sizes; batches with
// padding masks against their single runs.
#include <gtest/gtest.h>

#include "arch/gigaam/gigaam.h"
#include "fixtures/gigaam_fixture.h"
#include "graph/block_test_support.h"
#include "graph/table_test_support.h"

namespace gg = ravlin::gigaam;
namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
using bt::Vec;

namespace {

// Small sizes keep the double-precision reference quick. num_mels and feat_in are set together so
// that they stay equal.
gg::GigaamHParams tiny(int layers, int kernel) {
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.n_layers = layers;
    g.conv_kernel = kernel;
    g.num_mels = g.feat_in = 12;
    g.head = "ctc";
    return fx::gigaam_hparams(g);
}

// Random weights of the model's table in `t`.
gg::GigaamWeights random_weights(bt::Tensors& t, const gg::GigaamHParams& hp) {
    return bt::random_table_weights(t, gg::gigaam_tensor_table(), hp, 1.2f, 0.2f);
}

// Mirror of the graph's macaron step: layer norm, widen to f, SiLU, back to d, then half of the
// result added to x. Biases go through host_opt because a model may lack them.
Vec ff_residual(bt::Tensors& t, const Vec& x, int d, int f, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    Vec h = bt::linear(bt::layer_norm(x, d, t.host(nw), t.host_opt(nb), 1e-5), d, t.host(w1), f, t.host_opt(b1));
    for (double& v : h) v = bt::silu(v);
    return bt::add(x, bt::linear(h, f, t.host(w2), d, t.host_opt(b2)), 0.5);
}

// The encoder of one utterance of T mel frames (mel [T, M] in ggml order): [T_enc][d].
Vec reference_encoder(bt::Tensors& t, const gg::GigaamWeights& w, const gg::GigaamHParams& hp, const Vec& mel,
                      int T) {
    const int M = hp.num_mels, d = hp.d_model, f = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
    const int Ks = hp.subs_kernel_size, pad = (Ks - 1) / 2;
    // The mel input keeps each channel's frames together, at m * T + tt; the host helpers want
    // each frame's channels together, at tt * M + m.
    Vec x(static_cast<size_t>(T) * M);
    for (int tt = 0; tt < T; ++tt)
        for (int m = 0; m < M; ++m) x[size_t(tt) * M + m] = mel[size_t(m) * T + tt];
    // The general convolution length is used here, not the short form from the graph builder, so
    // the two check each other. With kernel 3 and padding 1, 37 frames give 19, and the second
    // step gives 10.
    const int T1 = (T + 2 * pad - Ks) / 2 + 1;
    x = bt::conv1d(x, T, M, t.host(w.pre_conv0_w), Ks, d, pad, 1, t.host_opt(w.pre_conv0_b), 2);
    // No mask is needed after the ReLU, since the reference takes one utterance without padding.
    for (double& v : x) v = std::max(v, 0.0);
    const int Te = (T1 + 2 * pad - Ks) / 2 + 1;
    x = bt::conv1d(x, T1, d, t.host(w.pre_conv2_w), Ks, d, pad, 1, t.host_opt(w.pre_conv2_b), 2);
    for (double& v : x) v = std::max(v, 0.0);
    for (const gg::GigaamBlock& b : w.blocks) {
        Vec x1 = ff_residual(t, x, d, f, b.ff1_norm_w, b.ff1_norm_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
        const Vec h = bt::layer_norm(x1, d, t.host(b.attn_norm_w), t.host_opt(b.attn_norm_b), 1e-5);
        // The rotation comes before the query and key projections, not after them as is more
        // common. Moving it would change the result, because the projections mix the rotated
        // pairs.
        const Vec hr = bt::rope_half_split(h, d, H, 5000.0);
        const Vec q = bt::linear(hr, d, t.host(b.q_w), d, t.host_opt(b.q_b));
        const Vec k = bt::linear(hr, d, t.host(b.k_w), d, t.host_opt(b.k_b));
        const Vec v = bt::linear(h, d, t.host(b.v_w), d, t.host_opt(b.v_b));
        const Vec a = bt::attention(q, k, v, H, d / H);
        const Vec x2 = bt::add(x1, bt::linear(a, d, t.host(b.out_w), d, t.host_opt(b.out_b)));
        // Convolution module: pointwise to 2d, GLU, depthwise, layer norm, SiLU, pointwise.
        const Vec n = bt::layer_norm(x2, d, t.host(b.conv_norm_w), t.host_opt(b.conv_norm_b), 1e-5);
        // A pointwise convolution is the same matrix applied to each frame, so a linear layer
        // stands in for it.
        const Vec g2 = bt::linear(n, d, t.host(b.pw1_w), 2 * d, t.host_opt(b.pw1_b));
        Vec glu(static_cast<size_t>(Te) * d);
        // The first d outputs of a frame are the signal and the next d, through a sigmoid, are its
        // gate.
        for (int tt = 0; tt < Te; ++tt)
            for (int c = 0; c < d; ++c)
                glu[size_t(tt) * d + c] = g2[size_t(tt) * 2 * d + c] * bt::sigmoid(g2[size_t(tt) * 2 * d + d + c]);
        // For an odd K this padding keeps the length at Te, which the residual sum below relies
        // on.
        Vec c = bt::depthwise_conv1d(glu, Te, d, t.host(b.dw_w), K, (K - 1) / 2, t.host_opt(b.dw_b));
        c = bt::layer_norm(c, d, t.host(b.conv_ln_w), t.host_opt(b.conv_ln_b), 1e-5);
        for (double& e : c) e = bt::silu(e);
        const Vec x3 = bt::add(x2, bt::linear(c, d, t.host(b.pw2_w), d, t.host_opt(b.pw2_b)));
        const Vec x4 = ff_residual(t, x3, d, f, b.ff2_norm_w, b.ff2_norm_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2);
        x = bt::layer_norm(x4, d, t.host(b.out_norm_w), t.host_opt(b.out_norm_b), 1e-5);
    }
    return x;
}

// Computes a build whose inputs were created in `t`'s host context.
std::vector<float> compute(bt::Tensors& t, const gg::EncoderBuild& b) {
    // Positions are written here, just before the run, because every test needs the same 0, 1, 2
    // and so on; the mel input and the masks are left to the test.
    int32_t* pos = static_cast<int32_t*>(b.positions->data);
    for (int64_t i = 0; i < b.positions->ne[0]; ++i) pos[i] = static_cast<int32_t>(i);
    return t.compute(b.encoded, 2, b.graph);
}

}  // namespace

TEST(GigaamEncoderGraph, ConformerMatchesTheDoubleReference) {
    struct Case {
        int layers, kernel, T, T_enc;
    };
    // T = 1, 8 and 9 mel frames give 1, 2 and 3 encoder frames.
    for (const Case c : {Case{0, 3, 8, 2}, Case{1, 3, 1, 1}, Case{2, 5, 9, 3}, Case{2, 5, 37, 10}}) {
        SCOPED_TRACE(testing::Message() << "layers " << c.layers << " T " << c.T);
        const gg::GigaamHParams hp = tiny(c.layers, c.kernel);
        bt::Tensors t(64);
        const gg::GigaamWeights w = random_weights(t, hp);
        const gg::EncoderBuild b = gg::build_encoder_graph(t.ctx, w, hp, c.T, "CPU", 1, false);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b.attn_pad_mask, nullptr);  // one utterance: no masks
        EXPECT_EQ(b.mask_s1, nullptr);
        // Checked before any values are compared, so a wrong length is reported as such.
        ASSERT_EQ(b.encoded->ne[1], c.T_enc);
        std::vector<float> mel = t.host(t.rand({c.T, hp.num_mels}));
        // The random tensor has the same [T, M] layout as the graph's input, so a flat copy is
        // enough.
        std::memcpy(b.mel_in->data, mel.data(), mel.size() * sizeof(float));
        const std::vector<float> got = compute(t, b);
        bt::expect_close(got, reference_encoder(t, w, hp, bt::to_vec(mel), c.T), 2e-3);
    }
}

TEST(GigaamEncoderGraph, RaggedBatchEqualsItsSingleRuns) {
    const gg::GigaamHParams hp = tiny(2, 5);
    bt::Tensors t(96);
    const gg::GigaamWeights w = random_weights(t, hp);
    const int M = hp.num_mels, d = hp.d_model;
    // These give 10, 5 and 8 encoder frames, so two of the three utterances carry padding, and the
    // longest is not last.
    const std::vector<int> lengths = {40, 17, 29};
    const int T_max = 40, T_enc = (T_max - 1) / 4 + 1;
    std::vector<std::vector<float>> mels;
    for (int T : lengths) mels.push_back(t.host(t.rand({T, M})));

    const gg::EncoderBuild b = gg::build_encoder_graph(t.ctx, w, hp, T_max, "CPU", 3, true);
    ASSERT_TRUE(b.ok());
    ASSERT_NE(b.attn_pad_mask, nullptr);
    float* mel_in = static_cast<float*>(b.mel_in->data);
    // Zeros past the end of an utterance match the zero padding its convolution would see in a
    // single run.
    std::fill(mel_in, mel_in + ggml_nelements(b.mel_in), 0.0f);
    const auto fill_mask = [](ggml_tensor* m, int u, int valid, float on, float off) {
        // In these masks the dimensions other than time and batch are 1, so utterance u starts at
        // u * ne[0] whichever axis holds the batch.
        float* p = static_cast<float*>(m->data) + u * m->ne[0];
        for (int64_t i = 0; i < m->ne[0]; ++i) p[i] = i < valid ? on : off;
    };
    for (int u = 0; u < 3; ++u) {
        const int T = lengths[size_t(u)];
        // Copied channel by channel because the strides differ: T_max in the batch, T in the
        // source.
        for (int m = 0; m < M; ++m)
            std::memcpy(mel_in + (size_t(u) * M + m) * T_max, mels[size_t(u)].data() + size_t(m) * T,
                        size_t(T) * sizeof(float));
        // The first mask is at half the mel rate and the other three at a quarter: 17 mel frames
        // leave 9 valid entries here and 5 in the rest.
        fill_mask(b.mask_s1, u, (T - 1) / 2 + 1, 1.0f, 0.0f);
        fill_mask(b.mask_s2, u, (T - 1) / 4 + 1, 1.0f, 0.0f);
        // This mask is added to the attention scores, so 0 keeps a frame and -1e30 drives its
        // weight to zero after the softmax.
        fill_mask(b.attn_pad_mask, u, (T - 1) / 4 + 1, 0.0f, -1e30f);
        fill_mask(b.conv_pad_mask, u, (T - 1) / 4 + 1, 1.0f, 0.0f);
    }
    const std::vector<float> batch = compute(t, b);
    for (int u = 0; u < 3; ++u) {
        SCOPED_TRACE(u);
        const int T = lengths[size_t(u)], valid = (T - 1) / 4 + 1;
        // The expected values come from the utterance alone, at its own length, so any leak from
        // padding or from a neighbour shows as a difference.
        const Vec want = reference_encoder(t, w, hp, bt::to_vec(mels[size_t(u)]), T);
        // Only the valid frames are compared; the output in padded ones is not defined by the
        // reference. Utterance 1 covers frames 10 to 14 of the batch.
        const std::vector<float> got(batch.begin() + size_t(u) * T_enc * d,
                                     batch.begin() + (size_t(u) * T_enc + valid) * d);
        bt::expect_close(got, want, 2e-3);
    }
}

TEST(GigaamEncoderGraph, RefusesEmptyInputAndUnboundZapformerStages) {
    gg::GigaamHParams hp = tiny(1, 3);
    bt::Tensors t(16);
    const gg::GigaamWeights w = random_weights(t, hp);
    // Zero frames and a null context stop at the same early check, before any tensor is created.
    EXPECT_FALSE(gg::build_encoder_graph(t.ctx, w, hp, 0, "CPU", 1, false).ok());
    EXPECT_FALSE(gg::build_encoder_graph(nullptr, w, hp, 8, "CPU", 1, false).ok());
    // The type is changed after the weights are drawn, so the builder takes the other branch with
    // a conformer's tensors.
    hp.encoder_type = gg::k_encoder_zapformer;  // conformer weights: no stages bound
    EXPECT_FALSE(gg::build_encoder_graph(t.ctx, w, hp, 8, "CPU", 1, false).ok());
}
