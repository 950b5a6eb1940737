/*
 * Exercises the turn-detection C API against a scripted model family. A test opens the fixture
 * with clip or streaming operations, creates sessions, feeds samples whose values double as the
 * expected probabilities, and reads the outcome back through small copying helpers. The family's
 * script is the shared state: it records what the API passed down, such as clip lengths, frame
 * counts and thread counts, and its hooks inject errors, NaN and exceptions. Model settings have
 * to be in place before the model is loaded, and sessions are freed before their model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/seams/role_families.h"
#include "core/seams/test_files.h"
#include "core/turn.h"
#include "ravlin.h"

using ravlin::TurnModelInfo;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RoleFamily;

namespace {

// The init call has to come first, because ravlin_turn_get_result refuses a record whose
// struct_size is too small. EXPECT is used since gtest's ASSERT macros cannot appear in a function
// that returns a value.
ravlin_turn_result result_of(const ravlin_turn_session* s) {
    ravlin_turn_result r;
    ravlin_turn_result_init(&r);
    EXPECT_EQ(ravlin_turn_get_result(s, &r), RAVLIN_OK);
    return r;
}

// A null pointer becomes an empty vector, so tests can compare "no values" like any other list.
// The length comes from the result record, as the pointer carries none.
std::vector<float> turn_values(const ravlin_turn_session* s) {
    const auto r = result_of(s);
    const float* p = ravlin_turn_probs(s);
    return p ? std::vector<float>(p, p + r.n_probs) : std::vector<float>{};
}

// Speech values have their own count because they lag behind the turn values: one frame fed to
// k_stream gives one turn value and no speech value yet.
std::vector<float> speech_values(const ravlin_turn_session* s) {
    const auto r = result_of(s);
    const float* p = ravlin_turn_speech_probs(s);
    return p ? std::vector<float>(p, p + r.n_speech_probs) : std::vector<float>{};
}

// Frames of 4 samples: sample 0 carries the turn value, sample 1 the speech value.
std::vector<float> frames(std::initializer_list<std::pair<float, float>> values) {
    std::vector<float> pcm;
    // {0.2, 0.6} and {0.8, 0.7} become the eight samples 0.2, 0.6, 0, 0, 0.8, 0.7, 0, 0.
    for (auto [turn, speech] : values) pcm.insert(pcm.end(), {turn, speech, 0.0f, 0.0f});
    return pcm;
}

// Owns one scripted family, one model and the sessions made through session(). A test calls open()
// before session(), and frees for itself whatever it creates by other means.
struct TurnFixture : ::testing::Test {
    RoleFamily fam{"orvik", RAVLIN_ROLE_TURN};
    ravlin_model* model = nullptr;
    std::vector<ravlin_turn_session*> sessions;

    void open(TurnModelInfo info, const ravlin::TurnOps* ops = &RoleFamily::k_turn_stream_ops) {
        // Both the model info and the operations table are set before fam.load(), so that the
        // loaded model sees them.
        fam.script.turn = info;
        fam.family.record.turn_ops = ops;
        model = fam.load();
        ASSERT_NE(model, nullptr);
    }
    ravlin_turn_session* session(int threads = 0) {
        ravlin_turn_session_params p;
        ravlin_turn_session_params_init(&p);
        p.n_threads = threads;
        ravlin_turn_session* s = nullptr;
        EXPECT_EQ(ravlin_turn_session_init(model, &p, &s), RAVLIN_OK);
        // Registered here so that TearDown frees it; a test must not free a session it got from
        // this helper.
        sessions.push_back(s);
        return s;
    }
    void TearDown() override {
        for (auto* s : sessions) ravlin_turn_session_free(s);
        ravlin_model_free(model);
    }
};

// Takes at most 8000 samples, which is 500 ms at 16 samples per millisecond, has no frames and no
// speech output, and uses 0.75 as its own threshold.
const TurnModelInfo k_clip{8000, 0, false, 0, 0.75};
// Has no length cap, uses frames of 4 samples, and delivers speech values 2 frames late; its own
// threshold is 0.5.
const TurnModelInfo k_stream{0, 4, true, 2, 0.5};

}  // namespace

TEST_F(TurnFixture, ClipThresholds) {
    open(k_clip, &RoleFamily::k_turn_clip_ops);
    ravlin_turn_session* s = session();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double threshold;
        float p;
        ravlin_status want;
        bool ended;
    };
    // The comparison is inclusive at both ends of the range: 1.0 against 1.0 and 0.0 against 0.0
    // both end the turn. A negative threshold, even minus infinity, selects the model's 0.75, so
    // 0.75 ends and 0.74 does not. The 0.3 row holds across types because 0.3f widened to double
    // is slightly above 0.3.
    const Case cases[] = {
        {1.0, 1.0f, RAVLIN_OK, true},        {1.0000001, 1.0f, RAVLIN_ERR_INVALID_ARGUMENT, false},
        {std::nan(""), 0.5f, RAVLIN_ERR_INVALID_ARGUMENT, false}, {inf, 0.5f, RAVLIN_ERR_INVALID_ARGUMENT, false},
        {-1.0, 0.75f, RAVLIN_OK, true},      {-inf, 0.74f, RAVLIN_OK, false},
        {0.3, 0.3f, RAVLIN_OK, true},        {0.3, 0.29f, RAVLIN_OK, false},
        {0.0, 0.0f, RAVLIN_OK, true},
    };
    std::vector<float> pcm(100, 0.0f);
    for (const Case& c : cases) {
        // The scripted clip model takes its score from the last sample, so this sets the
        // probability the run will see.
        pcm.back() = c.p;
        ravlin_turn_params p;
        ravlin_turn_params_init(&p);
        p.threshold = c.threshold;
        EXPECT_EQ(ravlin_turn_run(s, pcm.data(), int(pcm.size()), &p), c.want) << c.threshold;
        // A refused run produces no new result to compare.
        if (c.want != RAVLIN_OK) continue;
        const auto r = result_of(s);
        EXPECT_FLOAT_EQ(r.probability, c.p);
        EXPECT_EQ(r.ended, c.ended ? 1 : 0) << c.threshold << " " << c.p;
        // A clip yields a single probability, so there is no per-frame list.
        EXPECT_EQ(r.n_probs, 0);
    }
    ravlin_turn_params p;
    ravlin_turn_params_init(&p);
    p.struct_size = 15;
    EXPECT_EQ(ravlin_turn_run(s, pcm.data(), 100, &p), RAVLIN_ERR_STRUCT_SIZE);
    pcm.back() = 0.8f;
    EXPECT_EQ(ravlin_turn_run(s, pcm.data(), 100, nullptr), RAVLIN_OK);  // the model's 0.75
    EXPECT_EQ(result_of(s).ended, 1);
    double t = 0;
    RoleFamily vad("silero_vad", RAVLIN_ROLE_VAD);
    ravlin_model* vm = vad.load();
    // Null params are acceptable, as the run above shows, so the missing turn role is what causes
    // this refusal.
    EXPECT_EQ(ravlin::resolve_turn_threshold(vm, nullptr, t), RAVLIN_ERR_ROLE_NOT_SERVED);
    ravlin_model_free(vm);
}

TEST_F(TurnFixture, ClipScoresTheLastWindowAndRefusesNonFinite) {
    open(k_clip, &RoleFamily::k_turn_clip_ops);
    ravlin_turn_session* s = session();
    std::vector<float> pcm(10000, 0.0f);
    // With 10000 samples and a limit of 8000, the scored window starts at 10000 - 8000 = 2000.
    // Marking that sample lets the hook prove that the end of the clip was kept and not its
    // beginning.
    pcm[2000] = 0.25f;
    float first_scored = -1;
    fam.script.clip_hook = [&](ravlin_turn_session*, const float* p, int64_t, float* out) {
        first_scored = p[0];
        *out = 0.9f;
        return RAVLIN_OK;
    };
    ASSERT_EQ(ravlin_turn_run(s, pcm.data(), int(pcm.size()), nullptr), RAVLIN_OK);
    EXPECT_EQ(fam.script.clip_lengths, std::vector<int64_t>{8000});
    EXPECT_EQ(first_scored, 0.25f);
    fam.script.clip_hook = [](ravlin_turn_session*, const float*, int64_t, float* out) {
        *out = std::nanf("");
        return RAVLIN_OK;
    };
    // A NaN from the model is reported as a backend error and never reaches the caller as a
    // probability.
    EXPECT_EQ(ravlin_turn_run(s, pcm.data(), 500, nullptr), RAVLIN_ERR_BACKEND);
    // A clip below the limit is passed at its own length, without padding up to 8000.
    EXPECT_EQ(fam.script.clip_lengths.back(), 500);
    const auto r = result_of(s);
    // The first run scored 0.9, so zeros here show that the failed run cleared the earlier result.
    EXPECT_EQ(r.probability, 0.0f);
    EXPECT_EQ(r.ended, 0);
    // Clip models have no streams.
    EXPECT_EQ(ravlin_turn_stream_feed(s, pcm.data(), 4), RAVLIN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(ravlin_turn_stream_flush(s), RAVLIN_ERR_NOT_IMPLEMENTED);
    ravlin_turn_session* batch[] = {s};
    const float* ptrs[] = {pcm.data()};
    const int counts[] = {4};
    EXPECT_EQ(ravlin_turn_stream_feed_batch(batch, ptrs, counts, 1), RAVLIN_ERR_NOT_IMPLEMENTED);
    ravlin_turn_info info;
    ravlin_turn_info_init(&info);
    ASSERT_EQ(ravlin_turn_get_info(model, &info), RAVLIN_OK);
    EXPECT_EQ(info.max_audio_ms, 500);
    EXPECT_EQ(info.frame_samples, 0);
    EXPECT_DOUBLE_EQ(info.threshold, 0.75);
}

TEST_F(TurnFixture, StreamingRunPadsTheLastFrameAndDeliversLaggedSpeech) {
    open(k_stream);
    ravlin_turn_session* s = session();
    auto pcm = frames({{0.2f, 0.6f}, {0.8f, 0.7f}});
    // Keeps the 0.8 and 0.7 of the second frame and cuts only its two zeros, so zero padding
    // rebuilds the same frame and the expected values stay exact.
    pcm.resize(6);  // one and a half frames
    ASSERT_EQ(ravlin_turn_run(s, pcm.data(), int(pcm.size()), nullptr), RAVLIN_OK);
    EXPECT_EQ(turn_values(s), (std::vector<float>{0.2f, 0.8f}));
    // Both speech values arrive within the run although they lag by two frames, because the run
    // ends by stepping two extra frames.
    EXPECT_EQ(speech_values(s), (std::vector<float>{0.6f, 0.7f}));
    const auto r = result_of(s);
    EXPECT_FLOAT_EQ(r.probability, 0.8f);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(fam.script.step_frames, (std::vector<int>{1, 1, 2}));  // whole frame, padded half, lookahead tail
    ravlin_turn_info info;
    ravlin_turn_info_init(&info);
    ASSERT_EQ(ravlin_turn_get_info(model, &info), RAVLIN_OK);
    EXPECT_EQ(info.frame_samples, 4);
    EXPECT_EQ(info.has_speech_probs, 1);
    EXPECT_EQ(info.max_audio_ms, 0);
    info.struct_size = 31;
    EXPECT_EQ(ravlin_turn_get_info(model, &info), RAVLIN_ERR_STRUCT_SIZE);
}

TEST_F(TurnFixture, StreamFeedsAndFlush) {
    open(k_stream);
    ravlin_turn_session* s = session();
    const auto pcm = frames({{0.1f, 0.5f}, {0.2f, 0.6f}, {0.9f, 0.7f}});
    ASSERT_EQ(ravlin_turn_stream_feed(s, pcm.data(), 6), RAVLIN_OK);  // one frame and a half
    auto r = result_of(s);
    // Feeding fills the per-frame values but gives no verdict: probability stays 0 even though the
    // frame scored 0.1.
    EXPECT_EQ(r.probability, 0.0f);
    EXPECT_EQ(r.ended, 0);
    EXPECT_EQ(turn_values(s), std::vector<float>{0.1f});
    EXPECT_TRUE(speech_values(s).empty());  // placeholder
    // An empty feed is valid. It clears the previous values, and first_frame moves to 1, the index
    // of the next frame to be stepped.
    ASSERT_EQ(ravlin_turn_stream_feed(s, nullptr, 0), RAVLIN_OK);
    EXPECT_TRUE(turn_values(s).empty());
    EXPECT_EQ(result_of(s).first_frame, 1);
    // The 2 carried samples plus these 6 make 8, exactly frames 1 and 2, so nothing is left over.
    ASSERT_EQ(ravlin_turn_stream_feed(s, pcm.data() + 6, 6), RAVLIN_OK);
    r = result_of(s);
    EXPECT_EQ(r.first_frame, 1);
    // Stepping frame 2 delivers the speech value of frame 2 - 2 = 0, so the two lists start at
    // different frames.
    EXPECT_EQ(r.speech_first_frame, 0);
    EXPECT_EQ(turn_values(s), (std::vector<float>{0.2f, 0.9f}));
    EXPECT_EQ(speech_values(s), std::vector<float>{0.5f});
    ASSERT_EQ(ravlin_turn_stream_flush(s), RAVLIN_OK);  // nothing carried: only the lookahead tail
    r = result_of(s);
    // Three frames have been stepped, so first_frame is 3 with no turn values behind it, while
    // speech resumes at 3 - 2 = 1 and brings the values of frames 1 and 2.
    EXPECT_EQ(r.first_frame, 3);
    EXPECT_EQ(r.speech_first_frame, 1);
    EXPECT_TRUE(turn_values(s).empty());
    EXPECT_EQ(speech_values(s), (std::vector<float>{0.6f, 0.7f}));
    // A new stream starts at frame 0.
    ASSERT_EQ(ravlin_turn_stream_feed(s, pcm.data(), 4), RAVLIN_OK);
    EXPECT_EQ(result_of(s).first_frame, 0);
    // Argument checks.
    EXPECT_EQ(ravlin_turn_stream_feed(s, nullptr, 4), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_stream_feed(s, pcm.data(), -1), RAVLIN_ERR_INVALID_ARGUMENT);
    std::vector<float> bad(4, std::nanf(""));
    EXPECT_EQ(ravlin_turn_stream_feed(s, bad.data(), 4), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_run(s, bad.data(), 4, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // Unlike a feed, a whole run needs at least one sample.
    EXPECT_EQ(ravlin_turn_run(s, pcm.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_stream_flush(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_turn_result rr;
    ravlin_turn_result_init(&rr);
    rr.struct_size = 47;
    EXPECT_EQ(ravlin_turn_get_result(s, &rr), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_turn_get_result(nullptr, &rr), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST_F(TurnFixture, BatchRefusesBeforeTouchingAnySession) {
    open(k_stream);
    ravlin_turn_session* a = session();
    ravlin_turn_session* b = session();
    const auto pcm = frames({{0.1f, 0.5f}});
    // Gives session a a visible value first; a refused batch that had already begun its work would
    // clear it.
    ASSERT_EQ(ravlin_turn_stream_feed(a, pcm.data(), 4), RAVLIN_OK);
    ravlin_model* other_model = fam.load();
    ravlin_turn_session* other = nullptr;
    ASSERT_EQ(ravlin_turn_session_init(other_model, nullptr, &other), RAVLIN_OK);
    const float* ptrs[] = {pcm.data(), pcm.data()};
    const int counts[] = {4, 4};
    const int negative[] = {4, -1};
    const float* null_pcm[] = {pcm.data(), nullptr};
    struct Case {
        const char* what;
        std::vector<ravlin_turn_session*> list;
        const float* const* pcm;
        const int* counts;
    };
    const Case cases[] = {
        {"twice", {a, a}, ptrs, counts},         {"two models", {a, other}, ptrs, counts},
        {"null session", {a, nullptr}, ptrs, counts}, {"negative count", {a, b}, ptrs, negative},
        {"null pcm", {a, b}, null_pcm, counts},
    };
    // Single steps and batched steps are recorded separately, so the sum catches work done by
    // either route.
    const size_t steps = fam.script.step_frames.size() + fam.script.batch_calls.size();
    for (const Case& c : cases)
        EXPECT_EQ(ravlin_turn_stream_feed_batch(c.list.data(), c.pcm, c.counts, 2), RAVLIN_ERR_INVALID_ARGUMENT)
            << c.what;
    ravlin_turn_session* one[] = {a};
    EXPECT_EQ(ravlin_turn_stream_feed_batch(one, ptrs, counts, 0), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_stream_feed_batch(nullptr, ptrs, counts, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_stream_feed_batch(one, nullptr, counts, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_turn_stream_feed_batch(one, ptrs, nullptr, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fam.script.step_frames.size() + fam.script.batch_calls.size(), steps);
    // The 0.1 from the first feed is still readable, so validation ran before results were
    // cleared.
    EXPECT_EQ(turn_values(a), std::vector<float>{0.1f});  // untouched
    // This session was not made through session(), so TearDown does not know it; it has to go
    // before its own model.
    ravlin_turn_session_free(other);
    ravlin_model_free(other_model);
}

TEST_F(TurnFixture, BatchStepsFramesTogether) {
    open(k_stream);
    ravlin_turn_session* a = session(3);
    ravlin_turn_session* b = session(7);
    const auto pa = frames({{0.1f, 0.4f}, {0.2f, 0.5f}, {0.3f, 0.6f}});
    const auto pb = frames({{0.9f, 0.8f}});
    ravlin_turn_session* list[] = {a, b};
    const float* ptrs[] = {pa.data(), pb.data()};
    const int counts[] = {12, 6};  // b keeps 2 samples
    ASSERT_EQ(ravlin_turn_stream_feed_batch(list, ptrs, counts, 2), RAVLIN_OK);
    using Group = std::vector<const ravlin_turn_session*>;
    // Frames are stepped in rounds. Both sessions have a first frame, so round one holds a and b;
    // rounds two and three hold only a, which has three frames.
    EXPECT_EQ(fam.script.batch_calls, (std::vector<Group>{{a, b}, {a}, {a}}));
    // The first session's count, 3, serves each round, and b's 7 is not used.
    EXPECT_EQ(fam.script.batch_threads, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(turn_values(a), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // Three frames with a lookahead of 2 leave 3 - 2 = 1 speech value, the one for frame 0.
    EXPECT_EQ(speech_values(a), std::vector<float>{0.4f});  // two placeholders dropped
    EXPECT_EQ(turn_values(b), std::vector<float>{0.9f});
    EXPECT_TRUE(speech_values(b).empty());
    EXPECT_EQ(b->pending.size(), 2u);
    EXPECT_EQ(result_of(b).probability, 0.0f);
}

TEST_F(TurnFixture, BatchWithoutBatchedStepLendsAndRestoresThreads) {
    open(k_stream, &RoleFamily::k_turn_stream_ops_no_batch);
    ravlin_turn_session* a = session(3);
    ravlin_turn_session* b = session(7);
    const auto pcm = frames({{0.1f, 0.4f}, {0.2f, 0.5f}});
    ravlin_turn_session* list[] = {a, b};
    const float* ptrs[] = {pcm.data(), pcm.data()};
    const int counts[] = {8, 4};
    ASSERT_EQ(ravlin_turn_stream_feed_batch(list, ptrs, counts, 2), RAVLIN_OK);
    // Without a batched step, each session's frames go down in one call of its own: two for a,
    // then one for b.
    EXPECT_EQ(fam.script.step_frames, (std::vector<int>{2, 1}));
    // Session b is stepped with a's 3 threads; the next check shows its own 7 restored.
    EXPECT_EQ(fam.script.step_threads, (std::vector<int>{3, 3}));
    EXPECT_EQ(b->threads, 7);
    EXPECT_EQ(turn_values(b), std::vector<float>{0.1f});
    // A step that throws still gives the session its own thread count back.
    fam.script.step_hook = [](ravlin_turn_session* s, int) -> ravlin_status {
        // The condition relies on the successful feed above, which left frames_stepped over zero.
        if (s->threads == 3 && s->frames_stepped > 0) throw std::runtime_error("step failed");
        return RAVLIN_OK;
    };
    LogCapture log;
    EXPECT_EQ(ravlin_turn_stream_feed_batch(list, ptrs, counts, 2), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_turn_stream_feed_batch: caught backend exception: step failed"));
    EXPECT_EQ(a->threads, 3);
    EXPECT_EQ(b->threads, 7);
    // The failure cleared both sessions and reset both streams.
    for (auto* s : {a, b}) {
        EXPECT_TRUE(turn_values(s).empty());
        EXPECT_EQ(s->frames_stepped, 0);
        EXPECT_TRUE(s->pending.empty());
    }
}

TEST_F(TurnFixture, FailedResetsAreOwedToTheNextCall) {
    open(k_stream);
    ravlin_turn_session* a = session();
    ravlin_turn_session* b = session();
    const auto pcm = frames({{0.1f, 0.4f}});
    LogCapture log;
    fam.script.step_hook = [](ravlin_turn_session*, int) { return RAVLIN_ERR_ABORTED; };
    fam.script.turn_reset_throws = true;
    ravlin_turn_session* list[] = {a, b};
    const float* ptrs[] = {pcm.data(), pcm.data()};
    const int counts[] = {4, 4};
    // The step's own error is returned; the exception from the cleanup reset is logged and does
    // not replace it.
    EXPECT_EQ(ravlin_turn_stream_feed_batch(list, ptrs, counts, 2), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(log.contains("ravlin_turn_cleanup: caught backend exception during teardown: turn reset failed"));
    // The flag records that the family's state was not reset, so the session must not step until
    // that has been made good.
    EXPECT_TRUE(a->reset_pending);
    EXPECT_TRUE(b->reset_pending);
    fam.script.step_hook = nullptr;
    fam.script.turn_reset_throws = false;
    const int resets = fam.script.turn_resets;
    ASSERT_EQ(ravlin_turn_stream_feed(a, pcm.data(), 4), RAVLIN_OK);
    // Exactly one more reset: the owed one, carried out before the frame is stepped.
    EXPECT_EQ(fam.script.turn_resets, resets + 1);
    EXPECT_FALSE(a->reset_pending);
    fam.script.turn_reset_throws = true;
    ravlin_turn_stream_reset(a);
    EXPECT_TRUE(log.contains("ravlin_turn_stream_reset: caught backend exception during teardown: turn reset failed"));
    EXPECT_TRUE(a->reset_pending);
    EXPECT_EQ(turn_values(a), std::vector<float>{0.1f});  // the last values stay readable
    // A session whose first reset throws is never handed out.
    ravlin_turn_session* s = reinterpret_cast<ravlin_turn_session*>(0x1);
    EXPECT_EQ(ravlin_turn_session_init(model, nullptr, &s), RAVLIN_ERR_BACKEND);
    // The pointer held 0x1 before the call, so null proves that init wrote to it on failure.
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("ravlin_turn_session_init: caught backend exception: turn reset failed"));
    // Must be off again, or the next init calls could fail for the reset and not for their
    // parameters.
    fam.script.turn_reset_throws = false;
    ravlin_turn_session_params sp;
    ravlin_turn_session_params_init(&sp);
    sp.struct_size = 11;
    EXPECT_EQ(ravlin_turn_session_init(model, &sp, &s), RAVLIN_ERR_STRUCT_SIZE);
    sp.struct_size = 16;
    sp.n_threads = -2;
    EXPECT_EQ(ravlin_turn_session_init(model, &sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
}
