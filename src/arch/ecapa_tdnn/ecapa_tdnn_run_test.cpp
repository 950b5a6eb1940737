/*
 * Checks the host-side inputs of the ECAPA-TDNN graph without building a graph or loading a model.
 * The tests go from the padding arithmetic and the frame-count check through the reflect gathers
 * to the first layer's im2col rows. Expected values are literals or come from a separate
 * one-bounce reflection, so the code is not compared with itself. The last test multiplies the
 * im2col rows by the rearranged weight and compares the result with a directly summed convolution.
 */
#include <gtest/gtest.h>

#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/seams/key_file.h"
#include "fixtures/gguf_writer.h"

namespace ec = ravlin::ecapa_tdnn;
using ravlin::test_seams::logged;

namespace {

// Sets only the three fields the host functions read; the others keep their defaults.
ec::HParams geometry(int32_t mels, std::array<int32_t, 5> kernels, std::array<int32_t, 5> dilations) {
    ec::HParams hp;
    hp.num_mels = mels;
    hp.kernel_sizes = kernels;
    hp.dilations = dilations;
    return hp;
}

// The paddings are 2, 2, 3, 4 and 0, so different frame counts stop at different stages.
const ec::HParams k_tiny = geometry(4, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1});

// Reflection as written out: -u before the start, 2T - 2 - u past the end.
int32_t reflect(int64_t u, int32_t T) { return static_cast<int32_t>(u < 0 ? -u : u < T ? u : 2 * T - 2 - u); }

}  // namespace

