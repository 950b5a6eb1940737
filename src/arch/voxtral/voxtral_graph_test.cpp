// The encoder and projector on tiny shapes against a double-precision host
// implementation from the model file's tensors, and the batched encoder
// against one window at a time.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "arch/voxtral/voxtral_test_support.h"
#include "core/seams/key_file.h"
#include "graph/block_test_support.h"

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;
namespace ref = ravlin::block_test;
using ref::Vec;
using namespace ravlin::voxtral::test;

namespace {

// Keeps its own copies of the tensors and hyper-parameters, so it shares no state with the graph
// it is compared with. A tensor name missing from the map throws through `at` instead of giving an
// empty tensor.
class Reference {
public:
    Reference(std::map<std::string, std::vector<float>> t, const vx::VoxtralHParams& hp) : t_(std::move(t)), hp_(hp) {}

    // One window of frame-major mel rows [2P][M]; result [P / k][H].
    Vec encode(const std::vector<float>& frames) const {
        const vx::EncoderHParams& e = hp_.encoder;
        const int M = e.num_mel_bins, D = e.d_model, P = e.max_source_positions, E = e.ffn_dim;
        const int k = hp_.projector.downsample_factor, H = hp_.decoder.hidden_size;
        Vec x = ref::conv1d(ref::to_vec(frames), 2 * P, M, t("enc.conv.0.weight"), 3, D, 1, 1, &t("enc.conv.0.bias"));
        gelu(x);
        // The last argument, 2, halves the 2P rows to P. The addition of the position table below,
        // P rows of D, needs exactly that length.
        x = ref::conv1d(x, 2 * P, D, t("enc.conv.1.weight"), 3, D, 1, 1, &t("enc.conv.1.bias"), 2);
        gelu(x);
        x = ref::add(x, ref::to_vec(t("enc.pos_emb.weight")));
        for (int l = 0; l < e.n_layers; ++l) {
            const std::string b = "enc.blocks." + std::to_string(l) + ".";
            // The norm is applied to the branch input while the residual is added to the
            // unnormalised x, for attention and for the feed-forward part alike. Normalising x
            // itself would change the input of each later layer.
            Vec h = ref::layer_norm(x, D, t(b + "norm_attn.weight"), &t(b + "norm_attn.bias"), 1e-5);
            const Vec q = ref::linear(h, D, t(b + "attn.q.weight"), D, &t(b + "attn.q.bias"));
            // The key projection has no bias, unlike query, value and output.
            const Vec kk = ref::linear(h, D, t(b + "attn.k.weight"), D, nullptr);
            const Vec v = ref::linear(h, D, t(b + "attn.v.weight"), D, &t(b + "attn.v.bias"));
            const Vec a = ref::attention(q, kk, v, e.n_heads, D / e.n_heads);
            x = ref::add(x, ref::linear(a, D, t(b + "attn.out.weight"), D, &t(b + "attn.out.bias")));
            h = ref::layer_norm(x, D, t(b + "norm_ffn.weight"), &t(b + "norm_ffn.bias"), 1e-5);
            Vec f = ref::linear(h, D, t(b + "ffn.fc1.weight"), E, &t(b + "ffn.fc1.bias"));
            gelu(f);
            x = ref::add(x, ref::linear(f, E, t(b + "ffn.fc2.weight"), D, &t(b + "ffn.fc2.bias")));
        }
        // Rows are stored back to back, so the regrouping below needs no copy: with P=10 and k=2,
        // ten rows of D are read as five rows of 2D.
        x = ref::layer_norm(x, D, t("enc.ln_post.weight"), &t("enc.ln_post.bias"), 1e-5);
        // k consecutive frames of D values are one row of D x k.
        Vec y = ref::linear(x, D * k, t("proj.linear_1.weight"), H, nullptr);
        gelu(y);
        return ref::linear(y, H, t("proj.linear_2.weight"), H, nullptr);
    }

private:
    const std::vector<float>& t(const std::string& name) const { return t_.at(name); }
    static void gelu(Vec& v) {
        for (double& x : v) x = ref::gelu_erf(x);
    }
    std::map<std::string, std::vector<float>> t_;
    vx::VoxtralHParams hp_;
};

// Encoder weights large enough that attention and convolutions matter.
LoadOptions scaled() {
    LoadOptions o;
    o.tensors.edit = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        const bool enc = name.rfind("enc.", 0) == 0 || name.rfind("proj.", 0) == 0;
        // Norm weights and biases stay as generated; the convolutions, position table, attention,
        // feed-forward and projector tensors are multiplied. Decoder tensors fail the prefix test
        // and are left alone.
        if (enc && name.find("norm") == std::string::npos && name.find("ln_post") == std::string::npos)
            for (float& x : v) x *= 8.0f;
        return true;
    };
    return o;
}

std::vector<float> random_frames(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    return v;
}

// One window through a graph on the session's scheduler: "proj.out".
std::vector<float> encode(const Loaded& l, const std::vector<float>& frames, bool flash) {
    // The graph lives in the session's compute context, which each call resets, so the result is
    // copied to a host vector and no tensor of an earlier call may be used afterwards.
    vx::VoxtralSession& s = l.s();
    EXPECT_EQ(ravlin::moss::reset_compute_ctx(&s, 32), RAVLIN_OK);
    EXPECT_EQ(ravlin::audio_llm::ensure_scheduler(s, "voxtral run"), RAVLIN_OK);
    const vx::VoxtralHParams& hp = l.m().hparams;
    const vx::EncoderGraph g =
        vx::build_encoder_graph(s.runner.ctx, l.m().weights, hp, 2 * hp.encoder.max_source_positions, flash);
    // An empty result fails the callers' size checks. The checks in this helper are EXPECT and not
    // ASSERT because a fatal GoogleTest assertion needs a function returning void.
    if (!g.graph) return {};
    EXPECT_TRUE(ravlin::audio_llm::alloc_graph(s, g.graph, "voxtral", 1));
    // The input can be written only after allocation has given the tensor memory. The byte count
    // comes from the tensor, so `frames` must hold at least 2P x M floats.
    ggml_backend_tensor_set(g.mel, frames.data(), 0, ggml_nbytes(g.mel));
    EXPECT_EQ(ravlin::audio_llm::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, ggml_nbytes(g.proj_out));
    return out;
}

}  // namespace

