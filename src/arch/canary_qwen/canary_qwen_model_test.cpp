// Generated Canary-Qwen models through the C interface: load refusals, the
// folded batch norm, the promotions by backend kind, and the encoder graph
// against a double-precision reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "arch/canary_qwen/canary_qwen_test_support.h"
#include "arch/parakeet/parakeet_test_support.h"
#include "core/seams/test_family.h"
#include "graph/conformer_test_support.h"

namespace ravlin::canary_qwen {
namespace {

using namespace test;
namespace ref = ravlin::block_test;
using ref::Vec;

// Starts from the default geometry, not from tiny(), and applies one change to it. The
// std::function parameter fixes the argument type, which lets callers write their lambdas with
// auto&.
fx::CanaryQwenGeometry with(const std::function<void(fx::CanaryQwenGeometry&)>& change) {
    fx::CanaryQwenGeometry g;
    change(g);
    return g;
}

// Reads through the backend interface, so it also works for a tensor whose buffer is not in host
// memory. The vector is sized by element count, which matches ggml_nbytes because the tensor is
// expected to be F32.
std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(CanaryQwenModel, LoadsWithTheFamilyInvariantsAndFoldsTheBatchNorm) {
    LoadOptions o;
    // Statistics worked by hand: scale = 2 / sqrt(3 + 1e-5), shift = 0.5 - 1 x scale.
    o.tensors.change = [](const std::string& name, std::vector<int64_t>&, int32_t&, std::vector<float>& v) {
        // Matches by suffix, so the same value goes into that tensor in every block. The length
        // test must come first: for a name shorter than the suffix the unsigned subtraction would
        // wrap around.
        const auto set = [&](const char* suffix, float x) {
            if (name.size() >= std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                std::fill(v.begin(), v.end(), x);
        };
        set("conv.bn.weight", 2.0f);
        set("conv.bn.bias", 0.5f);
        set("conv.bn.running_mean", 1.0f);
        set("conv.bn.running_var", 3.0f);
        // True keeps the tensor in the generated file; the refusal cases below return false to
        // drop one.
        return true;
    };
    const Loaded l(fx::CanaryQwenGeometry::tiny(), o);
    ASSERT_EQ(l.status, RAVLIN_OK) << (l.errors.empty() ? "" : l.errors[0]);
    const CanaryQwenModel& m = l.m();
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_NE(m.features & (uint64_t{1} << 3), 0u);
    ASSERT_EQ(m.weights.enc.blocks.size(), 1u);
    // With these statistics scale is about 1.1547 and shift about -0.6547. The constant fill makes
    // every channel equal, so one expected value serves the whole tensor.
    const float scale = 2.0f / std::sqrt(3.0f + 1e-5f), shift = 0.5f - 1.0f * scale;
    for (float x : read_f32(m.weights.enc.blocks[0].bn_scale)) EXPECT_FLOAT_EQ(x, scale);
    for (float x : read_f32(m.weights.enc.blocks[0].bn_shift)) EXPECT_FLOAT_EQ(x, shift);
    EXPECT_EQ(m.weights.enc.blocks[0].bn_scale->buffer != nullptr, true);
    EXPECT_TRUE(ggml_backend_buffer_is_host(m.bn_buf)) << "folded on the CPU backend";
    // The session: the encoder without flash attention, a 2048-position cache.
    EXPECT_FALSE(l.s().enc_use_flash);
    EXPECT_TRUE(l.s().dec_use_flash);
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    // Gate and up lie one after the other along the second extent, so the packed matrix has twice
    // intermediate_size there: 32 would give 64.
    EXPECT_EQ(m.weights.dec.blocks[0].gate_up->ne[1], 2 * m.hparams.decoder.intermediate_size);
}

// Each case spoils one thing, either in the geometry, in the header keys or in the tensors. Each
// must end in the same status with exactly one logged error that starts with the family's tag.
TEST(CanaryQwenModel, LoadRefusals) {
    struct Case {
        const char* what;
        fx::CanaryQwenGeometry g;
        std::function<void(fx::GgufWriter&)> keys;
        std::function<bool(const std::string&, std::vector<int64_t>&, int32_t&, std::vector<float>&)> change;
        std::string line;  // empty: any one line starting with the tag
    };
    const fx::CanaryQwenGeometry tiny = fx::CanaryQwenGeometry::tiny();
    // Valid ids end at V - 1, so V itself is the smallest id that must be refused.
    const int32_t V = fx::canary_qwen_vocab(tiny).size();
    // One message covers both values, so the two cases that set one of them to zero expect the
    // same text.
    const std::string rates = "canary_qwen: frontend sample_rate and hop_length must be positive";
    const std::vector<Case> cases = {
        {"locator past the vocabulary", tiny,
         [V](fx::GgufWriter& w) { w.set_u32("stt.canary_qwen.perception.audio_locator_id", static_cast<uint32_t>(V)); },
         {},
         "canary_qwen: stt.canary_qwen.perception.audio_locator_id (" + std::to_string(V) + ") is outside the vocabulary (" +
             std::to_string(V) + ")"},
        {"sample rate 0", with([](auto& g) { g.frontend.sample_rate = 0; }), {}, {}, rates},
        {"hop 0", with([](auto& g) { g.frontend.hop_length = 0; }), {}, {}, rates},
        {"width not a multiple of the heads", with([](auto& g) { g.encoder.n_heads = 3; }), {}, {}, ""},
        {"missing variance", tiny, {},
         [](const std::string& n, std::vector<int64_t>&, int32_t&, std::vector<float>&) {
             // Leaves out a single batch norm statistic of block 0 and keeps every other tensor.
             return n != "enc.blocks.0.conv.bn.running_var";
         },
         ""},
        {"misshapen projection", tiny, {},
         [](const std::string& n, std::vector<int64_t>& ne, int32_t&, std::vector<float>& v) {
             // The data grows along with the extent, so the file stays consistent in itself and
             // only the shape disagrees with the table. A 16 x 32 matrix becomes 16 x 33 and its
             // values go from 512 to 528.
             if (n == "enc.proj.weight") ne[1] += 1, v.resize(static_cast<size_t>(ne[0] * ne[1]));
             return true;
         },
         ""},
    };
    for (const Case& c : cases) {
        LoadOptions o;
        o.keys = c.keys;
        o.tensors.change = c.change;
        o.session = false;
        const Loaded l(c.g, o);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD) << c.what;
        // This one is an ASSERT because errors[0] is read right after it. When it fails the whole
        // test ends, so the remaining cases do not run.
        ASSERT_EQ(l.errors.size(), 1u) << c.what;
        if (!c.line.empty()) {
            EXPECT_EQ(l.errors[0], c.line) << c.what;
        }
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(l.errors[0].rfind("canary_qwen", 0), 0u) << c.what << ": " << l.errors[0];
    }
}

// A logged error does not always mean a failed load. Without the key, the projection's output
// width falls back to the decoder's hidden_size, the status stays OK, and the one line about the
// missing key is the only trace.
TEST(CanaryQwenModel, AbsentOutputWidthLoadsWithItsErrorLine) {
    fx::CanaryQwenGeometry g;
    g.write_output_dim = false;
    LoadOptions o;
    o.session = false;
    const Loaded l(g, o);
    ASSERT_EQ(l.status, RAVLIN_OK);
    EXPECT_EQ(l.errors, std::vector<std::string>{
                            "canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"});
    EXPECT_EQ(l.m().hparams.perception.output_dim, l.m().hparams.decoder.hidden_size);
}

// F16 convolution weights become F32 on any backend; BF16 linears only on a
// CPU primary, before packing, so the packed gate+up is F32 too.
TEST(CanaryQwenModel, PromotionsFollowTheBackendKind) {
    // Convolution kernels and matrices get different types so that the two promotions can be told
    // apart by their counts and log lines.
    LoadOptions o;
    o.tensors.kernel_type = GGML_TYPE_F16;
    o.tensors.matrix_type = GGML_TYPE_BF16;
    o.session = false;
    const fx::CanaryQwenGeometry g = with([](auto& x) {
        x.encoder.n_layers = 2;
        x.decoder.n_layers = 2;
    });
    // Linears: the front's projection, 9 per encoder block, projection, embedding, 7 per decoder block.
    const size_t linears = 1 + 9 * 2 + 2 + 7 * 2;
    for (const bool gpu : {false, true}) {
        // The override exists only in the second pass. It is declared before the loaded model, so
        // it is destroyed after it, and the model is both loaded and released under the same
        // backend kind.
        std::optional<test_seams::ScopedGpuKind> kind;
        if (gpu) kind.emplace(1);
        const Loaded l(g, o);
        ASSERT_EQ(l.status, RAVLIN_OK) << gpu;
        const CanaryQwenModel& m = l.m();
        // Three convolution weights in each of two blocks, and the same count in both passes.
        EXPECT_EQ(m.n_conv_promoted, 6u) << gpu;
        EXPECT_TRUE(l.logged(RAVLIN_LOG_INFO, "canary_qwen: promoted 6 F16 conv weights to F32")) << gpu;
        for (const parakeet::ParakeetBlock& b : m.weights.enc.blocks) {
            EXPECT_EQ(b.pointwise1_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.depthwise_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.pointwise2_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.linear_q_w->type, gpu ? GGML_TYPE_BF16 : GGML_TYPE_F32);
        }
        EXPECT_EQ(m.weights.enc.pre_encode.conv0_w->type, GGML_TYPE_F16) << "the front's kernels stay";
        EXPECT_EQ(m.n_linear_promoted, gpu ? 0u : linears);
        // Compares for equality with !gpu, so the line must be present on the CPU and absent
        // otherwise.
        EXPECT_EQ(l.logged(RAVLIN_LOG_INFO, "canary_qwen: promoted " + std::to_string(linears) +
                                                " BF16 linear weights to F32 for CPU backend"),
                  !gpu);
        EXPECT_EQ(m.weights.dec.token_embd->type, gpu ? GGML_TYPE_BF16 : GGML_TYPE_F32);
        // gate_up is built from gate and up, so its type shows which came first. BF16 here on a
        // CPU would mean that the packing ran before the promotion.
        for (const audio_llm::DecoderBlock& b : m.weights.dec.blocks)
            EXPECT_EQ(b.gate_up->type, gpu ? GGML_TYPE_BF16 : GGML_TYPE_F32);
    }
}

// ---- Encoder against the reference ----------------------------------------------------------

Vec reference_encoder(const parakeet::testing::BackendValues& w, const CanaryQwenModel& m, const Vec& mel, int F) {
    const CanaryQwenHParams& hp = m.hparams;
    const int d = hp.encoder.d_model;
    // The result is a flat vector of frames, each d values wide, so the number of frames after
    // subsampling is its size divided by d.
    Vec x = ref::pre_encode(w, m.weights.enc.pre_encode, mel, 128, F);
    const int T = static_cast<int>(x.size()) / d;
    // The table depends only on the length and the width, so one serves all blocks. Each block
    // then projects it with its own pos_w, which has no bias.
    const Vec table = ref::relative_table(T, d);
    for (const parakeet::ParakeetBlock& b : m.weights.enc.blocks) {
        const conformer::BlockView v = b.view();
        const ref::ConformerReference r{w, v, d, hp.encoder.n_heads};
        x = r.block(x, ref::linear(table, d, w.host(v.pos_w), d, nullptr), hp.encoder.conv_kernel,
                    [](int, int, int) { return 0.0; });
    }
    // The last step takes the encoder's width to the decoder's hidden_size, this time with a bias,
    // which gives the same layout as enc_out.
    return ref::linear(x, d, w.host(m.weights.proj_w), hp.decoder.hidden_size, &w.host(m.weights.proj_b));
}

TEST(CanaryQwenEncoder, MatchesTheDoublePrecisionReference) {
    // With zero blocks only the subsampling front and the final projection are compared, so a
    // mismatch there is not blamed on a block. One and two blocks then add the block itself and
    // the chaining of blocks.
    for (const int blocks : {0, 1, 2}) {
        const Loaded l(with([blocks](auto& g) { g.encoder.n_layers = blocks; }));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const int F = 75;
        std::vector<float> mel(128 * F);
        // A fixed seed gives the same input on every run. The top 24 bits of each draw are scaled
        // to the range from -1 up to but not including 1; the first draw is 1032213998, which
        // becomes about -0.519.
        uint32_t r = 11;
        for (float& v : mel) {
            r = r * 1664525u + 1013904223u;
            v = static_cast<float>((r >> 8) / 16777216.0 - 0.5) * 2.0f;
        }
        int32_t T = 0;
        ASSERT_EQ(encode_utterance(l.s(), l.m(), mel, F, 845, false, T), RAVLIN_OK);
        const parakeet::testing::BackendValues w;
        const Vec want = reference_encoder(w, l.m(), Vec(mel.begin(), mel.end()), F);
        const size_t H = static_cast<size_t>(l.m().hparams.decoder.hidden_size);
        // Must hold before the loop, which uses the reference's size to index enc_out.
        ASSERT_EQ(static_cast<size_t>(T) * H, want.size()) << blocks;
        EXPECT_EQ(T, 10) << "75 frames: 38, 19, then 10";
        double err = 0, top = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            err = std::max(err, std::abs(static_cast<double>(l.s().enc_out[i]) - want[i]));
            top = std::max(top, std::abs(want[i]));
        }
        // The bound is relative to the largest reference value, so entries near zero need no
        // relative precision of their own. A peak of 3 allows an error below 0.0003. An all-zero
        // reference would fail, since the comparison is strict.
        EXPECT_LT(err, 1e-4 * top) << blocks << " blocks";
    }
}

TEST(CanaryQwenEncoder, GraphShapesAndTaps) {
    const Loaded l(with([](auto& g) { g.encoder.n_layers = 2; }));
    ASSERT_EQ(l.status, RAVLIN_OK);
    // The last field is no_alloc: tensors get shapes and names but no data, so the graph can be
    // inspected without being computed. The 16 MiB only has to hold the descriptions.
    ggml_init_params ip{16u << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    EncoderGraph g = build_encoder_graph(ctx, l.m().weights, l.m().hparams, 40, k_ggml_type_auto, false, "CPU");
    ASSERT_TRUE(g.graph);
    EXPECT_EQ(g.block_middle, g.block_last) << "two blocks: block 1 is both";
    EXPECT_STREQ(ggml_get_name(g.block_last), "enc.block.1.out");
    // Relative offsets run from -(T - 1) to T - 1. Here 40 frames halve to 20, 10 and 5, so there
    // are 9 position rows.
    EXPECT_EQ(g.pos_emb->ne[1], 2 * g.output->ne[1] - 1);
    EXPECT_EQ(g.output->ne[0], l.m().hparams.decoder.hidden_size);
    // Zero frames must yield an empty result with a null graph, which a caller has to test before
    // using any other field.
    EXPECT_FALSE(build_encoder_graph(ctx, l.m().weights, l.m().hparams, 0, k_ggml_type_auto, false, "CPU").graph);
    // The tensors g points to go away with this context, so g must be assigned again before its
    // next use.
    ggml_free(ctx);
    // An encoder without blocks still has a graph, made of the front and the projection. Only
    // blocks use positions, so code that fills the inputs has to allow for a null pos_emb.
    const Loaded none(with([](auto& g) { g.encoder.n_layers = 0; }));
    ctx = ggml_init(ip);
    g = build_encoder_graph(ctx, none.m().weights, none.m().hparams, 40, k_ggml_type_auto, false, "CPU");
    ASSERT_TRUE(g.graph);
    EXPECT_EQ(g.pos_emb, nullptr) << "no blocks: no position input";
    ggml_free(ctx);
}

}  // namespace
}  // namespace ravlin::canary_qwen
