/*
 * Tests the chunk loop with fake graphs whose output reveals which mel frames went in. Mel frame t
 * holds the value t, the fake pre-encoder turns it into an encoder frame number and the fake head
 * into a probability, so a lost, repeated or misplaced row shows up as a wrong number in the
 * speaker-0 column. The recorded calls give the window and sequence lengths of each chunk. Cases
 * cover recordings, streams, fixed windows, refused input, aborts and failed steps.
 */
#include "arch/sortformer/sortformer_stream.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/seams/test_files.h"

namespace sf = ravlin::sortformer;

namespace {

constexpr int32_t kSub = 8, kSpk = 2, kD = 2, kBins = 3;

// Graphs of a pre-encode stage that keeps every 8th mel frame (ceil(n / 8)
// frames) and a head whose speaker-0 probability is the encoder frame / 1000.
// Mel frame t holds the value t in every bin, so embeddings carry their frame.
class FakeGraphs : public sf::ChunkGraphs {
public:
    ravlin_status pre_encode(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames,
                             std::vector<float>& embs) override {
        // The row count stays 0 until infer fills it in, so a chunk that never reaches infer is
        // visible. infer writes to the last entry and so depends on a pre_encode call before it.
        calls.emplace_back(n_frames, 0);
        EXPECT_EQ(mel.size(), size_t(n_bins) * n_frames);
        embs.clear();
        for (int32_t j = 0; j < n_frames; j += kSub) {
            // The first and last bin of one frame hold the same value only if the buffer is
            // bin-major; in a frame-major one these two indices fall in different frames.
            EXPECT_EQ(mel[size_t(n_bins - 1) * n_frames + j], mel[j]) << "bin-major";
            // A window that starts at mel frame 1496 begins with encoder frame 1496 / 8 = 187.
            embs.push_back(mel[j] / kSub);
            embs.push_back(1.0f);
        }
        if (wide) embs.push_back(0.0f);
        return RAVLIN_OK;
    }
    ravlin_status infer(const std::vector<float>& seq, int32_t n_rows, std::vector<float>& probs) override {
        calls.back().second = n_rows;
        EXPECT_EQ(seq.size(), size_t(n_rows) * kD);
        // Counts chunks from 1. The default 0 never matches, since pre_encode has already added an
        // entry.
        if (fail_infer_at == int(calls.size())) return RAVLIN_ERR_BACKEND;
        probs.clear();
        for (int32_t r = 0; r < n_rows; ++r) {
            // The same float division as in frames_over_1000, so the tests can compare the columns
            // exactly.
            probs.push_back(seq[size_t(r) * kD] / 1000.0f);
            probs.push_back(0.5f);
        }
        return RAVLIN_OK;
    }
    std::vector<std::pair<int32_t, int32_t>> calls;  // mel frames, sequence rows
    int fail_infer_at = 0;
    bool wide = false;
};

sf::SortformerHParams hparams() {
    sf::SortformerHParams hp;
    hp.max_speakers = kSpk;
    hp.d_model = kD;
    hp.subsampling_factor = kSub;
    return hp;
}

// Mel frames 0 .. n-1, frame t holding t in every bin.
std::vector<float> mel(int64_t n, bool frame_major) {
    std::vector<float> m(size_t(n) * kBins);
    for (int64_t t = 0; t < n; ++t)
        for (int32_t k = 0; k < kBins; ++k) m[frame_major ? t * kBins + k : k * n + t] = float(t);
    return m;
}

// `data` is taken as frame `first` whatever its value. A frame-major buffer may be longer than the
// view, as the view is then a prefix; a bin-major one must hold exactly end - first frames,
// because that is the stride between bins.
sf::DiarMelView view_of(const std::vector<float>& m, int64_t first, int64_t end, bool frame_major) {
    sf::DiarMelView v;
    v.data = m.data();
    v.n_bins = kBins;
    v.first_frame = first;
    v.end_frame = end;
    v.frame_major = frame_major;
    return v;
}

// The speaker-0 column of the output.
std::vector<float> speaker0(const sf::DiarStreamScratch& s) {
    std::vector<float> out;
    for (size_t i = 0; i < s.state.out_preds.size(); i += kSpk) out.push_back(s.state.out_preds[i]);
    return out;
}

std::vector<float> frames_over_1000(int32_t n) {
    std::vector<float> out;
    for (int32_t f = 0; f < n; ++f) out.push_back(float(f) / 1000.0f);
    return out;
}

}  // namespace

