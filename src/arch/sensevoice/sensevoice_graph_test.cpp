// The encoder graph against the double-precision reference: the query rows
// ahead of the frames, the sqrt(d_model) scaling and positions, both SANM
// stacks, the CTC head and its log-softmax; ragged batches with their masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <cstring>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "graph/sanm_test_support.h"

namespace ravlin::sensevoice {
namespace {

using block_test::Tensors;
using block_test::Vec;

SenseVoiceHParams tiny_hparams() {
    SenseVoiceHParams hp;
    // The input width 12 differs from the model width 16, so mixing up the two changes shapes or
    // values instead of passing unnoticed.
    hp.enc.n_blocks = 3, hp.enc.tp_blocks = 2, hp.enc.d_model = 16, hp.enc.d_input = 12, hp.enc.n_heads = 2;
    hp.enc.d_ff = 24, hp.enc.kernel_size = 5, hp.enc.attention_type = "sanm";
    // Set by hand, since no tokenizer is loaded here to supply the piece count.
    hp.vocab_size = 9;
    return hp;
}

// Shapes come from the model's own tensor table, so the test weights follow the same layout as a
// model file.
SenseVoiceWeights random_weights(Tensors& t, const SenseVoiceHParams& hp) {
    SenseVoiceWeights w;
    weights::make_tensors(sensevoice_tensor_table(), hp, w,
                          [&](const weights::TensorSpec<SenseVoiceWeights>&, const std::string&,
                              const std::vector<int64_t>& ne, int) { return t.rand(ne, GGML_TYPE_F32, 0.5f); });
    return w;
}

// Copies as many bytes as the tensor holds, so `data` must be at least that large and of the
// tensor's element type.
void set(ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); }

// One utterance [T x d_input] with its query rows through the reference: [(T + 4) x vocab].
Vec reference(const Tensors& t, const SenseVoiceWeights& w, const SenseVoiceHParams& hp, const Vec& feats,
              const QueryRows& q) {
    const int D = hp.enc.d_input, d = hp.enc.d_model, V = hp.vocab_size;
    // The frame count follows from the data: 60 values at width 12 are 5 frames, plus 4 query rows
    // makes 9.
    const int L = static_cast<int>(feats.size()) / D + k_prefix_frames;
    const std::vector<float>& embed = t.host(w.embed);
    Vec x;
    // Each query row is a run of D values, so row 14 covers values 168 to 179 at width 12. The
    // order must match the graph's concatenation.
    for (int row : {q.lid, q.event, q.emotion, q.textnorm})
        x.insert(x.end(), embed.begin() + size_t(row) * D, embed.begin() + size_t(row + 1) * D);
    x.insert(x.end(), feats.begin(), feats.end());
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, D, L);
    // The scaling is done in double precision; only the positional table and the weights start as
    // floats.
    for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] * std::sqrt(double(d)) + pe[i];
    const Vec y = block_test::sanm_encoder(t, w.enc, x, D, d, hp.enc.n_heads, hp.enc.kernel_size);
    Vec logits = block_test::linear(y, d, t.host(w.ctc_w), V, &t.host(w.ctc_b));
    for (int r = 0; r < L; ++r) {
        double* row = logits.data() + size_t(r) * V;
        // Log-softmax with the row's maximum taken out first, so that the exponentials cannot
        // overflow. Two equal logits give sum = 2 and -0.693 each. The sum must be finished before
        // the row is overwritten.
        double mx = row[0], sum = 0;
        for (int c = 1; c < V; ++c) mx = std::max(mx, row[c]);
        for (int c = 0; c < V; ++c) sum += std::exp(row[c] - mx);
        for (int c = 0; c < V; ++c) row[c] -= mx + std::log(sum);
    }
    return logits;
}

