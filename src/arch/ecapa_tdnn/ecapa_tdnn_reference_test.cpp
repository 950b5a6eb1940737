// The double-precision network the graph is checked against, on fixture files.
#include <gtest/gtest.h>

#include "arch/ecapa_tdnn/ecapa_tdnn_reference.h"
#include "core/langid.h"
#include "core/seams/key_file.h"
#include "fixtures/ecapa_fixture.h"

namespace ec = ravlin::ecapa_tdnn;
namespace fx = ravlin::fixtures;
using ravlin::test_seams::GgufFile;
using ravlin::test_seams::TempDir;

namespace {

// Keeps the weights by tensor name, so a test can replace one between two runs without writing a
// second file.
struct Model {
    ec::HParams hp;
    ec::reference::Tensors weights;
};

// Writes the tiny fixture to a temporary GGUF file and reads it back, so the sizes pass through
// read_hparams. Keys and tensors must come from the same geometry g.
Model model(const fx::EcapaWeights& o) {
    TempDir dir;
    fx::GgufWriter w;
    const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
    fx::ecapa_gguf_keys(w, g);
    fx::ecapa_gguf_tensors(w, g, o);
    w.write(dir.file("m.gguf"));
    GgufFile f(dir.file("m.gguf"));
    Model m;
    EXPECT_EQ(ec::read_hparams(f.gguf, m.hp), RAVLIN_OK);
    m.hp.n_labels = static_cast<int32_t>(g.codes.size());
    m.weights = f.values();
    return m;
}

}  // namespace

TEST(EcapaReference, ZeroWeightsGiveTheOutputBias) {
    fx::EcapaWeights o;
    o.zero = true;
    o.cls_out_bias = {0.0f, 3.0f, 1.0f};
    const Model m = model(o);
    const std::vector<float> mel = fx::random_floats(7 * 4, 2);
    const auto f = ec::reference::Network(m.hp, m.weights).run(mel, 7);
    // With zero weights only the output bias is left; 0, 3 and 1 are exact in float and double, so
    // no tolerance is needed.
    EXPECT_EQ(f.logits, (ec::reference::Vec{0.0, 3.0, 1.0}));
    std::vector<float> p;
    ravlin::masked_softmax({0.0f, 3.0f, 1.0f}, nullptr, p);
    // Without a mask all three labels enter the sum: e^3 / (1 + e^3 + e) = 20.0855 / 23.8038 =
    // 0.843795.
    EXPECT_NEAR(p[1], 0.843795, 5e-7);
}

// A bias adds the same amount to a channel's attention logit in every frame, and the softmax over
// frames cancels it.
TEST(EcapaReference, AttentionBiasDoesNotMoveTheLogits) {
    fx::EcapaWeights o;
    o.seed = 4;
    Model m = model(o);
    const std::vector<float> mel = fx::random_floats(9 * 4, 3, 2.0f);
    const auto a = ec::reference::Network(m.hp, m.weights).run(mel, 9);
    m.weights.at("asp.attn.bias") = fx::random_floats(24, 77, 5.0f);
    const auto b = ec::reference::Network(m.hp, m.weights).run(mel, 9);
    ASSERT_EQ(a.logits.size(), 3u);
    // Shows that the new bias reached the network; otherwise equal output logits would prove
    // nothing.
    EXPECT_NE(a.attn_logits, b.attn_logits);
    for (size_t i = 0; i < a.logits.size(); ++i) {
        EXPECT_TRUE(std::isfinite(a.logits[i]));
        EXPECT_NEAR(a.logits[i], b.logits[i], 1e-9 * (1 + std::abs(a.logits[i])));
    }
    // The random network is not degenerate: the clip moves the logits.
    const auto c = ec::reference::Network(m.hp, m.weights).run(fx::random_floats(9 * 4, 5, 2.0f), 9);
    EXPECT_GT(std::abs(c.logits[0] - b.logits[0]) + std::abs(c.logits[1] - b.logits[1]), 1e-3);
}