TEST(SortformerStream, RecordingChunksWithContextAndAShortTail) {
    FakeGraphs g;
    sf::DiarStreamScratch s;
    const std::vector<float> m = mel(2000, false);
    ASSERT_EQ(sf::run_diar_streaming_core(s, hparams(), &g, sf::SortformerStreamParams{}, m.data(), kBins, 2000, nullptr),
              RAVLIN_OK);
    // [0, 1512): 189 encoder frames, rcE 1; [1496, 2000): 63 frames, lcE 1, rcE 0.
    EXPECT_EQ(g.calls, (std::vector<std::pair<int32_t, int32_t>>{{1512, 189}, {504, 188 + 63}}));
    // The first core gives 188 rows; the second window has 63 frames, less 1 of left context, so
    // 188 + 62 = 250 = 2000 / 8.
    EXPECT_EQ(s.state.out_frames, 250);
    EXPECT_EQ(speaker0(s), frames_over_1000(250));
    EXPECT_EQ(s.mel_pos, 2000);
    EXPECT_EQ(s.chunk_index, 2);
}

TEST(SortformerStream, StreamModeWaitsForTheRightContextAndMatchesTheRecording) {
    const std::vector<float> m = mel(3100, true);
    FakeGraphs g;
    sf::DiarStreamScratch s;
    sf::diar_stream_start(s, kD);
    const sf::SortformerStreamParams p;
    struct Feed {
        int64_t end;
        int64_t rows;
    };
    // The first chunk needs 188 * 8 + 8 = 1512 frames. The second core ends at 3008 and needs
    // frames up to 3016, so one frame less runs nothing. A third would need 4520, which 3100 does
    // not reach.
    for (const Feed& f : {Feed{1511, 0}, Feed{1512, 188}, Feed{3015, 188}, Feed{3016, 376}, Feed{3100, 376}}) {
        ASSERT_EQ(sf::diar_stream_advance(s, hparams(), &g, p, view_of(m, 0, f.end, true), -1, nullptr), RAVLIN_OK);
        EXPECT_EQ(s.state.out_frames, f.rows) << f.end;
    }
    EXPECT_EQ(g.calls, (std::vector<std::pair<int32_t, int32_t>>{{1512, 189}, {1520, 188 + 190}}));
    EXPECT_EQ(speaker0(s), frames_over_1000(376));

    FakeGraphs whole;
    sf::DiarStreamScratch r;
    const std::vector<float> bm = mel(3100, false);
    ASSERT_EQ(sf::run_diar_streaming_core(r, hparams(), &whole, p, bm.data(), kBins, 3100, nullptr), RAVLIN_OK);
    // The recording also runs its tail from frame 3008 and has 388 rows, so only the first 376 are
    // compared.
    EXPECT_EQ(std::vector<float>(r.state.out_preds.begin(), r.state.out_preds.begin() + 376 * kSpk), s.state.out_preds);
}

