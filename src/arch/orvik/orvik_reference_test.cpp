// Hand-worked cases of the double-precision orvik reference.
#include "arch/orvik/orvik_reference.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/seams/test_files.h"
#include "fixtures/orvik_fixture.h"
#include "frontend/test_reference.h"

namespace ravlin::orvik::reference {
namespace {

using fixtures::OrvikFixture;
using fixtures::OrvikWeights;
using test_seams::TempDir;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

ModelFile model_of(const OrvikFixture& f) {
    TempDir dir;
    return read_model(f.write_file(dir.file("m.gguf")));
}

// Sets named tensors to given values (all others as written).
fixtures::OrvikTensorHook set_values(std::map<std::string, std::vector<float>> values) {
    return [values](const std::string& name, std::vector<int64_t>&, std::vector<float>& v) {
        if (auto it = values.find(name); it != values.end()) v = it->second;
        return true;
    };
}

std::vector<float> audio(const HParams& hp, int frames, uint32_t seed) {
    return test_ref::test_signal(static_cast<size_t>(frames) * hp.frame_samples, seed);
}

TEST(OrvikReference, ZeroMatricesGiveTheReadoutBiases) {
    for (uint32_t n_fft : {160u, 400u}) {
        OrvikFixture f;
        f.geometry = f.geometry.with_n_fft(n_fft);
        f.weights = OrvikWeights::zero_matrices;
        f.edit_tensor = set_values({{"head.vad.readout.bias", {0.3f}},
                                    {"head.vad.readout_la.bias", {1.5f}},
                                    {"head.turn.readout.bias", {2.0f, -1.0f}}});
        const ModelFile m = model_of(f);
        Stream s(m.hp, m.tensors);
        const auto pcm = audio(m.hp, 5, 17);
        const std::vector<Frame> out = s.run(pcm.data(), 5);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].vad_logit, 0.3f) << i;
            EXPECT_EQ(out[i].speech, i < 2 ? sigmoid(-5.0) : sigmoid(1.5f)) << "n_fft " << n_fft << " frame " << i;
            EXPECT_EQ(out[i].turn, sigmoid(2.0)) << "n_fft " << n_fft << " frame " << i;
            EXPECT_EQ(out[i].turn_logits, (Vec{2.0, -1.0})) << i;
            EXPECT_EQ(out[i].speech_in, i == 0 ? 0.0 : sigmoid(0.3f)) << i;
        }
        EXPECT_EQ(s.position(), 5);
    }
}

TEST(OrvikReference, TurnHeadSeesThePreviousFramesSpeechAfterTheTrunk) {
    // Zero matrices except: the turn head's down-projection takes the first
    // speech-embedding value (input H, after the H trunk values) into u[0],
    // and the readout reads u[0]. u = [s, 0, 0, 0] normalises to
    // s / sqrt(s^2 / 4 + eps), so the turn logit is that plus the bias.
    OrvikFixture f;
    f.weights = OrvikWeights::zero_matrices;
    const int H = 8, E = 2, U = 4, R = 2;
    std::vector<float> down(static_cast<size_t>((H + E) * U), 0.0f), readout(static_cast<size_t>(U * R), 0.0f);
    down[H + 0] = 1.0f;  // row u[0], column of e[0]
    readout[0] = 1.0f;   // row logit 0, column u[0]
    f.edit_tensor = set_values({{"head.vad.readout.bias", {0.4f}},
                                {"head.turn.speech_embed.weight", {1.0f, 0.0f}},
                                {"head.turn.speech_embed.bias", {0.0f, 0.25f}},
                                {"head.turn.down.weight", down},
                                {"head.turn.readout.weight", readout},
                                {"head.turn.norm_out.weight", {1.0f, 1.0f, 1.0f, 1.0f}},
                                {"head.turn.readout.bias", {-1.0f, 0.0f}}});
    const ModelFile m = model_of(f);
    Stream s(m.hp, m.tensors);
    const auto pcm = audio(m.hp, 3, 5);
    const std::vector<Frame> out = s.run(pcm.data(), 3);
    const double eps = m.hp.rms_eps;
    for (size_t i = 0; i < out.size(); ++i) {
        const double sp = i == 0 ? 0.0 : sigmoid(0.4f);
        EXPECT_EQ(out[i].speech_embed, (Vec{sp, 0.25})) << i;
        Vec input(static_cast<size_t>(H), 0.0);
        input.push_back(sp);
        input.push_back(0.25);
        EXPECT_EQ(out[i].turn_input, input) << i;
        EXPECT_NEAR(out[i].turn, sigmoid(sp / std::sqrt(sp * sp / 4 + eps) - 1.0), 1e-12) << i;
    }
}

