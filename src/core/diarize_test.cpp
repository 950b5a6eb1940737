/*
 * Checks speaker diarization at two levels: the builder that turns frame-by-speaker probabilities
 * into timed segments, and the C session calls that publish those segments. The session tests run
 * no real inference: a scripted family returns chosen probability blocks, statuses or exceptions,
 * and the tests read back what the getters then report. Helpers reduce segments to plain tuples so
 * that whole lists compare in one assertion. Script changes take effect on an already loaded
 * model, so a test can alter the family's behaviour between calls. Streams follow the order begin,
 * feed, flush, and a failed call, a reset or an offline run also ends one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "core/diarize.h"
#include "core/seams/role_families.h"
#include "core/seams/test_files.h"
#include "ravlin.h"

using ravlin::DiarizeSegmentBuilder;
using ravlin::SpeakerSegmentEntry;
using ravlin::test_seams::diarize_block;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RoleFamily;

namespace {

using Seg = std::tuple<int64_t, int64_t, int32_t>;  // start ms, end ms, speaker

// Checks that p is NaN and then drops it, because NaN compares unequal to itself and would make
// any comparison of full segments fail.
std::vector<Seg> tuples(const std::vector<SpeakerSegmentEntry>& v) {
    std::vector<Seg> out;
    for (const auto& s : v) {
        EXPECT_TRUE(std::isnan(s.p));
        out.emplace_back(s.t0_ms, s.t1_ms, s.speaker);
    }
    return out;
}

std::vector<Seg> segments(const std::vector<float>& probs, int32_t speakers, double frame_ms) {
    std::vector<SpeakerSegmentEntry> out;
    // With zero speakers the frame count is set to 0 instead of dividing by zero.
    const int32_t frames = speakers ? int32_t(probs.size() / size_t(speakers)) : 0;
    EXPECT_EQ(ravlin::probs_to_segments(probs, frames, speakers, frame_ms, out), RAVLIN_OK);
    return tuples(out);
}

// Reads segments back through the public getters. Each record is initialised first because the
// getter refuses one whose struct_size is too small.
std::vector<Seg> session_segments(const ravlin_diarize_session* s) {
    std::vector<Seg> out;
    for (int i = 0; i < ravlin_diarize_n_segments(s); ++i) {
        ravlin_speaker_segment seg;
        ravlin_speaker_segment_init(&seg);
        EXPECT_EQ(ravlin_diarize_get_segment(s, i, &seg), RAVLIN_OK);
        EXPECT_TRUE(std::isnan(seg.p));
        out.emplace_back(seg.t0_ms, seg.t1_ms, seg.speaker_id);
    }
    return out;
}

// Also checks that the segment count in the result record agrees with the separate count getter,
// so each use of this helper tests both.
int64_t processed(const ravlin_diarize_session* s) {
    ravlin_diarize_result r;
    ravlin_diarize_result_init(&r);
    EXPECT_EQ(ravlin_diarize_get_result(s, &r), RAVLIN_OK);
    EXPECT_EQ(r.n_segments, ravlin_diarize_n_segments(s));
    return r.processed_ms;
}

}  // namespace

TEST(DiarizeSegments, ThresholdRunsAndGrouping) {
    const float nan = std::nanf("");
    // Two speakers, frame-major; 80 ms frames.
    const std::vector<float> probs = {
        0.5f,       0.9f,  // frame 0: exactly 0.5 is silence
        0.5000001f, 0.9f,  // frame 1: speaker 1 opens
        0.9f,       0.1f,  // frame 2: speaker 2 closes at 160 ms
        0.2f,       nan,   // frame 3: speaker 1 closes at 240 ms; NaN is silence
        0.7f,       0.6f,  // frame 4: both open, to the end
    };
    // Segments come out grouped by speaker and then by time, not by start time overall: speaker
    // 2's segment at 0 ms follows speaker 1's at 320 ms. Speaker 1 is above 0.5 in frames 1 and 2,
    // which gives 1 * 80 = 80 to 3 * 80 = 240.
    EXPECT_EQ(segments(probs, 2, 80.0),
              (std::vector<Seg>{{80, 240, 1}, {320, 400, 1}, {0, 160, 2}, {320, 400, 2}}));
    // Rounding half away from zero.
    EXPECT_EQ(segments({0.9f, 0.9f, 0.1f}, 1, 12.5), (std::vector<Seg>{{0, 25, 1}}));
    // Frame 1 starts at 12.5 ms and must give 13. Truncation or rounding half to even would give
    // 12.
    EXPECT_EQ(segments({0.1f, 0.9f}, 1, 12.5), (std::vector<Seg>{{13, 25, 1}}));
    EXPECT_TRUE(segments({}, 2, 80.0).empty());
}

// Splitting the frames over several pushes must give the same segments as one block, so open runs
// have to carry over from one push to the next.
TEST(DiarizeSegments, IncrementalBuilderMatchesOneShot) {
    DiarizeSegmentBuilder b;
    std::vector<float> one = {0.9f, 0.1f, 0.9f, 0.8f};
    // Frame 0 is {0.9, 0.1} and frame 1 is {0.9, 0.8}, so speaker 1 opens at 0 ms and speaker 2 at
    // 40 ms, and neither has closed when the block ends.
    ASSERT_EQ(b.push(one.data(), one.size(), 2, 2, 40.0), RAVLIN_OK);
    std::vector<SpeakerSegmentEntry> snap;
    // A snapshot does not close the open runs: further down, speaker 2's segment still grows from
    // 80 to 120 ms.
    b.snapshot(snap);
    EXPECT_EQ(tuples(snap), (std::vector<Seg>{{0, 80, 1}, {40, 80, 2}}));  // open ones end at end_ms
    // A block with no speakers before the first real one only advances time.
    DiarizeSegmentBuilder late;
    // Neither the speaker count nor the frame duration is known yet, and a duration of 0 is
    // accepted here. The three frames get their length from the next block: 3 * 40 = 120 ms of
    // offset, and 5 * 40 = 200 ms at the end.
    ASSERT_EQ(late.push(nullptr, 0, 3, 0, 0.0), RAVLIN_OK);
    ASSERT_EQ(late.push(one.data(), one.size(), 2, 2, 40.0), RAVLIN_OK);
    EXPECT_EQ(late.end_ms(), 200);
    late.close();
    snap.clear();
    late.snapshot(snap);
    EXPECT_EQ(tuples(snap), (std::vector<Seg>{{120, 200, 1}, {160, 200, 2}}));
    std::vector<float> two = {0.1f, 0.9f};
    // Frame 2 closes speaker 1 at 80 ms and keeps speaker 2 open until 120 ms.
    ASSERT_EQ(b.push(two.data(), two.size(), 1, 2, 40.0), RAVLIN_OK);
    ASSERT_EQ(b.push(nullptr, 0, 0, 0, 0.0), RAVLIN_OK);  // an empty block changes nothing
    // Only speaker 2 is still open here, yet 2 comes back, so the value is not the number of runs
    // closed by this call.
    EXPECT_EQ(b.close(), 2);
    snap.clear();
    b.snapshot(snap);
    EXPECT_EQ(tuples(snap), (std::vector<Seg>{{0, 80, 1}, {40, 120, 2}}));
    // Reset must drop the per-speaker open starts along with the frame count, or a run from the
    // old stream could leak into the next one.
    b.reset();
    EXPECT_EQ(b.frames, 0);
    EXPECT_TRUE(b.open_start.empty());
}

TEST(DiarizeSegments, MalformedBlocksAreRefused) {
    LogCapture log;
    const std::vector<float> four(4, 0.9f), six(6, 0.9f);
    // The probabilities are held by pointer and reference, so the vectors above must outlive the
    // table. A null first means that the bad block is the first one the builder sees.
    struct Case {
        const char* what;
        const std::vector<float>* first;  // pushed before, 2 speakers
        const std::vector<float>& probs;
        int32_t frames, speakers;
        double ms;
    };
    // Two rows have a value count that matches frames * speakers and so need a check of their own:
    // -2 * -2 is 4, the number of values given, and 2 * 3 is 6 but conflicts with the two speakers
    // already fixed by the first block.
    const Case cases[] = {
        {"too few values", nullptr, four, 3, 2, 80.0},
        {"too many values", nullptr, six, 2, 2, 80.0},
        {"negative frames", nullptr, four, -2, -2, 80.0},
        {"speaker count changes", &four, six, 2, 3, 80.0},
        {"speakers vanish", &four, four, 4, 0, 80.0},
        {"NaN frame duration", nullptr, four, 2, 2, std::nan("")},
        {"zero frame duration", nullptr, four, 2, 2, 0.0},
    };
    for (const Case& c : cases) {
        DiarizeSegmentBuilder b;
        if (c.first) {
            ASSERT_EQ(b.push(c.first->data(), c.first->size(), 2, 2, 80.0), RAVLIN_OK);
        }
        // A refused block must leave the time position where it was, whether that is 0 or the 2
        // frames pushed before.
        const int64_t frames = b.frames;
        // Without this, a message logged by an earlier row would satisfy the check for the current
        // one.
        log.clear();
        EXPECT_EQ(b.push(c.probs.data(), c.probs.size(), c.frames, c.speakers, c.ms, "t"), RAVLIN_ERR_BACKEND)
            << c.what;
        EXPECT_EQ(b.frames, frames) << c.what;
        EXPECT_TRUE(log.contains("t: malformed probability block")) << c.what;
    }
    std::vector<SpeakerSegmentEntry> out;
    // The one-shot function refuses the same kind of mismatch, 4 values for 3 * 2, and hands out
    // no partial segments.
    EXPECT_EQ(ravlin::probs_to_segments(four, 3, 2, 80.0, out), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(out.empty());
}

namespace {

struct DiarizeFixture : ::testing::Test {
    RoleFamily fam{"sortformer", RAVLIN_ROLE_DIARIZATION};
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so both pointers start as null
    // and are never read uninitialised.
    ravlin_model* model = nullptr;
    ravlin_diarize_session* s = nullptr;
    std::vector<float> pcm = std::vector<float>(16000, 0.0f);

    void SetUp() override {
        // Three frames of two speakers: {0.9, 0.1}, {0.9, 0.8}, {0.1, 0.8}. Speaker 1 holds frames
        // 0 and 1, speaker 2 frames 1 and 2, so the two overlap in frame 1.
        fam.script.run_block = diarize_block({0.9f, 0.1f, 0.9f, 0.8f, 0.1f, 0.8f}, 2);
        fam.family.script.accepted_ext[RAVLIN_EXT_SLOT_DIARIZE] = {RAVLIN_EXT_TAG('S', 'F', 'D', 'R')};
        model = fam.load();
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(ravlin_diarize_session_init(model, nullptr, &s), RAVLIN_OK);
    }
    void TearDown() override {
        // The session was created from the model, so it is released first.
        ravlin_diarize_session_free(s);
        ravlin_model_free(model);
    }
};

}  // namespace

TEST_F(DiarizeFixture, OfflineRunAndGetters) {
    // One sample short of a full second, so that the millisecond conversion leaves a remainder.
    ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), 15999, nullptr), RAVLIN_OK);
    EXPECT_EQ(session_segments(s), (std::vector<Seg>{{0, 160, 1}, {80, 240, 2}}));
    // The quotient 999.9375 is truncated, not rounded to 1000. The time comes from the samples
    // given, not from the last segment, which ends at 240 ms.
    EXPECT_EQ(processed(s), 999);  // 15999 / 16
    ravlin_speaker_segment seg;
    // Two segments exist, so -1 and 2 lie just outside the valid indices. The fields are filled
    // with 5 first to prove that a refused call overwrites them with zeros, including p, which is
    // NaN in a real segment.
    for (int bad : {-1, 2}) {
        ravlin_speaker_segment_init(&seg);
        seg.t0_ms = seg.t1_ms = 5;
        seg.speaker_id = 5;
        seg.p = 5.0f;
        EXPECT_EQ(ravlin_diarize_get_segment(s, bad, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 0);
        EXPECT_EQ(seg.speaker_id, 0);
        EXPECT_EQ(seg.p, 0.0f);
    }
    EXPECT_EQ(ravlin_diarize_get_segment(nullptr, 0, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    seg.struct_size = 31;
    EXPECT_EQ(ravlin_diarize_get_segment(s, 0, &seg), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(ravlin_diarize_get_segment(s, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_diarize_result r;
    ravlin_diarize_result_init(&r);
    r.struct_size = 19;
    EXPECT_EQ(ravlin_diarize_get_result(s, &r), RAVLIN_ERR_STRUCT_SIZE);
    // 20 is the smallest size accepted for this record, as 19 was refused just above.
    r.struct_size = 20;
    EXPECT_EQ(ravlin_diarize_get_result(s, &r), RAVLIN_OK);
    EXPECT_EQ(r.processed_ms, 999);
    EXPECT_EQ(ravlin_diarize_get_result(nullptr, &r), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_n_segments(nullptr), 0);
    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_diarize_get_timings(s, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 5.0f);
    ravlin_diarize_info info;
    ravlin_diarize_info_init(&info);
    ASSERT_EQ(ravlin_diarize_get_info(model, &info), RAVLIN_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.max_speakers, 2);
    EXPECT_EQ(info.supports_streaming, 1);
    info.struct_size = 15;
    EXPECT_EQ(ravlin_diarize_get_info(model, &info), RAVLIN_ERR_STRUCT_SIZE);
    // Run refusals and failures.
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_run(s, nullptr, 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    // Index 3 lies within the 10 samples passed, so the run meets the NaN. It is put back to zero
    // because the later runs use the same buffer.
    pcm[3] = std::nanf("");
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 10, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    pcm[3] = 0.0f;
    fam.script.run_block = diarize_block({0.9f, 0.1f, 0.9f}, 2);  // 3 values for 2 speakers
    // Two frames of two speakers need 4 values and the block holds 3, so the builder refuses it.
    fam.script.run_block.n_frames = 2;
    LogCapture log;
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, nullptr), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_diarize_run: malformed probability block"));
    // A failed run also discards the earlier good result: the two segments and 999 ms are gone,
    // not left behind as stale data.
    EXPECT_EQ(ravlin_diarize_n_segments(s), 0);
    EXPECT_EQ(processed(s), 0);
    // A status returned by the family reaches the caller unchanged, unlike a malformed block,
    // which becomes a backend error.
    fam.script.diarize_hook = [](ravlin_diarize_session*) { return RAVLIN_ERR_ABORTED; };
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, nullptr), RAVLIN_ERR_ABORTED);
}

TEST_F(DiarizeFixture, ParamsAndExtensions) {
    ravlin_diarize_params p;
    ravlin_diarize_params_init(&p);
    EXPECT_EQ(p.struct_size, 16u);
    ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_OK);
    EXPECT_EQ(fam.script.validate_calls, 0);  // no extension: no validation
    p.struct_size = 15;
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_STRUCT_SIZE);
    // Beginning a stream applies the same parameter checks as an offline run.
    EXPECT_EQ(ravlin_diarize_stream_begin(s, &p), RAVLIN_ERR_STRUCT_SIZE);
    p.struct_size = 16;
    ravlin_sortformer_diarize_ext sf;
    ravlin_sortformer_diarize_ext_init(&sf);
    ravlin_nemotron3_diar_diarize_ext n3;
    ravlin_nemotron3_diar_diarize_ext_init(&n3);
    p.ext = &n3;  // a kind this family does not take
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    // The extension kind is checked before the family's own validation, which is therefore not
    // called.
    EXPECT_EQ(fam.script.validate_calls, 0);
    p.ext = &sf;
    // The extension carries its own struct_size, which is checked apart from that of the
    // parameters.
    sf.struct_size = 8;
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_STRUCT_SIZE);
    sf.struct_size = sizeof sf;
    // The cast relies on the kind check having passed already, so that only a sortformer extension
    // gets this far.
    fam.script.validate_hook = [](const ravlin_diarize_params& q) {
        return static_cast<const ravlin_sortformer_diarize_ext*>(q.ext)->preset > 3 ? RAVLIN_ERR_INVALID_ARGUMENT
                                                                                    : RAVLIN_OK;
    };
    sf.preset = 4;
    EXPECT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_stream_begin(s, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    sf.preset = 2;
    ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, &p), RAVLIN_OK);
    // The family receives the caller's own extension pointer, not a copy.
    EXPECT_EQ(fam.script.seen_ext.back(), &sf);
    // The three calls are the run and the begin with preset 4 and the run with preset 2. The wrong
    // kind and the short struct_size were refused before validation.
    EXPECT_EQ(fam.script.validate_calls, 3);
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);  // the default record reaches the family
    EXPECT_EQ(fam.script.seen_ext.back(), nullptr);
}

TEST_F(DiarizeFixture, StreamPublishesOpenSegmentsAndFlushCloses) {
    // Each feed takes the next block: two frames, then one, then none. With the flush block,
    // speaker 1 is active in frames 0 to 2 and speaker 2 in frame 1 only.
    fam.script.feed_blocks = {diarize_block({0.9f, 0.1f, 0.9f, 0.9f}, 2), diarize_block({0.9f, 0.2f}, 2),
                              diarize_block({}, 0)};
    fam.script.flush_block = diarize_block({0.1f, 0.1f}, 2);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 10), RAVLIN_ERR_INVALID_ARGUMENT);  // before begin
    EXPECT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, nullptr), RAVLIN_OK);
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    EXPECT_EQ(ravlin_diarize_n_segments(s), 0);  // begin clears the run's result
    ASSERT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 3000), RAVLIN_OK);
    EXPECT_EQ(session_segments(s), (std::vector<Seg>{{0, 160, 1}, {80, 160, 2}}));
    // While the stream runs, the time counts decoded frames, 2 * 80 = 160, and not the samples
    // fed, which would give 3000 / 16 = 187.
    EXPECT_EQ(processed(s), 160);
    ASSERT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 3000), RAVLIN_OK);
    // Speaker 1's open segment grows in place from 160 to 240 ms instead of being split at the
    // block border, while speaker 2 closes at 160.
    EXPECT_EQ(session_segments(s), (std::vector<Seg>{{0, 240, 1}, {80, 160, 2}}));
    EXPECT_EQ(processed(s), 240);
    ASSERT_EQ(ravlin_diarize_stream_feed(s, nullptr, 0), RAVLIN_OK);  // accepted, the family is called
    EXPECT_EQ(fam.script.feed_lengths, (std::vector<int>{3000, 3000, 0}));
    EXPECT_EQ(processed(s), 240);
    ASSERT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_OK);
    EXPECT_EQ(session_segments(s), (std::vector<Seg>{{0, 240, 1}, {80, 160, 2}}));
    EXPECT_EQ(processed(s), 375);  // all fed samples / 16, past the last segment
    // Flushing resets the family's stream state exactly once. The begin that followed the offline
    // run added no reset.
    EXPECT_EQ(fam.script.stream_resets, 1);
    EXPECT_FALSE(s->stream_active);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 10), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_n_segments(s), 2);  // still readable
}

TEST_F(DiarizeFixture, StreamFailuresEndTheStream) {
    LogCapture log;
    // Both blocks hold one complete frame. The second is refused only because the stream already
    // has two speakers and it brings three.
    fam.script.feed_blocks = {diarize_block({0.9f, 0.9f}, 2), diarize_block({0.9f, 0.9f, 0.9f}, 3)};
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    ASSERT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_OK);
    EXPECT_EQ(ravlin_diarize_n_segments(s), 2);
    // The second block has another speaker count.
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_diarize_stream_feed: malformed probability block"));
    // A failed feed withdraws the segments published so far, whereas a reset by the caller keeps
    // them.
    EXPECT_EQ(ravlin_diarize_n_segments(s), 0);
    EXPECT_EQ(processed(s), 0);
    EXPECT_EQ(fam.script.stream_resets, 1);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_ERR_INVALID_ARGUMENT);
    // A family status ends it too, and a reset that throws during cleanup is logged.
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    fam.script.diarize_hook = [](ravlin_diarize_session*) { return RAVLIN_ERR_ABORTED; };
    // The failing reset must neither replace the status that ended the stream nor leave the stream
    // active.
    fam.script.stream_reset_throws = true;
    EXPECT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(log.contains("ravlin_diarize_stream_cleanup: caught backend exception during teardown: stream reset failed"));
    EXPECT_FALSE(s->stream_active);
    // The hook is in place before begin, which still succeeds, so it first fires in the feed. The
    // exception becomes a status there, with its text going to the log.
    fam.script.diarize_hook = [](ravlin_diarize_session*) -> ravlin_status { throw std::runtime_error("gone"); };
    fam.script.stream_reset_throws = false;
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_diarize_stream_feed: caught backend exception: gone"));
    fam.script.diarize_hook = nullptr;
    // The public reset: nothing when idle; the last result stays.
    const int resets = fam.script.stream_resets;
    ravlin_diarize_stream_reset(s);
    EXPECT_EQ(fam.script.stream_resets, resets);
    fam.script.feed_blocks = {diarize_block({0.9f, 0.9f}, 2)};
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    ASSERT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_OK);
    fam.script.stream_reset_throws = true;
    ravlin_diarize_stream_reset(s);
    // The public reset logs under its own name, while the teardown inside a failing call logs as
    // stream_cleanup.
    EXPECT_TRUE(log.contains("ravlin_diarize_stream_reset: caught backend exception during teardown: stream reset failed"));
    EXPECT_FALSE(s->stream_active);
    EXPECT_EQ(ravlin_diarize_n_segments(s), 2);
    fam.script.stream_reset_throws = false;
    // A run ends a running stream.
    ASSERT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_OK);
    // The counter is compared with its value just before the run, since the earlier steps have
    // already raised it.
    const int before = fam.script.stream_resets;
    ASSERT_EQ(ravlin_diarize_run(s, pcm.data(), 16000, nullptr), RAVLIN_OK);
    EXPECT_EQ(fam.script.stream_resets, before + 1);
    EXPECT_FALSE(s->stream_active);
    // Feed argument checks.
    EXPECT_EQ(ravlin_diarize_stream_feed(s, nullptr, 10), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), -1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_stream_begin(nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_diarize_stream_flush(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(DiarizeSession, InitAndOfflineOnlyModels) {
    RoleFamily fam("nemotron3_diar", RAVLIN_ROLE_DIARIZATION);
    // The offline-only table is put in before loading, and the model then reports no streaming
    // support.
    fam.family.record.diarize_ops = &RoleFamily::k_diarize_offline_ops;
    ravlin_model* m = fam.load();
    ASSERT_NE(m, nullptr);
    ravlin_diarize_info info;
    ravlin_diarize_info_init(&info);
    ASSERT_EQ(ravlin_diarize_get_info(m, &info), RAVLIN_OK);
    EXPECT_EQ(info.supports_streaming, 0);
    // An arbitrary non-null value that is never dereferenced. It shows that a failed init
    // overwrites the output with null.
    ravlin_diarize_session* s = reinterpret_cast<ravlin_diarize_session*>(0x1);
    ravlin_diarize_session_params sp;
    ravlin_diarize_session_params_init(&sp);
    sp.struct_size = 11;
    EXPECT_EQ(ravlin_diarize_session_init(m, &sp, &s), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(s, nullptr);
    sp.struct_size = 12;
    sp.n_threads = -1;
    EXPECT_EQ(ravlin_diarize_session_init(m, &sp, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    sp.n_threads = 4;
    ASSERT_EQ(ravlin_diarize_session_init(m, &sp, &s), RAVLIN_OK);
    EXPECT_EQ(s->threads, 4);
    std::vector<float> pcm(100, 0.0f);
    // Missing streaming support is reported ahead of the stream state: a feed without a begin
    // gives an invalid argument on a streaming family, but not here.
    EXPECT_EQ(ravlin_diarize_stream_begin(s, nullptr), RAVLIN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(ravlin_diarize_stream_feed(s, pcm.data(), 100), RAVLIN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(ravlin_diarize_stream_flush(s), RAVLIN_ERR_NOT_IMPLEMENTED);
    ravlin_diarize_stream_reset(s);
    ravlin_diarize_session_free(s);
    ravlin_model_free(m);
    ravlin_model* meta = fam.load(true);
    ASSERT_NE(meta, nullptr);
    // This model loads, yet no session can be created on it, although it has the right role.
    EXPECT_EQ(ravlin_diarize_session_init(meta, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_model_free(meta);
    RoleFamily vad("silero_vad", RAVLIN_ROLE_VAD);
    ravlin_model* vm = vad.load();
    // A model of another role gets a status of its own, distinct from the one for bad arguments.
    EXPECT_EQ(ravlin_diarize_session_init(vm, nullptr, &s), RAVLIN_ERR_ROLE_NOT_SERVED);
    EXPECT_EQ(ravlin_diarize_get_info(vm, &info), RAVLIN_ERR_ROLE_NOT_SERVED);
    EXPECT_EQ(ravlin_diarize_session_init(nullptr, nullptr, &s), RAVLIN_ERR_INVALID_ARGUMENT);
    // This model does not serve the role either, so the null output pointer is reported ahead of
    // the role mismatch.
    EXPECT_EQ(ravlin_diarize_session_init(vm, nullptr, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_model_free(vm);
}
