/*
 * Checks how ids and frames become text and timed tokens, using a four-piece vocabulary written to
 * a key file and loaded through the real tokenizer. The tokenizer is built once and shared by the
 * calls that need it.
 */
#include <gtest/gtest.h>

#include "core/seams/key_file.h"
#include "core/session.h"
#include "decode/ctc_result.h"
#include "fixtures/encdec_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;

namespace {

// "<unk>", "▁hello", "▁world", "x".
const ravlin::Tokenizer& vocab() {
    static const ravlin::Tokenizer tok = [] {
        fx::SpVocab v;
        v.add("<unk>", fx::k_piece_unknown);
        // The three bytes are U+2581, the word-start mark that decodes to a space. A hex escape
        // runs on through any hex digits, so a piece starting with a to f would need its literal
        // split after \x81.
        v.add("\xE2\x96\x81hello");
        v.add("\xE2\x96\x81world");
        v.add("x");
        ravlin::test_seams::KeyFile f([&](fx::GgufWriter& w) {
            w.set_str("general.architecture", "test");
            fx::write_sp_vocab(w, v, -1);
        });
        ravlin::Tokenizer t;
        EXPECT_EQ(t.load(f.loader.gguf), RAVLIN_OK);
        return t;
    }();
    return tok;
}

}  // namespace

TEST(CtcResult, TokensCarryTheirPieceAndFrame) {
    ravlin::RecognitionResult r;
    // Ids follow the order of the add calls, from 0. At 40 ms a frame, frame 25 starts at 1000 ms
    // and frame 26 at 1040 ms.
    ravlin::fill_frame_tokens(r, vocab(), {1, 2, 3, 1}, {0, 25, 26, 40}, 40);
    EXPECT_TRUE(r.has_result);
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(r.raw_text, " hello worldx hello");
    EXPECT_EQ(r.text, "hello worldx hello");  // one leading space dropped
    ASSERT_EQ(r.tokens.size(), 4u);
    const char* pieces[] = {"\xE2\x96\x81hello", "\xE2\x96\x81world", "x", "\xE2\x96\x81hello"};
    const int64_t t0[] = {0, 1000, 1040, 1600};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.tokens[i].text, pieces[i]);  // the piece, not its decoding
        EXPECT_EQ(r.tokens[i].t0_ms, t0[i]);
        EXPECT_EQ(r.tokens[i].t1_ms, t0[i] + 40);
        // Probability, segment and word are not set by the call, so these are the entry's
        // defaults.
        EXPECT_EQ(r.tokens[i].p, 0.0f);
        EXPECT_EQ(r.tokens[i].segment, 0);
        EXPECT_EQ(r.tokens[i].word, -1);
    }
    EXPECT_TRUE(r.words.empty());
    EXPECT_TRUE(r.segments.empty());

    // Another frame length scales the times.
    ravlin::fill_frame_tokens(r, vocab(), {3}, {25}, 80);
    // The result is reused, so a size of 1 also shows that the four earlier tokens were cleared.
    ASSERT_EQ(r.tokens.size(), 1u);
    EXPECT_EQ(r.tokens[0].t0_ms, 2000);
    EXPECT_EQ(r.tokens[0].t1_ms, 2080);
    EXPECT_EQ(r.text, "x");

    // Nothing decoded is still a valid, empty result.
    ravlin::RecognitionResult none;
    ravlin::fill_frame_tokens(none, vocab(), {}, {}, 40);
    EXPECT_TRUE(none.has_result);
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_EQ(none.text, "");
}

TEST(CtcResult, WithoutLeadingSpace) {
    // One space at most is removed, and a tab is not a space: two spaces before "a" leave one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {" ", ""}, {"  a", " a"}, {"a ", "a "}, {" a b", "a b"}, {"\ta", "\ta"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ravlin::without_leading_space(in), out) << "[" << in << "]";
}