TEST(OrvikReference, MixerSeesThePreviousFrameFirst) {
    // The projection puts the previous frame's log energy (input F - 1) into
    // h[0] and the current frame's first mel value (input F) into h[1].
    OrvikFixture f;
    f.weights = OrvikWeights::zero_matrices;
    const int F = 9, H = 8;
    std::vector<float> proj(static_cast<size_t>(2 * F * H), 0.0f);
    proj[F - 1] = 1.0f;
    proj[2 * F + F] = 1.0f;
    f.edit_tensor = set_values({{"mixer.proj.weight", proj}, {"mixer.norm_out.weight", std::vector<float>(H, 1.0f)}});
    const ModelFile m = model_of(f);
    Stream s(m.hp, m.tensors);
    const auto pcm = audio(m.hp, 3, 2);
    const std::vector<Frame> out = s.run(pcm.data(), 3);
    for (size_t i = 0; i < out.size(); ++i) {
        const double a = i == 0 ? 0.0 : out[i - 1].log_energy, b = out[i].mel[0];
        const double r = std::sqrt((a * a + b * b) / H + m.hp.rms_eps);
        EXPECT_NEAR(out[i].mixer[0], a / r, 1e-12) << i;
        EXPECT_NEAR(out[i].mixer[1], b / r, 1e-12) << i;
        for (int j = 2; j < H; ++j) EXPECT_EQ(out[i].mixer[j], 0.0) << i;
    }
}

TEST(OrvikReference, StateSpaceLayerScansItsConvolutionBiases) {
    // With zero matrices the convolution sees only its bias: x, B and C are
    // SiLU of the bias channels 0..7, 8..9 and 10..11, and the step sizes are
    // softplus of dt.bias. The first scan output is d * x * <B, C> per head;
    // the second adds the first decayed by exp(A * d).
    OrvikFixture f;
    f.weights = OrvikWeights::zero_matrices;
    const ModelFile m = model_of(f);
    const auto& cb = m.tensors.at("trunk.0.ssm.conv1d.bias").values;
    const auto& dt = m.tensors.at("trunk.0.ssm.dt.bias").values;
    const auto& A = m.tensors.at("trunk.0.ssm.a").values;
    const auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
    double bc = 0.0;
    for (int n = 0; n < 2; ++n) bc += silu(cb[8 + n]) * silu(cb[10 + n]);
    Stream s(m.hp, m.tensors);
    const auto pcm = audio(m.hp, 2, 4);
    const std::vector<Frame> out = s.run(pcm.data(), 2);
    for (int c = 0; c < 8; ++c) {
        const int q = c / 4;
        const double d = std::log1p(std::exp(static_cast<double>(dt[q])));
        const double y1 = d * silu(cb[c]) * bc;
        EXPECT_NEAR(out[0].scan_y[0][c], y1, 1e-12) << c;
        EXPECT_NEAR(out[1].scan_y[0][c], y1 * (1.0 + std::exp(A[q] * d)), 1e-12) << c;
    }
}

