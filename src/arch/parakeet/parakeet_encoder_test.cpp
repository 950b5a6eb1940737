// The offline encoder pass of generated models against a double-precision
// reference, for every attention geometry, a padded batch, the prompt network
// and speaker kernels, under flash and plain attention and both depthwise paths.
#include <gtest/gtest.h>

#include <functional>

#include "arch/parakeet/parakeet_test_support.h"
#include "graph/conformer_test_support.h"
#include "runtime/compute.h"

namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
using ravlin::block_test::Vec;

namespace ravlin::parakeet {
namespace {

using testing::BackendValues;

// Which keys query i may see among T frames under the model's geometry.
using Allowed = std::function<bool(int i, int j)>;

// The reference decides visibility per query and key, without the encoder's block or mask tables,
// so an error in those shows up as a difference. Neither windowed rule knows T, so the caller must
// keep j inside the utterance.
Allowed allowed_keys(const ParakeetHParams& hp, AttentionLayout layout) {
    const int l = hp.att_context_left, r = hp.att_context_right;
    if (layout == AttentionLayout::full) return [](int, int) { return true; };
    if (hp.att_context_style == k_style_chunked_limited) {
        // With l = 4 and r = 1 a chunk is 2 frames and 2 earlier chunks stay visible: query 6 is
        // in chunk 3 and sees keys 2 to 7, and so does query 7.
        const int c = r + 1, left_chunks = l / c;
        return [=](int i, int j) {
            const int chunk = i / c;
            return j >= std::max(chunk - left_chunks, 0) * c && j < (chunk + 1) * c;
        };
    }
    return [=](int i, int j) { return j >= i - l && j <= i + r; };
}

// The encoder on one utterance's features (M bins of F frames): [T x d].
Vec reference_encoder(const BackendValues& w, const ParakeetModel& m, const Vec& mel, int M, int F, Allowed allowed,
                      int prompt_id) {
    const ParakeetHParams& hp = m.hparams;
    const ParakeetWeights& t = m.tensors;
    const int d = hp.d_model;
    Vec x = ref::pre_encode(w, t.pre_encode, mel, M, F, hp.att_context_style == k_style_chunked_limited);
    // T comes from the size of the pre-encoder's result, so the reference finds its own frame
    // count; the test later compares it with the length the encoder reports.
    const int T = static_cast<int>(x.size()) / d;
    if (hp.xscaling)
        for (double& e : x) e *= std::sqrt(static_cast<double>(d));
    // Each kernel is a residual two-layer network with a ReLU between, applied before the first
    // block.
    for (const ParakeetSpkKernel& k : t.spk_kernels) {
        // No speaker masks: every frame is the speaker's, none background.
        auto f = [&](const Vec& y, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3, ggml_tensor* b3) {
            Vec hdn = ref::linear(y, d, w.host(w0), d, &w.host(b0));
            for (double& e : hdn) e = std::max(e, 0.0);
            return ref::linear(hdn, d, w.host(w3), d, &w.host(b3));
        };
        x = ref::add(x, f(x, k.w0, k.b0, k.w3, k.b3));
        // The background input is all zeros, but its contribution need not be: the biases still
        // pass through both layers, so skipping this term would change the result.
        if (k.has_bg) x = ref::add(x, f(Vec(x.size(), 0.0), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
    }
    const Vec table = ref::relative_table(T, d);
    // Maps a query and key to their row in the relative table, with -1 for a hidden key. For T =
    // 3, distance 0 is row 2, query 2 with key 0 is row 0, and query 0 with key 2 is row 4.
    const auto row_of = [&](int i, int j) { return allowed(i, j) ? T - 1 - i + j : -1; };
    for (const ParakeetBlock& b : t.blocks) {
        const conformer::BlockView v = b.view();
        const ref::ConformerReference r{w, v, d, hp.n_heads};
        // The sinusoid table is shared, but its projection uses the block's own pos_w and so is
        // redone per block.
        const Vec p = ref::linear(table, d, w.host(v.pos_w), d, nullptr);
        x = r.block_with(x, p, hp.conv_kernel, row_of, [](int, int, int) { return 0.0; }, hp.conv_norm_type);
    }
    if (!hp.has_prompt) return x;
    const int Q = hp.num_prompts, R = hp.prompt_hidden;
    Vec joined;
    // Appends the same one-hot of Q values to each frame, making rows of d + Q, the input width of
    // the first prompt layer. A prompt_id of -1 would leave the one-hot all zero.
    for (int i = 0; i < T; ++i) {
        joined.insert(joined.end(), x.begin() + size_t(i) * d, x.begin() + size_t(i + 1) * d);
        for (int q = 0; q < Q; ++q) joined.push_back(q == prompt_id ? 1.0 : 0.0);
    }
    Vec hdn = ref::linear(joined, d + Q, w.host(t.prompt_w0), R, &w.host(t.prompt_b0));
    for (double& e : hdn) e = std::max(e, 0.0);
    return ref::linear(hdn, R, w.host(t.prompt_w2), d, &w.host(t.prompt_b2));
}

// The sample count is kept beside the mel because a batched run derives its stage lengths from
// both samples and frames.
struct Features {
    std::vector<float> mel;
    int M = 0, F = 0;
    int n_samples = 0;
};

Features features(const ParakeetModel& m, double seconds, unsigned seed) {
    const std::vector<float> a = testing::test_audio(seconds, seed);
    Features f;
    f.n_samples = static_cast<int>(a.size());
    // EXPECT is used because ASSERT returns without a value and cannot appear in a function that
    // returns Features.
    EXPECT_EQ(m.frontend->compute(a.data(), a.size(), f.mel, f.M, f.F, 1), 0);
    // The frame count must be the trimmed one, since the reference, the padding width and the
    // length masks are all built from it.
    f.F = m.frontend->drop_nemo_padding_frame(f.mel, f.F, a.size());
    return f;
}

// The layout plays two parts: it selects the reference's visibility rule and is the layout the
// encoder is expected to choose.
struct Case {
    const char* name;
    std::function<void(fx::ParakeetGeometry&)> geometry;
    std::vector<double> seconds;  // one utterance, or a padded batch
    AttentionLayout layout;
    int prompt_id = -1;
};

TEST(ParakeetEncoder, MatchesTheReferenceForEveryGeometry) {
    // Durations are picked to land on either side of the layout thresholds. Chunked context 4 and
    // 1 has a span of 6, so it turns to blocks beyond 72 encoder frames: 1.0 s stays square and
    // 6.0 s does not. Regular context 4 and 3 has a span of 23 and needs more frames than that to
    // be blocked.
    const Case cases[] = {
        {"full attention, biases, x-scaling",
         [](fx::ParakeetGeometry& g) { g.use_bias = true, g.xscaling = true; }, {1.0}, AttentionLayout::full},
        {"unmasked band, layer-norm convolution",
         [](fx::ParakeetGeometry& g) { g.att_left = 4, g.att_right = 4, g.conv_norm = "layer_norm"; }, {1.0},
         AttentionLayout::band},
        {"blocked local windows", [](fx::ParakeetGeometry& g) { g.att_left = 4, g.att_right = 3; }, {2.6},
         AttentionLayout::blocked},
        {"chunked square mask",
         [](fx::ParakeetGeometry& g) { g.style = "chunked_limited", g.att_left = 4, g.att_right = 1; }, {1.0},
         AttentionLayout::square_mask},
        {"chunked blocks",
         [](fx::ParakeetGeometry& g) { g.style = "chunked_limited", g.att_left = 4, g.att_right = 1; }, {6.0},
         AttentionLayout::blocked},
        {"padded batch", [](fx::ParakeetGeometry& g) { g.use_bias = true; }, {1.0, 0.63, 0.85},
         AttentionLayout::full},
        {"padded batch, blocked windows", [](fx::ParakeetGeometry& g) { g.att_left = 4, g.att_right = 3; },
         {2.6, 2.1}, AttentionLayout::blocked},
        {"language prompt",
         [](fx::ParakeetGeometry& g) {
             // The case runs with prompt id 2, the second of these indices and within the 4
             // prompts; ids 1 and 3 have no locale.
             g.num_prompts = 4, g.prompt_hidden = 24, g.prompt_locales = {"en", "de"}, g.prompt_indices = {0, 2};
         },
         {1.0}, AttentionLayout::full, 2},
        {"speaker kernels", [](fx::ParakeetGeometry& g) { g.spk_kernel_layers = {0}, g.bg_spk_kernel = true; },
         {1.0}, AttentionLayout::full},
    };
    // The two middle fields are values for the environment switches, and tol is the bound for the
    // comparison with the reference.
    struct Path {
        const char* name;
        const char* no_flash;
        const char* no_direct_dw;
        double tol;
    };
    // Flash attention may read its mask and keys in F16.
    const Path paths[] = {{"flash, direct depthwise", nullptr, nullptr, 1e-3},
                          {"plain attention, direct depthwise", "1", nullptr, 2e-4},
                          {"plain attention, im2col depthwise", "1", "1", 2e-4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_seams::TempDir dir;
        fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny();
        c.geometry(g);
        ravlin_status st = RAVLIN_OK;
        testing::ModelPtr model = testing::load_fixture(dir, g, {}, &st);
        ASSERT_EQ(st, RAVLIN_OK);
        ParakeetModel& m = testing::model_of(model.get());
        const ParakeetHParams& hp = m.hparams;
        const int n = static_cast<int>(c.seconds.size());
        std::vector<Features> f;
        std::vector<std::vector<float>> feats;
        std::vector<int32_t> frames;
        for (int i = 0; i < n; ++i) {
            // Seeds differ by utterance, so a batch that mixed up its rows would not match.
            f.push_back(features(m, c.seconds[size_t(i)], 11 + i));
            feats.push_back(f.back().mel);
            frames.push_back(f.back().F);
        }
        // The longest utterance sets the common width that the others are padded to.
        const int F = *std::max_element(frames.begin(), frames.end());
        BackendValues w;
        std::vector<Vec> want;
        // Each reference runs on its utterance alone, without padding, so a batched result matches
        // only if padding has no influence on valid frames. It does not depend on the path and is
        // computed once per case.
        for (const Features& u : f)
            want.push_back(reference_encoder(w, m, ref::to_vec(u.mel), u.M, u.F, allowed_keys(hp, c.layout),
                                             c.prompt_id));

        for (const Path& path : paths) {
            SCOPED_TRACE(path.name);
            // Both switches are set before the session exists and outlive it, since locals are
            // destroyed in reverse order.
            ref::ScopedEnv flash("RAVLIN_NO_FLASH", path.no_flash);
            ref::ScopedEnv dw("RAVLIN_CONV_NO_DIRECT_DW", path.no_direct_dw);
            testing::SessionPtr s = testing::family_session(model.get());
            EncoderPass p;
            p.hp = &hp;
            p.frames = F;
            p.batch = n;
            p.prompt_id = c.prompt_id;
            // Only a batch needs packing, length masks and per-utterance windows; a single
            // utterance passes its features unchanged.
            if (n > 1) {
                ASSERT_EQ(pack_pad_channel_major(s->mel, feats, frames, f[0].M, F), RAVLIN_OK);
                p.with_masks = true;
                p.per_utterance_window = true;
                for (int i = 0; i < n; ++i) p.stages.push_back(pre_encode_stage_lengths(hp, f[size_t(i)].n_samples, frames[size_t(i)]));
                p.mel_lengths = frames;
            } else {
                s->mel = f[0].mel;
            }
            ASSERT_EQ(run_encoder_pass(*s, m, p), RAVLIN_OK);
            // Without this check a case could match the reference through another layout and leave
            // the intended one untested.
            EXPECT_EQ(p.build.geometry.layout, c.layout);
            const int d = hp.d_model, T = p.frames_out;
            for (int i = 0; i < n; ++i) {
                SCOPED_TRACE("utterance " + std::to_string(i));
                const int valid = p.enc_lengths[size_t(i)];
                // Must hold before the slice below, which assumes that valid frames and reference
                // rows correspond one to one.
                ASSERT_EQ(static_cast<size_t>(valid) * d, want[size_t(i)].size());
                // Utterances lie T frames apart in the output, but just the first valid frames are
                // compared; the padded tail is ignored.
                const std::vector<float> got(s->enc_out.begin() + size_t(i) * T * d,
                                             s->enc_out.begin() + (size_t(i) * T + valid) * d);
                ref::expect_close(got, want[size_t(i)], path.tol);
            }
        }
    }
}

}  // namespace
}  // namespace ravlin::parakeet
