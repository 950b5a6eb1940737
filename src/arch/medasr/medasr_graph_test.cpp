// The MedASR network against a double-precision host network written from the
// model's definition (weighted residuals, folded batch norm, rotary attention),
// on random weights at tiny sizes.
#include <gtest/gtest.h>

#include "arch/medasr/medasr.h"
#include "core/seams/test_files.h"
#include "fixtures/medasr_fixture.h"
#include "graph/block_test_support.h"
#include "graph/table_test_support.h"
#include "runtime/debug_dump.h"

namespace md = ravlin::medasr;
namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
using bt::Vec;

namespace {

md::MedAsrWeights random_weights(bt::Tensors& t, const md::MedAsrHParams& hp) {
    return bt::random_table_weights(t, md::medasr_tensor_table(), hp, 1.2f, 0.2f);
}

// Takes its vector by value, so the caller's copy stays as it was.
Vec relu(Vec v) {
    for (double& x : v) x = std::max(x, 0.0);
    return v;
}

// Multiplies by both factors even when they are 1, where the graph leaves the scale node out. y
// must be at least as long as x.
Vec weighted(const Vec& x, double a, const Vec& y, double b) {
    Vec r(x.size());
    for (size_t i = 0; i < x.size(); ++i) r[i] = a * x[i] + b * y[i];
    return r;
}

// Logits [T_enc][vocab] of mel frames [T][M].
Vec reference(bt::Tensors& t, const md::MedAsrWeights& w, const md::MedAsrHParams& hp, const md::FoldedBatchNorm& bn,
              const Vec& mel, int T) {
    // Everything below works on flat row-major vectors, a row per frame, for a single utterance
    // without masks.
    const int M = hp.num_mels, h = hp.hidden, I = hp.intermediate, SK = hp.sub_kernel, SC = hp.sub_channels;
    const int K = hp.conv_kernel, H = hp.n_heads;
    const double eps = hp.layer_norm_eps;
    Vec x = relu(bt::linear(mel, M, t.host(w.dense0_w), h, t.host_opt(w.dense0_b)));
    // Length of an unpadded convolution. T = 23 with kernel 3 gives (23 - 3) / 2 + 1 = 11, then
    // (11 - 3) / 2 + 1 = 5. The stride is the literal 2 here and in both convolutions, the one
    // value check_encoder accepts.
    const int T1 = (T - SK) / 2 + 1, Te = (T1 - SK) / 2 + 1;
    x = relu(bt::conv1d(x, T, h, t.host(w.conv0_w), SK, h, 0, 1, t.host_opt(w.conv0_b), 2));
    x = relu(bt::conv1d(x, T1, h, t.host(w.conv1_w), SK, SC, 0, 1, t.host_opt(w.conv1_b), 2));
    x = bt::linear(x, SC, t.host(w.dense1_w), h, t.host_opt(w.dense1_b));
    // Feed-forward branch without its residual. The caller adds it with the two weights, as the
    // graph does.
    const auto ff = [&](const Vec& in, ggml_tensor* norm, ggml_tensor* up, ggml_tensor* down) {
        Vec u = bt::linear(bt::layer_norm(in, h, t.host(norm), nullptr, eps), h, t.host(up), I, nullptr);
        for (double& e : u) e = bt::silu(e);
        return bt::linear(u, I, t.host(down), h, nullptr);
    };
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        const md::MedAsrBlock& b = w.blocks[l];
        const Vec x1 = weighted(x, hp.ff_residual_w0, ff(x, b.norm_ff1, b.ff1_up, b.ff1_down), hp.ff_residual_w1);
        const Vec n = bt::layer_norm(x1, h, t.host(b.norm_attn), nullptr, eps);
        // Queries and keys are rotated in halves of each head, the counterpart of the NEOX type in
        // the graph; the values below are not.
        const Vec q = bt::rope_half_split(bt::linear(n, h, t.host(b.attn_q), h, nullptr), h, H, hp.rope_theta);
        const Vec k = bt::rope_half_split(bt::linear(n, h, t.host(b.attn_k), h, nullptr), h, H, hp.rope_theta);
        const Vec v = bt::linear(n, h, t.host(b.attn_v), h, nullptr);
        const Vec x2 = bt::add(x1, bt::linear(bt::attention(q, k, v, H, h / H), h, t.host(b.attn_o), h, nullptr));
        // The first pointwise layer doubles the channels: the first h are the content, the last h
        // the gates.
        const Vec g2 = bt::linear(bt::layer_norm(x2, h, t.host(b.norm_conv), nullptr, eps), h, t.host(b.pw1), 2 * h,
                                  nullptr);
        // Gated linear unit. With h = 4, channel 1 of a frame is g2[1] * sigmoid(g2[5]).
        Vec glu(size_t(Te) * h);
        for (int f = 0; f < Te; ++f)
            for (int c = 0; c < h; ++c)
                glu[size_t(f) * h + c] = g2[size_t(f) * 2 * h + c] * bt::sigmoid(g2[size_t(f) * 2 * h + h + c]);
        // Padding (K - 1) / 2 on the left matches the graph's left padding, so each output frame
        // is centred alike.
        Vec c = bt::depthwise_conv1d(glu, Te, h, t.host(b.dw), K, (K - 1) / 2, nullptr);
        for (int f = 0; f < Te; ++f)
            for (int ch = 0; ch < h; ++ch) {
                double& e = c[size_t(f) * h + ch];
                // The folded batch norm comes after the depthwise convolution and before SiLU. Its
                // values lie in one flat table, with block l starting at l * h.
                e = bt::silu(e * bn.scale[l * h + ch] + bn.shift[l * h + ch]);
            }
        const Vec x3 = weighted(x2, hp.conv_residual_w0, bt::linear(c, h, t.host(b.pw2), h, nullptr), hp.conv_residual_w1);
        const Vec x4 = weighted(x3, hp.ff_residual_w0, ff(x3, b.norm_ff2, b.ff2_up, b.ff2_down), hp.ff_residual_w1);
        x = bt::layer_norm(x4, h, t.host(b.norm_post), nullptr, eps);
    }
    // This norm is separate from norm_post, which the last block has already applied.
    x = bt::layer_norm(x, h, t.host(w.out_norm), nullptr, eps);
    return bt::linear(x, h, t.host(w.ctc_w), hp.vocab_size, t.host_opt(w.ctc_b));
}

}  // namespace