TEST(OrvikReference, AttentionSeesTheLastWindowPositionsOfItsKeyHead) {
    // Zero queries weigh every visible position alike: each head returns the
    // mean value of its key head over the last w positions.
    const AttnShape shape{4, 2, 2, 3, false, 1.0};
    Window win;
    const Vec q(8, 0.0);
    for (int t = 0; t < 6; ++t) {
        const Vec value{double(t), 10.0 * t, -double(t), 100.0};
        const Vec out = attend(shape, win, q, Vec(4, 0.0), value);
        const double first = std::max(0, t - 2), mean = (first + t) / 2.0;
        const Vec want{mean, 10 * mean, mean, 10 * mean, -mean, 100, -mean, 100};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-12) << "t " << t << " i " << i;
    }
    // A sharp query finds the one matching key until it leaves the window.
    const AttnShape one{1, 1, 2, 3, false, 1.0};
    Window w2;
    for (int t = 0; t < 5; ++t) {
        const Vec key = t == 0 ? Vec{1.0, 0.0} : Vec{0.0, 0.0};
        const Vec out = attend(one, w2, Vec{60.0, 0.0}, key, Vec{double(t), 1.0});
        const double want = t < 3 ? 0.0 : (t - 1.0);  // mean of t-2 .. t once position 0 is gone
        EXPECT_NEAR(out[0], want, 1e-12) << t;
    }
}

TEST(OrvikReference, OwnValueRemovalLeavesTheOrthogonalPart) {
    // Values (2, 0) then (0, 2) under equal weights: the second position's
    // output (1, 1) loses alpha times its component (0, 1) along its own value.
    for (double alpha : {1.0, 0.5}) {
        const AttnShape shape{1, 1, 2, 4, true, alpha};
        Window win;
        attend(shape, win, Vec{0, 0}, Vec{0, 0}, Vec{2, 0});
        const Vec out = attend(shape, win, Vec{0, 0}, Vec{0, 0}, Vec{0, 2});
        EXPECT_NEAR(out[0], 1.0, 1e-12) << alpha;
        EXPECT_NEAR(out[1], 1.0 - alpha, 1e-12) << alpha;
    }
    // A zero own value leaves the output as it is.
    const AttnShape shape{1, 1, 2, 4, true, 1.0};
    Window win;
    attend(shape, win, Vec{0, 0}, Vec{0, 0}, Vec{2, 4});
    const Vec out = attend(shape, win, Vec{0, 0}, Vec{0, 0}, Vec{0, 0});
    EXPECT_NEAR(out[0], 1.0, 1e-12);
    EXPECT_NEAR(out[1], 2.0, 1e-12);
}

TEST(OrvikReference, RotaryPositionsRotateHalves) {
    const Vec x{1, 0, 0, 1, 2, 3, 4, 5};
    const std::vector<float> freqs{1.0f, 0.5f};
    const Vec y = rope(x, 2, 4, freqs, 2);
    const double c2 = std::cos(2.0), s2 = std::sin(2.0), c1 = std::cos(1.0), s1 = std::sin(1.0);
    const Vec want{c2, -s1, s2, c1, 2 * c2 - 4 * s2, 3 * c1 - 5 * s1, 4 * c2 + 2 * s2, 5 * c1 + 3 * s1};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-12) << i;
    EXPECT_EQ(rope(x, 2, 4, freqs, 0), x);
}

TEST(OrvikReference, ConvolutionAppliesTheOldestTapFirst) {
    // Channel 0 taps 1, 10, 100 (oldest first) over inputs 1, 2, 3; channel 1
    // passes its input through with bias 0.5.
    const std::vector<float> weight{1, 10, 100, 0, 0, 1}, bias{0, 0.5f};
    Vec state(4, 0.0);
    const Vec in[] = {{1, 7}, {2, 8}, {3, 9}};
    const Vec want[] = {{100, 7.5}, {210, 8.5}, {321, 9.5}};
    for (int t = 0; t < 3; ++t) EXPECT_EQ(conv_step(3, 2, state, in[t], weight, bias), want[t]) << t;
    EXPECT_EQ(state, (Vec{2, 3, 8, 9}));
}

