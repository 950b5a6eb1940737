// The family on the published weights against ONNX Runtime, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/silero_vad/test_fixtures.h"

namespace ravlin::silero_vad::testing {
namespace {

constexpr float k_tolerance = 1e-4f;  // largest per-frame probability difference allowed

TEST(SileroReference, NoiseMatchesOnnxRuntimeFrameByFrame) {
    const RealModel& rm = real_model();
    ASSERT_TRUE(rm.error.empty()) << rm.error;
    Loaded cn;
    ASSERT_EQ(cn.open(rm.gguf), RAVLIN_OK);
    std::vector<float> pcm = fixtures::random_floats(512 * 300 + 100, 7, 0.3f);
    std::string err;
    const std::vector<float> ref = reference_probs(pcm, &err);
    ASSERT_EQ(ref.size(), 300u) << err;
    std::vector<float> got(300);
    ASSERT_EQ(cn.score(pcm.data(), 300, got.data(), 4), RAVLIN_OK);
    float worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(got[i] - ref[i]));
    EXPECT_LT(worst, k_tolerance);
    std::printf("max |p - p_ref| over %zu frames: %g\n", ref.size(), double(worst));
}

// espeak-ng speech at 16 kHz mono with `lead` and `tail` seconds of silence around it.
std::vector<float> spoken_sentence(const TempDir& dir, double lead, double tail, std::string& err) {
    const std::string wav = dir.file("speech.wav"), raw = dir.file("speech.f32");
    if (run_program({"espeak-ng", "-w", wav,
                     "Hello there. This is a test of the voice activity detector, running on the published weights."}) !=
        0) {
        err = "espeak-ng failed";
        return {};
    }
    if (run_program({"sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", raw, "vol",
                     "0.8", "pad", std::to_string(lead), std::to_string(tail)}) != 0) {
        err = "sox failed";
        return {};
    }
    return read_f32_file(raw);
}

TEST(SileroReference, SpokenSentenceMatchesOnnxRuntime) {
    const RealModel& rm = real_model();
    ASSERT_TRUE(rm.error.empty()) << rm.error;
    TempDir dir;
    std::string err;
    const std::vector<float> pcm = spoken_sentence(dir, 1.0, 1.5, err);
    ASSERT_FALSE(pcm.empty()) << err;
    const std::vector<float> ref = reference_probs(pcm, &err);
    const size_t n = pcm.size() / 512;
    ASSERT_EQ(ref.size(), n) << err;
    Loaded cn;
    ASSERT_EQ(cn.open(rm.gguf), RAVLIN_OK);
    std::vector<float> got(n);
    ASSERT_EQ(cn.score(pcm.data(), int(n), got.data(), 4), RAVLIN_OK);
    float worst = 0;
    size_t speech = 0;
    for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(got[i] - ref[i]));
        EXPECT_EQ(got[i] >= 0.5f, ref[i] >= 0.5f) << "frame " << i;
        speech += got[i] >= 0.5f;
    }
    EXPECT_LT(worst, k_tolerance);
    std::printf("max |p - p_ref| over %zu frames of speech and silence: %g\n", n, double(worst));
    // The leading second of silence is not speech; most of the sentence is.
    for (size_t i = 0; i < 25; ++i) EXPECT_LT(got[i], 0.5f) << "frame " << i;
    EXPECT_GT(speech, n / 3);
}

}  // namespace
}  // namespace ravlin::silero_vad::testing
