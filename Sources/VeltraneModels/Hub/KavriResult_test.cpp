/*
 * Checks the version text, the fetch decision and the lenient reading of numbers, words and cues.
 * The fetch cases are built directly as questions around one import time, while words and cues are
 * parsed from JSON text, so they pass through the real value types. Expected results pin which
 * malformed parts are dropped and which are replaced by a fallback.
 */
#include "VeltraneModels/Hub/KavriResult.h"

#include <gtest/gtest.h>

#include <limits>

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::JSONValue;
using Word = TranscriptCue::Word;

TEST(KavriResultFetchPolicy, Version) {
    using KavriResultFetchPolicy::version;
    // Absent fields keep their separators, so the text has at least six "|" and a value cannot
    // slide into its neighbour's place.
    EXPECT_EQ(version({.audioSha256 = "abc", .revision = 3}), "abc|||||3|");
    EXPECT_EQ(version({}), "||||||");
    // A "|" inside a field is kept as it is, so the text serves for comparing and cannot be split
    // back reliably.
    EXPECT_EQ(version({"a", "c1", "hub", "2024", "2025", -2, "h|x"}), "a|c1|hub|2024|2025|-2|h|x");
    EXPECT_EQ(version({.source = " hub "}), "|| hub ||||");
}

TEST(KavriResultFetchPolicy, ShouldFetch) {
    using KavriResultFetchPolicy::Imported;
    const Date importedAt{700000000};
    const Imported withCues{"v1", true, importedAt};
    const Imported withoutCues{"v1", false, importedAt};
    // The first three cases pin the order: a requested refetch beats a version already seen, a
    // seen version beats a missing import, and a seen v1 does not hold back v2. Age counts from
    // the limit inclusive: 604799.999 seconds gives no fetch, 604800 does. A result without cues
    // need not be installed, so it waits for revalidation. With a NaN time the age comparison is
    // false, hence no fetch.
    struct Case {
        KavriResultFetchPolicy::Question question;
        bool fetch;
    } cases[] = {
        {{"v1", "v1", withCues, true, true, importedAt}, true},
        {{"v1", "v1", std::nullopt, false, false, importedAt}, false},
        {{"v2", "v1", withCues, true, false, importedAt}, true},
        {{"v1", std::nullopt, std::nullopt, false, false, importedAt}, true},
        {{"v2", std::nullopt, withCues, true, false, importedAt}, true},
        {{"v1", std::nullopt, withCues, false, false, importedAt}, true},
        {{"v1", std::nullopt, withCues, true, false, importedAt + 604799.999}, false},
        {{"v1", std::nullopt, withCues, true, false, importedAt + 604800}, true},
        {{"v1", std::nullopt, withoutCues, false, false, importedAt + 10}, false},
        {{"v1", std::nullopt, withoutCues, true, false, importedAt + 604800}, true},
        {{"v1", std::nullopt, withoutCues, false, false, Date{std::numeric_limits<double>::quiet_NaN()}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(KavriResultFetchPolicy::shouldFetch(cases[i].question), cases[i].fetch) << i;
}

TEST(KavriResultWire, Numbers) {
    // Neither the text "1" nor true is converted to a number.
    const JSONValue values[] = {JSONValue(3),    JSONValue(-0.5),    JSONValue("1"),
                                JSONValue(true), JSONValue(nullptr), JSONValue::array({1})};
    const std::optional<double> expected[] = {3, -0.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(KavriResultWire::number(&values[i]), expected[i]) << i;
    EXPECT_EQ(KavriResultWire::number(nullptr), std::nullopt);
    // Built directly because JSON text has no way to write infinity.
    const JSONValue infinite(std::numeric_limits<double>::infinity());
    EXPECT_EQ(KavriResultWire::number(&infinite), std::nullopt);
}

TEST(KavriResultWire, Words) {
    // An end before the start is raised to it (1.5 and 1.0 give 1.5). "text" and "start" win over
    // "word" and "startTime" only when they have the right type, so a numeric text falls back to
    // "word". Unusable elements are skipped, and if none is left the result is nullopt, not an
    // empty list.
    struct Case {
        const char* json;
        std::optional<std::vector<Word>> words;
    } cases[] = {
        {R"([{"word":"hi","startTime":1.5,"end":1.0}])", std::vector<Word>{{"hi", 1.5, 1.5}}},
        {R"([{"text":" a ","word":"b","start":1,"startTime":9,"end":2,"endTime":8}])",
         std::vector<Word>{{" a ", 1, 2}}},
        {R"([{"text":3,"word":"b","start":"1","startTime":2}])", std::vector<Word>{{"b", 2, 2}}},
        {R"([{"text":"x","start":4,"end":null,"endTime":5}])", std::vector<Word>{{"x", 4, 5}}},
        {R"([{"text":"  \n","start":1},{"text":"x","start":"1"},{"text":"y"},7,"z"])", std::nullopt},
        {R"([{"text":"ok","start":0},{"text":"","start":1},{"text":"last","start":2,"end":3}])",
         std::vector<Word>{{"ok", 0, 0}, {"last", 2, 3}}},
        {R"([])", std::nullopt},
        {R"({"text":"x","start":1})", std::nullopt},
    };
    for (const Case& c : cases) {
        const JSONValue value = JSONValue::parse(c.json);
        EXPECT_EQ(KavriResultWire::words(&value), c.words) << c.json;
    }
    EXPECT_EQ(KavriResultWire::words(nullptr), std::nullopt);
}

TEST(KavriResultWire, Cues) {
    // Three of the six objects survive. The first keeps its end 8 before its start 10, while its
    // word's end defaults to 10. The third keeps its empty text but loses the numeric speaker and
    // the blank word. The last takes 5.5 from "startTime" because "5" is a text.
    const JSONValue document = JSONValue::parse(R"([
        {"text":"a","start":10,"end":8,"speaker":"S1","words":[{"text":"a","start":10}]},
        {"text":"no start","end":3},
        {"text":"","startTime":2,"speaker":4,"words":[{"text":" "}]},
        {"text":7,"start":1},
        {"start":1,"end":2},
        {"text":"c","start":"5","startTime":5.5,"endTime":6,"words":"w"}
    ])");
    std::vector<JSONValue::Object> objects;
    // Both pointers are dereferenced unchecked, so the document must stay an array holding nothing
    // but objects.
    for (const JSONValue& element : *document.arrayValue()) objects.push_back(*element.objectValue());
    EXPECT_EQ(KavriResultWire::cues(objects),
              (std::vector<TranscriptCue>{{10, 8, "a", "S1", std::vector<Word>{{"a", 10, 10}}},
                                          {2, 2, "", std::nullopt, std::nullopt},
                                          {5.5, 6, "c", std::nullopt, std::nullopt}}));
    EXPECT_EQ(KavriResultWire::cue(objects[1]), std::nullopt);
    EXPECT_TRUE(KavriResultWire::cues({}).empty());
}

}  // namespace
}  // namespace VeltraneModels