TEST(OrvikReference, ScanDecaysAndFeedsEachHeadFromItsGroup) {
    // Two heads of width 1, state 1, A = -1 and -2, step sizes of softplus 1;
    // frame 1 writes x * B, frame 2 (x = 0) only decays.
    const double dt1 = std::log(std::exp(1.0) - 1.0), e = std::exp(1.0);
    struct Case {
        int groups;
        Vec B, C, y1, y2;
    };
    for (const Case& c : {Case{2, {0.5, 1.0}, {3, 4}, {3, 12}, {3 / e, 12 / (e * e)}},
                          Case{1, {0.5}, {3}, {3, 4.5}, {3 / e, 4.5 / (e * e)}}}) {
        const ScanShape shape{2, 1, 1, c.groups};
        Vec S(2, 0.0);
        const std::vector<float> A{-1.0f, -2.0f};
        const Vec y1 = scan_step(shape, S, Vec{2, 3}, Vec{dt1, dt1}, A, c.B, c.C);
        const Vec y2 = scan_step(shape, S, Vec{0, 0}, Vec{dt1, dt1}, A, c.B, c.C);
        for (int q = 0; q < 2; ++q) {
            EXPECT_NEAR(y1[q], c.y1[q], 1e-12) << c.groups << " head " << q;
            EXPECT_NEAR(y2[q], c.y2[q], 1e-12) << c.groups << " head " << q;
        }
    }
    // Step sizes above 20 are taken as they are.
    const ScanShape shape{1, 1, 1, 1};
    Vec S(1, 0.0);
    scan_step(shape, S, Vec{1}, Vec{25.0}, {-0.1f}, Vec{1}, Vec{1});
    EXPECT_EQ(S[0], 25.0);
}

TEST(OrvikReference, AnOldFrameLeavesTheWindowsOfLaterFrames) {
    // Attention-only trunk, w = 4: audio of frame 0 reaches the speech output
    // up to frame 8 (context, mixer, trunk and branch windows) and the turn
    // output up to frame 12 (one more frame of speech carry and the turn window).
    OrvikFixture f;
    f.geometry.layers = {"attention"};
    const ModelFile m = model_of(f);
    const int frames = 16;
    auto a = audio(m.hp, frames, 21), b = a;
    for (int i = 0; i < m.hp.frame_samples; ++i) b[static_cast<size_t>(i)] *= -3.0f;
    Stream sa(m.hp, m.tensors), sb(m.hp, m.tensors);
    const std::vector<Frame> fa = sa.run(a.data(), frames), fb = sb.run(b.data(), frames);
    for (int t = 0; t < frames; ++t) {
        if (t > 8) {
            EXPECT_EQ(fa[t].speech, fb[t].speech) << t;
        } else if (t >= 2) {
            EXPECT_NE(fa[t].speech, fb[t].speech) << t;
        }
        if (t > 12) {
            EXPECT_EQ(fa[t].turn, fb[t].turn) << t;
        } else {
            EXPECT_NE(fa[t].turn, fb[t].turn) << t;
        }
    }
}

TEST(OrvikReference, ResetRestartsPositionsAndClearsEveryState) {
    OrvikFixture f;
    f.geometry.attention.xsa = true;
    const ModelFile m = model_of(f);
    const auto pcm = audio(m.hp, 6, 8);
    Stream s(m.hp, m.tensors);
    const std::vector<Frame> first = s.run(pcm.data(), 6);
    EXPECT_NE(s.scan_state(0), Vec(s.scan_state(0).size(), 0.0));
    s.reset();
    EXPECT_EQ(s.position(), 0);
    EXPECT_EQ(s.scan_state(0), Vec(s.scan_state(0).size(), 0.0));
    EXPECT_EQ(s.conv_state(0), Vec(s.conv_state(0).size(), 0.0));
    const std::vector<Frame> again = s.run(pcm.data(), 6);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i].speech, first[i].speech) << i;
        EXPECT_EQ(again[i].turn, first[i].turn) << i;
        EXPECT_EQ(again[i].layer_out, first[i].layer_out) << i;
    }
    // Random weights give distinct frames, so the comparison above means something.
    EXPECT_NE(first[4].turn, first[5].turn);
    EXPECT_EQ(first[0].scan_y[0].size(), 8u);
    EXPECT_TRUE(first[0].scan_y[1].empty());
}

}  // namespace
}  // namespace ravlin::orvik::reference
