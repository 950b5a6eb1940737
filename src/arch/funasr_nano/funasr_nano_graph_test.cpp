// The encoder and adaptor graphs against the double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/seams/test_files.h"
#include "fixtures/funasr_nano_fixture.h"
#include "graph/block_test_support.h"
#include "graph/sanm_test_support.h"

namespace ravlin::funasr_nano {
namespace {

namespace fx = ravlin::fixtures;
using block_test::Tensors;
using block_test::Vec;

// The weights under test together with the same tensors by name, for the reference code that looks
// them up by string. The tensors belong to the Tensors object they were made in, which has to
// outlive this.
struct Random {
    FunAsrNanoWeights w;
    std::map<std::string, const ggml_tensor*> by_name;
};

// The tensors come from the family's own tensor table, so the names and shapes are those the table
// gives for these hyper-parameters and not a second list kept here.
Random random_weights(Tensors& t, const FunAsrNanoHParams& hp) {
    Random r;
    weights::make_tensors(funasr_nano_tensor_table(), hp, r.w,
                          [&](const weights::TensorSpec<FunAsrNanoWeights>&, const std::string& name,
                              const std::vector<int64_t>& ne, int) {
                              ggml_tensor* x = t.rand(ne, GGML_TYPE_F32, 0.5f);
                              r.by_name[name] = x;
                              return x;
                          });
    return r;
}

// The values are drawn as floats and stored as doubles. The graph can take them back as floats
// without rounding, so it and the reference start from identical numbers.
Vec random_rows(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Vec v(n);
    for (double& x : v) x = u(rng);
    return v;
}

void set(ggml_tensor* t, const Vec& v) {
    std::vector<float> f(v.begin(), v.end());
    // A wrong size would write past the tensor. The failed check leaves only this helper; the
    // calling test runs on and is marked as failed.
    ASSERT_EQ(f.size() * sizeof(float), ggml_nbytes(t));
    std::memcpy(t->data, f.data(), ggml_nbytes(t));
}

TEST(FunAsrNanoGraph, EncoderMatchesReference) {
    struct Case {
        const char* name;
        int n_blocks, tp_blocks, T;
    };
    // The block count includes the first block, which changes the width from input to model: 2
    // means one block in the stack and 4 means three. A single frame covers attention over just
    // one position.
    const Case cases[] = {{"one stack block", 2, 1, 5}, {"three blocks, no tp blocks", 4, 0, 7}, {"one frame", 3, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::FunAsrNanoGeometry geo;
        geo.encoder.n_blocks = c.n_blocks, geo.encoder.tp_blocks = c.tp_blocks;
        const FunAsrNanoHParams hp = fx::funasr_nano_hparams(geo);
        Tensors t;
        const Random r = random_weights(t, hp);
        const EncoderGraph g = build_encoder_graph(t.ctx, r.w, hp, c.T);
        ASSERT_TRUE(g.ok());
        const int D = hp.enc.d_input, d = hp.enc.d_model;
        const Vec feats = random_rows(size_t(D) * c.T, 11);
        std::vector<float> pe;
        // The table is as wide as the input features, because it is added before the first block
        // changes the width. It comes from the library's own helper, so this test does not check
        // the table itself.
        sanm::build_sinusoidal_pe(pe, D, c.T);
        set(g.features, feats);
        set(g.pe, Vec(pe.begin(), pe.end()));
        Vec x(feats.size());
        // The reference repeats the graph's first step by hand: scale by the root of the model
        // width, then add the position table.
        for (size_t i = 0; i < x.size(); ++i) x[i] = feats[i] * std::sqrt(double(float(d))) + pe[i];
        const Vec want = block_test::sanm_encoder(t, r.w.enc, x, D, d, hp.enc.n_heads, hp.enc.kernel_size);
        const std::vector<float> got = t.compute(g.output, 2, g.graph);
        ASSERT_EQ(got.size(), want.size());
        block_test::expect_close(got, want, 3e-3);  // flash attention rounds keys and values to F16
    }
}

TEST(FunAsrNanoGraph, AdaptorMatchesReference) {
    struct Case {
        const char* name;
        int blocks, T;
    };
    // With no block and with one block the graph has to copy its output to give it a name of its
    // own; two blocks take the other branch.
    const Case cases[] = {{"no blocks", 0, 4}, {"two blocks", 2, 6}, {"one frame", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::FunAsrNanoGeometry geo;
        geo.adaptor_blocks = c.blocks;
        const FunAsrNanoHParams hp = fx::funasr_nano_hparams(geo);
        Tensors t;
        const Random r = random_weights(t, hp);
        const AdaptorGraph g = build_adaptor_graph(t.ctx, r.w, hp, c.T);
        ASSERT_TRUE(g.ok());
        const Vec x = random_rows(size_t(hp.encoder_dim) * c.T, 5);
        set(g.input, x);
        // The projection is worked out step by step in double precision: first layer, ReLU, second
        // layer, as in the graph.
        Vec h = block_test::linear(x, hp.encoder_dim, t.host(r.w.linear1_w), hp.pre_ffn_dim, &t.host(r.w.linear1_b));
        for (double& v : h) v = std::max(v, 0.0);
        h = block_test::linear(h, hp.pre_ffn_dim, t.host(r.w.linear2_w), hp.llm_dim, &t.host(r.w.linear2_b));
        // Gives null for a name the table did not create, so the block reference can ask for a
        // tensor that may not exist.
        const auto find = [&](const std::string& n) -> const std::vector<float>* {
            auto it = r.by_name.find(n);
            return it == r.by_name.end() ? nullptr : &t.host(it->second);
        };
        // Each block takes the previous block's output and finds its weights under its own number,
        // so swapped or repeated blocks would not match.
        for (int b = 0; b < c.blocks; ++b)
            h = block_test::prenorm_block(h, hp.llm_dim, hp.adaptor_n_heads, hp.block_ffn_dim, find,
                                          "adaptor.blocks." + std::to_string(b) + ".", hp.layer_norm_eps, true);
        const std::vector<float> got = t.compute(g.output, 2, g.graph);
        ASSERT_EQ(got.size(), h.size());
        block_test::expect_close(got, h, 3e-3);
    }
}

TEST(FunAsrNanoGraph, RefusesEmptyShapes) {
    Tensors t;
    const FunAsrNanoHParams hp = fx::funasr_nano_hparams(fx::FunAsrNanoGeometry::tiny());
    const Random r = random_weights(t, hp);
    // Has to exist before the calls, as it can only hold messages logged from here on.
    test_seams::LogCapture log;
    EXPECT_FALSE(build_encoder_graph(t.ctx, r.w, hp, 0).ok());
    EXPECT_TRUE(log.contains("funasr_nano encoder: invalid arg ("));
    EXPECT_TRUE(log.contains("n_lfr_frames=0)"));
    EXPECT_FALSE(build_adaptor_graph(t.ctx, r.w, hp, 0).ok());
    EXPECT_TRUE(log.contains("funasr_nano adaptor: invalid arg (T_in=0)"));
    // Enough frames but no context: the null pointer alone must be refused, before any tensor is
    // made in it.
    EXPECT_FALSE(build_adaptor_graph(nullptr, r.w, hp, 3).ok());
}

}  // namespace
}  // namespace ravlin::funasr_nano
