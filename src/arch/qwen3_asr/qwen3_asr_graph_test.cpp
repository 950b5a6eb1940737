// The encoder graphs on tiny shapes against a double-precision host
// implementation from the model file's tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "arch/qwen3_asr/qwen3_asr_test_support.h"
#include "core/seams/key_file.h"
#include "graph/block_test_support.h"

namespace q = ravlin::qwen3_asr;
namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
using ref::Vec;
using q::test::Loaded;
using q::test::LoadOptions;

namespace {

// The encoder of Part's description in double precision.
class Reference {
public:
    // Takes the tensor map by value and moves it in, and copies the hyper-parameters, so the
    // object stays valid without the file or model they came from.
    Reference(std::map<std::string, std::vector<float>> t, const q::QwenAsrHParams& hp) : t_(std::move(t)), hp_(hp) {}

    // mel: n_mels rows of `frames`; result [T_enc][output_dim].
    Vec encode(const std::vector<float>& mel, int frames) const {
        const q::QwenAsrEncoder& e = hp_.encoder;
        const q::EncoderTiming tm = q::compute_encoder_timing(frames, hp_);
        const int W = tm.chunk_frames, M = e.num_mel_bins, C = e.downsample_hidden, D = e.d_model;
        Vec x;  // rows of D, chunk by chunk
        for (int c = 0; c < tm.n_chunks; ++c) {
            // Each chunk is a full W frames wide and starts as zeros. The last one copies only its
            // own frames, so its tail stays silent padding that the convolutions still see.
            Vec in(static_cast<size_t>(M) * W, 0.0);
            const int len = c == tm.n_chunks - 1 ? tm.last_chunk_frames : W;
            for (int b = 0; b < M; ++b)
                for (int f = 0; f < len; ++f) in[size_t(b) * W + f] = mel[size_t(b) * frames + size_t(c) * W + f];
            // Three 3x3 convolutions with stride 2 and padding 1 each halve both axes, rounding
            // up: 16 mels become 8, 4, 2 and 8 frames become 4, 2, 1.
            ref::Conv2d y = ref::conv2d(in, 1, M, W, t("enc.conv.0.weight"), C, 3, 3, 2, 1, &t("enc.conv.0.bias"));
            gelu(y.y);
            y = ref::conv2d(y.y, C, y.oh, y.ow, t("enc.conv.1.weight"), C, 3, 3, 2, 1, &t("enc.conv.1.bias"));
            gelu(y.y);
            y = ref::conv2d(y.y, C, y.oh, y.ow, t("enc.conv.2.weight"), C, 3, 3, 2, 1, &t("enc.conv.2.bias"));
            gelu(y.y);
            // Time step s: features channel-major.
            Vec feats(static_cast<size_t>(y.ow) * C * y.oh);
            // Turns [channel][bin][step] into one row per step, with the bins of a channel side by
            // side. With 2 bins left, channel 1 bin 0 lands at index 2 of its row; swapping the
            // two orders would feed conv_out the wrong columns.
            for (int s = 0; s < y.ow; ++s)
                for (int ch = 0; ch < C; ++ch)
                    for (int m = 0; m < y.oh; ++m)
                        feats[(size_t(s) * C + ch) * y.oh + m] = y.y[(size_t(ch) * y.oh + m) * y.ow + s];
            Vec rows = ref::linear(feats, C * y.oh, t("enc.conv_out.weight"), D, nullptr);
            // Positions count steps within the chunk and start again at 0 for the next one. Sines
            // fill the first D / 2 columns and cosines the rest, not interleaved. A chunk of 8
            // frames has the single step 0, which adds 0 to the first half and 1 to the second.
            for (int s = 0; s < y.ow; ++s)
                for (int j = 0; j < D / 2; ++j) {
                    const double angle = s * std::exp(-std::log(10000.0) / (D / 2 - 1) * j);
                    rows[size_t(s) * D + j] += std::sin(angle);
                    rows[size_t(s) * D + D / 2 + j] += std::cos(angle);
                }
            x.insert(x.end(), rows.begin(), rows.end());
        }
        // Drops the tokens that come from padding. Cutting the end is enough because only the last
        // chunk can be short, and its padded steps are the final rows of x.
        x.resize(static_cast<size_t>(tm.total_tokens) * D);
        // Pre-norm blocks: each sublayer reads a normalised copy while its result is added to the
        // unnormalised x. Attention runs once over the tokens of the whole utterance with no mask
        // passed, so chunks see each other here, unlike in the convolutions.
        for (int l = 0; l < e.n_layers; ++l) {
            const std::string b = "enc.blocks." + std::to_string(l) + ".";
            Vec h = ref::layer_norm(x, D, t(b + "norm_attn.weight"), &t(b + "norm_attn.bias"), 1e-5);
            const Vec qv = ref::linear(h, D, t(b + "attn.q.weight"), D, &t(b + "attn.q.bias"));
            const Vec kv = ref::linear(h, D, t(b + "attn.k.weight"), D, &t(b + "attn.k.bias"));
            const Vec vv = ref::linear(h, D, t(b + "attn.v.weight"), D, &t(b + "attn.v.bias"));
            const Vec a = ref::attention(qv, kv, vv, e.n_heads, D / e.n_heads);
            x = ref::add(x, ref::linear(a, D, t(b + "attn.out.weight"), D, &t(b + "attn.out.bias")));
            h = ref::layer_norm(x, D, t(b + "norm_ffn.weight"), &t(b + "norm_ffn.bias"), 1e-5);
            Vec f = ref::linear(h, D, t(b + "ffn.fc1.weight"), e.ffn_dim, &t(b + "ffn.fc1.bias"));
            gelu(f);
            x = ref::add(x, ref::linear(f, e.ffn_dim, t(b + "ffn.fc2.weight"), D, &t(b + "ffn.fc2.bias")));
        }
        Vec h = ref::layer_norm(x, D, t("enc.ln_post.weight"), &t("enc.ln_post.bias"), 1e-5);
        h = ref::linear(h, D, t("enc.proj1.weight"), D, &t("enc.proj1.bias"));
        gelu(h);
        return ref::linear(h, D, t("enc.proj2.weight"), e.output_dim, &t("enc.proj2.bias"));
    }

private:
    // at() throws on an unknown name, so a missing tensor ends the test instead of reading as
    // empty. The reference points into t_, which keeps the bias pointers taken with &t(...) valid
    // through the call.
    const std::vector<float>& t(const std::string& name) const { return t_.at(name); }
    static void gelu(Vec& v) {
        for (double& x : v) x = ref::gelu_erf(x);
    }
    std::map<std::string, std::vector<float>> t_;
    q::QwenAsrHParams hp_;
};

// Weights large enough that the encoder's attention and convolutions matter.
fx::Qwen3AsrGeometry encoder_geometry() {
    // The sizes differ from one another where a mix-up could hide: 6 channels against 2 bins, and
    // a feed-forward width of 24 against a model width of 16. Two heads give 8 values per head,
    // and the second layer runs on the first one's output.
    fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    g.enc_layers = 2;
    g.enc_d_model = 16;
    g.enc_heads = 2;
    g.enc_ffn = 24;
    g.downsample_hidden = 6;
    // 16 mels leave 2 bins after the convolutions: the flattening order shows.
    g.num_mel_bins = g.frontend.num_mels = 16;
    return g;
}

// Convolution kernels as the fixture writes them, or of type kernel_type.
LoadOptions scaled_weights(int32_t kernel_type = -1) {
    LoadOptions o;
    fx::Qwen3AsrTensors& t = o.tensors;
    // The lambda is returned inside the options and runs after this function has ended, so
    // kernel_type must be captured by value.
    t.change = [kernel_type](const std::string& name, std::vector<int64_t>&, int32_t& type, std::vector<float>& v) {
        // The normalisation tensors keep their scale. ln_post needs its own test because its name
        // does not contain "norm".
        if (name.rfind("enc.", 0) == 0 && name.find("norm") == std::string::npos && name.find("ln_post") == std::string::npos)
            for (float& x : v) x *= 8.0f;  // random 0.05-scale weights would leave the encoder near zero
        // The dot after "enc.conv" matters: it keeps enc.conv_out.weight, a linear layer, out of
        // the type change. Biases keep their type too, and -1 changes none.
        if (kernel_type >= 0 && name.rfind("enc.conv.", 0) == 0 && name.find(".weight") != std::string::npos)
            type = kernel_type;
        return true;
    };
    return o;
}

std::vector<float> random_mel(int n_mels, int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(n_mels) * frames);
    for (float& x : mel) x = u(rng);
    return mel;
}