TEST(EcapaRunHost, TooFewFramesForAPadding) {
    EXPECT_EQ(ec::stage_padding(k_tiny, 0), 2);
    EXPECT_EQ(ec::stage_padding(k_tiny, 1), 2);
    EXPECT_EQ(ec::stage_padding(k_tiny, 2), 3);
    EXPECT_EQ(ec::stage_padding(k_tiny, 3), 4);
    EXPECT_EQ(ec::stage_padding(k_tiny, 4), 0);
    struct Case {
        ec::HParams hp;
        int32_t frames;
        ravlin_status status;
        std::vector<std::string> errors;
    };
    // The largest padding is 4, so 5 frames are the fewest that pass and 4 fail at stage 3. With
    // kernels of 1 there is no padding and a single frame is enough.
    const std::vector<Case> cases = {
        {k_tiny, 5, RAVLIN_OK, {}},
        {k_tiny, 4, RAVLIN_ERR_AUDIO_TOO_SHORT, {"ecapa_tdnn run: T=4 is too short for reflect padding 4"}},
        {k_tiny, 3, RAVLIN_ERR_AUDIO_TOO_SHORT, {"ecapa_tdnn run: T=3 is too short for reflect padding 3"}},
        // The first stage that does not fit is named.
        {k_tiny, 2, RAVLIN_ERR_AUDIO_TOO_SHORT, {"ecapa_tdnn run: T=2 is too short for reflect padding 2"}},
        {k_tiny, 0, RAVLIN_ERR_AUDIO_TOO_SHORT, {"ecapa_tdnn run: T=0 is too short for reflect padding 2"}},
        {geometry(4, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}), 1, RAVLIN_OK, {}},
        // A dilation no tensor bounds: its padding is not wrapped around.
        {geometry(4, {5, 3, 3, 3, 1}, {1, 1 << 30, 3, 4, 1}), 1000, RAVLIN_ERR_AUDIO_TOO_SHORT,
         {"ecapa_tdnn run: T=1000 is too short for reflect padding 1073741824"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        EXPECT_EQ(logged([&] { return ec::check_frame_count(c.hp, c.frames); }, errors), c.status) << c.frames;
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(EcapaRunHost, ReflectIndices) {
    struct Case {
        int32_t frames;
        int64_t pad;
        std::vector<int32_t> want;
    };
    const std::vector<Case> cases = {
        {5, 4, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}},
        {5, 2, {2, 1, 0, 1, 2, 3, 4, 3, 2}},
        {6, 3, {3, 2, 1, 0, 1, 2, 3, 4, 5, 4, 3, 2}},
        {3, 0, {0, 1, 2}},
        {1, 0, {0}},
    };
    // Starts with stale values and is reused by the cases, whose lengths go from 13 down to 1, so
    // leftovers would show up in the comparison.
    std::vector<int32_t> out = {7, 7};
    for (const Case& c : cases) {
        ec::build_reflect_indices(c.frames, c.pad, out);
        EXPECT_EQ(out, c.want) << "T=" << c.frames << " pad=" << c.pad;
    }
    // Within one frame count of either end the general reflection is the plain one.
    for (int32_t T : {2, 3, 7, 60})
        for (int64_t u = -(T - 1); u <= 2 * T - 2; ++u) EXPECT_EQ(ec::reflect_index(u, T), reflect(u, T)) << u;
}

TEST(EcapaRunHost, Im2colRowsOfTheFirstLayer) {
    // The published front: 60 mels, kernel 5 gives rows of 320 with 20 zero columns.
    const ec::HParams real = geometry(60, {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1});
    const int32_t T = 9;
    const std::vector<float> mel = ravlin::fixtures::random_floats(static_cast<size_t>(T * 60), 3);
    std::vector<float> cols;
    ec::build_blk0_im2col(real, mel, T, cols);
    ASSERT_EQ(cols.size(), static_cast<size_t>(T * 320));
    for (int t = 0; t < T; ++t)
        for (int col = 0; col < 320; ++col) {
            // col / 60 is the kernel tap and col % 60 the mel. At t=0, column 0 asks for frame -2,
            // which reflects to frame 2.
            const float want = col < 300 ? mel[static_cast<size_t>(reflect(t - 2 + col / 60, T) * 60 + col % 60)] : 0.0f;
            // Exact equality holds because the windows are copied and not computed.
            ASSERT_EQ(cols[static_cast<size_t>(t * 320 + col)], want) << "t=" << t << " column " << col;
        }
}

TEST(EcapaRunHost, Im2colTimesRearrangedWeightIsTheConvolution) {
    // Kernels and dilations of the first stage, with a frame count just above
    // the padding.
    struct Case {
        int32_t kernel, dilation, frames;
    };
    // The first and third cases have padding 2 with 3 frames, the fewest allowed; {5, 2, 6} has
    // padding 4, and the last has none.
    for (const Case& c : std::vector<Case>{{5, 1, 3}, {5, 1, 11}, {3, 2, 3}, {5, 2, 6}, {1, 1, 2}}) {
        SCOPED_TRACE(::testing::Message() << "k=" << c.kernel << " d=" << c.dilation << " T=" << c.frames);
        const int32_t M = 6, C = 5, k = c.kernel, d = c.dilation, T = c.frames;
        const ec::HParams hp = geometry(M, {k, 3, 3, 3, 1}, {d, 1, 1, 1, 1});
        // The plain reflect below needs this: with pad < T the furthest position is T - 1 + pad,
        // at most 2T - 2, which still maps to frame 0 or later.
        ASSERT_EQ(ec::check_frame_count(hp, T), RAVLIN_OK);
        const std::vector<float> mel = ravlin::fixtures::random_floats(static_cast<size_t>(T * M), 11);
        // Laid out with the mel innermost, then the output channel, then the tap: the index is (i
        // * C + o) * M + m.
        const std::vector<float> w = ravlin::fixtures::random_floats(static_cast<size_t>(M * C * k), 12);
        const int64_t R = ec::im2col_width(M, k);
        std::vector<float> cols;
        ec::build_blk0_im2col(hp, mel, T, cols);
        // The result is raw bytes holding C rows of R floats, one row per output channel, in the
        // column order of the im2col rows.
        const std::vector<uint8_t> wr = ec::rearrange_blk0_weight(w.data(), sizeof(float), M, C, k, R);
        const auto* w2 = reinterpret_cast<const float*>(wr.data());
        const int32_t pad = (k - 1) * d / 2;
        for (int t = 0; t < T; ++t)
            for (int o = 0; o < C; ++o) {
                // Both sums are kept in double, so they differ only by the rounding of their order
                // and the tolerance can be tight.
                double direct = 0.0, product = 0.0;
                for (int i = 0; i < k; ++i)
                    for (int m = 0; m < M; ++m)
                        direct += double(w[static_cast<size_t>((i * C + o) * M + m)]) *
                                  mel[static_cast<size_t>(reflect(t - pad + i * d, T) * M + m)];
                // Runs over all R columns, including those past k * M, which must add nothing to
                // the product.
                for (int64_t col = 0; col < R; ++col)
                    product += double(w2[o * R + col]) * cols[static_cast<size_t>(t * R + col)];
                EXPECT_NEAR(product, direct, 1e-12) << "t=" << t << " o=" << o;
            }
    }
}
