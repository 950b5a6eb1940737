/*
 * Checks cue lookup by time, equality, and JSON reading and writing of transcript cues. Most tests
 * run a table of cases through one loop and attach the input to the failure message, so a failing
 * row can be identified.
 */
#include "VeltraneModels/Transcripts/TranscriptCue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

// Short builder for lookup cases, where the times matter and the text serves to tell which cue was
// found.
TranscriptCue at(double start, double end, std::string text = "x") { return TranscriptCue{start, end, std::move(text)}; }

TEST(TranscriptCueLookup, FindsTheCueShowingAtATime) {
    const std::vector<TranscriptCue> adjacent{at(0, 2, "a"), at(2, 4, "b")};
    const std::vector<TranscriptCue> gap{at(0, 1, "a"), at(3, 4, "b")};
    const std::vector<TranscriptCue> overlapping{at(0, 10, "long"), at(2, 3, "short")};
    // With equal starts the search moves past all three cues, leaving lo at 3, so the cue at index
    // 2, "third", is the candidate.
    const std::vector<TranscriptCue> sameStart{at(1, 5, "first"), at(1, 5, "second"), at(1, 5, "third")};
    const std::vector<TranscriptCue> none;
    struct Case {
        const std::vector<TranscriptCue>* cues;
        double t;
        std::optional<std::string> text;
    };
    // A cue covers its start but not its end: at 2.0 both adjacent cues have started, so "b" is
    // the candidate, and at 4.0 its end has been reached. At 2.0 in the gap list the candidate "a"
    // ended at 1. NaN fails each start comparison, so hi shrinks to 0 and nothing is found.
    const Case cases[] = {
        {&none, 0, std::nullopt},
        {&adjacent, 0, "a"},
        {&adjacent, 1.999, "a"},
        {&adjacent, 2.0, "b"},
        {&adjacent, 4.0, std::nullopt},
        {&adjacent, -1, std::nullopt},
        {&adjacent, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {&gap, 2.0, std::nullopt},
        {&overlapping, 2.5, "short"},
        {&overlapping, 5.0, std::nullopt},  // the earlier, still running cue is not considered
        {&sameStart, 1, "third"},
    };
    for (const Case& c : cases) {
        const auto found = TranscriptCue::cue(*c.cues, c.t);
        EXPECT_EQ(found ? std::optional(found->text) : std::nullopt, c.text) << "t=" << c.t;
    }
    // A slice of a list works the same.
    EXPECT_EQ(TranscriptCue::cue(std::span(adjacent).subspan(1), 1.0), std::nullopt);
}

TEST(TranscriptCueEquality, ComparesEveryFieldAndNaNIsUnequal) {
    TranscriptCue a{0, 1, "x", "S1", std::vector<TranscriptCue::Word>{{"x", 0, 1}}};
    TranscriptCue b = a;
    EXPECT_EQ(a, b);
    // Changes a value inside the nested list, to show that equality reaches into the words and
    // doesn't stop at their presence or count.
    b.words->front().endTime = 0.5;
    EXPECT_NE(a, b);
    TranscriptCue c = a;
    c.words = std::vector<TranscriptCue::Word>{};
    EXPECT_NE(a, c);
    // The defaulted comparison uses == on doubles, and NaN is unequal to itself, so even the same
    // object differs from itself.
    TranscriptCue n{std::numeric_limits<double>::quiet_NaN(), 1, "x"};
    EXPECT_NE(n, n);
}

// Each case is read, compared with the expected cue and written again. The last two rows can't
// return their input: one has its members in another order, the other holds nulls and an unknown
// member, which are dropped.
TEST(TranscriptCueJSON, RoundTrips) {
    struct Case {
        const char* json;
        TranscriptCue cue;
        const char* written;  // when it differs from json
    };
    const Case cases[] = {
        {R"({"startTime":1,"endTime":2,"text":"hi"})", TranscriptCue{1, 2, "hi"}, nullptr},
        {R"({"startTime":0.5,"endTime":2.25,"text":"a b","speaker":"Ann","words":[{"text":"a","startTime":0.5,"endTime":1},{"text":"b","startTime":1.5,"endTime":2.25}]})",
         TranscriptCue{0.5, 2.25, "a b", "Ann", std::vector<TranscriptCue::Word>{{"a", 0.5, 1}, {"b", 1.5, 2.25}}},
         nullptr},
        {R"({"text":"x","words":[],"endTime":3,"startTime":1})", TranscriptCue{1, 3, "x", std::nullopt, std::vector<TranscriptCue::Word>{}},
         R"({"startTime":1,"endTime":3,"text":"x","words":[]})"},
        {R"({"startTime":1,"endTime":3,"text":"x","words":null,"speaker":null,"extra":[1]})", TranscriptCue{1, 3, "x"},
         R"({"startTime":1,"endTime":3,"text":"x"})"},
    };
    for (const Case& c : cases) {
        const auto read = JSONDecoder().decode<TranscriptCue>(c.json);
        EXPECT_EQ(read, c.cue) << c.json;
        EXPECT_EQ(read.speaker.has_value(), c.cue.speaker.has_value());
        EXPECT_EQ(read.words.has_value(), c.cue.words.has_value());
        // A null written means the output must equal the input byte for byte.
        EXPECT_EQ(JSONWriter::encodeText(read), c.written ? c.written : c.json);
    }
}

TEST(TranscriptCueJSON, ReadingIsStrict) {
    // Each row breaks one rule: a wrong type, a missing or null required member, or a top level
    // that isn't an object. In the row with two words the first is valid and the second lacks its
    // endTime, which is enough to reject the whole cue.
    const char* bad[] = {
        R"({"startTime":"1","endTime":2,"text":"x"})",
        R"({"endTime":2,"text":"x"})",
        R"({"startTime":null,"endTime":2,"text":"x"})",
        R"({"startTime":1,"endTime":2,"text":7})",
        R"({"startTime":1,"endTime":2,"text":"x","speaker":3})",
        R"({"startTime":1,"endTime":2,"text":"x","words":{}})",
        R"({"startTime":1,"endTime":2,"text":"x","words":[{"text":"a","startTime":1,"endTime":2},{"text":"b","startTime":1}]})",
        R"([1,2])",
    };
    for (const char* json : bad) EXPECT_THROW(JSONDecoder().decode<TranscriptCue>(json), DecodingError) << json;
}

// JSON has no notation for infinity, so encoding must throw and not produce text that can't be
// read back.
TEST(TranscriptCueJSON, NonFiniteTimesCannotBeWritten) {
    TranscriptCue cue{0, std::numeric_limits<double>::infinity(), "x"};
    EXPECT_THROW(JSONWriter::encodeText(cue), VeltraneKernel::EncodingError);
}

}  // namespace
}  // namespace VeltraneModels