// The session's scratch as a run makes it before the encoder.
void ready(q::QwenAsrSession& s) {
    // The function is void because the ASSERT macros return without a value. The context is reset
    // first, then the scheduler is made sure of.
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 16), RAVLIN_OK);
    ASSERT_EQ(ravlin::audio_llm::ensure_scheduler(s, "qwen3_asr run"), RAVLIN_OK);
}

}  // namespace

TEST(Qwen3AsrEncoderGraph, MatchesTheHostReference) {
    // 16 * 8 + 3 = 131 frames make 16 full chunks and one of 3 frames. 512 * 8 + 8 = 4104 frames
    // make 513 full chunks, one more than a convolution group holds. Each chunk yields one token
    // here.
    const struct {
        const char* name;
        int frames;  // n_window 4: 8 frames a chunk
        bool flash;
        // Limit on the relative error. F16 kernels raise it to at least 3e-4, so 1e-4 becomes 3e-4
        // while the flash case stays at 1e-3.
        double tol;
    } cases[] = {
        {"17 chunks, the last one short", 16 * 8 + 3, false, 1e-4},
        {"17 chunks with flash attention", 16 * 8 + 3, true, 1e-3},
        {"513 chunks: a 512-chunk group and one more", 512 * 8 + 8, false, 1e-4},
        {"one frame", 1, false, 1e-4},
    };
    for (ggml_type kernel_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(kernel_type == GGML_TYPE_F16 ? "F16 kernels" : "F32 kernels");
        Loaded l(encoder_geometry(), scaled_weights(kernel_type));
        ASSERT_EQ(l.status, RAVLIN_OK);
        // Without this check a fixture that ignored the requested type would let the F16 pass run
        // on F32 kernels unnoticed.
        ASSERT_EQ(l.m().weights.conv1_w->type, kernel_type);
        const ravlin::test_seams::GgufFile file(l.path);
        const Reference r(file.values(), l.m().hparams);
        const int M = l.m().hparams.encoder.num_mel_bins, O = l.m().hparams.encoder.output_dim;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The cases share one session, so the attention flag is set anew and the scratch
            // rebuilt before each run.
            l.s().enc_use_flash = c.flash;
            ready(l.s());
            const std::vector<float> mel = random_mel(M, c.frames, 11);
            int32_t T_enc = 0;
            ASSERT_EQ(q::encode_utterance(l.s(), l.m(), mel.data(), M, c.frames, T_enc), RAVLIN_OK);
            const q::EncoderTiming tm = q::compute_encoder_timing(c.frames, l.m().hparams);
            EXPECT_EQ(T_enc, tm.total_tokens);
            const Vec want = r.encode(mel, c.frames);
            ASSERT_EQ(l.s().enc_out.size(), static_cast<size_t>(T_enc) * O);
            // F16 kernels take F16 columns: their activations are rounded to F16 too.
            EXPECT_LT(ref::relative_error(l.s().enc_out, want), kernel_type == GGML_TYPE_F16 ? std::max(c.tol, 3e-4) : c.tol);
        }
    }
}

