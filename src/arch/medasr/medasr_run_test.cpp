/*
 * Tests the host-side steps around the network on small hand-made inputs, with no model file:
 * counting encoder frames, greedy CTC and building the transcript. The steps follow the order of a
 * real run, where the ids and frames that decoding yields become the tokens and times of the
 * result.
 */
#include <gtest/gtest.h>

#include "arch/medasr/medasr.h"
#include "core/session.h"
#include "tokenizer/tokenizer.h"

namespace md = ravlin::medasr;
using Ids = std::vector<int32_t>;

TEST(MedAsrRun, EncoderFrames) {
    md::MedAsrHParams hp;
    hp.sub_kernel = 3;
    hp.sub_stride = 2;
    // 7 frames become 3 and then 1, while 5 become 2, which is shorter than the kernel, and so
    // give none. 11 become 5 and then 2.
    const std::vector<std::pair<int32_t, int32_t>> cases = {{0, 0}, {2, 0}, {4, 0}, {5, 0}, {7, 1},
                                                            {8, 1}, {11, 2}, {100, 24}, {1001, 249}};
    for (const auto& [mel, enc] : cases) EXPECT_EQ(md::encoder_frames(hp, mel), enc) << mel;
    hp.sub_stride = 0;
    EXPECT_EQ(md::encoder_frames(hp, 100), 0);
}

TEST(MedAsrRun, GreedyCtcNeverEmitsIdsOneToThree) {
    struct Case {
        Ids argmax;
        int32_t blank;
        Ids ids, frames;
    };
    const std::vector<Case> cases = {
        {{0, 5, 5, 0, 5, 2, 7}, 0, {5, 5, 7}, {1, 4, 6}},
        {{0, 0, 1, 0}, 1, {0, 0}, {0, 3}},           // id 0 is a token when it is not the blank
        {{5, 3, 5, 1, 1, 6}, 0, {5, 5, 6}, {0, 2, 5}},  // a dropped id ends a run
        {{2, 2, 3}, 0, {}, {}},
        {{}, 0, {}, {}},
    };
    const int32_t V = 8;
    for (const Case& c : cases) {
        std::vector<float> logits(c.argmax.size() * V, 0.0f);
        for (size_t t = 0; t < c.argmax.size(); ++t) logits[t * V + c.argmax[t]] = 3.0f;
        // Both vectors start with a stray 9, so the cases with an empty result also prove that old
        // content is cleared.
        Ids ids = {9}, frames = {9};
        md::decode_ctc_greedy(logits.data(), V, static_cast<int32_t>(c.argmax.size()), c.blank, ids, frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
}

// A token found at encoder frame 25 spans 1000 to 1040 ms, whatever the hop.
TEST(MedAsrRun, TokensEvery40Ms) {
    ravlin::Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({" a", "b"}, {}), RAVLIN_OK);
    ravlin::RecognitionResult r;
    md::fill_transcript(r, tok, {0, 1}, {3, 25});
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].t0_ms, 120);
    EXPECT_EQ(r.tokens[1].t0_ms, 1000);
    EXPECT_EQ(r.tokens[1].t1_ms, 1040);
    // The raw text keeps the leading space of the first piece; the final text drops it.
    EXPECT_EQ(r.raw_text, " ab");
    EXPECT_EQ(r.text, "ab");
}
