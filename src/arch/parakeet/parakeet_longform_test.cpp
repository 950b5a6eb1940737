#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_longform.h"
#include "core/seams/test_files.h"

namespace lf = ravlin::parakeet::longform;
using lf::Region;
using ravlin::test_seams::LogCapture;
using Result = ravlin::RecognitionResult;

namespace {

// 16 kHz, 80 ms frames, segments of 1 to 3 s cut in pauses of 0.2 s, 4 s scan blocks.
lf::Params params() {
    lf::Params p;
    p.sample_rate = 16000;
    p.frame_seconds = 0.08;
    p.speech_threshold = 0.5f;
    p.min_speech_seconds = 0.1;
    p.min_gap_seconds = 0.2;
    p.max_segment_seconds = 3.0;
    p.min_segment_seconds = 1.0;
    p.min_pause_seconds = 0.2;
    p.scan_block_seconds = 4.0;
    return p;
}

// A scorer that knows where the recording's speech is (seconds) and reports
// it block by block, recording every call.
struct Scripted {
    std::vector<Region> speech;
    int32_t rate = 16000;
    std::vector<std::pair<int64_t, int64_t>> calls;
    ravlin_status fail_at = RAVLIN_OK;  // status of the second call, when not 0

    lf::BlockScorer scorer() {
        return [this](int64_t start, int64_t len, std::vector<Region>& out) -> ravlin_status {
            calls.emplace_back(start, len);
            if (fail_at != RAVLIN_OK && calls.size() == 2) return fail_at;
            const double s0 = static_cast<double>(start) / rate, s1 = static_cast<double>(start + len) / rate;
            out.clear();
            for (const auto& [a, b] : speech) {
                const double lo = std::max(a, s0), hi = std::min(b, s1);
                if (lo < hi) out.emplace_back(lo - s0, hi - s0);
            }
            return RAVLIN_OK;
        };
    }
};

using Segs = std::vector<std::pair<int64_t, int64_t>>;

Segs run(int64_t n, const lf::Params& p, Scripted& s, ravlin_status want = RAVLIN_OK) {
    std::vector<lf::Segment> out = {{7, 7}};
    EXPECT_EQ(lf::pause_segments(n, p, s.scorer(), out), want);
    Segs segs;
    for (const auto& seg : out) segs.emplace_back(seg.start_sample, seg.n_samples);
    return segs;
}

Result piece(const std::string& text, std::vector<int64_t> token_times) {
    Result r;
    for (size_t i = 0; i + 1 < token_times.size(); i += 2) {
        Result::TokenEntry t;
        t.text = "t";
        t.t0_ms = token_times[i];
        t.t1_ms = token_times[i + 1];
        t.word = static_cast<int32_t>(i / 2);
        r.tokens.push_back(t);
        Result::WordEntry w;
        w.text = "w";
        w.t0_ms = t.t0_ms;
        w.t1_ms = t.t1_ms;
        w.first_token = static_cast<int32_t>(i / 2);
        w.n_tokens = 1;
        r.words.push_back(w);
    }
    if (r.tokens.empty()) return r;  // a piece without speech has no segment
    Result::SegmentEntry s;
    s.text = text;
    s.t0_ms = token_times.front();
    s.t1_ms = token_times.back();
    s.n_words = s.n_tokens = static_cast<int32_t>(r.tokens.size());
    r.segments.push_back(s);
    r.text = text;
    r.raw_text = text;
    return r;
}

}  // namespace

TEST(ParakeetLongform, RoundsHalfToEven) {
    const std::vector<std::pair<double, int64_t>> cases = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0},
                                                           {-1.5, -2}, {2.4, 2}, {2.6, 3}, {480000.5, 480000}};
    for (const auto& [x, want] : cases) EXPECT_EQ(lf::round_half_even(x), want) << x;
}

TEST(ParakeetLongform, OneSegmentUpToTheMaximum) {
    lf::Params p = params();
    p.max_segment_seconds = 30.0;
    EXPECT_TRUE(lf::fits_one_segment(480000, p));
    EXPECT_FALSE(lf::fits_one_segment(480001, p));
    // Within one segment the scorer is never called; nothing at all for no samples.
    Scripted s;
    EXPECT_EQ(run(480000, p, s), (Segs{{0, 480000}}));
    EXPECT_EQ(run(0, p, s), Segs{});
    EXPECT_EQ(run(-3, p, s), Segs{});
    EXPECT_TRUE(s.calls.empty());
}

