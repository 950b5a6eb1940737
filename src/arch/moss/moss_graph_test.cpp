// The chunked encoder and the adaptor on tiny shapes against a
// double-precision host implementation from the model file's tensors, and the
// builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "arch/moss/moss_test_support.h"
#include "core/seams/key_file.h"
#include "frontend/mel.h"
#include "graph/block_test_support.h"

namespace mo = ravlin::moss;
namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
using mo::test::Loaded;
using mo::test::LoadOptions;
using ref::Vec;

namespace {

// The encoder, the frame trim, the merge and the adaptor in double precision.
class Reference {
public:
    // The tensor map is moved in and kept, but the model is only referenced, so it must outlive
    // this object.
    Reference(std::map<std::string, std::vector<float>> t, const mo::MossModel& m) : t_(std::move(t)), m_(m) {}

    // Audio rows [T_audio][H] of n samples.
    Vec encode(const float* pcm, int n) const {
        const mo::MossHParams& hp = m_.hparams;
        const int M = hp.encoder.num_mel_bins, D = hp.encoder.d_model, chunk = mo::chunk_samples(hp);
        Vec trimmed;
        for (const mo::ChunkPlan& c : mo::plan_chunks(n, hp)) {
            // The buffer always spans a whole chunk: samples past c.real stay zero, so a short
            // last chunk is padded with silence before the mel step.
            std::vector<float> buffer(static_cast<size_t>(chunk), 0.0f), mel;
            std::copy_n(pcm + c.start, c.real, buffer.begin());
            int mels = 0, frames = 0;
            EXPECT_EQ(m_.mel->compute(buffer.data(), static_cast<uint64_t>(chunk), mel, mels, frames, 1, 0), 0);
            // For 2560 samples and a hop of 160, F is 16. Only F frames are copied below, while
            // `frames` stays the stride of the mel rows.
            const int F = chunk / hp.frontend.hop_length;  // the centred front end's last frame dropped
            Vec x(static_cast<size_t>(F) * M);
            // The front end stores mel as [bin][frame] and the convolution here takes
            // [frame][bin], so this copy transposes as well as trims.
            for (int f = 0; f < F; ++f)
                for (int b = 0; b < M; ++b) x[size_t(f) * M + b] = mel[size_t(b) * frames + f];
            x = gelu(ref::conv1d(x, F, M, t("enc.conv.0.weight"), 3, D, 1, 1, &t("enc.conv.0.bias")));
            // The trailing 2 halves the frame count: 16 mel frames give 8 encoder frames, or 3000
            // give 1500.
            x = gelu(ref::conv1d(x, F, D, t("enc.conv.1.weight"), 3, D, 1, 1, &t("enc.conv.1.bias"), 2));
            const std::vector<float>& pos = t("enc.pos_emb.weight");
            // Positions restart at row 0 for each chunk, since x holds that chunk alone; the table
            // may be longer than x but not shorter.
            for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
            for (int l = 0; l < hp.encoder.n_layers; ++l)
                x = ref::prenorm_block(x, D, hp.encoder.n_heads, hp.encoder.ffn_dim, find(),
                                       "enc.blocks." + std::to_string(l) + ".");
            x = ref::layer_norm(x, D, t("enc.final_norm.weight"), &t("enc.final_norm.bias"), 1e-5);
            // Frames that cover only padding go here, after attention has already seen them. With
            // 1000 samples in a 2560-sample chunk, one token is kept, so 4 of the 8 frames stay.
            // The kept frames of all chunks join into one run before the adaptor.
            trimmed.insert(trimmed.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(size_t(c.keep) * D));
        }
        const int H = hp.decoder.hidden_size, A = hp.audio_merge_size * D;
        // The merge needs no copy: trimmed is contiguous by frame, so reading it in rows of
        // audio_merge_size * D puts neighbouring frames side by side. This holds because every
        // chunk keeps a whole number of merge groups.
        Vec y = ref::linear(trimmed, A, t("adaptor.fc1.weight"), H, &t("adaptor.fc1.bias"));
        for (double& v : y) v = ref::silu(v);
        y = ref::linear(y, H, t("adaptor.fc2.weight"), H, &t("adaptor.fc2.bias"));
        // This is a layer norm with a bias, yet its epsilon is the decoder's rms_norm_eps and not
        // the encoder's 1e-5.
        return ref::layer_norm(y, H, t("adaptor.norm_out.weight"), &t("adaptor.norm_out.bias"),
                               hp.decoder.rms_norm_eps);
    }

private:
    // A missing tensor name throws here, whereas find() answers with a null pointer and leaves the
    // choice to the caller.
    const std::vector<float>& t(const std::string& name) const { return t_.at(name); }
    std::function<const std::vector<float>*(const std::string&)> find() const {
        // The lambda captures this, so it may not be kept beyond the Reference that made it.
        return [this](const std::string& name) -> const std::vector<float>* {
            const auto it = t_.find(name);
            return it == t_.end() ? nullptr : &it->second;
        };
    }
    static Vec gelu(Vec v) {
        for (double& x : v) x = ref::gelu_erf(x);
        return v;
    }
    std::map<std::string, std::vector<float>> t_;
    const mo::MossModel& m_;
};

// Two encoder blocks, so that block order shows.
fx::MossGeometry encoder_geometry(int32_t n_samples) {
    // The position table is sized to the chunk: 2560 samples at a hop of 160, halved by the
    // encoder, need 8 rows. A key of 0 selects the 30-s chunk, which needs 480000 / 320 = 1500.
    fx::MossGeometry g = fx::MossGeometry::tiny();
    g.enc_layers = 2;
    g.n_samples = n_samples;
    g.max_source_positions = n_samples > 0 ? n_samples / (2 * 160) : 1500;
    return g;
}

std::vector<float> noise(size_t n, unsigned seed) {
    // A fixed seed repeats the signal from run to run. The distribution's exact values may differ
    // between standard libraries, which does no harm because both sides encode the same samples.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    return x;
}

}  // namespace

