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
    CpuNet cn;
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

}  // namespace
}  // namespace ravlin::silero_vad::testing