TEST(SenseVoiceGraph, MatchesReference) {
    struct Case {
        const char* name;
        std::vector<int> frames;  // LFR frames per utterance
        bool ragged;
        QueryRows q;
    };
    // The cases vary the language row and both normalization rows. The ragged batch goes down to a
    // single frame, the shortest length the graph accepts.
    const Case cases[] = {
        {"one utterance", {5}, false, {0, 1, 2, 14}},
        {"equal batch, English without ITN", {4, 4}, false, {4, 1, 2, 15}},
        {"ragged batch", {6, 3, 1}, true, {3, 1, 2, 14}},
    };
    const SenseVoiceHParams hp = tiny_hparams();
    const int D = hp.enc.d_input, V = hp.vocab_size;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors t;
        const SenseVoiceWeights w = random_weights(t, hp);
        const int B = static_cast<int>(c.frames.size());
        // The batch is padded to its longest utterance: 6, 3 and 1 frames give T = 6 and L = 10.
        const int T = *std::max_element(c.frames.begin(), c.frames.end()), L = T + k_prefix_frames;
        const EncoderGraph g = build_encoder_graph(t.ctx, w, hp, T, B, c.ragged);
        ASSERT_TRUE(g.ok());
        EXPECT_EQ(g.attn_pad_mask != nullptr, c.ragged);
        EXPECT_EQ(g.conv_pad_mask != nullptr, c.ragged);

        // Zeros stay behind the shorter utterances as padding.
        std::vector<float> feats(size_t(D) * T * B, 0.0f);
        std::vector<Vec> per_utt;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<int> lengths;
        for (int b = 0; b < B; ++b) {
            Vec f(size_t(D) * c.frames[size_t(b)]);
            // The value is stored as a float first and then widened, so graph and reference start
            // from identical numbers.
            for (size_t i = 0; i < f.size(); ++i) f[i] = feats[size_t(b) * T * D + i] = u(rng);
            per_utt.push_back(f);
            lengths.push_back(c.frames[size_t(b)] + k_prefix_frames);
        }
        set(g.features, feats.data());
        set(g.lid_idx, &c.q.lid);
        // Event before emotion, because the graph fetches both rows with one index tensor and
        // keeps their order.
        const int32_t event_emo[2] = {c.q.event, c.q.emotion};
        set(g.event_emo_idx, event_emo);
        set(g.textnorm_idx, &c.q.textnorm);
        std::vector<float> pe;
        sanm::build_sinusoidal_pe(pe, D, L);
        set(g.pe, pe.data());
        if (c.ragged) {
            std::vector<float> keys(size_t(L) * B), frames(size_t(L) * B);
            for (int b = 0; b < B; ++b)
                for (int j = 0; j < L; ++j) {
                    // The two masks use opposite conventions: here 0 keeps a position and -1e30
                    // shuts it out, while the convolution mask has 1 for real frames and 0 for
                    // padding. With lengths 10, 7 and 5, the second utterance masks positions 7 to
                    // 9.
                    keys[size_t(b) * L + j] = j < lengths[size_t(b)] ? 0.0f : -1e30f;
                    frames[size_t(b) * L + j] = j < lengths[size_t(b)] ? 1.0f : 0.0f;
                }
            set(g.attn_pad_mask, keys.data());
            set(g.conv_pad_mask, frames.data());
        }
        const std::vector<float> got = t.compute(g.log_probs, 2, g.graph);
        ASSERT_EQ(got.size(), size_t(V) * L * B);
        for (int b = 0; b < B; ++b) {
            SCOPED_TRACE(b);
            // The reference sees each utterance alone and unpadded, so a match also shows that
            // neither padding nor batch neighbours affect the result.
            const Vec want = reference(t, w, hp, per_utt[size_t(b)], c.q);
            // Only real frames are compared. The second ragged utterance starts at 1 * 10 * 9 = 90
            // and takes 7 * 9 = 63 values; its padded rows are skipped.
            const std::vector<float> valid(got.begin() + size_t(b) * L * V,
                                           got.begin() + size_t(b) * L * V + want.size());
            // Flash attention (no masks) rounds keys and values to F16.
            block_test::expect_close(valid, want, c.ragged ? 2e-4 : 3e-3);
        }
    }
}

TEST(SenseVoiceGraph, RefusesEmptyShapes) {
    Tensors t;
    const SenseVoiceHParams hp = tiny_hparams();
    // Valid weights and parameters, so that each refusal below comes from the shape or the null
    // context alone.
    const SenseVoiceWeights w = random_weights(t, hp);
    test_seams::LogCapture log;
    // Zero frames are refused even though the 4 query rows would still make a sequence.
    EXPECT_FALSE(build_encoder_graph(t.ctx, w, hp, 0, 1, false).ok());
    EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg ("));
    EXPECT_TRUE(log.contains("n_lfr_frames=0, n_batch=1)"));
    // The zero batch and the null context each get otherwise valid arguments, so each condition is
    // tested by itself.
    EXPECT_FALSE(build_encoder_graph(t.ctx, w, hp, 3, 0, false).ok());
    EXPECT_FALSE(build_encoder_graph(nullptr, w, hp, 3, 1, false).ok());
}

}  // namespace
}  // namespace ravlin::sensevoice