TEST(ParakeetLongform, ScanBlocks) {
    struct Case {
        const char* what;
        int32_t rate;
        double block, tail;
        int64_t n;
        std::vector<int64_t> want;
    };
    const std::vector<Case> cases = {
        {"the last block keeps the tail", 16000, 10, 0.5, 324800, {160000, 156800, 8000}},
        {"one block", 16000, 10, 0.5, 160000, {160000}},
        {"tail floor of 0.1 s", 16000, 10, 0.0, 161000, {159400, 1600}},
        {"a tail under 5 samples is 4", 2, 10, 0.5, 23, {19, 4}},
        {"nothing", 16000, 10, 0.5, 0, {}},
        {"a scan block shorter than the tail cannot split", 16000, 0.25, 0.5, 20000, {}},
        {"a scan block of 0 samples", 16000, 0.0, 0.5, 20000, {}},
    };
    for (const Case& c : cases) {
        lf::Params p = params();
        p.sample_rate = c.rate;
        p.scan_block_seconds = c.block;
        p.block_tail_seconds = c.tail;
        EXPECT_EQ(lf::scan_block_sizes(c.n, p), c.want) << c.what;
    }
}

TEST(ParakeetLongform, SpeechRegionsMergeShortGapsThenDropShortRegions) {
    const lf::Params p = params();
    // Runs at frames [0, 2), [3, 4) (0.08 s apart: merged) and [7, 8) (0.24 s apart, 0.08 s long: dropped).
    const std::vector<float> probs = {0.6f, 0.5f, 0.1f, 0.7f, 0, 0, 0, 0.9f};
    const std::vector<Region> r = lf::speech_regions(probs.data(), 8, p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].first, 0.0);
    EXPECT_DOUBLE_EQ(r[0].second, 4 * 0.08);
    // A run reaching the last frame closes one past it.
    const std::vector<float> tail = {0, 0.9f, 0.9f};
    const std::vector<Region> t = lf::speech_regions(tail.data(), 3, p);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_DOUBLE_EQ(t[0].second, 3 * 0.08);
    EXPECT_TRUE(lf::speech_regions(probs.data(), -1, p).empty());
    EXPECT_TRUE(lf::speech_regions(probs.data(), 0, p).empty());
}

TEST(ParakeetLongform, PausesAndCuts) {
    const lf::Params p = params();
    const std::vector<Region> pauses = lf::pauses_from_speech({{3, 4}, {1, 2}, {1.5, 2.5}}, 5, p);
    EXPECT_EQ(pauses, (std::vector<Region>{{0, 1}, {2.5, 3}, {4, 5}}));
    // A gap of exactly the minimum pause counts; touching regions leave none.
    EXPECT_EQ(lf::pauses_from_speech({{0, 1}, {1.2, 2}}, 2, p), (std::vector<Region>{{1, 1.2}}));
    EXPECT_EQ(lf::pauses_from_speech({{0, 1}, {1, 2}}, 2, p), std::vector<Region>{});

    struct Case {
        std::vector<Region> pauses;
        double cut;
    };
    const std::vector<Case> cases = {
        {{{0.2, 0.5}, {5, 6}, {10, 12}, {29.5, 31}}, 3},  // none inside [1, 3], no midpoint there
        {{{1.2, 1.6}, {2, 2.4}, {2.6, 3.4}}, 2.2},          // the last pause wholly inside
        {{{0.5, 1.9}, {2.6, 3.6}}, 1.2},                    // else the last midpoint inside: 3.1 is not, 1.2 is
        {{}, 3},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(lf::next_cut(c.pauses, p), c.cut);
}

TEST(ParakeetLongform, SegmentsCutInPauses) {
    const lf::Params p = params();
    Scripted s;
    s.speech = {{0.5, 2.0}, {2.4, 4.6}, {7.0, 9.0}};
    // Blocks of 4, 4 and 2 s. Cuts: the pause (2.0, 2.4) at 2.2 s; then no pause in [1, 3] of the
    // window, so at 3 s twice; the rest is the last piece.
    EXPECT_EQ(run(160000, p, s), (Segs{{0, 35200}, {35200, 48000}, {83200, 48000}, {131200, 28800}}));
    EXPECT_EQ(s.calls, (Segs{{0, 64000}, {64000, 64000}, {128000, 32000}}));
}

TEST(ParakeetLongform, PiecesWithoutSpeechAndShortRemainders) {
    const lf::Params p = params();
    {
        // Speech only at the end: the window's first piece is skipped, yet the window moves on.
        Scripted s;
        s.speech = {{3.5, 4.0}};
        EXPECT_EQ(run(64000, p, s), (Segs{{28000, 36000}}));
    }
    {
        // Speech throughout: cuts at the maximum; a remainder of 319 samples is dropped, one of 320 kept.
        Scripted s;
        s.speech = {{0, 100}};
        EXPECT_EQ(run(48319, p, s), (Segs{{0, 48000}}));
        EXPECT_EQ(run(48320, p, s), (Segs{{0, 48000}, {48000, 320}}));
    }
    {
        // Silence throughout: nothing to decode.
        Scripted s;
        EXPECT_EQ(run(200000, p, s), Segs{});
        EXPECT_EQ(s.calls.size(), 4u);
    }
}

TEST(ParakeetLongform, ScorerFailureEndsTheScan) {
    Scripted s;
    s.speech = {{0, 100}};
    s.fail_at = RAVLIN_ERR_ABORTED;
    run(200000, params(), s, RAVLIN_ERR_ABORTED);
    EXPECT_EQ(s.calls.size(), 2u);
}

TEST(ParakeetLongform, SettingsThatCannotAdvanceAreRefused) {
    struct Case {
        const char* what;
        double scan_block, min_segment, min_pause;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"scan block shorter than the tail", 0.25, 1.0, 0.2,
         "parakeet long-form: scan blocks of 0.25 s cannot split 200000 samples into blocks "
         "(segmenter.scan_block_seconds is shorter than the block tail)"},
        {"cut at the window start", 4.0, 0.0, 0.0,
         "parakeet long-form: a cut at 0 samples cannot advance the segmentation "
         "(segmenter.min_segment_seconds=0, max_segment_seconds=3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lf::Params p = params();
        p.scan_block_seconds = c.scan_block;
        p.min_segment_seconds = c.min_segment;
        p.min_pause_seconds = c.min_pause;
        Scripted s;
        s.speech = {{0, 100}};
        LogCapture log;
        run(200000, p, s, RAVLIN_ERR_GGUF_LOAD);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_ERROR);
        EXPECT_EQ(log.lines()[0].second, c.message);
    }
}

