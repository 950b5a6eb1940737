/*
 * Checks the word times given for a cue and the lookup of the current word. The estimate cases go
 * through the general entry point, so they also cover when real word timings replace the estimate;
 * the lookup cases run on a hand-made list with gaps between its words.
 */
#include "VeltraneModels/Transcripts/WordHighlight.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using Word = WordHighlight::Word;

TEST(WordHighlightEstimate, SpreadsTheSpanByLength) {
    struct Case {
        const char* name;
        TranscriptCue cue;
        std::vector<Word> expected;
    };
    // Lengths are counted in characters: the accented letter takes two bytes but weighs 1 + 1 = 2
    // against 3 for "ab", so it gets 2/5 of three seconds, 1.2. Real words are passed through
    // without checks, even when they lie outside the cue and end before they start.
    const Case cases[] = {
        {"weights 2 and 3 of 5", TranscriptCue{0, 2, "a bb"}, {{"a", 0, 0.8, true}, {"bb", 0.8, 2.0, true}}},
        {"one word spans the cue", TranscriptCue{1, 3, "hello,"}, {{"hello,", 1, 3, true}}},
        {"doubled and outer spaces", TranscriptCue{0, 2, "  a  bb "}, {{"a", 0, 0.8, true}, {"bb", 0.8, 2.0, true}}},
        {"tabs and line breaks are no separators", TranscriptCue{0, 1, "a\tb\nc"}, {{"a\tb\nc", 0, 1, true}}},
        {"characters, not bytes", TranscriptCue{0, 3, "\xC3\xA9 ab"}, {{"\xC3\xA9", 0, 1.2, true}, {"ab", 1.2, 3, true}}},
        {"empty", TranscriptCue{0, 2, ""}, {}},
        {"only spaces", TranscriptCue{0, 2, "   "}, {}},
        {"no span", TranscriptCue{5, 5, "a b"}, {{"a", 5, 5, true}, {"b", 5, 5, true}}},
        {"negative span", TranscriptCue{5, 4, "a"}, {{"a", 5, 5, true}}},
        {"present but empty words", TranscriptCue{0, 2, "a bb", std::nullopt, std::vector<TranscriptCue::Word>{}},
         {{"a", 0, 0.8, true}, {"bb", 0.8, 2.0, true}}},
        {"real words win", TranscriptCue{0, 2, "a b c", std::nullopt, std::vector<TranscriptCue::Word>{{"b", 3, 1}}},
         {{"b", 3, 1, false}}},
    };
    for (const Case& c : cases) {
        const auto got = WordHighlight::words(c.cue);
        // Fatal, because the loop indexes both lists by the same position.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.expected[i].text) << c.name;
            EXPECT_DOUBLE_EQ(got[i].startTime, c.expected[i].startTime) << c.name;
            EXPECT_DOUBLE_EQ(got[i].endTime, c.expected[i].endTime) << c.name;
            EXPECT_EQ(got[i].isEstimated, c.expected[i].isEstimated) << c.name;
        }
    }
    // Products then sums: the second word starts at exactly 0.4 * 2.
    EXPECT_EQ(WordHighlight::estimated(TranscriptCue{0, 2, "a bb"})[1].startTime, 0.4 * 2.0);
}

TEST(WordHighlightIndex, LastWordStartedAtOrBeforeTime) {
    const std::vector<Word> words{{"a", 1, 2, true}, {"b", 3, 4, true}, {"c", 5, 6, true}};
    struct Case {
        double t;
        std::optional<std::size_t> expected;
    };
    // End times play no part: 2.5 lies in the gap after the first word and still gives index 0,
    // and 100 gives the last word long after its end. NaN gives nothing.
    const Case cases[] = {{0.5, std::nullopt}, {1, 0}, {2.5, 0}, {3, 1}, {5.5, 2}, {100, 2},
                          {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(WordHighlight::index(c.t, words), c.expected) << c.t;
    EXPECT_EQ(WordHighlight::index(1, {}), std::nullopt);
}

}  // namespace
}  // namespace VeltraneModels
