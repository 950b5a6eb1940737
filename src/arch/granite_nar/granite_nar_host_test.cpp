/*
 * Checks the host-side arithmetic of the Granite NAR path on small tables worked by hand, without
 * a model file or weights. Frame scores and importances are pooled into window classes, these
 * collapse to a first hypothesis, the hypothesis is spread over insertion slots, and decoder rows
 * collapse back to ids. The last test holds the audio and text counts against the context and
 * checks the fields of the finished transcript. Output vectors often start out holding 99, so a
 * function that appends, or returns early without clearing, shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "core/seams/test_files.h"

namespace nar = ravlin::granite_nar;
using Ids = std::vector<int32_t>;

// With blank 0 class c comes out as id c - 1: in 0, 5, 5, 0, 5, 7 the first two 5s are one run,
// the blank lets the third count again, and the result is 4, 4, 6. With any other blank the ids
// pass through unshifted.
TEST(GraniteNarHost, WindowIdCollapse) {
    const float heavy = 0.5f;
    struct Case {
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids hypothesis;
    };
    // The masses bracket the cut-off: a window of 1e-9 still counts as light and splits the run of
    // 5s, one of 2e-9 takes part in it.
    const std::vector<Case> cases = {
        {{0, 5, 5, 0, 5, 7}, std::vector<float>(6, heavy), 0, {4, 4, 6}},
        {{5, 5, 5}, {heavy, heavy, heavy}, 0, {4}},
        {{5, 5, 5}, {heavy, 0.0f, heavy}, 0, {4, 4}},  // a light window separates repeats like a blank
        {{5, 5, 5}, {heavy, 1e-9f, heavy}, 0, {4, 4}},
        {{5, 5, 5}, {heavy, 2e-9f, heavy}, 0, {4}},
        {{0, 5, 5, 0, 5, 7}, std::vector<float>(6, heavy), 9, {0, 5, 0, 5, 7}},  // no shift, 0 is a token
        {{3, 9, 3}, {heavy, heavy, heavy}, 9, {3, 3}},
        {{0, 0, 0}, {heavy, heavy, heavy}, 0, {}},
        {{4, 6, 8}, {0.0f, 0.0f, 1e-10f}, 0, {}},
        {{}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        Ids out = {99};
        EXPECT_TRUE(nar::collapse_bpe_window_ids(c.ids, c.masses, c.blank, out));
        EXPECT_EQ(out, c.hypothesis);
    }
    // Three ids with two masses are refused, and the output must be emptied too, so that a caller
    // never goes on with ids from an earlier call.
    Ids out = {99};
    EXPECT_FALSE(nar::collapse_bpe_window_ids({1, 2, 3}, {heavy, heavy}, 0, out));
    EXPECT_TRUE(out.empty());
}

// A hypothesis of n ids grows to max(8, 2n + 1) entries, a slot before, between and after the ids.
// Three ids need 7 and are padded to 8; four need 9 and get no padding.
TEST(GraniteNarHost, InsertionSlots) {
    const int32_t S = 50;
    struct Case {
        Ids ids, slotted;
    };
    const Case cases[] = {
        {{}, {S, S, S, S, S, S, S, S}},
        {{7, 8}, {S, 7, S, 8, S, S, S, S}},
        {{1, 2, 3}, {S, 1, S, 2, S, 3, S, S}},
        {{1, 2, 3, 4}, {S, 1, S, 2, S, 3, S, 4, S}},
        {{1, 2, 3, 4, 5}, {S, 1, S, 2, S, 3, S, 4, S, 5, S}},
    };
    for (const Case& c : cases) {
        Ids out = {99};
        nar::add_insertion_slots(c.ids, S, out);
        EXPECT_EQ(out, c.slotted);
    }
}

// Repeats collapse before the eos is dropped, so an eos between two equal ids keeps both: 0, 5, 0,
// 5, 6, 6, 0, 0 gives 5, 5, 6. Dropping first would merge the two 5s into one.
TEST(GraniteNarHost, EosDropAndCollapse) {
    const int32_t eos = 0, a = 5, b = 6;
    struct Case {
        Ids ids, out;
    };
    const Case cases[] = {
        {{eos, a, eos, a, b, b, eos, eos}, {a, a, b}},
        {{a, a, a}, {a}},
        {{eos, eos}, {}},
        {{}, {}},
        {{b, a, b}, {b, a, b}},
    };
    for (const Case& c : cases) {
        Ids out = {99};
        nar::collapse_drop_eos(c.ids, eos, out);
        EXPECT_EQ(out, c.out);
    }

    // Rows of logits: the first largest value wins; a NaN never does.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> logits = {
        0.0f, 3.0f, 1.0f, 3.0f,  // 1 (tie with 3: the first)
        9.0f, 1.0f, 2.0f, 3.0f,  // 0: eos
        0.0f, 3.0f, 1.0f, 2.0f,  // 1 again, after an eos
        1.0f, nan,  2.0f, 0.5f,  // 2
        nan,  4.0f, 5.0f, 1.0f,  // 0: nothing beats a NaN at index 0
    };
    Ids out;
    nar::argmax_collapse_drop_eos(logits.data(), 4, 5, 0, out);
    EXPECT_EQ(out, (Ids{1, 1, 2}));
    // No row picks class 3, so with eos 3 nothing is dropped: class 0 is now an ordinary id and
    // stands between the two 1s.
    nar::argmax_collapse_drop_eos(logits.data(), 4, 5, 3, out);
    EXPECT_EQ(out, (Ids{1, 0, 1, 2, 0}));
    nar::argmax_collapse_drop_eos(logits.data(), 1, 3, 7, out);  // one class: every row 0
    EXPECT_EQ(out, Ids{0});
    nar::argmax_collapse_drop_eos(logits.data(), 4, 0, 7, out);
    EXPECT_TRUE(out.empty());
}

// Windows of w frames pooled by importance, worked by hand: the weighted mean
// picks another class than the plain mean of the first window would.
TEST(GraniteNarHost, HostHypothesisFromFrameScores) {
    const int32_t V = 3;  // blank, then two tokens
    // The plain mean of window 0 would be (0, 2.5, 20) and pick class 2; weighting by 0.9 and 0.1
    // turns it to class 1.
    const std::vector<float> scores = {
        0, 5, 0,   // window 0, importance 0.9
        0, 0, 40,  //           importance 0.1 -> pooled (0, 4.5, 4): class 1
        0, 0, 9,   // window 1, importance 0
        0, 0, 9,   //           importance 0 -> skipped, a blank
        0, 9, 0,   // window 2, importance 0.5
        0, 1, 2,   //           importance 0.3 -> pooled (0, 6, 0.75): class 1 again, after the blank
    };
    const std::vector<float> importance = {0.9f, 0.1f, 0.0f, 0.0f, 0.5f, 0.3f};
    struct Case {
        int32_t T, w, blank;
        Ids hypothesis;
    };
    const Case cases[] = {
        {6, 2, 0, {0, 0}},        // classes 1, blank, 1, shifted down
        {5, 2, 0, {0, 0}},        // the last window is frame 4 alone
        {6, 2, 2, {1, 1}},        // blank 2: unshifted, and the skipped window still separates
        {6, 6, 0, {0}},           // one window: (0, 9.3, 4.6) / 1.8
        {6, 1, 0, {0, 1, 0, 1}},  // frames 2 and 3 weigh nothing; frame 5 is class 2, shifted to 1
        {0, 2, 0, {}},
        {6, 0, 0, {}},
    };
    for (const Case& c : cases) {
        Ids out = {99};
        nar::compute_bpe_ctc_initial_hypothesis(importance, scores.data(), V, c.T, c.w, c.blank, out);
        EXPECT_EQ(out, c.hypothesis) << c.T << "/" << c.w << "/" << c.blank;
    }
    Ids out = {99};
    nar::compute_bpe_ctc_initial_hypothesis(importance, scores.data(), 1, 6, 2, 0, out);
    EXPECT_TRUE(out.empty());  // fewer than two classes

    // The capture starts after the valid calls, so the one line expected below can only come from
    // the short importance vector.
    ravlin::test_seams::LogCapture log;
    nar::compute_bpe_ctc_initial_hypothesis({0.5f, 0.5f}, scores.data(), V, 6, 2, 0, out);
    EXPECT_TRUE(out.empty());
    // An ASSERT, because the next line indexes the first entry and must not run on an empty list.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "granite_nar BPE CTC: importance has 2 entries, need >= 6");
}

// Positive entries count blocks from 1 and negative ones from the end, so among 12 blocks 4 is
// block 3 and -1 is block 11. Entry 0 also gives block 0, and anything outside -12 to 12 gives -1.
TEST(GraniteNarHost, TapBlocks) {
    struct Case {
        int32_t entry, n_layers, block;
    };
    for (const Case& c : {Case{4, 12, 3}, Case{-1, 12, 11}, Case{1, 12, 0}, Case{0, 12, 0}, Case{12, 12, 11},
                          Case{13, 12, -1}, Case{-12, 12, 0}, Case{-13, 12, -1}, Case{1, 0, -1}})
        EXPECT_EQ(nar::tap_block(c.entry, c.n_layers), c.block) << c.entry << "/" << c.n_layers;
}

TEST(GraniteNarHost, RunArithmeticAndResult) {
    struct Count {
        int32_t projected, T, downsample, kept;
    };
    // The count is the smaller of the projected rows and T / downsample rounded down: 46 / 5 keeps
    // 9 of 12, while 100 / 5 = 20 leaves all 12. A downsample of 0 skips the division and keeps
    // the projected count.
    for (const Count& c : {Count{12, 46, 5, 9}, Count{9, 45, 5, 9}, Count{12, 100, 5, 12}, Count{12, 46, 0, 12},
                           Count{3, 2, 5, 0}})
        EXPECT_EQ(nar::audio_embedding_count(c.projected, c.T, c.downsample), c.kept) << c.T;

    nar::GraniteNarHParams hp;
    hp.text.max_position_embeddings = 4096;
    // A requested limit of 0 means the model's own maximum, and a larger request is cut to that
    // maximum.
    EXPECT_EQ(nar::decoder_context_limit(hp, 0), 4096);
    EXPECT_EQ(nar::decoder_context_limit(hp, 100), 100);
    EXPECT_EQ(nar::decoder_context_limit(hp, 5000), 4096);

    ravlin::test_seams::LogCapture log;
    // 90 audio embeddings and a 5-token hypothesis (11 slotted entries) under a cap of 100.
    EXPECT_EQ(nar::check_decoder_room(90, 11, 100), RAVLIN_ERR_AUDIO_TOO_LONG);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "granite_nar run: input too long — 90 audio + 11 text tokens exceed the 100-token context. Shorten "
              "audio or see ravlin_capabilities.max_audio_ms.");
    // 89 + 11 fills the context of 100 exactly, which is still allowed.
    EXPECT_EQ(nar::check_decoder_room(89, 11, 100), RAVLIN_OK);

    std::vector<float> emb = {12.0f, -6.0f, 3.0f};
    nar::unscale_audio_embeddings(emb, 12.0f);
    EXPECT_EQ(emb, (std::vector<float>{1.0f, -0.5f, 0.25f}));
    // A multiplier that is zero, negative or NaN leaves the embeddings as they are instead of
    // spreading infinities or NaNs.
    for (float m : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        nar::unscale_audio_embeddings(emb, m);
        EXPECT_EQ(emb, (std::vector<float>{1.0f, -0.5f, 0.25f}));
    }

    struct Result {
        std::string text;
        int64_t n;
        int32_t rate;
        int64_t end_ms;
    };
    // The end time is rounded down to whole milliseconds: 1599 samples at 16000 Hz are 99.9 ms and
    // give 99. A rate of 0 gives 0 rather than a division by zero, and an empty text still gets
    // its one segment.
    for (const Result& c : {Result{"hello", 48000, 16000, 3000}, Result{"", 48000, 16000, 3000},
                            Result{"x", 1599, 16000, 99}, Result{"x", 16000, 0, 0}}) {
        ravlin::RecognitionResult r;
        nar::set_transcript(r, c.text, c.n, c.rate);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.raw_text, c.text);
        EXPECT_TRUE(r.tokens.empty() && r.words.empty());
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
        EXPECT_EQ(r.segments[0].t0_ms, 0);
        EXPECT_EQ(r.segments[0].t1_ms, c.end_ms);
        EXPECT_EQ(r.segments[0].n_tokens, 0);
        EXPECT_EQ(r.segments[0].speaker, 0);
    }
}
