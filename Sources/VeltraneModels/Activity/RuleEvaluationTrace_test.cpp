/*
 * Checks the text forms, the lookups and the JSON form of a rule evaluation trace. A shared sample
 * with three rule lines serves the fingerprint, detail, lookup and round-trip tests, while small
 * traces built in place cover empty and unusual input. Strings are compared whole, so separators
 * and ordering are fixed along with the content. The failure table also checks the path at which
 * decoding reports its error.
 */
#include "VeltraneModels/Activity/RuleEvaluationTrace.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/TestBundle.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Trace = RuleEvaluationTrace;
using Line = RuleEvaluationTrace::RuleLine;
using Verdict = RuleEvaluationTrace::Verdict;

// Built to reach the special cases: two lines share a verdict, one fact is the route used by the
// fingerprint, and the aspect "mute" was decided by a rule "gone" that has no line. The deciding
// entries are listed out of key order.
Trace sample() {
    return Trace{"skip",
                 "chapter",
                 "enter",
                 {{"player.route", "carplay"}, {"show", "Daily"}},
                 {{"r1", "Skip ads", Verdict::matched, {"a"}},
                  {"r2", "Keep news", Verdict::disabled, {}},
                  {"r3", "Car rule", Verdict::matched, {}}},
                 0,
                 {{"speed", "r3"}, {"action", "r1"}, {"mute", "gone"}},
                 "e1",
                 "row-4"};
}