TEST(MossEncoder, MatchesTheHostReference) {
    // A token covers 1280 samples and each chunk rounds up on its own. 2561 samples make 2 + 1 = 3
    // tokens; 3 * 2560 - 5 make 2 + 2 + 2 = 6; 16000 / 1280 = 12.5 makes 13. The flash attention
    // case gets a tolerance ten times wider.
    const struct {
        const char* name;
        int32_t n_samples_key;  // stt.frontend.n_samples
        int n;                  // samples of the utterance
        bool flash;
        int32_t T_audio;
        double tol;
    } cases[] = {
        {"one whole 2560-sample chunk", 2560, 2560, false, 2, 1e-4},
        {"a part of one chunk", 2560, 1000, false, 1, 1e-4},
        {"one sample more: a second chunk of one token", 2560, 2561, false, 3, 1e-4},
        {"three chunks with flash attention", 2560, 3 * 2560 - 5, true, 6, 1e-3},
        {"one second in a 30-s chunk", 0, 16000, false, 13, 1e-4},
        {"30 s and one sample: two 30-s chunks", 0, 480001, false, 376, 1e-4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(encoder_geometry(c.n_samples_key));
        ASSERT_EQ(l.status, RAVLIN_OK);
        // The reference reads its weights from the very file the model was loaded from, so a
        // difference in the result comes from the computation or the loading, not from other
        // weights.
        const ravlin::test_seams::GgufFile file(l.path);
        const Reference r(file.values(), l.m());
        // The flag lives on the session and must be set before the encode call that reads it.
        l.s().enc_use_flash = c.flash;
        const std::vector<float> pcm = noise(static_cast<size_t>(c.n), 5);
        std::vector<float> emb;
        int32_t T_audio = 0;
        int64_t mel_us = 0, encode_us = 0;
        ASSERT_EQ(mo::encode_one(l.s(), l.m(), pcm.data(), c.n, false, emb, T_audio, mel_us, encode_us), RAVLIN_OK);
        EXPECT_EQ(T_audio, c.T_audio);
        const Vec want = r.encode(pcm.data(), c.n);
        // The sizes are asserted before the values, so the relative error is taken over vectors of
        // equal length.
        ASSERT_EQ(emb.size(), static_cast<size_t>(c.T_audio) * l.m().hparams.decoder.hidden_size);
        ASSERT_EQ(want.size(), emb.size());
        EXPECT_LT(ref::relative_error(emb, want), c.tol);
        // Only the sum is checked, so either timing alone may come out as zero on these small
        // inputs.
        EXPECT_GT(mel_us + encode_us, 0);
    }
}

// The limits follow from the tiny geometry, with 8 positions and a merge of 4. 18 mel frames halve
// to 9, one past the table; 6 encoder frames are one and a half tokens.
TEST(MossEncoder, BuildersRefuseWithTheirMessage) {
    const Loaded l(fx::MossGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const mo::MossModel& m = l.m();
    const struct {
        const char* name;
        std::function<bool(ggml_context*)> build;  // true: a graph came out
        std::string message;
    } cases[] = {
        {"an odd frame count", [&](ggml_context* ctx) { return mo::build_encoder_graph(ctx, m.weights, m.hparams, 15, false).graph; },
         "moss encoder: invalid n_mel_frames=15"},
        {"no frames", [&](ggml_context* ctx) { return mo::build_encoder_graph(ctx, m.weights, m.hparams, 0, false).graph; },
         "moss encoder: invalid n_mel_frames=0"},
        {"more frames than positions",
         [&](ggml_context* ctx) { return mo::build_encoder_graph(ctx, m.weights, m.hparams, 18, false).graph; },
         "moss encoder: T_enc=9 exceeds max_source_positions=8"},
        {"frames that are not whole tokens",
         [&](ggml_context* ctx) { return mo::build_adaptor_graph(ctx, m.weights, m.hparams, 6).graph; },
         "moss adaptor: invalid T_trim=6 (merge=4)"},
        {"no frames for the adaptor",
         [&](ggml_context* ctx) { return mo::build_adaptor_graph(ctx, m.weights, m.hparams, 0).graph; },
         "moss adaptor: invalid T_trim=0 (merge=4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh context, so no builder works on top of what an earlier one
        // left there.
        ASSERT_EQ(mo::reset_compute_ctx(&l.s(), 16), RAVLIN_OK);
        ravlin::test_seams::LogCapture log;
        EXPECT_FALSE(c.build(l.s().runner.ctx));
        // This must stop the case when nothing was logged, as back() on an empty list is
        // undefined.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().second, c.message);
    }
    // The whole table's length, and a frame count it fits, build.
    ASSERT_EQ(mo::reset_compute_ctx(&l.s(), 16), RAVLIN_OK);
    EXPECT_NE(mo::build_encoder_graph(l.s().runner.ctx, m.weights, m.hparams, 16, false).graph, nullptr);
    // 8 encoder frames are two merge groups of 4, and this graph is built in the same context as
    // the one before it.
    EXPECT_NE(mo::build_adaptor_graph(l.s().runner.ctx, m.weights, m.hparams, 8).graph, nullptr);
}

TEST(MossEncoder, RefusesAFrontEndOfOtherMelBins) {
    // The front end gives 8 bins; an encoder of 16 would read past them. The
    // load refuses such a file: the encoder's count is changed after it.
    const Loaded l(fx::MossGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    // Only the hyperparameter changes; the weights and the front end still have 8 bins, so the
    // mismatch first appears inside encode_one.
    l.m().hparams.encoder.num_mel_bins = 16;
    const std::vector<float> pcm = noise(2560, 3);
    std::vector<float> emb;
    int32_t T_audio = 0;
    int64_t mel_us = 0, encode_us = 0;
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(mo::encode_one(l.s(), l.m(), pcm.data(), 2560, false, emb, T_audio, mel_us, encode_us),
              RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("moss encode: 8 mel bins, the encoder takes 16"));
    // The refusal comes before any output is written: the caller's vector stays as empty as it
    // was.
    EXPECT_TRUE(emb.empty());
}
