// The family on the published weights against ONNX Runtime, frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "arch/silero_vad/test_fixtures.h"
#include "core/vad.h"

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

std::vector<VadSegmentEntry> segments_of(const ravlin_vad_session* s) {
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    EXPECT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    std::vector<VadSegmentEntry> out;
    for (int i = 0; i < r.n_segments; ++i) {
        ravlin_vad_segment seg;
        ravlin_vad_segment_init(&seg);
        EXPECT_EQ(ravlin_vad_get_segment(s, i, &seg), RAVLIN_OK);
        out.push_back({seg.start, seg.end});
    }
    return out;
}

// Through the engine's voice-activity interface: the probabilities of a whole
// recording and of a stream agree with ONNX Runtime frame by frame, and the
// speech segments built from them equal those built from the reference.
TEST(SileroReference, SpokenSentenceMatchesOnnxRuntime) {
    const RealModel& rm = real_model();
    ASSERT_TRUE(rm.error.empty()) << rm.error;
    TempDir dir;
    std::string err;
    std::vector<float> pcm = spoken_sentence(dir, 1.0, 1.5, err);
    ASSERT_FALSE(pcm.empty()) << err;
    const size_t n = pcm.size() / 512;
    pcm.resize(n * 512);  // whole frames only, as the reference scores them
    const std::vector<float> ref = reference_probs(pcm, &err);
    ASSERT_EQ(ref.size(), n) << err;

    ravlin_model* model = nullptr;
    ASSERT_EQ(ravlin_model_load_file(rm.gguf.c_str(), nullptr, &model), RAVLIN_OK);
    ravlin_vad_session* s = nullptr;
    ASSERT_EQ(ravlin_vad_session_init(model, nullptr, &s), RAVLIN_OK);
    ASSERT_EQ(ravlin_vad_run(s, pcm.data(), int(pcm.size()), nullptr), RAVLIN_OK);
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    ASSERT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    ASSERT_EQ(size_t(r.n_probs), n);
    const std::vector<float> got(ravlin_vad_probs(s), ravlin_vad_probs(s) + n);
    float worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(got[i] - ref[i]));
    EXPECT_LT(worst, k_tolerance);
    std::printf("max |p - p_ref| over %zu frames of speech and silence: %g\n", n, double(worst));
    for (size_t i = 0; i < 25; ++i) EXPECT_LT(got[i], 0.5f) << "frame " << i;  // the leading second of silence

    const std::vector<VadSegmentEntry> ours = segments_of(s);
    VadSegmentParams sp;
    ASSERT_EQ(resolve_vad_params(nullptr, sp), RAVLIN_OK);
    std::vector<VadSegmentEntry> theirs;
    vad_probs_to_segments(ref.data(), int64_t(n), int64_t(pcm.size()), 512, sp, theirs);
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].start, theirs[i].start) << "segment " << i;
        EXPECT_EQ(ours[i].end, theirs[i].end) << "segment " << i;
        std::printf("speech %.2f s .. %.2f s\n", ours[i].start / 16000.0, ours[i].end / 16000.0);
    }
    EXPECT_GT(ours.front().start, 16000 * 8 / 10);  // speech starts after the leading silence

    // The same audio as a stream in uneven pieces gives the same probabilities.
    std::vector<float> streamed;
    for (size_t at = 0; at < pcm.size();) {
        const size_t len = std::min<size_t>(pcm.size() - at, 3000 + at % 1777);
        ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data() + at, int(len)), RAVLIN_OK);
        ASSERT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
        if (r.n_probs > 0) streamed.insert(streamed.end(), ravlin_vad_probs(s), ravlin_vad_probs(s) + r.n_probs);
        at += len;
    }
    ASSERT_EQ(streamed.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(streamed[i], got[i], 1e-6f) << "frame " << i;
    ravlin_vad_session_free(s);
    ravlin_model_free(model);
}

}  // namespace
}  // namespace ravlin::silero_vad::testing
