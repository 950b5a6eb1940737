/*
 * Checks voice activity detection at two levels: the pure functions that resolve parameters and
 * turn probabilities into segments, and the C API that runs a session over audio. The segment
 * tests build probability runs by hand and compare sample ranges. The session tests load a
 * scripted model family which reports a frame's first sample as its probability, so the audio
 * itself encodes the expected output. The script also records score calls and resets and can
 * inject errors or exceptions. Probabilities describe the latest run, feed or flush, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/seams/role_families.h"
#include "core/seams/test_files.h"
#include "core/vad.h"
#include "ravlin.h"

using ravlin::VadSegmentEntry;
using ravlin::VadSegmentParams;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RoleFamily;

namespace {

// Starts from the library's defaults, including struct_size, so a test sets just the fields it is
// about and the size check still passes.
ravlin_vad_params vad_params() {
    ravlin_vad_params p;
    ravlin_vad_params_init(&p);
    return p;
}

// Probabilities from runs of (value, frames).
std::vector<float> runs(std::initializer_list<std::pair<float, int>> parts) {
    std::vector<float> v;
    // Appends run after run, so {0.9, 2}, {0.0, 1} becomes 0.9, 0.9, 0.0. The position in the
    // result is the frame index.
    for (auto [value, n] : parts) v.insert(v.end(), size_t(n), value);
    return v;
}

// Resolves p first, as the session API would need to, then segments. The total is taken as a whole
// number of frames, so 9 probabilities at 500 samples give 4500 samples and no partial last frame.
std::vector<VadSegmentEntry> segment(const std::vector<float>& probs, int32_t frame, const ravlin_vad_params& p) {
    VadSegmentParams sp;
    EXPECT_EQ(ravlin::resolve_vad_params(&p, sp), RAVLIN_OK);
    std::vector<VadSegmentEntry> out;
    ravlin::vad_probs_to_segments(probs.data(), int64_t(probs.size()), int64_t(probs.size()) * frame, frame, sp, out);
    return out;
}

using Segs = std::vector<std::pair<int64_t, int64_t>>;
// Reduces segments to plain start and end pairs, which compare with == against a literal list.
Segs pairs(const std::vector<VadSegmentEntry>& v) {
    Segs out;
    for (const auto& s : v) out.emplace_back(s.start, s.end);
    return out;
}

// One frame per value: each frame's first sample carries the value the scripted family reports.
std::vector<float> frames_of(const std::vector<float>& values, int32_t frame) {
    std::vector<float> pcm(values.size() * size_t(frame), 0.0f);
    // With a frame of 4, values 0.1 and 0.2 land at samples 0 and 4; the other samples stay zero.
    // Audio fed out of frame alignment therefore reports different values.
    for (size_t i = 0; i < values.size(); ++i) pcm[i * size_t(frame)] = values[i];
    return pcm;
}

// Copies the probabilities of the latest call, so a comparison does not depend on the session's
// buffer after further calls. It also checks that an empty result comes with a null pointer rather
// than a pointer to nothing.
std::vector<float> probs_of(const ravlin_vad_session* s) {
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    EXPECT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    const float* p = ravlin_vad_probs(s);
    if (r.n_probs == 0) {
        EXPECT_EQ(p, nullptr);
    }
    return p ? std::vector<float>(p, p + r.n_probs) : std::vector<float>{};
}

// Index, within the current stream, of the frame that the first probability of the latest call
// belongs to. It is meaningful even when that call delivered none: it then names the next frame
// due.
int64_t first_frame_of(const ravlin_vad_session* s) {
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    EXPECT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    return r.first_frame;
}

// Holds one scripted model and one session on it. The family is a member, so its script outlives
// both and a test can change hooks while the session is in use.
struct VadFixture : ::testing::Test {
    RoleFamily fam{"orvik", RAVLIN_ROLE_VAD};
    ravlin_model* model = nullptr;
    ravlin_vad_session* s = nullptr;

    void open(int32_t frame, int32_t lookahead) {
        // The script is filled in before load, so the model is created with this frame size and
        // lookahead. A failed ASSERT here returns from open alone; the calling test goes on.
        fam.script.vad_frame = frame;
        fam.script.vad_lookahead = lookahead;
        model = fam.load();
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(ravlin_vad_session_init(model, nullptr, &s), RAVLIN_OK);
    }
    void TearDown() override {
        // The session refers to its model, so it goes first. Either pointer may still be null when
        // open failed or was not reached.
        ravlin_vad_session_free(s);
        ravlin_model_free(model);
    }
};

}  // namespace

// Runs a table of inputs through resolve_vad_params. A negative finite neg_threshold asks for a
// derived value: threshold 0.5 gives 0.35, and 0.1 gives the floor of 0.01. Minus infinity does
// not count as such a request and is rejected. Equal thresholds are allowed. In rows that expect
// an error, want_neg is not looked at.
TEST(VadParams, Resolution) {
    struct Case {
        const char* what;
        double threshold, neg;
        int32_t ms[4];
        ravlin_status want;
        double want_neg;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"defaults", 0.5, -1.0, {250, 100, 30, 0}, RAVLIN_OK, 0.35},
        {"low threshold floors at 0.01", 0.1, -1.0, {250, 100, 30, 0}, RAVLIN_OK, 0.01},
        {"given negative threshold", 0.5, 0.2, {250, 100, 30, 0}, RAVLIN_OK, 0.2},
        {"thresholds equal", 0.5, 0.5, {250, 100, 30, 0}, RAVLIN_OK, 0.5},
        {"negative above threshold", 0.5, 0.6, {250, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"threshold above 1", 1.5, -1.0, {250, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"threshold below 0", -0.1, -1.0, {250, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"threshold NaN", nan, -1.0, {250, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative threshold NaN", 0.5, nan, {250, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative threshold -inf", 0.5, -std::numeric_limits<double>::infinity(), {250, 100, 30, 0},
         RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative min speech", 0.5, -1.0, {-1, 100, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative min silence", 0.5, -1.0, {250, -1, 30, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative pad", 0.5, -1.0, {250, 100, -1, 0}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
        {"negative max speech", 0.5, -1.0, {250, 100, 30, -1}, RAVLIN_ERR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        ravlin_vad_params p = vad_params();
        p.threshold = c.threshold;
        p.neg_threshold = c.neg;
        // The order of ms is min speech, min silence, pad, max speech; a new row must keep it.
        p.min_speech_ms = c.ms[0];
        p.min_silence_ms = c.ms[1];
        p.speech_pad_ms = c.ms[2];
        p.max_speech_ms = c.ms[3];
        VadSegmentParams out;
        EXPECT_EQ(ravlin::resolve_vad_params(&p, out), c.want) << c.what;
        if (c.want == RAVLIN_OK) {
            EXPECT_DOUBLE_EQ(out.neg_threshold, c.want_neg) << c.what;
            // The caller has no field for this one, so it stays at 98 whatever the row sets.
            EXPECT_EQ(out.min_silence_at_max_speech_ms, 98);
        }
    }
    VadSegmentParams out;
    EXPECT_EQ(ravlin::resolve_vad_params(nullptr, out), RAVLIN_OK);
    EXPECT_DOUBLE_EQ(out.threshold, 0.5);
    EXPECT_DOUBLE_EQ(out.neg_threshold, 0.35);
    ravlin_vad_params p = vad_params();
    EXPECT_EQ(p.struct_size, 40u);
    // One byte short of the 40 that init writes is already too small.
    p.struct_size = 39;
    EXPECT_EQ(ravlin::resolve_vad_params(&p, out), RAVLIN_ERR_STRUCT_SIZE);
}

// Durations convert at 16 samples per millisecond, so 250 ms is 4000 samples and speech must be
// longer than that. Nine frames give 4500; the end moves by 480 to 4980 and the start stays at 0.
// Speech from 1000 starts at 520 after padding. In the pause case the 0.1 frames last 1500
// samples, under the 1600 needed. The 0.4 frames stretch the gap to 3000 but lie above 0.35, so
// they do not end the segment.
TEST(VadSegments, MinimumSpeechIsStrictAndPaddingIsClamped) {
    ravlin_vad_params p = vad_params();  // min speech 4000 samples, min silence 1600, pad 480
    // 8 frames of 500 samples: exactly 4000 samples of speech, dropped.
    EXPECT_TRUE(segment(runs({{0.9f, 8}, {0.0f, 6}}), 500, p).empty());
    // 9 frames: kept, padded at both ends within [0, total].
    EXPECT_EQ(pairs(segment(runs({{0.9f, 9}, {0.0f, 6}}), 500, p)), (Segs{{0, 4980}}));
    // Speech to the end: closed at the total and not padded beyond it.
    EXPECT_EQ(pairs(segment(runs({{0.0f, 2}, {0.9f, 10}}), 500, p)), (Segs{{520, 6000}}));
    // A pause shorter than min silence does not split; a value between the thresholds is not a pause.
    EXPECT_EQ(pairs(segment(runs({{0.9f, 10}, {0.1f, 3}, {0.4f, 3}, {0.9f, 10}}), 500, p)), (Segs{{0, 13000}}));
    // Exactly at the threshold is speech.
    EXPECT_EQ(pairs(segment(runs({{0.5f, 10}}), 500, p)), (Segs{{0, 5000}}));
}

TEST(VadSegments, NeighboursWithinTwicePadMeetHalfway) {
    ravlin_vad_params p = vad_params();
    p.min_silence_ms = 0;  // one silent frame ends a segment
    // Frames of 40 samples: speech [0, 4800), one silent frame, speech [4840, 9640).
    const auto segs = segment(runs({{0.9f, 120}, {0.0f, 1}, {0.9f, 120}}), 40, p);
    // The gap is 40 samples, less than two pads of 480, so each side takes 20 and both meet at
    // 4820 without overlapping.
    EXPECT_EQ(pairs(segs), (Segs{{0, 4820}, {4820, 9640}}));
    // Far apart: each side moves by the full pad.
    const auto apart = segment(runs({{0.9f, 120}, {0.0f, 100}, {0.9f, 120}}), 40, p);
    // The gap runs from 4800 to 8800, wide enough for both pads: 4800 + 480 = 5280 and 8800 - 480
    // = 8320. The last end stays at the total, 13600.
    EXPECT_EQ(pairs(apart), (Segs{{0, 5280}, {8320, 13600}}));
}

// Both pauses are shorter than min silence, so the length limit alone can split the speech. Each
// is also longer than 98 ms (1568 samples), so both qualify as cut points and the test shows that
// the longer one wins, not the first. Zero min speech keeps short pieces from being dropped.
TEST(VadSegments, OverlongSpeechIsCutAtItsLongestPause) {
    ravlin_vad_params p = vad_params();
    p.speech_pad_ms = 0;
    p.min_silence_ms = 500;  // pauses up to 8000 samples keep speech on
    p.max_speech_ms = 1000;  // 16000 - 160 samples
    p.min_speech_ms = 0;
    // Frames of 160: speech, a 12-frame pause (1920), speech, a 15-frame pause (2400), speech on.
    const auto probs = runs({{0.9f, 20}, {0.0f, 12}, {0.9f, 20}, {0.0f, 15}, {0.9f, 60}});
    // The limit is passed at frame 100, in the last stretch of speech, when both pauses are
    // already known. The cut then goes back to the second pause, from frame 52 to frame 67.
    const auto segs = segment(probs, 160, p);
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs[0].start, 0);
    EXPECT_EQ(segs[0].end, 52 * 160);             // where the longer pause began
    EXPECT_EQ(segs[1].start, 52 * 160 + 15 * 160);  // where it ended
    // A pause of at most 98 ms is not remembered: the cut falls on the current frame.
    const auto no_pause = segment(runs({{0.9f, 200}}), 160, p);
    ASSERT_GE(no_pause.size(), 1u);
    EXPECT_EQ(no_pause[0].start, 0);
    // Frame 99 starts at 15840, which is not above the limit; frame 100 starts at 16000, which is.
    EXPECT_EQ(no_pause[0].end, 100 * 160);  // first frame with c - start > 15840
    EXPECT_EQ(no_pause[1].start, 101 * 160);  // the cutting frame itself opens nothing
}

TEST_F(VadFixture, RunCountsThePartialFrameAndHidesTheLookahead) {
    for (int32_t lookahead : {0, 2}) {
        SCOPED_TRACE(lookahead);
        // Releases the pair of the previous pass; on the first pass both pointers are null. They
        // are cleared afterwards so that a failing open cannot lead to a second free at the end of
        // the test.
        TearDown();
        s = nullptr;
        model = nullptr;
        // The family is shared by both passes, so the calls recorded in the first would otherwise
        // count in the second.
        fam.script.vad_score_frames.clear();
        open(512, lookahead);
        std::vector<float> pcm(1000, 0.0f);
        pcm[0] = 0.9f;
        pcm[512] = 0.6f;  // the 488-sample tail, padded with zeros
        ASSERT_EQ(ravlin_vad_run(s, pcm.data(), int(pcm.size()), nullptr), RAVLIN_OK);
        EXPECT_EQ(probs_of(s), (std::vector<float>{0.9f, 0.6f}));
        EXPECT_EQ(first_frame_of(s), 0);
        // The calls are one whole frame, then the padded partial frame, then with lookahead 2 a
        // tail of two more frames. That tail brings out the delayed results: four outputs, of
        // which the first two are placeholders and hidden, leave the two real probabilities.
        const std::vector<int> want_calls = lookahead ? std::vector<int>{1, 1, 2} : std::vector<int>{1, 1};
        EXPECT_EQ(fam.script.vad_score_frames, want_calls);
        ravlin_vad_info info;
        ravlin_vad_info_init(&info);
        ASSERT_EQ(ravlin_vad_get_info(model, &info), RAVLIN_OK);
        EXPECT_EQ(info.sample_rate, 16000);
        EXPECT_EQ(info.frame_samples, 512);
    }
}

TEST_F(VadFixture, RunSegmentsAndGetters) {
    // At 160 samples per frame, speech covers frames 50 to 149, samples 8000 to 24000. The default
    // pad of 480 then widens it on both sides, as there is silence to spare.
    open(160, 2);
    // 0.5 s silence, 1 s speech, 0.5 s silence.
    const auto pcm = frames_of(runs({{0.0f, 50}, {0.9f, 100}, {0.0f, 50}}), 160);
    ravlin_vad_params p = vad_params();
    ASSERT_EQ(ravlin_vad_run(s, pcm.data(), int(pcm.size()), &p), RAVLIN_OK);
    ravlin_vad_result r;
    ravlin_vad_result_init(&r);
    ASSERT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    EXPECT_EQ(r.n_probs, 200);
    ASSERT_EQ(r.n_segments, 1);
    ravlin_vad_segment seg;
    ravlin_vad_segment_init(&seg);
    ASSERT_EQ(ravlin_vad_get_segment(s, 0, &seg), RAVLIN_OK);
    EXPECT_EQ(seg.start, 8000 - 480);
    EXPECT_EQ(seg.end, 24000 + 480);
    for (int bad : {-1, 1}) {
        // Nonzero values beforehand show that a bad index clears the output. Index 1 equals the
        // segment count, the first one out of range.
        seg.start = seg.end = 7;
        EXPECT_EQ(ravlin_vad_get_segment(s, bad, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(seg.start, 0);
        EXPECT_EQ(seg.end, 0);
    }
    seg.struct_size = 16;
    // The session is null too, so this result shows that the struct size is checked before the
    // session.
    EXPECT_EQ(ravlin_vad_get_segment(nullptr, 0, &seg), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_vad_get_segment(s, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    r.struct_size = 27;
    EXPECT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_ERR_STRUCT_SIZE);
    r.struct_size = 28;  // the trailing padding is left out
    EXPECT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    EXPECT_EQ(r.n_segments, 1);
    EXPECT_EQ(r.struct_size, 28u);
    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_vad_get_timings(s, &t), RAVLIN_OK);
    // All 200 frames go through in one call, and no partial frame remains, so there are just these
    // two calls.
    EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);  // whole frames and the lookahead tail, 1 ms each
    t.struct_size = 23;
    EXPECT_EQ(ravlin_vad_get_timings(s, &t), RAVLIN_ERR_STRUCT_SIZE);
    // The size is still too small here, yet the null session is reported: this getter checks in
    // the opposite order to ravlin_vad_get_segment.
    EXPECT_EQ(ravlin_vad_get_timings(nullptr, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    // A stream call drops the segments.
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 160), RAVLIN_OK);
    // Initialising again restores the full struct size after the shortened one above.
    ravlin_vad_result_init(&r);
    ASSERT_EQ(ravlin_vad_get_result(s, &r), RAVLIN_OK);
    EXPECT_EQ(r.n_segments, 0);
}

// With lookahead 2, a frame's probability arrives once two later frames are in. Three feeds give
// 0, 0 and 1 values, and the flush delivers the remaining two, numbered from frame 1. Each call
// replaces the previous call's probabilities, so a caller must collect them as it goes.
TEST_F(VadFixture, StreamWithLookaheadDeliversEveryFrameOnce) {
    open(4, 2);
    const auto pcm = frames_of({0.1f, 0.2f, 0.3f}, 4);
    const size_t want_n[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data() + 4 * i, 4), RAVLIN_OK);
        EXPECT_EQ(probs_of(s).size(), want_n[i]) << i;
        EXPECT_EQ(first_frame_of(s), 0) << i;
    }
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.1f}));
    ASSERT_EQ(ravlin_vad_stream_flush(s), RAVLIN_OK);
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.2f, 0.3f}));
    EXPECT_EQ(first_frame_of(s), 1);
    // The next feed starts a new stream at frame 0.
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 12), RAVLIN_OK);
    EXPECT_EQ(first_frame_of(s), 0);
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.1f}));
}

TEST_F(VadFixture, StreamCarriesPartialFrames) {
    open(4, 0);
    const std::vector<float> pcm = {0.7f, 0, 0, 0, 0, 0, 0.4f, 0, 0, 0};
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 6), RAVLIN_OK);  // one frame, 2 samples carried
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.7f}));
    ASSERT_EQ(ravlin_vad_stream_feed(s, nullptr, 0), RAVLIN_OK);  // changes nothing
    // The empty feed succeeds and delivers no new probabilities, while the 2 carried samples stay
    // in place for the next feed.
    EXPECT_TRUE(probs_of(s).empty());
    EXPECT_EQ(first_frame_of(s), 1);
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data() + 6, 1), RAVLIN_OK);  // 3 carried, no frame
    EXPECT_TRUE(probs_of(s).empty());
    ASSERT_EQ(ravlin_vad_stream_flush(s), RAVLIN_OK);  // the carried 3 samples plus a zero
    // The flushed frame is 0, 0, 0.4, 0, so its first sample is 0. If the 2 carried samples had
    // been lost, 0.4 would come first and be reported instead.
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.0f}));
    EXPECT_EQ(first_frame_of(s), 1);
    ASSERT_EQ(ravlin_vad_stream_flush(s), RAVLIN_OK);  // an empty stream flushes to nothing
    EXPECT_TRUE(probs_of(s).empty());
}

TEST_F(VadFixture, ArgumentChecks) {
    open(4, 0);
    const float ok[8] = {};
    float bad[8] = {};
    for (float v : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        // Sample 5 lies in the second frame. Together with the empty call list checked below, this
        // shows that the whole input is validated before the first frame is scored.
        bad[5] = v;
        EXPECT_EQ(ravlin_vad_run(s, bad, 8, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(ravlin_vad_stream_feed(s, bad, 8), RAVLIN_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(ravlin_vad_run(nullptr, ok, 8, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_run(s, nullptr, 8, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_run(s, ok, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_vad_params p = vad_params();
    p.threshold = 1.5;
    EXPECT_EQ(ravlin_vad_run(s, ok, 8, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_stream_feed(s, nullptr, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_stream_feed(s, ok, -1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_stream_feed(nullptr, ok, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_stream_flush(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // No rejected call may have reached the model.
    EXPECT_TRUE(fam.script.vad_score_frames.empty());
    // These calls take null as a no-op; getting past them is the check.
    ravlin_vad_stream_reset(nullptr);
    ravlin_vad_set_abort_callback(nullptr, nullptr, nullptr);
    ravlin_vad_session_free(nullptr);
    EXPECT_EQ(ravlin_vad_probs(nullptr), nullptr);
}

TEST_F(VadFixture, FailuresLeaveNoProbabilitiesAndAFreshStream) {
    open(4, 2);
    LogCapture log;
    const auto pcm = frames_of({0.1f, 0.2f, 0.3f, 0.4f}, 4);
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 12), RAVLIN_OK);
    EXPECT_EQ(probs_of(s).size(), 1u);
    // Abort from the callback.
    ravlin_vad_set_abort_callback(s, [](void*) { return true; }, nullptr);
    // The abort discards the stream as well as the probabilities, so the audio fed before it
    // cannot be continued.
    EXPECT_EQ(ravlin_vad_stream_feed(s, pcm.data() + 12, 4), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(probs_of(s).empty());
    ravlin_vad_set_abort_callback(s, nullptr, nullptr);
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 12), RAVLIN_OK);  // a new stream: placeholders again
    EXPECT_EQ(probs_of(s), (std::vector<float>{0.1f}));
    EXPECT_EQ(first_frame_of(s), 0);
    // A thrown failure becomes status 8 with the entry point's name.
    fam.script.vad_score_hook = [](ravlin_vad_session*, int) -> ravlin_status { throw std::runtime_error("boom"); };
    EXPECT_EQ(ravlin_vad_run(s, pcm.data(), 16, nullptr), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_vad_run: caught backend exception: boom"));
    // Two samples do not fill a frame of 4, so the throwing hook is not reached until the flush
    // pads them and scores.
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 2), RAVLIN_OK);  // carried, nothing scored
    fam.script.vad_score_hook = [](ravlin_vad_session*, int) -> ravlin_status { throw std::bad_alloc(); };
    EXPECT_EQ(ravlin_vad_stream_flush(s), RAVLIN_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains("ravlin_vad_stream_flush: out of memory"));
    // A reset that throws during cleanup is logged; the next call resets first.
    fam.script.vad_score_hook = [](ravlin_vad_session*, int) { return RAVLIN_ERR_ABORTED; };
    fam.script.vad_reset_throws = true;
    // The caller still gets the original abort status; the failure of the cleanup reset shows up
    // in the log and in reset_pending.
    EXPECT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 4), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(log.contains("ravlin_vad_cleanup: caught backend exception during teardown: vad reset failed"));
    EXPECT_TRUE(s->reset_pending);
    fam.script.vad_reset_throws = false;
    fam.script.vad_score_hook = nullptr;
    const int resets = fam.script.vad_resets;
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 4), RAVLIN_OK);
    // Exactly one more reset: the pending one, run before the new audio is scored.
    EXPECT_EQ(fam.script.vad_resets, resets + 1);
    EXPECT_FALSE(s->reset_pending);
    // The public reset logs its own name and keeps the probabilities of the last call.
    ASSERT_EQ(ravlin_vad_stream_feed(s, pcm.data(), 12), RAVLIN_OK);
    fam.script.vad_reset_throws = true;
    ravlin_vad_stream_reset(s);
    EXPECT_TRUE(log.contains("ravlin_vad_stream_reset: caught backend exception during teardown: vad reset failed"));
    EXPECT_TRUE(s->reset_pending);
    EXPECT_EQ(probs_of(s).size(), 2u);
}

TEST(VadSession, InitChecks) {
    LogCapture log;
    RoleFamily fam("orvik", RAVLIN_ROLE_VAD);
    ravlin_model* m = fam.load();
    ASSERT_NE(m, nullptr);
    // A non-null dummy value, never dereferenced, shows that a failing init sets the output to
    // null.
    ravlin_vad_session* s = reinterpret_cast<ravlin_vad_session*>(0x1);
    EXPECT_EQ(ravlin_vad_session_init(m, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_session_init(nullptr, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    ravlin_vad_session_params sp;
    ravlin_vad_session_params_init(&sp);
    EXPECT_EQ(sp.struct_size, 16u);
    sp.n_threads = -1;
    EXPECT_EQ(ravlin_vad_session_init(m, &sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    sp.n_threads = 3;
    sp.struct_size = 11;
    EXPECT_EQ(ravlin_vad_session_init(m, &sp, &s), RAVLIN_ERR_STRUCT_SIZE);
    // 12 bytes are accepted although init writes 16, and n_threads is still read from them, as the
    // value 3 in the session confirms.
    sp.struct_size = 12;
    fam.script.vad_reset_throws = true;
    s = reinterpret_cast<ravlin_vad_session*>(0x1);
    // Creating a session includes a reset, so a reset that throws fails the init and leaves no
    // session behind.
    EXPECT_EQ(ravlin_vad_session_init(m, &sp, &s), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("ravlin_vad_session_init: caught backend exception: vad reset failed"));
    fam.script.vad_reset_throws = false;
    ASSERT_EQ(ravlin_vad_session_init(m, &sp, &s), RAVLIN_OK);
    EXPECT_EQ(s->threads, 3);
    EXPECT_EQ(s->model, m);
    ravlin_vad_session_free(s);
    ravlin_vad_info info;
    ravlin_vad_info_init(&info);
    EXPECT_EQ(ravlin_vad_get_info(nullptr, &info), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_vad_get_info(m, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    info.struct_size = 15;
    EXPECT_EQ(ravlin_vad_get_info(m, &info), RAVLIN_ERR_STRUCT_SIZE);
    ravlin_model_free(m);

    // A model without the role, and a metadata-only model.
    RoleFamily other("ecapa_tdnn", RAVLIN_ROLE_LANGUAGE_ID);
    ravlin_model* lm = other.load();
    ASSERT_NE(lm, nullptr);
    // This model loads well but serves another role, which has its own status for both the session
    // and the info call.
    EXPECT_EQ(ravlin_vad_session_init(lm, nullptr, &s), RAVLIN_ERR_ROLE_NOT_SERVED);
    ravlin_vad_info_init(&info);
    EXPECT_EQ(ravlin_vad_get_info(lm, &info), RAVLIN_ERR_ROLE_NOT_SERVED);
    ravlin_model_free(lm);
    RoleFamily meta("silero_vad", RAVLIN_ROLE_VAD);
    ravlin_model* mm = meta.load(true);
    ASSERT_NE(mm, nullptr);
    // Here the role matches but the model was loaded with metadata only, so the status is an
    // invalid argument and not an unserved role.
    EXPECT_EQ(ravlin_vad_session_init(mm, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    ravlin_model_free(mm);
}