TEST(MedAsrEncoderGraph, MatchesTheDoubleReference) {
    // The two cases cover both branches of the graph's weighted(): the first has factors of 1 on x
    // and 0.5 on the branch, the second has 0.75 and 2 on x and 1 on the branch.
    struct Case {
        float ff_w0, ff_w1, conv_w0, conv_w1;
        int T, T_enc;
    };
    // T = 100 with kernel 3 and stride 2: 49 then 24 encoder frames.
    for (const Case c : {Case{1.0f, 0.5f, 1.0f, 0.5f, 100, 24}, Case{0.75f, 1.0f, 2.0f, 1.0f, 23, 5}}) {
        SCOPED_TRACE(c.T);
        fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
        // Both counts change together, because the header check refuses a model whose encoder and
        // front end disagree on the mel bands.
        g.num_mels = g.num_mel_bins = 16;
        g.ff_residual_w0 = c.ff_w0, g.ff_residual_w1 = c.ff_w1;
        g.conv_residual_w0 = c.conv_w0, g.conv_residual_w1 = c.conv_w1;
        const md::MedAsrHParams hp = fx::medasr_hparams(g);
        bt::Tensors t(64);
        const md::MedAsrWeights w = random_weights(t, hp);
        std::vector<md::RawBatchNorm> raw;
        for (const md::MedAsrBlock& b : w.blocks) {
            std::vector<float> var = t.host(b.bn_var);
            // Random values may be negative, but a variance goes under a square root when folded.
            // Without this a -0.5 would turn the whole channel into NaN.
            for (float& v : var) v = std::fabs(v);
            raw.push_back({t.host(b.bn_weight), t.host(b.bn_bias), t.host(b.bn_mean), var});
        }
        md::FoldedBatchNorm bn;
        // Graph and reference are fed the same folded numbers, so the comparison below is about
        // the network and not about the folding.
        ASSERT_EQ(md::fold_batch_norm(raw, hp.n_layers, hp.hidden, bn), RAVLIN_OK);

        const md::EncoderBuild b = md::build_encoder_graph(t.ctx, w, hp, c.T, "CPU", 1, false, false);
        ASSERT_TRUE(b.ok());
        // Has to hold before the inputs are filled: the loop below writes T_enc positions into a
        // tensor sized by the graph's own frame count.
        ASSERT_EQ(b.logits->ne[1], c.T_enc);
        const std::vector<float> mel = t.host(t.rand({hp.num_mels, c.T}));
        // The bands of a frame are adjacent in both layouts, so the same vector serves the graph
        // and the reference without a transpose.
        std::memcpy(b.mel_in->data, mel.data(), mel.size() * sizeof(float));
        for (int i = 0; i < c.T_enc; ++i) static_cast<int32_t*>(b.positions->data)[i] = i;
        for (size_t l = 0; l < b.bn_scale.size(); ++l) {
            // The flat tables hold hidden values per block, so block 1 starts at element hidden.
            std::memcpy(b.bn_scale[l]->data, bn.scale.data() + l * hp.hidden, hp.hidden * sizeof(float));
            std::memcpy(b.bn_shift[l]->data, bn.shift.data() + l * hp.hidden, hp.hidden * sizeof(float));
        }
        const std::vector<float> got = t.compute(b.logits, 2, b.graph);
        // The graph rounds in single precision and the reference in double, so they agree within a
        // tolerance, not bit for bit.
        bt::expect_close(got, reference(t, w, hp, bn, bt::to_vec(mel), c.T), 2e-3);
    }
}

