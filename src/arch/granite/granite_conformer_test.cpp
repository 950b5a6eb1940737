#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/granite/granite_conformer.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "frontend/mel.h"

namespace gc = ravlin::granite_conformer;

TEST(GraniteConformer, BlocksOfTheSequence) {
    struct Case {
        int32_t T, c, blocks, valid;
    };
    const Case cases[] = {
        {3, 4, 1, 3},  // shorter than a block: one padded block
        {8, 4, 2, 4},  // a multiple of c: no padding
        {9, 4, 3, 1},  // one real frame in the last block
        {1, 1, 1, 1},   {0, 4, 0, 0}, {5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gc::block_count(c.T, c.c), c.blocks) << c.T << "/" << c.c;
        EXPECT_EQ(gc::last_block_valid(c.T, c.c), c.valid) << c.T << "/" << c.c;
    }
}

// Query i and key k of a block meet table row max_pos_emb + i - k, which is
// what the relative shift of the scores picks (column k of row i holds entry
// c - 1 - i + k).
TEST(GraniteConformer, PositionRowsMeetTheRelativeOffset) {
    EXPECT_EQ(gc::precompute_pos_rows(4, 8), (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5}));
    EXPECT_EQ(gc::precompute_pos_rows(1, 5), (std::vector<int32_t>{5}));
    EXPECT_TRUE(gc::precompute_pos_rows(0, 5).empty());
    for (int32_t c : {1, 2, 5, 16}) {
        for (int32_t M : {c, c + 3, 200}) {
            const std::vector<int32_t> rows = gc::precompute_pos_rows(c, M);
            ASSERT_EQ(rows.size(), static_cast<size_t>(2 * c - 1));
            for (int32_t i = 0; i < c; ++i)
                for (int32_t k = 0; k < c; ++k) EXPECT_EQ(rows[c - 1 - i + k], M + i - k) << c << "/" << M;
            // Only rows M - c + 1 .. M + c - 1 of the table are read.
            EXPECT_EQ(rows.front(), M + c - 1);
            EXPECT_EQ(rows.back(), M - c + 1);
        }
    }
}

TEST(GraniteConformer, LastBlockMask) {
    struct Case {
        int32_t c, valid;
        int32_t masked_from;  // first masked key column; c when none
    };
    for (const Case& k : {Case{4, 1, 1}, Case{4, 3, 3}, Case{4, 4, 4}, Case{4, 0, 4}, Case{1, 1, 1}, Case{5, 7, 5}}) {
        const std::vector<float> m = gc::precompute_last_block_mask(k.c, k.valid);
        ASSERT_EQ(m.size(), static_cast<size_t>(k.c * k.c));
        for (int32_t q = 0; q < k.c; ++q)
            for (int32_t key = 0; key < k.c; ++key) {
                const float v = m[static_cast<size_t>(q * k.c + key)];
                if (key >= k.masked_from)
                    EXPECT_TRUE(std::isinf(v) && v < 0) << k.c << "/" << k.valid << " " << q << "," << key;
                else
                    EXPECT_EQ(v, 0.0f) << k.c << "/" << k.valid << " " << q << "," << key;
            }
    }
}

TEST(GraniteConformer, FramePairing) {
    // Two bins over five frames, bin-major with a stride of six: bin j of
    // frame t is 10 j + t.
    const int32_t stride = 6;
    std::vector<float> mel(2 * stride);
    for (int j = 0; j < 2; ++j)
        for (int t = 0; t < stride; ++t) mel[j * stride + t] = static_cast<float>(10 * j + t);
    std::vector<float> rows;
    int32_t n = 0;
    ASSERT_EQ(gc::pair_frames(mel, 2, 5, "granite", rows, n), RAVLIN_OK);
    EXPECT_EQ(n, 2);  // the odd fifth frame is dropped
    EXPECT_EQ(rows, (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13}));
    ASSERT_EQ(gc::pair_frames(mel, 2, 3, "granite", rows, n), RAVLIN_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rows, (std::vector<float>{0, 10, 1, 11}));

    ravlin::test_seams::LogCapture log;
    std::vector<float> untouched = {7};
    int32_t kept = 9;
    EXPECT_EQ(gc::pair_frames(mel, 2, 1, "granite", untouched, kept), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(gc::pair_frames(mel, 2, 0, "granite", untouched, kept), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, std::vector<float>{7});
    EXPECT_EQ(kept, 9);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(gc::pair_frames(mel, 2, 8, "granite_nar", rows, n), RAVLIN_ERR_GGUF_LOAD);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "granite_nar: mel buffer stride (6) < expected frames (8)");
}