// In the first case the five absent single values show as "-", whereas the rule and deciding lists
// are simply empty, which leaves "||" at the end.
TEST(RuleEvaluationTrace, Fingerprint) {
    struct Case {
        Trace trace;
        const char* fingerprint;
    } cases[] = {
        {Trace{"skip", {}, {}, {}, {}, 0, {}}, "skip|-|-|-|-|-||"},
        {sample(),
         "skip|chapter|enter|e1|carplay|row-4|r1=matched,r2=disabled,r3=matched|action>r1,mute>gone,speed>r3"},
        // Omitted count, other facts, names and fields stay out; "|" inside a part is not escaped.
        {Trace{"a|b", {}, {}, {{"x", "1"}}, {{"r|1", "n", Verdict::notMatched, {"f"}}}, 9, {}},
         "a|b|-|-|-|-|-|r|1=notMatched|"},
        // Deciding keys order by code points of their composed forms: "e" + U+0301 is "é", after "z".
        {Trace{"d", {}, {}, {}, {}, 0, {{"e\u0301", "r1"}, {"z", "r2"}, {"E", "r3"}}},
         "d|-|-|-|-|-||E>r3,z>r2,e\u0301>r1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.trace.fingerprint(), c.fingerprint);
}

// The last case lists notMatched before overridden, yet the summary shows overridden first because
// it follows the enum's order.
TEST(RuleEvaluationTrace, SummaryLineUntranslated) {
    struct Case {
        std::vector<Line> lines;
        std::int64_t omitted;
        const char* summary;
    } cases[] = {
        {{}, 0, "no rules considered"},
        {{}, 5, "+5 more"},
        {{{"a", "A", Verdict::matched, {}}, {"b", "B", Verdict::disabled, {}}, {"c", "C", Verdict::matched, {}}},
         0,
         "matched: 2 \u00b7 off: 1"},
        {{{"a", "A", Verdict::notMatched, {}}, {"b", "B", Verdict::overridden, {}}},
         40,
         "overridden: 1 \u00b7 not matched: 1 \u00b7 +40 more"},
    };
    for (const Case& c : cases) EXPECT_EQ((Trace{"d", {}, {}, {}, c.lines, c.omitted, {}}.summaryLine()), c.summary);
}

TEST(RuleEvaluationTrace, SummaryLineTranslated) {
    // The translation swaps its arguments: the count, argument 2, comes before the label, argument
    // 1. Numbered placeholders make this possible without a change to the calling code.
    TestBundle bundle({{"VeltraneModels.RuleEvaluationTrace.verdictCount", "%2$lld\u00d7 %1$@"},
                       {"VeltraneModels.RuleEvaluationTrace.Verdict.disabled", "aus"}});
    const Trace trace{"d", {}, {}, {}, {{"a", "A", Verdict::disabled, {}}, {"b", "B", Verdict::matched, {}}}, 2, {}};
    // "matched" has no translation and keeps its English title, as does the pattern for the
    // omitted count. The matched line comes second in the trace but first in the summary.
    EXPECT_EQ(trace.summaryLine(), "1\u00d7 matched \u00b7 1\u00d7 aus \u00b7 +2 more");
    EXPECT_EQ(Trace::verdictLabel(Verdict::disabled), "aus");
}

// "mute" shows the bare id "gone" since no line supplies a name; the other two aspects show rule
// names. Aspects and facts are sorted by key, while rule lines keep their list order.
TEST(RuleEvaluationTrace, DetailText) {
    EXPECT_EQ(sample().detailText(),
              "action \u2190 Skip ads\n"
              "mute \u2190 gone\n"
              "speed \u2190 Car rule\n"
              "matched: Skip ads [r1]\n"
              "off: Keep news [r2]\n"
              "matched: Car rule [r3]\n"
              "player.route=carplay, show=Daily");
    EXPECT_EQ((Trace{"d", {}, {}, {}, {}, 3, {}}.detailText()), "(+3 more rules)");
    // A trace with only a decision gives empty text, as the decision itself is not part of the
    // detail.
    EXPECT_EQ((Trace{"d", {}, {}, {}, {}, 0, {}}.detailText()), "");
}

TEST(RuleEvaluationTrace, LineQueries) {
    const Trace trace = sample();
    std::vector<std::string> matched;
    for (const Line& line : trace.rulesWith(Verdict::matched)) matched.push_back(line.id);
    EXPECT_EQ(matched, (std::vector<std::string>{"r1", "r3"}));
    EXPECT_TRUE(trace.rulesWith(Verdict::overridden).empty());
    // The dereference relies on a line with id "r3" being in the sample.
    EXPECT_EQ(trace.decidingRule("speed")->name, "Car rule");
    EXPECT_EQ(trace.decidingRule("mute"), std::nullopt);  // no line of rule "gone"
    EXPECT_EQ(trace.decidingRule("volume"), std::nullopt);
    // This order is also the order of the counts in the summary line, so rearranging the enum
    // table would alter visible text.
    EXPECT_EQ(Trace::allVerdicts,
              (std::array{Verdict::matched, Verdict::overridden, Verdict::notMatched, Verdict::disabled}));
}

TEST(RuleEvaluationTrace, JSONForm) {
    const Trace trace = sample();
    const std::string text = JSONWriter::encodeText(trace);
    EXPECT_EQ(JSONDecoder().decode<Trace>(text), trace);
    // The absent optionals drop out of the JSON, but empty containers and a zero count are written
    // because reading requires their keys.
    const Trace bare{"d", {}, {}, {}, {}, 0, {}};
    EXPECT_EQ(JSONWriter::encodeText(bare), R"({"decision":"d","facts":{},"rules":[],"omitted":0,"deciding":{}})");

    // "skipped" names no verdict and must read as notMatched instead of failing; the null trigger
    // must read as absent.
    const Trace read =
        JSONDecoder().decode<Trace>(R"({"decision":"d","trigger":null,"facts":{},"omitted":1,"deciding":{},)"
                                    R"("rules":[{"id":"r","name":"n","verdict":"skipped","fields":["x"]}]})");
    EXPECT_EQ(read.rules, (std::vector<Line>{{"r", "n", Verdict::notMatched, {"x"}}}));
    EXPECT_EQ(read.trigger, std::nullopt);

    using K = DecodingError::Kind;
    struct Case {
        const char* json;
        K kind;
        // For a missing key the path names the object that lacks it: empty for the root, "rules.0"
        // for the first line. For an unusable value it names the value itself, as in "omitted" or
        // "deciding.a".
        const char* path;
    } failures[] = {
        {R"({"decision":"d","rules":[],"omitted":0,"deciding":{}})", K::keyNotFound, ""},
        {R"({"decision":"d","facts":{},"rules":[],"omitted":1.5,"deciding":{}})", K::dataCorrupted, "omitted"},
        {R"({"decision":"d","facts":{},"rules":[{"id":"r","name":"n","verdict":"matched"}],"omitted":0,"deciding":{}})",
         K::keyNotFound, "rules.0"},
        {R"({"decision":"d","facts":{},"rules":[],"omitted":0,"deciding":{"a":null}})", K::valueNotFound, "deciding.a"},
    };
    for (const Case& c : failures) VeltraneKernel::expectDecodeFailure<Trace>(c.json, c.kind, c.path);
}

}  // namespace
}  // namespace VeltraneModels