TEST(Qwen3AsrEncoderGraph, BatchedRowsMatchSingleUtterances) {
    Loaded l(encoder_geometry(), scaled_weights());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const q::QwenAsrHParams& hp = l.m().hparams;
    const int M = hp.encoder.num_mel_bins;
    // Rows of 2 and 7 chunks (both padded to 7 slots), and one left out.
    const int frames[] = {2 * 8 - 5, 7 * 8 - 1, 3 * 8};
    std::vector<std::vector<float>> mels;
    for (int i = 0; i < 3; ++i) mels.push_back(random_mel(M, frames[i], 20 + i));
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        l.s().enc_use_flash = flash;
        ready(l.s());
        std::vector<q::BatchMel> rows;
        // A null mel alone marks the row as left out; its frame count and timing are still filled
        // in. Its result keeps its place as an empty vector.
        for (int i = 0; i < 3; ++i)
            rows.push_back({i == 2 ? nullptr : mels[i].data(), frames[i], q::compute_encoder_timing(frames[i], hp)});
        std::vector<std::vector<float>> batched;
        ASSERT_EQ(q::encode_batched(l.s(), l.m(), rows, batched), RAVLIN_OK);
        ASSERT_EQ(batched.size(), 3u);
        EXPECT_TRUE(batched[2].empty());
        for (int i = 0; i < 2; ++i) {
            // The single runs reuse the session after the batch, under the same flash setting, so
            // both sides take the same attention path. Each run replaces enc_out, which is why it
            // is compared before the next.
            ready(l.s());
            int32_t T_enc = 0;
            ASSERT_EQ(q::encode_utterance(l.s(), l.m(), mels[i].data(), M, frames[i], T_enc), RAVLIN_OK);
            ASSERT_EQ(batched[i].size(), l.s().enc_out.size()) << "row " << i;
            EXPECT_LT(ref::relative_error(batched[i], ref::to_vec(l.s().enc_out)), 1e-4) << "row " << i;
        }
    }
}
