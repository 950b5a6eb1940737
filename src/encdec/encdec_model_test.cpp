// Both families' models through the C interface on generated files: what a
// load leaves behind (capabilities, limits, the load-time rewrites) and each
// refusal of the weight binder with its one error line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/cohere/cohere.h"
#include "core/seams/test_files.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/cohere_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::encdec::test::LoadedModel;

namespace {

// Known values in the tensors the rewrites read.
bool rewrite_inputs(const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
    // Returning true from each branch marks the tensor as handled. A name that matches no suffix
    // falls through to false with v untouched.
    const auto set = [&](float x) {
        std::fill(v.begin(), v.end(), x);
        return true;
    };
    // Names are matched by suffix, so the tensors of both encoder blocks get the same numbers. The
    // two position biases differ in sign, so that mixing them up would show: with a query bias of
    // 0.25 they fold to 0.75 and -0.25.
    if (fx::ends_with(name, "attn.pos_bias_u")) return set(0.5f);
    if (fx::ends_with(name, "attn.pos_bias_v")) return set(-0.5f);
    if (fx::ends_with(name, "attn.linear_q.bias")) return set(0.25f);
    // Weight 2, variance 3, mean 1 and bias 0.5 give a folded scale of 2 / sqrt(3.00001), about
    // 1.1547, and a shift of 0.5 - 1 * 1.1547, about -0.6547. The mean is 1 so that the shift can
    // be written from the scale alone.
    if (fx::ends_with(name, "conv.bn.weight")) return set(2.0f);
    if (fx::ends_with(name, "conv.bn.running_var")) return set(3.0f);
    if (fx::ends_with(name, "conv.bn.running_mean")) return set(1.0f);
    if (fx::ends_with(name, "conv.bn.bias")) return set(0.5f);
    return false;
}

// Reads the whole tensor to the host as 32-bit floats. The byte count comes from the element count
// times four, so the tensor must be F32; expect_all checks that before it calls here.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A failed ASSERT leaves this helper only, at the first bad element, and the calling test goes on
// with its next check. The type is tested before the values because values() reads raw floats.
void expect_all(const ggml_tensor* t, float want, const char* what) {
    ASSERT_NE(t, nullptr) << what;
    ASSERT_EQ(t->type, GGML_TYPE_F32) << what;
    for (float x : values(t)) ASSERT_NEAR(x, want, 1e-6) << what;
}

// Holds copies, so a case can be judged after its model and log capture are gone.
struct Loaded {
    ravlin_status status;
    std::string error;  // the last error line
};

Loaded load(const std::function<void(fx::GgufWriter&)>& write) {
    // The capture has to exist before the model, because the lines of interest are logged while
    // LoadedModel is being constructed.
    ravlin::test_seams::LogCapture log;
    LoadedModel m(write);
    Loaded out{m.load_status, {}};
    // Later error lines overwrite earlier ones, and the text stays empty when the load logged no
    // error.
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) out.error = text;
    return out;
}

}  // namespace