TEST(SortformerStream, FixedWindowChunks) {
    // The windows of 20, 25 and 13 mel frames pre-encode to 3, 4 and 2 frames. The first chunk
    // drops nothing; the others lose `drop` frames each, or all of them when they have no more
    // than that. Drop 2 therefore gives 3 + 2 + 0 rows.
    struct Case {
        int32_t drop;
        std::vector<int32_t> mel_frames;
        int64_t rows;
    };
    // First chunk [0, 20); then cores of 16 frames re-reading 9 frames before them.
    for (const Case& c : {Case{1, {20, 25, 13}, 3 + 3 + 1}, Case{2, {20, 25, 13}, 3 + 2}, Case{4, {20, 25, 13}, 3}}) {
        sf::SortformerStreamParams p;
        p.chunk_len = 2;
        p.lc = p.rc = 0;
        p.first_chunk_frames = 20;
        p.pre_encode_cache_frames = 9;
        p.drop_extra_pre_encoded = c.drop;
        FakeGraphs g;
        sf::DiarStreamScratch s;
        const std::vector<float> m = mel(40, false);
        ASSERT_EQ(sf::run_diar_streaming_core(s, hparams(), &g, p, m.data(), kBins, 40, nullptr), RAVLIN_OK);
        std::vector<int32_t> seen;
        for (const auto& call : g.calls) seen.push_back(call.first);
        EXPECT_EQ(seen, c.mel_frames) << c.drop;
        EXPECT_EQ(s.state.out_frames, c.rows) << c.drop;
        EXPECT_EQ(s.chunk_index, 3) << "a chunk that drops everything still counts";
        EXPECT_EQ(s.mel_pos, 40);
        // The 9 frames before the position are still wanted: 40 - 9 = 31.
        EXPECT_EQ(sf::diar_stream_keep_from(s, p, kSub), 31);
    }
}

TEST(SortformerStream, KeepFrom) {
    sf::DiarStreamScratch s;
    sf::SortformerStreamParams p;  // lc 1
    // One encoder frame of left context is 8 mel frames: 1504 - 8 = 1496, while position 5 has
    // fewer than 8 before it and stops at 0.
    for (const auto& [pos, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {5, 0}, {1504, 1496}}) {
        s.mel_pos = pos;
        EXPECT_EQ(sf::diar_stream_keep_from(s, p, kSub), want) << pos;
    }
    p.lc = p.rc = 0;
    p.first_chunk_frames = 20;
    p.pre_encode_cache_frames = 9;
    s.mel_pos = 5;
    EXPECT_EQ(sf::diar_stream_keep_from(s, p, kSub), 0);
}

TEST(SortformerStream, RefusesWhatNoStreamCanRun) {
    const std::vector<float> m = mel(100, false);
    struct Case {
        const char* what;
        void (*edit)(sf::SortformerHParams&, sf::SortformerStreamParams&, int32_t&);
    };
    const std::vector<Case> cases = {
        {"subsampling 0", [](sf::SortformerHParams& hp, sf::SortformerStreamParams&, int32_t&) { hp.subsampling_factor = 0; }},
        {"no speakers", [](sf::SortformerHParams& hp, sf::SortformerStreamParams&, int32_t&) { hp.max_speakers = 0; }},
        {"chunk_len 0", [](sf::SortformerHParams&, sf::SortformerStreamParams& p, int32_t&) { p.chunk_len = 0; }},
        {"negative lc", [](sf::SortformerHParams&, sf::SortformerStreamParams& p, int32_t&) { p.lc = -1; }},
        {"negative rc", [](sf::SortformerHParams&, sf::SortformerStreamParams& p, int32_t&) { p.rc = -1; }},
        {"negative length", [](sf::SortformerHParams&, sf::SortformerStreamParams&, int32_t& n) { n = -1; }},
    };
    for (const Case& c : cases) {
        // Settings are built anew for each case, so an edit can't carry over and cause the next
        // refusal.
        sf::SortformerHParams hp = hparams();
        sf::SortformerStreamParams p;
        int32_t n = 100;
        c.edit(hp, p, n);
        FakeGraphs g;
        sf::DiarStreamScratch s;
        EXPECT_EQ(sf::run_diar_streaming_core(s, hp, &g, p, m.data(), kBins, n, nullptr), 1) << c.what;
        EXPECT_TRUE(g.calls.empty()) << c.what;
    }
    FakeGraphs g;
    sf::DiarStreamScratch s;
    EXPECT_EQ(sf::run_diar_streaming_core(s, hparams(), &g, {}, nullptr, kBins, 100, nullptr), 1);
    EXPECT_EQ(sf::run_diar_streaming_core(s, hparams(), nullptr, {}, m.data(), kBins, 100, nullptr), 1);
    // Fixed windows need the recording's length.
    sf::SortformerStreamParams fixed;
    fixed.lc = fixed.rc = 0;
    fixed.first_chunk_frames = 20;
    EXPECT_EQ(sf::diar_stream_advance(s, hparams(), &g, fixed, view_of(m, 0, 100, false), -1, nullptr), 1);
    // A chunk whose frames were already dropped from the view.
    sf::diar_stream_start(s, kD);
    // The next window would be [1496, 3016) but the view begins at 1500. Its end does cover the
    // right context, so the call is refused for the missing front and does not just wait for more
    // frames.
    s.mel_pos = 1504;
    const std::vector<float> late = mel(3016, false);
    EXPECT_EQ(sf::diar_stream_advance(s, hparams(), &g, {}, view_of(late, 1500, 3016, false), -1, nullptr), 1);
    EXPECT_TRUE(g.calls.empty());
}