// The front end's own frames, paired: the even frame's bins, then the odd's.
TEST(GraniteConformer, EncoderInputFromSamples) {
    ravlin::MelConfig cfg;
    cfg.num_mels = 8;
    cfg.n_fft = 64;
    cfg.win_length = 64;
    cfg.hop_length = 32;
    cfg.pre_emphasis = 0.0f;
    cfg.window = "hann";
    cfg.normalize = "per_utterance";
    const ravlin::MelFrontend fe(cfg);
    const std::vector<float> pcm = ravlin::fixtures::random_floats(400, 7, 0.5f);
    struct Case {
        int64_t n;
        ravlin_status status;
        int32_t rows;
    };
    const Case cases[] = {
        {128, RAVLIN_OK, 2},  // 4 frames
        {96, RAVLIN_OK, 1},   // 3 frames: the last is dropped
        {167, RAVLIN_OK, 2},  // 5 frames
        {33, RAVLIN_ERR_INVALID_ARGUMENT, 0},  // 1 frame
        {0, RAVLIN_ERR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> rows;
        int32_t n = 0;
        ASSERT_EQ(ravlin::granite::compute_mel_encoder_input(fe, pcm.data(), c.n, 2, rows, n), c.status) << c.n;
        if (c.status != RAVLIN_OK) continue;
        ASSERT_EQ(n, c.rows) << c.n;
        std::vector<float> mel;
        int mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(pcm.data(), static_cast<uint64_t>(c.n), mel, mels, frames, 1), 0);
        ASSERT_EQ(rows.size(), static_cast<size_t>(n) * 16);
        for (int32_t i = 0; i < n; ++i)
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(rows[i * 16 + j], mel[j * frames + 2 * i]) << c.n << " row " << i << " bin " << j;
                EXPECT_EQ(rows[i * 16 + 8 + j], mel[j * frames + 2 * i + 1]) << c.n << " row " << i << " bin " << j;
            }
    }
    std::vector<float> rows;
    int32_t n = 0;
    EXPECT_EQ(ravlin::granite::compute_mel_encoder_input(fe, nullptr, 128, 1, rows, n), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(GraniteConformer, BatchNormFolding) {
    // gamma, beta, mean, var -> scale, shift (eps 1e-5).
    struct Case {
        float gamma, beta, mean, var;
    };
    const Case cases[] = {{2.0f, 1.0f, 3.0f, 4.0f - 1e-5f},
                          {1.0f, 0.0f, 0.0f, 1.0f},
                          {-0.5f, 0.25f, -2.0f, 0.0f},
                          {3.0f, -1.0f, 0.5f, 1e-3f}};
    const size_t n = std::size(cases);
    std::vector<float> g(n), b(n), m(n), v(n), scale(n), shift(n);
    for (size_t i = 0; i < n; ++i) {
        g[i] = cases[i].gamma;
        b[i] = cases[i].beta;
        m[i] = cases[i].mean;
        v[i] = cases[i].var;
    }
    gc::fold_batch_norm(g.data(), b.data(), m.data(), v.data(), static_cast<int64_t>(n), scale.data(), shift.data());
    // The first channel works out by hand: 2 / sqrt(4) = 1, 1 - 3 = -2.
    EXPECT_NEAR(scale[0], 1.0f, 1e-6f);
    EXPECT_NEAR(shift[0], -2.0f, 1e-6f);
    for (size_t i = 0; i < n; ++i) {
        const double s = g[i] / std::sqrt(static_cast<double>(v[i]) + 1e-5);
        EXPECT_NEAR(scale[i], s, 1e-6 * std::abs(s)) << i;
        EXPECT_NEAR(shift[i], b[i] - m[i] * s, 1e-6 * (std::abs(b[i]) + std::abs(m[i] * s))) << i;
        // The folded map is the normalisation itself.
        const double x = 0.7;
        const double bn = (x - m[i]) / std::sqrt(static_cast<double>(v[i]) + 1e-5) * g[i] + b[i];
        EXPECT_NEAR(x * scale[i] + shift[i], bn, 1e-5 * (1 + std::abs(bn))) << i;
    }
}