TEST(EncdecModel, CohereLoadDescribesTheModelAndRewritesItsWeights) {
    LoadedModel m([](fx::GgufWriter& w) {
        fx::cohere_gguf_model(w, fx::CohereGeometry::tiny(), GGML_TYPE_F16, 1, rewrite_inputs);
    });
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(m.model), "cohere_asr");
    EXPECT_STREQ(ravlin_model_variant_string(m.model), "cohere-asr");
    ravlin_capabilities caps;
    ravlin_capabilities_init(&caps);
    ASSERT_EQ(ravlin_model_get_capabilities(m.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    // 5000 encoder frames * 8 mel frames * 160 samples is 6,400,000 samples, which at 16000 Hz is
    // 400,000 ms. The product before the division is 6.4e9, too large for 32 bits, hence the
    // int64_t first factor.
    EXPECT_EQ(caps.max_audio_ms, int64_t{5000} * 8 * 160 * 1000 / 16000);
    EXPECT_TRUE(ravlin_model_supports(m.model, 3));
    EXPECT_FALSE(ravlin_model_supports(m.model, RAVLIN_FEATURE_PNC));
    ravlin_session_limits lim;
    // The size is filled in by hand before the call; capabilities above go through their init
    // function instead.
    lim.struct_size = sizeof lim;
    ASSERT_EQ(ravlin_session_get_limits(m.session, &lim), RAVLIN_OK);
    EXPECT_EQ(lim.n_ctx, 64);
    EXPECT_EQ(lim.max_audio_ms, caps.max_audio_ms);
    // The first factor is the context length checked above; the whole product is 4096 bytes.
    EXPECT_EQ(lim.kv_bytes, 64 * 2 * 16 * 1 * 2);

    const auto& w = static_cast<const ravlin::cohere::CohereModel*>(m.model)->w;
    // Fatal on purpose: with an empty vector the loop below would check nothing and still pass.
    ASSERT_EQ(w.enc.size(), 2u);
    const float scale = 2.0f / std::sqrt(3.0f + 1e-5f);
    for (const ravlin::encdec::EncoderBlock& b : w.enc) {
        // The query bias is added to the projected query before either position bias is, so adding
        // it to both of them once, at load, gives the same scores and the separate tensor can go.
        EXPECT_EQ(b.q_b, nullptr);
        expect_all(b.pos_bias_u, 0.75f, "pos_bias_u + q bias");
        expect_all(b.pos_bias_v, -0.25f, "pos_bias_v + q bias");
        expect_all(b.bn_scale, scale, "bn scale");
        // The shift is bias minus mean times scale, and the mean here is 1.
        expect_all(b.bn_shift, 0.5f - scale, "bn shift");
        // F16 pointwise weights become F32 on a CPU primary.
        EXPECT_EQ(b.pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.pw2_w->type, GGML_TYPE_F32);
        // The depthwise kernel keeps its stored type, which shows that the widening picks out the
        // pointwise weights and is not applied to the whole file.
        EXPECT_EQ(b.dw_w->type, GGML_TYPE_F16);
    }
}

TEST(EncdecModel, CanaryLoadDescribesTheModelAndKeepsItsQueryBias) {
    LoadedModel m([](fx::GgufWriter& w) {
        fx::canary_gguf_model(w, fx::CanaryGeometry::tiny(), GGML_TYPE_F16, 1, rewrite_inputs);
    });
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(m.model), "canary");
    EXPECT_STREQ(ravlin_model_variant_string(m.model), "canary");
    ravlin_capabilities caps;
    ravlin_capabilities_init(&caps);
    ASSERT_EQ(ravlin_model_get_capabilities(m.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.supports_translate, 1);
    EXPECT_TRUE(ravlin_model_supports(m.model, RAVLIN_FEATURE_PNC));
    EXPECT_TRUE(ravlin_model_supports(m.model, RAVLIN_FEATURE_TRANSCRIPT_PREFIX));
    ravlin_session_limits lim;
    lim.struct_size = sizeof lim;
    ASSERT_EQ(ravlin_session_get_limits(m.session, &lim), RAVLIN_OK);
    EXPECT_EQ(lim.n_ctx, 64);
    EXPECT_EQ(lim.max_audio_ms, caps.max_audio_ms);

    // The cast relies on the successful load and on the arch string checked above.
    const auto& w = static_cast<const ravlin::canary::CanaryModel*>(m.model)->w;
    EXPECT_EQ(w.bridge_w, nullptr);
    ASSERT_NE(w.head_w, nullptr);
    for (const ravlin::encdec::EncoderBlock& b : w.enc) {
        // The same inputs as in the test above, with the opposite outcome: the bias stays a tensor
        // of its own at 0.25, and pos_bias_u stays 0.5 where folding would have made it 0.75.
        expect_all(b.q_b, 0.25f, "q bias kept");
        expect_all(b.pos_bias_u, 0.5f, "pos_bias_u unchanged");
        EXPECT_EQ(b.pw1_w->type, GGML_TYPE_F32);
    }
}

TEST(EncdecModel, WeightRefusalsAreLoadErrorsWithTheirLine) {
    using fx::TensorChange;
    const auto cohere = [](TensorChange change, fx::CohereGeometry g = {}) {
        // Captures by value: the writer runs later, inside load(), when the parameters change and
        // g no longer exist.
        return [=](fx::GgufWriter& w) { fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 1, {}, {}, change); };
    };
    const auto canary = [](TensorChange change, fx::CanaryGeometry g = {}) {
        return [=](fx::GgufWriter& w) { fx::canary_gguf_model(w, g, GGML_TYPE_F32, 1, {}, {}, change); };
    };
    // The bridge tensors are part of the table only with this flag set, so the case that drops
    // enc.proj.bias needs its own geometry.
    fx::CanaryGeometry bridged;
    bridged.encoder_decoder_proj = true;
    struct Case {
        const char* name;
        std::function<void(fx::GgufWriter&)> write;
        std::string error;  // exact, or a prefix when it ends in "..."
    };
    // In the reshape cases ne[0] comes out one larger than expected (33 for 32, 17 for 16), and in
    // the retype cases the tensor is i32. Each case changes one thing, so the error line can be
    // tied to it.
    const Case cases[] = {
        {"missing block tensor", cohere(TensorChange::drop("enc.blocks.1.conv.bn.running_var")),
         "cohere: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"misshaped decoder bias", cohere(TensorChange::reshape("dec.blocks.0.ff.dense_in.bias")),
         "cohere: tensor \"dec.blocks.0.ff.dense_in.bias\" shape mismatch: expected ne[0]=32, got 33"},
        {"mistyped subsampling kernel", cohere(TensorChange::retype("enc.pre_encode.conv.3.weight")),
         "cohere: tensor \"enc.pre_encode.conv.3.weight\" type mismatch: expected one of {f32,f16}, got i32"},
        {"missing head bias", cohere(TensorChange::drop("head.bias")), "cohere: missing tensor \"head.bias\""},
        {"missing token embedding", cohere(TensorChange::drop("dec.embed.token.weight")),
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"embedding of another width", cohere(TensorChange::reshape("dec.embed.token.weight")),
         "cohere: dec.embed.token.weight ne[0]=17, expected 16"},
        // The embedding is looked up outside the table: a type no lookup op takes is refused too.
        {"embedding of integers", cohere(TensorChange::retype("dec.embed.token.weight")),
         "cohere: tensor dec.embed.token.weight has type i32"},
        {"canary embedding of integers", canary(TensorChange::retype("dec.embed.token.weight")),
         "canary: tensor dec.embed.token.weight has type i32"},
        {"tokenizer beyond the embedding",
         [](fx::GgufWriter& w) {
             // The keys come from a geometry with one more word and the tensors from the default
             // one. That yields 27 tokenizer pieces against 22 embedding rows, a mismatch no
             // single tensor change could produce.
             fx::CohereGeometry more;
             more.words.push_back("again");
             fx::cohere_gguf_keys(w, more);
             const ravlin::encdec::Geometry geo = fx::cohere_geometry(fx::CohereGeometry{});
             fx::write_table_tensors(w, ravlin::encdec::table_for(ravlin::cohere::tensor_table(), geo), geo,
                                     GGML_TYPE_F32, 1);
         },
         "cohere: tokenizer has 27 pieces but dec.embed.token.weight has 22 rows"},
        {"short stored window",
         [](fx::GgufWriter& w) {
             fx::cohere_gguf_model(w, {});
             // Added to an otherwise complete model, one element short of the 400 the loader
             // expects.
             w.add_tensor_f32("frontend.window", {399}, std::vector<float>(399, 1.0f));
         },
         "cohere: tensor \"frontend.window\" has 399 elements, expected 400"},
        {"canary embedding of another vocabulary", canary(TensorChange::reshape("dec.embed.token.weight")),
         "canary: dec.embed.token.weight shape [17,42] expected [16,42]"},
        {"canary untied head missing", canary(TensorChange::drop("dec.head.weight")),
         "canary: missing tensor \"dec.head.weight\""},
        {"canary bridge missing", canary(TensorChange::drop("enc.proj.bias"), bridged),
         "canary: missing tensor \"enc.proj.bias\""},
        {"canary layer norm misshaped", canary(TensorChange::reshape("dec.layer.0.norm2.weight")),
         "canary: tensor \"dec.layer.0.norm2.weight\" shape mismatch: expected ne[0]=16, got 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads a fresh model. The checks are non-fatal, so one wrong message does not
        // hide the cases after it, and the trace names the one that failed.
        const Loaded got = load(c.write);
        EXPECT_EQ(got.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(got.error, c.error);
    }
}

// The subsampling output width follows the file's factor: a factor-4 file
// whose enc.pre_encode.out.weight is [C x num_mels / 4, D] loads, and the
// encoder then refuses the geometry at the run.
TEST(EncdecModel, FactorFourSubsamplingLoadsAndIsRefusedByTheEncoder) {
    const auto by4 = [](auto g, auto write) {
        g.encoder.subsampling_factor = 4;
        // F is the number of mel bins left after subsampling: 128 / 4 = 32 here, where a factor of
        // 8 would leave 16. The output weight takes C * F inputs, so its first dimension doubles.
        const int64_t C = g.encoder.subsampling_channels, D = g.encoder.d_model, F = g.frontend.num_mels / 4;
        return [=](fx::GgufWriter& w) {
            // The fixture's own tensor is dropped first, so that the name is stored once, with the
            // shape built here.
            write(w, g, fx::TensorChange::drop("enc.pre_encode.out.weight"));
            w.add_tensor_f32("enc.pre_encode.out.weight", {C * F, D}, std::vector<float>(size_t(C * F * D), 0.01f));
        };
    };
    const struct {
        const char* name;
        std::function<void(fx::GgufWriter&)> write;
        std::string line;
    } cases[] = {
        {"cohere",
         by4(fx::CohereGeometry{},
             [](fx::GgufWriter& w, const fx::CohereGeometry& g, const fx::TensorChange& c) {
                 fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 1, {}, {}, c);
             }),
         "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
        {"canary",
         by4(fx::CanaryGeometry{},
             [](fx::GgufWriter& w, const fx::CanaryGeometry& g, const fx::TensorChange& c) {
                 fx::canary_gguf_model(w, g, GGML_TYPE_F32, 1, {}, {}, c);
             }),
         "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives across both the load and the run, since the expected line is logged by the run.
        ravlin::test_seams::LogCapture log;
        LoadedModel m(c.write);
        // The last log line is read only when there is one; back() on an empty vector would be
        // undefined.
        ASSERT_EQ(m.load_status, RAVLIN_OK) << (log.lines().empty() ? "" : log.lines().back().second);
        // Only failure is required of the status. What is pinned down is the line, which carries
        // the factor and the mel count.
        EXPECT_NE(m.run(ravlin::encdec::test::tone()), RAVLIN_OK);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// Without encoder_decoder_proj a stored bridge is not looked up, and the
// encoder width must then be the decoder width.
TEST(EncdecModel, CanaryBridgeFollowsItsKey) {
    fx::CanaryGeometry g;
    // 24 differs from the decoder width of 16, so this encoder can feed the decoder only through a
    // bridge.
    g.encoder.d_model = 24;
    g.encoder.n_heads = 2;
    g.encoder_decoder_proj = true;
    const auto with_bridge = [&](bool key) {
        return [=](fx::GgufWriter& w) {
            fx::canary_gguf_model(w, g);
            // The bridge tensors are already written at this point. Turning the key off afterwards
            // leaves them in the file, so the refusal shows that the key decides and not the
            // presence of the tensors.
            if (!key) w.set_bool("stt.canary.decoder.encoder_decoder_proj", false);
        };
    };
    EXPECT_EQ(load(with_bridge(true)).status, RAVLIN_OK);
    const Loaded refused = load(with_bridge(false));
    EXPECT_EQ(refused.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(refused.error, "canary: encoder d_model (24) != decoder d_model (16) and no encoder_decoder_proj bridge");
    // The default geometry has equal encoder and decoder widths, so the file loads without the
    // bridge, and the stored one is left unbound.
    LoadedModel same([](fx::GgufWriter& w) {
        fx::CanaryGeometry b;
        b.encoder_decoder_proj = true;
        fx::canary_gguf_model(w, b);
        w.set_bool("stt.canary.decoder.encoder_decoder_proj", false);
    });
    ASSERT_EQ(same.load_status, RAVLIN_OK);
    EXPECT_EQ(static_cast<const ravlin::canary::CanaryModel*>(same.model)->w.bridge_w, nullptr);
}