TEST(ParakeetLongform, ParamsFromTheModelKeys) {
    ravlin::parakeet::ParakeetHParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.speech_threshold = 0.45f;
    hp.min_speech_seconds = 0.1f;
    hp.min_gap_seconds = 0.3f;
    hp.max_segment_seconds = 20.0f;
    hp.min_segment_seconds = 1.7f;
    hp.min_pause_seconds = 0.2f;
    hp.scan_block_seconds = 60.0f;
    const lf::Params p = lf::longform_params(hp);
    EXPECT_EQ(p.sample_rate, 16000);
    EXPECT_DOUBLE_EQ(p.frame_seconds, 0.08);
    EXPECT_EQ(p.speech_threshold, 0.45f);
    // The decimal values, not the nearest floats.
    EXPECT_EQ(p.min_speech_seconds, 0.1);
    EXPECT_EQ(p.min_gap_seconds, 0.3);
    EXPECT_EQ(p.max_segment_seconds, 20.0);
    EXPECT_EQ(p.min_segment_seconds, 1.7);
    EXPECT_EQ(p.min_pause_seconds, 0.2);
    EXPECT_EQ(p.scan_block_seconds, 60.0);
    EXPECT_EQ(p.block_tail_seconds, 0.5);
    EXPECT_EQ(p.block_tail_floor_seconds, 0.1);
    EXPECT_EQ(p.min_block_samples, 320);
}

TEST(ParakeetLongform, BlockRegionsKeepValidFramesInsideTheBlock) {
    const lf::Params p = params();
    const std::vector<float> probs(10, 0.9f);
    // Six valid frames (0.48 s) of a block of 0.45 s: the region ends at the block's end.
    const std::vector<Region> r = lf::block_regions(probs.data(), 10, 6, 7200, p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].first, 0.0);
    EXPECT_DOUBLE_EQ(r[0].second, 0.45);
    // Valid frames past the probabilities count as all of them.
    EXPECT_DOUBLE_EQ(lf::block_regions(probs.data(), 10, 50, 16000, p)[0].second, 0.8);
    EXPECT_TRUE(lf::block_regions(probs.data(), 10, 0, 16000, p).empty());
}