// Dumps on: every stage listed with its label, the logits unchanged, and their
// transposed copy the only addition to the graph.
TEST(MedAsrEncoderGraph, DumpsAddOnlyTheTransposedLogits) {
    fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
    g.num_mels = g.num_mel_bins = 16;
    const md::MedAsrHParams hp = fx::medasr_hparams(g);
    bt::Tensors t(64);
    const md::MedAsrWeights w = random_weights(t, hp);
    const int T = 23, T_enc = 5;
    const std::vector<float> mel = t.host(t.rand({hp.num_mels, T}));
    // Fills every input again for the given build, since each build has its own input tensors.
    // Both runs get the same mel and positions.
    const auto logits = [&](const md::EncoderBuild& b) {
        std::memcpy(b.mel_in->data, mel.data(), mel.size() * sizeof(float));
        for (int i = 0; i < T_enc; ++i) static_cast<int32_t*>(b.positions->data)[i] = i;
        for (size_t l = 0; l < b.bn_scale.size(); ++l)
            for (int c = 0; c < hp.hidden; ++c) {
                // Scale 1 and shift 0 make the batch norm the identity. This test compares two
                // graphs with each other, so any fixed values would do.
                static_cast<float*>(b.bn_scale[l]->data)[c] = 1.0f;
                static_cast<float*>(b.bn_shift[l]->data)[c] = 0.0f;
            }
        return t.compute(b.logits, 2, b.graph);
    };
    // Built before ScopedDumps exists, as the choice to dump is made while the graph is built and
    // not when it is computed.
    const md::EncoderBuild off = md::build_encoder_graph(t.ctx, w, hp, T, "CPU", 1, false, false);
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off.dumps.empty());
    // The lookup compares whole names, so the untransposed logits, named enc.ctc_logits.raw, do
    // not match.
    EXPECT_EQ(ggml_graph_get_tensor(off.graph, "enc.ctc_logits"), nullptr);
    const std::vector<float> plain = logits(off);

    ravlin::test_seams::TempDir dir;
    ravlin::debug::test::ScopedDumps dumps(dir.path().string());
    // Uses the same weights and context as the first build, so a difference in the logits could
    // come only from dumping.
    const md::EncoderBuild on = md::build_encoder_graph(t.ctx, w, hp, T, "CPU", 1, false, false);
    ASSERT_TRUE(on.ok());
    std::vector<std::string> listed;
    for (const auto& [tensor, stage] : on.dumps) listed.push_back(std::string(ggml_get_name(tensor)) + " " + stage);
    // The order is that of construction. Block 0 lists its four inner stages and its output; block
    // 1 lists its output alone.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"enc.subsampling.out encoder.subsampling",
                                        "enc.block.0.post_ff1 encoder.block.0", "enc.block.0.post_attn encoder.block.0",
                                        "enc.block.0.post_conv encoder.block.0", "enc.block.0.post_ff2 encoder.block.0",
                                        "enc.block.0.out encoder.block", "enc.block.1.out encoder.block",
                                        "enc.out_norm.out encoder.out_norm", "enc.ctc_logits encoder.ctc_logits"}));
    const ggml_tensor* transposed = ggml_graph_get_tensor(on.graph, "enc.ctc_logits");
    ASSERT_NE(transposed, nullptr);
    // With the axes swapped, frames run fastest and each class has a row of T_enc values.
    EXPECT_EQ(transposed->ne[0], T_enc);
    EXPECT_EQ(transposed->ne[1], hp.vocab_size);
    EXPECT_EQ(ggml_graph_n_nodes(on.graph), ggml_graph_n_nodes(off.graph) + 2);  // the transpose and its copy
    // Exact equality is meant: the extra nodes only read the logits, so not even a rounding may
    // change.
    EXPECT_EQ(logits(on), plain);
}
