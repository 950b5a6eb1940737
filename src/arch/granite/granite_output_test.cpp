/*
 * Checks how decoded text becomes a recognition result, without running a decoder: the text is
 * written out in each case. The first two tests call the word tag and speaker tag parsers
 * directly, with tables of valid and malformed tags. The next one goes through
 * finalize_granite_result, which picks a parser from the run parameters and the model's features
 * and falls back to the plain result. The last one adds a transcript prefix through
 * finalize_with_prefix. Local Word and Turn types reduce the library's entries to the fields that
 * the tables compare.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/granite_prompt.h"
#include "arch/granite/granite_test_support.h"

namespace gr = ravlin::granite;
using ravlin::RecognitionResult;

namespace {

// The defaulted comparison lets EXPECT_EQ compare whole vectors, so a wrong count, order, text or
// time fails in one check.
struct Word {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Word&) const = default;
};

std::vector<Word> words_of(const std::vector<RecognitionResult::WordEntry>& w) {
    std::vector<Word> out;
    for (const auto& e : w) out.push_back({e.text, e.t0_ms, e.t1_ms});
    return out;
}

// Declared in the same namespace as Word, so that gtest finds it by argument-dependent lookup and
// prints readable values on a failure.
std::ostream& operator<<(std::ostream& os, const Word& w) { return os << w.text << "@" << w.t0 << "-" << w.t1; }

// speaker 0 stands for text that comes before the first valid speaker tag.
struct Turn {
    std::string text;
    int32_t speaker;
    bool operator==(const Turn&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Turn& t) { return os << t.speaker << ":" << t.text; }

// The init call comes first and the three fields are set over its defaults; the other order would
// lose them. prefix is stored as a pointer, so its text must outlive the returned struct.
ravlin_run_params run_params(int32_t timestamps, int32_t diarize, const char* prefix = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.timestamps = timestamps;
    p.diarize = diarize;
    p.prefix = prefix;
    return p;
}

}  // namespace

TEST(GraniteOutput, WordTimestampTags) {
    struct Case {
        std::string text;
        int64_t duration_ms;
        std::vector<Word> words;
        std::string joined;
    };
    // Times are tag values times 10 ms, and a word starts where the tag before it ended. For "a
    // [T:10] b [T:5] c [T:1]" both later values fall, so b ends at (1000 + 5) x 10 = 10050 and c
    // at (2000 + 1) x 10 = 20010. In "a [T:300] tail" the tag lies past the 1000 ms clip, so the
    // tail gets zero length at 3000 instead of ending before it starts.
    const std::vector<Case> cases = {
        {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
        // A smaller value counts as a wrap of 10 s.
        {"a [T:990] b [T:10]", 12000, {{"a", 0, 9900}, {"b", 9900, 10100}}, "a b"},
        {"a [T:10] b [T:5] c [T:1]", 30000, {{"a", 0, 100}, {"b", 100, 10050}, {"c", 10050, 20010}}, "a b c"},
        // Blanks inside the tag; the rest runs to the clip's end.
        {"a [T: 12 ] b", 5000, {{"a", 0, 120}, {"b", 120, 5000}}, "a b"},
        {"a [T:\t12\n] b", 5000, {{"a", 0, 120}, {"b", 120, 5000}}, "a b"},
        {"a [T:300] tail", 1000, {{"a", 0, 3000}, {"tail", 3000, 3000}}, "a tail"},
        // Malformed tags are literal text.
        {"[T:] x [T:7]", 1000, {{"[T:] x", 0, 70}}, "[T:] x"},
        {"[T:x] y [T:7]", 1000, {{"[T:x] y", 0, 70}}, "[T:x] y"},
        {"[T:12 x] y [T:7]", 1000, {{"[T:12 x] y", 0, 70}}, "[T:12 x] y"},
        {"a [T:5] b [T:12", 1000, {{"a", 0, 50}, {"b [T:12", 50, 1000}}, "a b [T:12"},
        {"[T:-3] z [T:9]", 1000, {{"[T:-3] z", 0, 90}}, "[T:-3] z"},
        // "_" is no word but moves the next word's start.
        {"_ [T:5] b [T:9]", 1000, {{"b", 50, 90}}, "b"},
        {"[T:5][T:9] b", 1000, {{"b", 90, 1000}}, "b"},
        {"  mid  words  [T:20]\n", 1000, {{"mid  words", 0, 200}}, "mid  words"},
        // Values past 2147483647 are literal text; the largest value is a tag.
        {"a [T:2147483647] b", 1000, {{"a", 0, 21474836470}, {"b", 21474836470, 21474836470}}, "a b"},
        {"a [T:2147483648] b [T:3]", 1000, {{"a [T:2147483648] b", 0, 30}}, "a [T:2147483648] b"},
        {"a [T:99999999999] b", 1000, {}, ""},
        {"a [T:000000000000045] b", 1000, {{"a", 0, 450}, {"b", 450, 1000}}, "a b"},
        {"no tags at all", 1000, {}, ""},
        {"", 1000, {}, ""},
    };
    for (const Case& c : cases) {
        // The parser appends to both lists, so each case needs fresh ones; first_word is expected
        // to be 0 for the same reason.
        std::vector<RecognitionResult::WordEntry> words;
        std::vector<RecognitionResult::SegmentEntry> segments;
        const std::string joined = gr::parse_granite_word_timestamps(c.text, c.duration_ms, words, segments);
        EXPECT_EQ(words_of(words), c.words) << c.text;
        EXPECT_EQ(joined, c.joined) << c.text;
        // Without a word there must be no segment either, since the caller then adds the plain one
        // itself. The front() and back() calls below also need a word.
        if (c.words.empty()) {
            EXPECT_TRUE(segments.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(segments.size(), 1u) << c.text;
        EXPECT_EQ(segments[0].text, c.joined);
        EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
        EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
        EXPECT_EQ(segments[0].first_word, 0);
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
}

TEST(GraniteOutput, SpeakerTurns) {
    struct Case {
        std::string text;
        bool found;
        std::vector<Turn> turns;
        std::string joined;
    };
    // One colon and one blank after a tag belong to the tag, so "[Speaker 1]:: two colons" keeps
    // its second colon. A numbered turn without text stays as a turn, but adds no space to the
    // joined text: "[Speaker 1]: [Speaker 2]: b" joins to "b".
    const std::vector<Case> cases = {
        {"[Speaker 1]: hi there [Speaker 2]:ok", true, {{"hi there", 1}, {"ok", 2}}, "hi there ok"},
        {"intro [Speaker 1] x", true, {{"intro", 0}, {"x", 1}}, "intro x"},
        {"[Speaker 0] x", false, {}, ""},
        {"[Speaker ] x [Speaker 3]: y", true, {{"[Speaker ] x", 0}, {"y", 3}}, "[Speaker ] x y"},
        {"[Speaker 2 x", false, {}, ""},
        {"[Speaker 12]:\n  spaced  ", true, {{"spaced", 12}}, "spaced"},
        {"[Speaker 1]:: two colons", true, {{": two colons", 1}}, ": two colons"},
        {"[Speaker 1]: [Speaker 2]: b", true, {{"", 1}, {"b", 2}}, "b"},
        {"[Speaker 2147483647] max", true, {{"max", 2147483647}}, "max"},
        {"[Speaker 2147483648] big [Speaker 1] y", true, {{"[Speaker 2147483648] big", 0}, {"y", 1}},
         "[Speaker 2147483648] big y"},
        {"plain text", false, {}, ""},
    };
    for (const Case& c : cases) {
        // The outputs start with content to test both promises: without a tag they stay as they
        // were, and with one the old content is replaced.
        std::vector<RecognitionResult::SegmentEntry> segments(1);
        segments[0].text = "untouched";
        std::vector<ravlin::SpeakerSegmentEntry> speakers;
        std::string text = "untouched";
        EXPECT_EQ(gr::split_speaker_turns(c.text, segments, speakers, text), c.found) << c.text;
        if (!c.found) {
            EXPECT_EQ(text, "untouched");
            ASSERT_EQ(segments.size(), 1u);
            EXPECT_EQ(segments[0].text, "untouched");
            continue;
        }
        std::vector<Turn> turns;
        // Text before the first tag is a segment but has no speaker entry, so the expected
        // speakers leave out turn 0.
        std::vector<int32_t> expected_speakers, got_speakers;
        for (const auto& s : segments) {
            turns.push_back({s.text, s.speaker});
            EXPECT_EQ(s.t0_ms, 0);
            EXPECT_EQ(s.t1_ms, 0);
            EXPECT_EQ(s.n_words, 0);
        }
        for (const Turn& t : c.turns)
            if (t.speaker >= 1) expected_speakers.push_back(t.speaker);
        for (const auto& s : speakers) {
            got_speakers.push_back(s.speaker);
            EXPECT_EQ(s.t0_ms, 0);
            EXPECT_EQ(s.t1_ms, 0);
            // NaN compares unequal to itself, so EXPECT_EQ could not check this.
            EXPECT_TRUE(std::isnan(s.p));
        }
        EXPECT_EQ(turns, c.turns) << c.text;
        EXPECT_EQ(got_speakers, expected_speakers) << c.text;
        EXPECT_EQ(text, c.joined) << c.text;
    }
}

TEST(GraniteOutput, FinalizedResults) {
    const auto h = gr::test::header({});
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    // m refers into h, which has to stay alive through the loop below.
    const gr::GraniteModel& m = h->model;
    const ravlin_run_params plain = run_params(RAVLIN_TIMESTAMPS_AUTO, RAVLIN_SWITCH_DEFAULT);
    const ravlin_run_params words = run_params(RAVLIN_TIMESTAMPS_WORD, RAVLIN_SWITCH_DEFAULT);
    const ravlin_run_params speakers = run_params(RAVLIN_TIMESTAMPS_AUTO, RAVLIN_SWITCH_ON);
    struct Case {
        const char* what;
        const ravlin_run_params* p;
        std::string decoded;
        int32_t kind;
        std::string text;
        size_t n_words, n_speakers;
        std::vector<Turn> segments;
        // End of the last segment: the clip's 2500 ms for a plain result, the last word's end for
        // words (82 x 10 = 820), and 0 for speaker turns, which carry no times.
        int64_t segment_end;
    };
    const std::vector<Case> cases = {
        {"plain", &plain, " hello world", RAVLIN_TIMESTAMPS_NONE, " hello world", 0, 0, {{" hello world", 0}}, 2500},
        {"no parameters", nullptr, "x [T:5]", RAVLIN_TIMESTAMPS_NONE, "x [T:5]", 0, 0, {{"x [T:5]", 0}}, 2500},
        {"words", &words, "hello [T:45] world [T:82]", RAVLIN_TIMESTAMPS_WORD, "hello world", 2, 0,
         {{"hello world", 0}}, 820},
        {"words asked, no tag: the plain result", &words, "hello world", RAVLIN_TIMESTAMPS_NONE, "hello world", 0, 0,
         {{"hello world", 0}}, 2500},
        {"speakers", &speakers, "[Speaker 1]: hi [Speaker 2]: yo", RAVLIN_TIMESTAMPS_NONE, "hi yo", 0, 2,
         {{"hi", 1}, {"yo", 2}}, 0},
        {"speakers asked, no tag", &speakers, "hi yo", RAVLIN_TIMESTAMPS_NONE, "hi yo", 0, 0, {{"hi yo", 0}}, 2500},
        {"tags of the other request stay text", &plain, "[Speaker 1]: hi [T:5]", RAVLIN_TIMESTAMPS_NONE,
         "[Speaker 1]: hi [T:5]", 0, 0, {{"[Speaker 1]: hi [T:5]", 0}}, 2500},
        {"empty answer", &plain, "", RAVLIN_TIMESTAMPS_NONE, "", 0, 0, {{"", 0}}, 2500},
    };
    for (const Case& c : cases) {
        // A new result for each case, because the plain and word paths append to the lists they
        // are given.
        RecognitionResult r;
        gr::finalize_granite_result(m, c.p, c.decoded, 2500, r);
        EXPECT_TRUE(r.has_result) << c.what;
        EXPECT_EQ(r.raw_text, c.decoded) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_EQ(r.returned_timestamps, c.kind) << c.what;
        EXPECT_EQ(r.words.size(), c.n_words) << c.what;
        EXPECT_EQ(r.speaker_segments.size(), c.n_speakers) << c.what;
        std::vector<Turn> segments;
        for (const auto& s : r.segments) segments.push_back({s.text, s.speaker});
        EXPECT_EQ(segments, c.segments) << c.what;
        if (!r.segments.empty()) {
            EXPECT_EQ(r.segments.back().t1_ms, c.segment_end) << c.what;
        }
    }

    // A model without word timestamps or speaker attribution gives the plain result.
    const auto bare = gr::test::header(gr::test::with([](auto& g) {
        g.word_timestamps = false;
        g.speaker_diarization = false;
    }));
    // The text holds both kinds of tag. Neither request counts on a model without the feature, so
    // both tags must survive as text in one segment over the whole 900 ms.
    for (const ravlin_run_params* p : {&words, &speakers}) {
        RecognitionResult r;
        gr::finalize_granite_result(bare->model, p, "[Speaker 1]: a [T:5]", 900, r);
        EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, "[Speaker 1]: a [T:5]");
        EXPECT_EQ(r.segments[0].t1_ms, 900);
    }
}

// With a transcript prefix the text holds the continuation only; the raw text
// is the prefix followed by the continuation as decoded.
TEST(GraniteOutput, TranscriptPrefixInTheResult) {
    const auto h = gr::test::header({});
    struct Case {
        const char* prefix;
        std::string decoded, text, raw;
    };
    // A null and an empty prefix both mean no prefix, and the leading blanks then stay. With a
    // prefix, an answer of spaces only gives an empty text and still one segment.
    const Case cases[] = {
        {"Hello", "  world", "world", "Hello  world"},
        {"Hello", "\tworld", "\tworld", "Hello\tworld"},  // only spaces are dropped
        {"Hello", "   ", "", "Hello   "},
        {nullptr, "  world", "  world", "  world"},
        {"", "  world", "  world", "  world"},
    };
    for (const Case& c : cases) {
        // Parameters and prefix text both live until the end of the iteration, which covers the
        // call that reads them.
        const ravlin_run_params p = run_params(RAVLIN_TIMESTAMPS_AUTO, RAVLIN_SWITCH_DEFAULT, c.prefix);
        RecognitionResult r;
        gr::finalize_with_prefix(h->model, &p, c.decoded, 1000, r);
        EXPECT_EQ(r.text, c.text) << c.decoded;
        EXPECT_EQ(r.raw_text, c.raw) << c.decoded;
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
    }
}