TEST(ParakeetLongform, PieceParamsAskForTokenTimes) {
    ravlin_run_params none = lf::piece_params(nullptr);
    EXPECT_EQ(none.timestamps, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(none.struct_size, 0u);
    EXPECT_EQ(none.language, nullptr);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.language = "de";
    p.timestamps = RAVLIN_TIMESTAMPS_NONE;
    const ravlin_run_params copy = lf::piece_params(&p);
    EXPECT_EQ(copy.timestamps, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_STREQ(copy.language, "de");
    EXPECT_EQ(copy.struct_size, p.struct_size);
}

TEST(ParakeetLongform, MergeMovesPiecesOntoTheRecordingClock) {
    Result merged;
    // Piece 1 at 1 s for 0.5 s: its last token runs past the piece and is clamped to 1500 ms.
    lf::merge_piece(merged, piece("one two", {0, 200, 300, 600}), {16000, 8000}, 16000);
    lf::merge_piece(merged, piece("", {}), {24000, 100}, 16000);  // an empty piece adds no blank
    // Piece 2 at 2 s for 1 s.
    lf::merge_piece(merged, piece("three", {100, 400}), {32000, 16000}, 16000);
    ASSERT_EQ(merged.tokens.size(), 3u);
    EXPECT_EQ(merged.tokens[0].t0_ms, 1000);
    EXPECT_EQ(merged.tokens[1].t0_ms, 1300);
    EXPECT_EQ(merged.tokens[1].t1_ms, 1500);
    EXPECT_EQ(merged.tokens[2].t0_ms, 2100);
    EXPECT_EQ(merged.tokens[2].t1_ms, 2400);
    EXPECT_EQ(merged.tokens[2].word, 2);
    ASSERT_EQ(merged.segments.size(), 2u);
    EXPECT_EQ(merged.tokens[2].segment, 1);
    EXPECT_EQ(merged.words[2].segment, 1);
    EXPECT_EQ(merged.words[2].first_token, 2);
    EXPECT_EQ(merged.segments[1].first_word, 2);
    EXPECT_EQ(merged.segments[1].first_token, 2);
    EXPECT_EQ(merged.segments[1].t0_ms, 2100);
    EXPECT_EQ(merged.segments[0].t1_ms, 1500);
    EXPECT_EQ(merged.text, "one two three");
    EXPECT_EQ(merged.raw_text, "one two three");

    Result out;
    out.text = "old";
    lf::finish_merged(out, std::move(merged), RAVLIN_TIMESTAMPS_WORD);
    EXPECT_TRUE(out.has_result);
    EXPECT_EQ(out.returned_timestamps, RAVLIN_TIMESTAMPS_WORD);
    EXPECT_TRUE(out.tokens.empty());
    EXPECT_EQ(out.words.size(), 3u);
    EXPECT_EQ(out.text, "one two three");

    // A recording without speech: no entries, no text, not present.
    Result silent;
    silent.text = "old";
    silent.has_result = true;
    lf::finish_merged(silent, Result{}, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(silent.has_result);
    EXPECT_EQ(silent.text, "");
}

TEST(ParakeetLongform, VadScorerAroundTheHead) {
    std::vector<std::pair<int64_t, int32_t>> heads;  // (start, block index)
    bool abort = false;
    lf::VadBlockScorer scorer(
        params(),
        [&](int64_t start, int64_t len, int32_t index, std::vector<float>& probs) -> ravlin_status {
            heads.emplace_back(start, index);
            // Speech over the first 10 frames, then silence, one value per 80 ms frame begun.
            probs.assign(static_cast<size_t>((len + 1279) / 1280), 0.1f);
            std::fill(probs.begin(), probs.begin() + std::min<size_t>(10, probs.size()), 0.9f);
            return start == 999 ? RAVLIN_ERR_BACKEND : RAVLIN_OK;
        },
        [&] { return abort; });
    std::vector<Region> r = {{5, 6}};
    // Under 320 samples: speech from start to end, not scored, not counted.
    ASSERT_EQ(scorer(0, 319, r), RAVLIN_OK);
    EXPECT_EQ(r, (std::vector<Region>{{0.0, 319.0 / 16000}}));
    EXPECT_TRUE(heads.empty());
    ASSERT_EQ(scorer(319, 16000, r), RAVLIN_OK);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].second, 0.8);
    // A block of 0.5 s whose 7 frames all hold speech (0.56 s): the region ends with the block.
    ASSERT_EQ(scorer(16319, 8000, r), RAVLIN_OK);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].second, 0.5);
    EXPECT_EQ(heads, (std::vector<std::pair<int64_t, int32_t>>{{319, 0}, {16319, 1}}));
    EXPECT_EQ(scorer.scored_blocks(), 2);
    EXPECT_EQ(scorer.probabilities().size(), 13u + 7u);
    abort = true;
    EXPECT_EQ(scorer(24319, 8000, r), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(heads.size(), 2u);
    abort = false;
    EXPECT_EQ(scorer(999, 8000, r), RAVLIN_ERR_BACKEND);
}