TEST(SortformerStream, AbortAndFailuresLeaveEarlierChunks) {
    const std::vector<float> m = mel(6000, false);
    // Abort before the third chunk.
    {
        FakeGraphs g;
        sf::DiarStreamScratch s;
        ravlin::SessionCore core;
        // Static because a lambda that captures nothing, as a plain callback needs, can't reach an
        // ordinary local. The reset lets the test run more than once in a process.
        static int polls;
        polls = 0;
        // The loop polls once before each chunk, so the third poll comes after two finished chunks
        // and their 2 * 188 rows.
        core.abort_cb = [](void*) { return ++polls == 3; };
        EXPECT_EQ(sf::run_diar_streaming_core(s, hparams(), &g, {}, m.data(), kBins, 6000, &core), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(core.aborted);
        EXPECT_EQ(g.calls.size(), 2u);
        EXPECT_EQ(s.state.out_frames, 376);
    }
    // A failed step leaves no trace; the next call goes on from there.
    {
        FakeGraphs g;
        g.fail_infer_at = 2;
        sf::DiarStreamScratch s;
        sf::diar_stream_start(s, kD);
        const sf::DiarMelView v = view_of(m, 0, 6000, false);
        // The second chunk fails in infer, after its pre-encode. The position, chunk count, rows
        // and cache checked below must be those after the first chunk alone.
        EXPECT_EQ(sf::diar_stream_advance(s, hparams(), &g, {}, v, 6000, nullptr), RAVLIN_ERR_BACKEND);
        EXPECT_EQ(s.mel_pos, 1504);
        EXPECT_EQ(s.chunk_index, 1);
        EXPECT_EQ(s.state.out_frames, 188);
        EXPECT_EQ(s.state.spkcache_frames + s.state.fifo_frames, 188);
        g.fail_infer_at = 0;
        // Resumes at frame 1504. The full column of 6000 / 8 = 750 rows shows that the failed
        // chunk was neither skipped nor counted twice.
        EXPECT_EQ(sf::diar_stream_advance(s, hparams(), &g, {}, v, 6000, nullptr), RAVLIN_OK);
        EXPECT_EQ(speaker0(s), frames_over_1000(750));
    }
    // Encoder frames that are not whole rows.
    {
        FakeGraphs g;
        g.wide = true;
        sf::DiarStreamScratch s;
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(sf::run_diar_streaming_core(s, hparams(), &g, {}, m.data(), kBins, 6000, nullptr), RAVLIN_ERR_BACKEND);
        // The first window of 1512 mel frames gives 189 rows of 2 values, and the extra one makes
        // 379.
        EXPECT_TRUE(log.contains("sortformer streaming: pre_encode gave 379 values, not rows of 2"));
        EXPECT_EQ(s.state.out_frames, 0);
    }
}