TEST(VoxtralEncoderGraph, MatchesTheHostReference) {
    const Loaded l(fx::VoxtralGeometry::tiny(), scaled());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const ravlin::test_seams::GgufFile file(l.path);
    const Reference r(file.values(), l.m().hparams);
    const vx::VoxtralHParams& hp = l.m().hparams;
    const std::vector<float> frames = random_frames(2 * hp.encoder.max_source_positions * hp.encoder.num_mel_bins, 5);
    const Vec want = r.encode(frames);
    // P / k = 10 / 2 = 5 audio tokens of hidden_size values.
    ASSERT_EQ(want.size(), size_t(5) * hp.decoder.hidden_size);
    // Flash attention rounds keys and values to F16.
    for (const auto& [flash, tol] : {std::pair{false, 1e-4}, std::pair{true, 1e-3}}) {
        SCOPED_TRACE(flash);
        const std::vector<float> got = encode(l, frames, flash);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(ref::relative_error(got, want), tol);
    }
}

TEST(VoxtralEncoderGraph, BatchedWindowsMatchOneAtATime) {
    const Loaded l(fx::VoxtralGeometry::tiny(), scaled());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vx::VoxtralHParams& hp = l.m().hparams;
    const int F = 2 * hp.encoder.max_source_positions, M = hp.encoder.num_mel_bins;
    std::vector<float> all;
    std::vector<std::vector<float>> single;
    for (unsigned w = 0; w < 3; ++w) {
        // Different seeds give different windows, so swapped windows or values leaking from one
        // into another would show up as a large error.
        const std::vector<float> f = random_frames(F * M, 30 + w);
        // Windows lie back to back: window w starts at float w * F * M.
        all.insert(all.end(), f.begin(), f.end());
        // Flash is on because the batched builder refuses to work without it; with it off here,
        // the comparison would also measure the F16 rounding.
        single.push_back(encode(l, f, true));
    }
    vx::VoxtralSession& s = l.s();
    // The single results are already host copies, so the context can be reset. The scheduler needs
    // no second setup: `encode` has called ensure_scheduler on this session.
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 64), RAVLIN_OK);
    const vx::BatchedEncoderGraph g = vx::build_encoder_graph_batched(s.runner.ctx, l.m().weights, hp, F, 3, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(ravlin::audio_llm::alloc_graph(s, g.graph, "voxtral", 2));
    ggml_backend_tensor_set(g.mel, all.data(), 0, ggml_nbytes(g.mel));
    ASSERT_EQ(ravlin::audio_llm::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, out.data(), 0, ggml_nbytes(g.proj_out));
    const size_t per = single[0].size();
    // A failed first single run leaves `per` at 0 and stops the test here, before any slicing.
    ASSERT_EQ(out.size(), 3 * per);
    for (size_t w = 0; w < 3; ++w) {
        const std::vector<float> part(out.begin() + static_cast<std::ptrdiff_t>(w * per),
                                      out.begin() + static_cast<std::ptrdiff_t>((w + 1) * per));
        EXPECT_LT(ref::relative_error(part, ref::to_vec(single[w])), 1e-4) << w;
    }
}

TEST(VoxtralEncoderGraph, Refusals) {
    const Loaded l(fx::VoxtralGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    vx::VoxtralSession& s = l.s();
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 32), RAVLIN_OK);
    // 18 and 22 frames are even but give 9 and 11 positions instead of 10; 19 is odd and 0 is not
    // positive, and both get the frame-count message instead of the position one. The batched
    // builder refuses a fitting frame count when flash is off or there are no chunks.
    const struct {
        int frames;
        int chunks;
        bool flash;
        bool batched;
        const char* message;
    } cases[] = {
        {18, 1, true, false, "voxtral encoder: T_enc=9 != max_source_positions=10 (mel must be padded to 20 frames)"},
        {22, 1, true, false, "voxtral encoder: T_enc=11 != max_source_positions=10 (mel must be padded to 20 frames)"},
        {19, 1, true, false, "voxtral encoder: invalid n_mel_frames=19 (must be positive even)"},
        {0, 1, true, false, "voxtral encoder: invalid n_mel_frames=0 (must be positive even)"},
        {20, 2, false, true, "voxtral encoder(batched): invalid arg (n_mel_frames=20, n_chunks=2, use_flash=0)"},
        {20, 0, true, true, "voxtral encoder(batched): invalid arg (n_mel_frames=20, n_chunks=0, use_flash=1)"},
        {18, 2, true, true, "voxtral encoder(batched): T_enc=9 != max_source_positions=10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case, so the line count below starts from zero.
        ravlin::test_seams::LogCapture log;
        const bool built = c.batched ? vx::build_encoder_graph_batched(s.runner.ctx, l.m().weights, l.m().hparams,
                                                                       c.frames, c.chunks, c.flash)
                                               .graph != nullptr
                                     : vx::build_encoder_graph(s.runner.ctx, l.m().weights, l.m().hparams, c.frames,
                                                               c.flash)
                                               .graph != nullptr;
        EXPECT_FALSE(built);
        // Fatal, because the next line reads element 0. A second line would mean that one refusal
        // was reported twice.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].second, c.message);
    }
}
