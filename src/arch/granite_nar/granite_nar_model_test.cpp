// Generated Granite Speech NAR models loaded with their weights through the C
// interface: capabilities and limits, the optional BPE head, tensor and
// geometry refusals, folded batch norm and the session's settings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "arch/granite_nar/granite_nar_test_support.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/granite_nar_fixture.h"
#include "ggml-backend.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace nar = ravlin::granite_nar;

namespace {

using nar::test::Loaded;
using nar::test::with;

std::vector<float> host_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

}  // namespace

// Every tensor bound, the front end built, capabilities and limits as the
// header decides them, the batch norm folded per channel.
TEST(GraniteNarModel, LoadsWithWeightsThroughTheCInterface) {
    Loaded l(fx::GraniteNarGeometry::tiny(), {}, 0);
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    const nar::GraniteNarModel& m = l.m();
    const nar::GraniteNarWeights& w = m.w;
    ASSERT_TRUE(m.mel);
    EXPECT_EQ(w.enc.size(), 4u);
    EXPECT_EQ(w.tap_norm_w.size(), 2u);
    EXPECT_EQ(w.proj.size(), 1u);
    EXPECT_EQ(w.dec.blocks.size(), 2u);
    EXPECT_NE(w.ctc_bpe_w, nullptr);
    EXPECT_NE(w.ctc_bpe_b, nullptr);
    EXPECT_EQ(w.query->ne[1], 3);               // block_size / downsample_rate
    EXPECT_EQ(w.window_positions->ne[1], 15);   // block_size
    EXPECT_EQ(w.layer_proj_w->ne[0], 2 * 16);   // two taps of the encoder's width
    EXPECT_EQ(w.dec.output, nullptr);           // the token embedding is the head

    ravlin_capabilities caps;
    ravlin_capabilities_init(&caps);
    ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 384000);
    EXPECT_EQ(caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.supports_translate, 0);

    // Folded batch norm: scale = gamma / sqrt(var + 1e-5), shift = beta - mean x scale.
    for (const nar::GraniteNarEncBlock& b : w.enc) {
        const auto g = host_values(b.bn_w), be = host_values(b.bn_b), mu = host_values(b.bn_mean),
                   var = host_values(b.bn_var), sc = host_values(b.bn_scale), sh = host_values(b.bn_shift);
        ASSERT_EQ(sc.size(), g.size());
        for (size_t c = 0; c < g.size(); ++c) {
            const double s = g[c] / std::sqrt(double{var[c]} + 1e-5);
            EXPECT_NEAR(sc[c], s, 1e-5);
            EXPECT_NEAR(sh[c], be[c] - mu[c] * s, 1e-5);
        }
    }

    const nar::GraniteNarSession& s = l.s();
    EXPECT_EQ(s.threads, 2);
    EXPECT_EQ(s.n_ctx_cap, 0);
}

// Without a BPE head its two tensors are never looked up.
TEST(GraniteNarModel, BpeLessModelLoads) {
    Loaded l(with([](auto& g) { g.bpe_output_dim = 0; }));
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    EXPECT_EQ(l.m().w.ctc_bpe_w, nullptr);
    EXPECT_EQ(l.m().w.ctc_bpe_b, nullptr);
}

// A missing, mistyped or misshapen tensor refuses the load with 4 and names it;
// so does a geometry the binding would divide by zero with.
TEST(GraniteNarModel, LoadRefusals) {
    using Op = fx::TensorChange::Op;
    const struct {
        const char* what;
        fx::GraniteNarGeometry g;
        const char* tensor;
        Op op;
        std::string message;
    } cases[] = {
        {"missing tap norm", fx::GraniteNarGeometry::tiny(), "prj.layer_norms.1.bias", Op::drop,
         "prj.layer_norms.1.bias"},
        {"missing decoder block tensor", fx::GraniteNarGeometry::tiny(), "dec.blocks.1.ffn.up.weight", Op::drop,
         "dec.blocks.1.ffn.up.weight"},
        {"F16 bias", fx::GraniteNarGeometry::tiny(), "enc.ctc_bpe.bias", Op::retype, "enc.ctc_bpe.bias"},
        {"query of the wrong row count", fx::GraniteNarGeometry::tiny(), "prj.query", Op::reshape, "prj.query"},
        {"depthwise kernel of the wrong length", fx::GraniteNarGeometry::tiny(), "enc.blocks.2.conv_depthwise.weight",
         Op::reshape, "enc.blocks.2.conv_depthwise.weight"},
        {"zero downsample rate", with([](auto& g) { g.downsample_rate = 0; }), "", Op::none,
         "granite_nar: encoder context_size, projector block_size, downsample_rate and n_heads and text n_kv_heads "
         "must be positive (got 4, 15, 0, 2, 1)"},
        {"window not whole queries", with([](auto& g) { g.downsample_rate = 4; }), "", Op::none,
         "granite_nar: projector block_size (15) is not a multiple of downsample_rate (4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fx::GraniteNarTensors t;
        t.change = [&](fx::FixtureTensor& f) {
            if (f.name != c.tensor) return true;
            switch (c.op) {
                case Op::drop: return false;
                case Op::retype: f.type = GGML_TYPE_F16; break;
                case Op::reshape:
                    f.ne[0] += 1;
                    f.values.assign(f.values.size() / static_cast<size_t>(f.ne[0] - 1) * static_cast<size_t>(f.ne[0]),
                                    0.1f);
                    break;
                case Op::none: break;
            }
            return true;
        };
        Loaded l(c.g, t);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.said(c.message)) << ::testing::PrintToString(l.errors);
    }
}

// The session takes its context cap from the parameters; the decoder's fused
// attention is on unless RAVLIN_NO_FLASH, which RAVLIN_FORCE_FLASH overrides.
TEST(GraniteNarModel, SessionSettings) {
    {
        Loaded l(fx::GraniteNarGeometry::tiny(), {}, 100);
        ASSERT_EQ(l.status, RAVLIN_OK);
        EXPECT_EQ(l.s().n_ctx_cap, 100);
        EXPECT_TRUE(l.s().dec_use_flash);
    }
    const struct {
        const char* no_flash;
        const char* force_flash;
        bool flash;
    } cases[] = {{"1", nullptr, false}, {"1", "1", true}};
    for (const auto& c : cases) {
        ravlin::block_test::ScopedEnv no("RAVLIN_NO_FLASH", c.no_flash);
        ravlin::block_test::ScopedEnv force("RAVLIN_FORCE_FLASH", c.force_flash);
        Loaded l(fx::GraniteNarGeometry::tiny());
        ASSERT_EQ(l.status, RAVLIN_OK);
        EXPECT_EQ(l.s().dec_use_flash, c.flash) << c.no_flash << " " << (c.force_flash ? c.force_flash : "-");
    }
}

// Another family's model gets no session.
TEST(GraniteNarModel, SessionOfAnotherFamilyRefused) {
    Loaded l(fx::GraniteNarGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const ravlin::Arch* own = l.model->arch;
    ravlin::Arch other{};
    l.model->arch = &other;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    ravlin_session* s = nullptr;
    EXPECT_EQ(nar::arch.init_context(l.model, sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    l.model->arch = own;
}
