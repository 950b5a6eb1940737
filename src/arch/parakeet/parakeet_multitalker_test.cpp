/*
 * Checks the host-side steps of a multi-speaker run one by one, without a model or audio. Small
 * helpers build probability matrices of 4 speakers, a chunk geometry and finished speaker results,
 * with numbers simple enough to work out by hand. The tests follow the run's path: choosing the
 * mode, finding active speakers, cutting and masking the input, mapping times back, merging. Apart
 * from the environment variables, which are unset again after use, they share no state.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_multitalker.h"
#include "core/seams/test_files.h"

namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;
using Result = ravlin::RecognitionResult;

namespace {

// Masking writes this very constant, so the tests can compare it with plain equality.
constexpr float F = pk::k_multitalker_fill;

// T rows of 4 speakers; `rows[t]` lists (speaker, probability) pairs, everything else 0.1.
std::vector<float> probs(int32_t T, const std::vector<std::vector<std::pair<int32_t, float>>>& rows) {
    // 0.1 is inactive yet not zero, so a copied probability can be told from a zero that was
    // filled in.
    std::vector<float> P(static_cast<size_t>(T) * 4, 0.1f);
    // `rows` may be shorter than T; the remaining rows keep 0.1 throughout.
    for (size_t t = 0; t < rows.size(); ++t)
        for (const auto& [s, p] : rows[t]) P[t * 4 + static_cast<size_t>(s)] = p;
    return P;
}

// Speaker s at 0.9 on the given frames of T.
std::vector<float> speaking(int32_t T, const std::vector<std::pair<int32_t, std::vector<int32_t>>>& who) {
    // The frames are used as indices without a check, so each must lie below T.
    std::vector<float> P(static_cast<size_t>(T) * 4, 0.1f);
    for (const auto& [s, frames] : who)
        for (int32_t t : frames) P[static_cast<size_t>(t) * 4 + static_cast<size_t>(s)] = 0.9f;
    return P;
}

// With a right context of 1 and a factor of 8, the first chunk has sff + 8 mel frames and each
// later one 2 * 8 = 16.
pk::ParakeetHParams streaming_geometry(int32_t sff, int32_t pec, int32_t dep) {
    pk::ParakeetHParams hp;
    hp.att_context_style = pk::k_style_chunked_limited;
    hp.att_context_left = 70;
    hp.att_context_right = 1;  // chunks of 2 encoder frames
    hp.subsampling_factor = 8;
    hp.sampling_frames_first = sff;
    hp.pre_encode_cache_size = pec;
    hp.drop_extra_pre_encoded = dep;
    return hp;
}

// One speaker's result: words of one token each, times in ms.
pk::SpeakerDecode decode_of(int32_t speaker, const std::vector<std::pair<std::string, int64_t>>& words) {
    // Filled the way a pass would leave it: one segment over all words, with every index counted
    // from 0 within this speaker. The merge has to shift those indices.
    Result r;
    std::string text;
    for (const auto& [w, t0] : words) {
        Result::TokenEntry t;
        t.text = " " + w;
        t.t0_ms = t0;
        t.t1_ms = t0 + 80;
        // Read before the word is pushed, so it is that word's own index; first_token below works
        // the same way.
        t.word = static_cast<int32_t>(r.words.size());
        Result::WordEntry e;
        e.text = w;
        e.t0_ms = t.t0_ms;
        e.t1_ms = t.t1_ms;
        e.first_token = static_cast<int32_t>(r.tokens.size());
        e.n_tokens = 1;
        r.tokens.push_back(t);
        r.words.push_back(e);
        text += (text.empty() ? "" : " ") + w;
    }
    Result::SegmentEntry s;
    s.text = text;
    // front() and back() require at least one word.
    s.t0_ms = words.front().second;
    s.t1_ms = words.back().second + 80;
    s.n_words = s.n_tokens = static_cast<int32_t>(words.size());
    r.segments.push_back(s);
    r.text = text;
    // The marker keeps raw_text distinct from text, so a merge that mixed up the two would show.
    r.raw_text = "<raw>" + text;
    return pk::take_speaker_decode(r, speaker);
}

}  // namespace

TEST(ParakeetMultitalker, ModeSwitches) {
    // `read` is called after the variable is set, so each row tests a fresh reading of the
    // environment.
    struct Case {
        const char* variable;
        const char* value;  // null: unset
        bool (*read)();
        bool want;
    };
    const char* mode = "RAVLIN_MULTITALKER_MODE";
    const char* offline = "RAVLIN_MULTITALKER_OFFLINE";
    const std::vector<Case> cases = {
        {mode, nullptr, pk::multitalker_kernel_mode, true},   {mode, "masked", pk::multitalker_kernel_mode, false},
        {mode, "Masked", pk::multitalker_kernel_mode, true},  {mode, "", pk::multitalker_kernel_mode, true},
        {mode, "kernel", pk::multitalker_kernel_mode, true},  {offline, nullptr, pk::multitalker_offline_passes, false},
        {offline, "", pk::multitalker_offline_passes, true},  {offline, "0", pk::multitalker_offline_passes, true},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(c.variable, c.value, 1);
        else
            unsetenv(c.variable);
        EXPECT_EQ(c.read(), c.want) << c.variable << "=" << (c.value ? c.value : "(unset)");
        // Nothing may leak into the next row or into another test of this process.
        unsetenv(c.variable);
    }
}

TEST(ParakeetMultitalker, CompatBackgroundIsReadOncePerProcess) {
    setenv("RAVLIN_MULTITALKER_REF_BG_COMPAT", "0", 1);
    // The first reading is kept for the life of the process, so each starting state needs a
    // process of its own. The exit code tells which of the two checks failed.
    RAVLIN_IN_FRESH_PROCESS([] {
        if (!pk::multitalker_ref_bg_compat()) std::exit(1);  // set, whatever its value
        unsetenv("RAVLIN_MULTITALKER_REF_BG_COMPAT");
        // Still true after the variable is gone, which shows that the first reading was kept.
        if (!pk::multitalker_ref_bg_compat()) std::exit(2);
    });
    unsetenv("RAVLIN_MULTITALKER_REF_BG_COMPAT");
    RAVLIN_IN_FRESH_PROCESS([] {
        if (pk::multitalker_ref_bg_compat()) std::exit(1);
        setenv("RAVLIN_MULTITALKER_REF_BG_COMPAT", "", 1);
        // The other direction: setting the variable after a first reading without it has no
        // effect.
        if (pk::multitalker_ref_bg_compat()) std::exit(2);
    });
}

TEST(ParakeetMultitalker, ActiveSpeakersAndBackgrounds) {
    // Speaker 0 reaches exactly 0.5 (not active), 2 stays at 0.4, 1 and 3 exceed 0.5.
    const std::vector<float> P = probs(3, {{{0, 0.5f}, {1, 0.6f}}, {{2, 0.4f}, {3, 0.51f}}, {{1, 0.7f}, {3, 0.9f}}});
    const std::vector<int32_t> active = pk::active_speakers(P.data(), 3, 4);
    EXPECT_EQ(active, (std::vector<int32_t>{1, 3}));
    // With T = 1 only the first row is read, so speaker 3, who first exceeds 0.5 in the second,
    // does not count.
    EXPECT_EQ(pk::active_speakers(P.data(), 1, 4), std::vector<int32_t>{1});  // only the first rows count
    // The target keeps the raw probabilities; only the background is cut to 0 or 1.
    EXPECT_EQ(pk::target_activity(P.data(), 3, 4, 1), (std::vector<float>{0.6f, 0.1f, 0.7f}));
    // Speaker 3 has 0.1, 0.51 and 0.9, hence 0, 1, 1. Speaker 1's own 0.6 in the first row does
    // not enter.
    EXPECT_EQ(pk::background_activity(P.data(), 3, 4, active, 1), (std::vector<float>{0, 1, 1}));
    EXPECT_EQ(pk::background_activity(P.data(), 3, 4, active, 3), (std::vector<float>{1, 0, 1}));
    // Inactive speakers make no background.
    EXPECT_EQ(pk::background_activity(P.data(), 3, 4, {1}, 3), (std::vector<float>{1, 0, 1}));
    // The active list alone decides who counts as background; the speaker asked for need not be in
    // it.
    EXPECT_EQ(pk::background_activity(P.data(), 3, 4, {3}, 1), (std::vector<float>{0, 1, 1}));
}

TEST(ParakeetMultitalker, OfflineKeepLists) {
    // 7 diarizer frames in chunks of 2: windows cover each chunk and the one before.
    struct Case {
        const char* what;
        std::vector<int32_t> frames;
        std::vector<int32_t> keep;
    };
    // For {5} the speaker is active in chunk 2, frames 4 and 5. Chunk 3 is kept because the chunk
    // before it is active; it holds only frame 6, and as the last chunk it adds index 7.
    const std::vector<Case> cases = {
        {"active in the third chunk", {5}, {4, 5, 6, 7}},
        {"active only in the last chunk: one index past it", {6}, {6, 7}},
        {"active at the start", {1}, {0, 1, 2, 3}},
        {"never active", {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> P = speaking(7, {{2, c.frames}});
        const pk::MultitalkerPass pass = pk::offline_pass(P.data(), 7, 4, {2}, 2, true, 2);
        EXPECT_EQ(pass.keep_frames, c.keep) << c.what;
        EXPECT_TRUE(pass.mode);
        EXPECT_EQ(pass.activity_threshold, 0.5f);
        // The activity covers all 7 frames, not just the kept ones; speaker_input picks the kept
        // values later.
        EXPECT_EQ(pass.target_activity.size(), 7u);
    }
    const std::vector<float> P = speaking(7, {{2, {5}}, {0, {1, 5}}});
    const pk::MultitalkerPass masked = pk::offline_pass(P.data(), 7, 4, {0, 2}, 2, false, 2);
    EXPECT_FALSE(masked.mode);
    // Empty by design in masked mode, so here it does not mean that the speaker gets no pass.
    EXPECT_TRUE(masked.keep_frames.empty());
    // Only speaker 0's frames 1 and 5 show up; speaker 2's own frame 5 adds nothing to its
    // background.
    EXPECT_EQ(masked.background_activity, (std::vector<float>{0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(masked.fill_value, F);
    // Compares the bit pattern, which pins the fill to one exact float rather than to a decimal
    // that rounds to it.
    uint32_t bits = 0;
    std::memcpy(&bits, &masked.fill_value, 4);
    EXPECT_EQ(bits, 0xC1851581u);
}

TEST(ParakeetMultitalker, KeptTimesBackOnTheRecordingClock) {
    Result r;
    r.tokens.resize(3);
    r.tokens[0].t0_ms = 0, r.tokens[0].t1_ms = 80;
    // 100 ms lies in kept frame 1, which is frame 5 of the recording, so the token starts at 400.
    // The end at 400 ms is beyond the four kept frames and becomes the end of the last one, 8 * 80
    // = 640.
    r.tokens[1].t0_ms = 100, r.tokens[1].t1_ms = 400;  // past the kept frames: the last one
    // A negative start falls to the first kept frame. An end of 0 still gets that frame's full
    // length, so the token does not end up empty.
    r.tokens[2].t0_ms = -5, r.tokens[2].t1_ms = 0;
    r.words.resize(1);
    // An end belongs to the frame it closes: 160 ms would close kept frame 1, while 161 reaches
    // into kept frame 2 and gives 7 * 80 = 560.
    r.words[0].t0_ms = 160, r.words[0].t1_ms = 161;
    r.segments.resize(1);
    r.segments[0].t0_ms = 0, r.segments[0].t1_ms = 240;
    pk::remap_kept_times(r, {4, 5, 6, 7}, 80);
    EXPECT_EQ(r.tokens[0].t0_ms, 320);
    EXPECT_EQ(r.tokens[0].t1_ms, 400);
    EXPECT_EQ(r.tokens[1].t0_ms, 400);
    EXPECT_EQ(r.tokens[1].t1_ms, 640);
    EXPECT_EQ(r.tokens[2].t0_ms, 320);
    EXPECT_EQ(r.tokens[2].t1_ms, 400);
    EXPECT_EQ(r.words[0].t0_ms, 480);
    EXPECT_EQ(r.words[0].t1_ms, 560);
    EXPECT_EQ(r.segments[0].t1_ms, 560);
}

TEST(ParakeetMultitalker, OneShotInputsOfAPass) {
    pk::MultitalkerPass pass;
    pass.target_activity = {0.9f, 0.1f};
    // 2 mel rows of 6 frames, 2 frames per diarizer frame: frames 0-1 active, 2-3 not, 4-5 past the activity.
    std::vector<float> mel = {1, 0, 2, 0, 3, 4, 5, 6, 0, 7, 8, 0};
    pk::mask_features_by_activity(mel, 2, 6, 2, pass);
    // Zeros become the fill in active and inactive frames alike; other values survive in frames 0
    // and 1 only. Frames 4 and 5 lie past the activity vector and are treated as inactive.
    EXPECT_EQ(mel, (std::vector<float>{1, F, 0, F, 0, 0, 5, 6, F, 0, 0, F}));

    // Last encoder frame of 100 mel frames: 12 regular, 13 causal.
    EXPECT_EQ(pk::filter_keep_frames({-1, 0, 12, 13, 14}, 100, pk::k_style_regular), (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(pk::filter_keep_frames({-1, 0, 12, 13, 14}, 100, pk::k_style_chunked_limited),
              (std::vector<int32_t>{0, 12, 13}));

    // Activity right-aligned behind the fill, or its last P values; then the kept indices.
    EXPECT_EQ(pk::speaker_input({1, 2, 3}, 9, 5, 5, {}), (std::vector<float>{9, 9, 1, 2, 3}));
    EXPECT_EQ(pk::speaker_input({1, 2, 3, 4, 5, 6, 7}, 9, 5, 5, {}), (std::vector<float>{3, 4, 5, 6, 7}));
    // The padded vector is {0, 0, 1, 2, 3}. Indices 4 and 2 pick 3 and 1 in the order listed, 9 is
    // out of range and gives 0, and the last of the 4 slots has no index and is 0 too.
    EXPECT_EQ(pk::speaker_input({1, 2, 3}, 0, 5, 4, {4, 2, 9}), (std::vector<float>{3, 1, 0, 0}));
}

TEST(ParakeetMultitalker, StreamingChunks) {
    struct Case {
        const char* what;
        pk::ParakeetHParams hp;
        int64_t F;
        std::vector<std::array<int64_t, 5>> chunks;  // index, new begin, new end, cache, drop
    };
    // For 50 frames the chunks end at 9, 25, 41 and 50, the last one short. Only the first has
    // neither cache nor frames to drop, as nothing precedes it.
    const std::vector<Case> cases = {
        {"first chunk of sff + 8 frames, then 16", streaming_geometry(1, 3, 1), 50,
         {{0, 0, 9, 0, 0}, {1, 9, 25, 3, 1}, {2, 25, 41, 3, 1}, {3, 41, 50, 3, 1}}},
        {"shorter than the first chunk", streaming_geometry(1, 3, 1), 5, {{0, 0, 5, 0, 0}}},
        {"stored 0 first frames", streaming_geometry(0, 8, 2), 30, {{0, 0, 8, 0, 0}, {1, 8, 24, 8, 2}, {2, 24, 30, 8, 2}}},
        {"no frames", streaming_geometry(1, 3, 1), 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::array<int64_t, 5>> got;
        for (const pk::MultitalkerChunk& k : pk::multitalker_chunks(c.hp, c.F))
            got.push_back({k.index, k.new_begin, k.new_end, k.cache_frames, k.drop_extra});
        EXPECT_EQ(got, c.chunks) << c.what;
    }
}

TEST(ParakeetMultitalker, GeometryRefusedBeforeAnyPass) {
    struct Case {
        const char* what;
        double frame_ms;
        int32_t pec;
        const char* message;
    };
    // Both limits are tested at their edge: a cache of 9 just fits before a first chunk of 1 + 8 =
    // 9 frames while 10 does not, and 1 ms is still accepted.
    const std::vector<Case> cases = {
        {"80 ms frames, cache that fits", 80.0, 9, nullptr},
        {"a 1 ms frame", 1.0, 3, nullptr},
        {"a frame under 1 ms", 0.5, 3,
         "parakeet multitalker: diarizer frame of 0.500 ms is not usable (at least 1 ms needed to map speaker times)"},
        {"a cache past the first chunk", 80.0, 10,
         "parakeet multitalker: pre_encode_cache_size=10 does not fit before the first chunk of 9 mel frames"},
        {"a negative cache", 80.0, -1,
         "parakeet multitalker: pre_encode_cache_size=-1 does not fit before the first chunk of 9 mel frames"},
    };
    for (const Case& c : cases) {
        // A new capture per row, so the line count below belongs to this row alone.
        LogCapture log;
        EXPECT_EQ(pk::check_multitalker_geometry(streaming_geometry(1, c.pec, 0), c.frame_ms),
                  c.message ? RAVLIN_ERR_GGUF_LOAD : RAVLIN_OK)
            << c.what;
        ASSERT_EQ(log.lines().size(), c.message ? 1u : 0u) << c.what;
        if (c.message) { EXPECT_EQ(log.lines()[0].second, c.message); }
    }
}

TEST(ParakeetMultitalker, ChunkFeedsAndMasking) {
    const std::vector<float> P = speaking(7, {{2, {2}}, {0, {5}}});
    // Chunks of 2: chunk k reaches the speaker when it speaks in chunk k - 1 or k.
    std::vector<bool> feeds;
    // Speaker 2 speaks in frame 2, part of chunk 1, so chunks 1 and 2 are fed. Speaker 0's frame 5
    // opens no chunk for speaker 2, and chunk 4 lies past the 7 frames.
    for (int32_t k = 0; k < 5; ++k) feeds.push_back(pk::chunk_feeds_speaker(P.data(), 7, 4, 2, k, 2));
    EXPECT_EQ(feeds, (std::vector<bool>{false, true, true, false, false}));

    // Chunk 1 with 2 cache frames and 4 new ones, 2 mel frames per diarizer frame: diarizer frames 2 (speaking) and 3.
    std::vector<float> window = {1, 0, 2, 0, 3, 4};
    pk::mask_chunk_window(window, 1, 6, 2, 1, 2, 2, P.data(), 7, 4, 2);
    // The two cache frames belong to diarizer frame 1, where the speaker is silent, so they are
    // masked like new frames. The next two lie in frame 2 and keep the 2; the last two are
    // silenced.
    EXPECT_EQ(window, (std::vector<float>{0, F, 2, F, 0, 0}));
}

TEST(ParakeetMultitalker, ChunkActivityInputs) {
    // Each value names its own index, with 10 added for the background, so a result shows exactly
    // which frames were taken.
    const std::vector<float> target = {0, 1, 2, 3, 4, 5, 6}, background = {10, 11, 12, 13, 14, 15, 16};
    const std::vector<float> P = speaking(7, {{2, {2, 3}}, {3, {2}}});
    pk::ChunkActivity a = pk::chunk_activity(target, background, P.data(), 7, 4, 2, 1, 2, false);
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.target, (std::vector<float>{2, 3}));
    EXPECT_EQ(a.background, (std::vector<float>{12, 13}));
    a = pk::chunk_activity(target, background, P.data(), 7, 4, 2, 3, 2, false);
    // Chunk 3 starts at frame 6 of 7, so min(2, 7 - 6) leaves one.
    EXPECT_EQ(a.count, 1);  // the last chunk holds one frame
    EXPECT_EQ(a.target, std::vector<float>{6});
    // Chunk 4 would start at frame 8, past the end; the count stops at 0 and does not turn
    // negative.
    EXPECT_EQ(pk::chunk_activity(target, background, P.data(), 7, 4, 2, 4, 2, false).count, 0);

    // The compatibility background takes columns by position: only columns 2 and 3 speak in this
    // window, so both get theirs from the silent columns 0 and 1.
    a = pk::chunk_activity(target, background, P.data(), 7, 4, 2, 1, 2, true);
    EXPECT_EQ(a.background, (std::vector<float>{0, 0}));
    a = pk::chunk_activity(target, background, P.data(), 7, 4, 3, 1, 2, true);
    EXPECT_EQ(a.background, (std::vector<float>{0, 0}));
    // Columns 0 and 1 speaking: each gets the other as background.
    const std::vector<float> Q = speaking(4, {{0, {2}}, {1, {3}}});
    // Two speakers are active, so columns 0 and 1 are considered. Leaving out speaker 1 itself,
    // column 0 speaks in frame 2 and not in frame 3.
    EXPECT_EQ(pk::chunk_activity(target, background, Q.data(), 4, 4, 1, 1, 2, true).background,
              (std::vector<float>{1, 0}));
    EXPECT_EQ(pk::chunk_activity(target, background, Q.data(), 4, 4, 0, 1, 2, true).background,
              (std::vector<float>{0, 1}));
}

TEST(ParakeetMultitalker, FrameMapOfASpeakersStream) {
    std::vector<int32_t> map;
    pk::extend_frame_map(map, 2, 0, 3);  // chunk 0 decoded 2 frames
    pk::extend_frame_map(map, 3, 2, 3);  // chunk 1 skipped, chunk 2 decoded 3
    // Each chunk begins at k * C whatever was skipped before: chunk 2 starts at 6, although it is
    // only the second one decoded.
    EXPECT_EQ(map, (std::vector<int32_t>{0, 1, 6, 7, 8}));
    // The third number is the stream frame. 3 maps to 7; 9 lies past the map and takes its last
    // entry, -2 its first.
    std::vector<pk::TdtToken> tokens = {{1, 1, 0, 1}, {2, 1, 3, 1}, {3, 1, 9, 1}, {4, 1, -2, 1}};
    pk::map_token_frames(tokens, map);
    EXPECT_EQ(tokens[0].frame, 0);
    EXPECT_EQ(tokens[1].frame, 7);
    EXPECT_EQ(tokens[2].frame, 8);
    EXPECT_EQ(tokens[3].frame, 0);
}

TEST(ParakeetMultitalker, MergeOrdersSpeakersByTheirFirstToken) {
    // Columns 1 and 3 active: speaker 3 starts first.
    const std::vector<float> P = speaking(4, {{1, {2, 3}}, {3, {0, 1}}});
    // Passed in speaker order, as the passes deliver them; the merge has to reorder them by start,
    // 100 before 500.
    const std::vector<pk::SpeakerDecode> decodes = {decode_of(1, {{"alpha", 500}}),
                                                    decode_of(3, {{"beta", 100}, {"gamma", 200}})};
    Result out;
    // Leftover text that the merge must replace, not extend.
    out.text = "old";
    ASSERT_EQ(pk::merge_speaker_decodes(out, decodes, P.data(), 4, 4, 80.0, RAVLIN_TIMESTAMPS_TOKEN), RAVLIN_OK);
    EXPECT_TRUE(out.has_result);
    EXPECT_EQ(out.returned_timestamps, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(out.text, "beta gamma alpha");
    EXPECT_EQ(out.raw_text, "<raw>beta gamma <raw>alpha");
    ASSERT_EQ(out.segments.size(), 2u);
    EXPECT_EQ(out.segments[0].speaker, 4);
    EXPECT_EQ(out.segments[0].text, "beta gamma");
    EXPECT_EQ(out.segments[1].speaker, 2);
    // "alpha" was word 0 and token 0 of its own result. Two words of speaker 4 now come before it,
    // so both indices move up by 2.
    EXPECT_EQ(out.segments[1].first_word, 2);
    EXPECT_EQ(out.segments[1].first_token, 2);
    ASSERT_EQ(out.tokens.size(), 3u);
    EXPECT_EQ(out.tokens[2].segment, 1);
    EXPECT_EQ(out.tokens[2].word, 2);
    EXPECT_EQ(out.words[2].first_token, 2);
    EXPECT_EQ(out.words[2].segment, 1);
    // Speaker segments from the probabilities, numbered like the segments.
    ASSERT_EQ(out.speaker_segments.size(), 2u);
    // Speaker segments follow the column order, not the start time, so speaker 2 leads here
    // although it begins later. Frames 2 and 3 at 80 ms run from 160 to 320.
    EXPECT_EQ(out.speaker_segments[0].speaker, 2);
    EXPECT_EQ(out.speaker_segments[0].t0_ms, 160);
    EXPECT_EQ(out.speaker_segments[0].t1_ms, 320);
    EXPECT_EQ(out.speaker_segments[1].speaker, 4);
    EXPECT_EQ(out.speaker_segments[1].t0_ms, 0);
    EXPECT_EQ(out.speaker_segments[1].t1_ms, 160);

    // Equal starts keep speaker order; the word kind drops the tokens.
    const std::vector<pk::SpeakerDecode> tied = {decode_of(0, {{"one", 100}}), decode_of(2, {{"two", 100}})};
    // Merges into the same object again, so nothing of the first merge may remain.
    ASSERT_EQ(pk::merge_speaker_decodes(out, tied, P.data(), 4, 4, 80.0, RAVLIN_TIMESTAMPS_WORD), RAVLIN_OK);
    EXPECT_EQ(out.text, "one two");
    EXPECT_EQ(out.segments[0].speaker, 1);
    EXPECT_EQ(out.segments[1].speaker, 3);
    EXPECT_TRUE(out.tokens.empty());
    EXPECT_EQ(out.words.size(), 2u);
    EXPECT_EQ(out.returned_timestamps, RAVLIN_TIMESTAMPS_WORD);
}

TEST(ParakeetMultitalker, ResultWithoutActiveSpeakers) {
    Result r;
    // Stale contents, to show that the result is emptied and not just marked as present.
    r.text = "old";
    r.tokens.resize(2);
    pk::no_active_speaker_result(r);
    EXPECT_TRUE(r.has_result);
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.text, "");
}

TEST(ParakeetMultitalker, DiarizerSettingsAndFrames) {
    pk::ParakeetHParams hp = streaming_geometry(1, 9, 2);
    // A right context of 13 makes chunks of 14 frames and a first chunk of 1 + 8 * 13 = 105 mel
    // frames.
    hp.att_context_right = 13;
    ravlin::sortformer::SortformerStreamParams base;
    // Stands for the settings that do not depend on the recognizer and have to pass through
    // unchanged.
    base.sil_threshold = 0.3f;
    const auto p = pk::multitalker_diar_params(hp, base);
    EXPECT_EQ(p.chunk_len, 14);
    EXPECT_EQ(p.lc, 0);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.fifo_len, 188);
    EXPECT_EQ(p.spkcache_len, 188);
    EXPECT_EQ(p.spkcache_update_period, 188);
    EXPECT_EQ(p.first_chunk_frames, 105);
    EXPECT_EQ(p.pre_encode_cache_frames, 9);
    EXPECT_EQ(p.drop_extra_pre_encoded, 2);
    EXPECT_EQ(p.sil_threshold, 0.3f);  // the rest as resolved

    // 801 / 8 is rounded up to 101; the next line caps it at the 100 frames produced, and a factor
    // of 0 counts as 8.
    EXPECT_EQ(pk::multitalker_frames(801, 8, 1000), 101);
    EXPECT_EQ(pk::multitalker_frames(801, 8, 100), 100);
    EXPECT_EQ(pk::multitalker_frames(800, 0, 1000), 100);
    EXPECT_EQ(pk::multitalker_frames(0, 8, 10), 0);
}
