// Whole models through the C interface: capabilities and limits of a loaded
// model, the weight load's refusals, and the folded batch norm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/granite_test_support.h"

namespace gr = ravlin::granite;
namespace fx = ravlin::fixtures;
using gr::test::Loaded;
using gr::test::LoadOptions;

TEST(GraniteModel, LoadsWithCapabilitiesAndLimits) {
    // The 1000-token cap makes the context the tighter bound, so the session's audio limit of
    // 57319 ms lies far below the model's own 377400 ms.
    const Loaded l(fx::GraniteGeometry::tiny(), LoadOptions{.n_ctx = 1000});
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    ravlin_capabilities caps{};
    caps.struct_size = sizeof caps;
    ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 377400);  // 15 x 160 x 1258 x 2000 / 16000
    EXPECT_EQ(caps.timestamp_granularity, RAVLIN_TIMESTAMPS_WORD);
    EXPECT_EQ(caps.supports_translate, 1);
    EXPECT_STREQ(ravlin_model_variant_string(l.model), "granite-speech");
    ravlin_session_limits lim{};
    lim.struct_size = sizeof lim;
    ASSERT_EQ(ravlin_session_get_limits(l.session, &lim), RAVLIN_OK);
    EXPECT_EQ(lim.n_ctx, 1000);
    // What a run accepts: the tiny model's affixes take 171 positions, not the
    // 64 the linear estimate holds back ((1000 - 320) x 100 ms promised 68 s).
    EXPECT_EQ(lim.max_audio_ms, 57319);
    // Every block's batch norm folded: scale = gamma / sqrt(var + 1e-5).
    const gr::GraniteEncBlock& b = l.m().weights.enc[0];
    // An assert, because the reads below use bn_scale and would otherwise go through a null
    // tensor.
    ASSERT_NE(b.bn_scale, nullptr);
    const int64_t C = b.bn_w->ne[0];
    std::vector<float> g(C), var(C), scale(C);
    // The reads copy C * sizeof(float) bytes into float vectors, so they hold only for rows of C
    // 32-bit floats.
    ggml_backend_tensor_get(b.bn_w, g.data(), 0, C * sizeof(float));
    ggml_backend_tensor_get(b.bn_var, var.data(), 0, C * sizeof(float));
    ggml_backend_tensor_get(b.bn_scale, scale.data(), 0, C * sizeof(float));
    for (int64_t c = 0; c < C; ++c) EXPECT_NEAR(scale[c], g[c] / std::sqrt(var[c] + 1e-5), 1e-5);
}

// Each case fails with the full load and succeeds with metadata_only, which ties the refusal to
// the weights and not to the header.
TEST(GraniteModel, WeightLoadRefusals) {
    // The callback captures the pointer and not the text, so the name must outlive the fixture;
    // the callers here pass literals.
    const auto drop = [](const char* name) {
        fx::GraniteTensors t;
        t.change = [name](fx::FixtureTensor& f) { return f.name != name; };
        return t;
    };
    fx::GraniteTensors mixed;
    // Returning true keeps every tensor. Only the up weight of layer 1 changes type, so it no
    // longer matches the gate of that layer.
    mixed.change = [](fx::FixtureTensor& f) {
        if (f.name == "dec.blocks.1.ffn.up.weight") f.type = GGML_TYPE_F16;
        return true;
    };
    // ratio is copied from untied before the next line clears the tie, so each of the two
    // geometries differs from tiny in one field only.
    fx::GraniteGeometry untied = fx::GraniteGeometry::tiny(), ratio = untied;
    untied.tie_word_embeddings = false;
    ratio.downsample_rate = 3;
    // error is searched for as a part of the first logged message, so a case may give just the
    // tensor's name.
    const struct {
        const char* name;
        fx::GraniteGeometry g;
        fx::GraniteTensors t;
        std::string error;
    } cases[] = {
        {"a missing encoder tensor", fx::GraniteGeometry::tiny(), drop("enc.blocks.1.conv.bn.running_var"),
         "enc.blocks.1.conv.bn.running_var"},
        {"an untied model without its head", untied, drop("dec.output.weight"), "dec.output.weight"},
        {"gate and up of one layer in two types", fx::GraniteGeometry::tiny(), mixed,
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {"five queries per window", ratio, {},
         "granite: window_size / downsample_rate = 15 / 3 gives 5 queries per window, but \"proj.query\" has 3 rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(c.g, LoadOptions{.tensors = c.t});
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        // front() on an empty list is undefined, so a silent refusal has to stop the test here.
        ASSERT_FALSE(l.errors.empty());
        EXPECT_NE(l.errors.front().find(c.error), std::string::npos) << l.errors.front();
        // Metadata alone still loads.
        const Loaded header(c.g, LoadOptions{.tensors = c.t, .metadata_only = true});
        EXPECT_EQ(header.status, RAVLIN_OK);
    }
    // A tied head is never looked up.
    const Loaded tied(fx::GraniteGeometry::tiny(), LoadOptions{.tensors = drop("dec.output.weight")});
    EXPECT_EQ(tied.status, RAVLIN_OK);
}
