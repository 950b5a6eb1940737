/*
 * Checks how a playback cause turns into a sentence and into JSON. The sentence is tested twice,
 * first with the English fallbacks and then with a TestBundle that supplies a translated pattern.
 * The JSON test covers reading, writing and a round trip, then a table of inputs that must fail
 * with a given error kind.
 */
#include "VeltraneModels/Activity/PlaybackCause.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/TestBundle.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Source = PlaybackCause::Source;

// The cases fix how the parts combine: a rule name replaces the source's title, and the title then
// returns in brackets unless the source is `rule` itself. A rule id without a name leaves the text
// unchanged, as the "r9" case shows, and the cause id does not appear in it.
TEST(PlaybackCause, BecauseTextUntranslated) {
    struct Case {
        PlaybackCause cause;
        const char* text;
    } cases[] = {
        {{Source::remote}, "a remote control (headphones, lock screen or car)"},
        {{Source::rule, std::nullopt, "Skip ads"}, "rule \u2018Skip ads\u2019 matched"},
        {{Source::carAudioReturn, "r1", "Resume in car"},
         "rule \u2018Resume in car\u2019 matched (car audio came back)"},
        {{Source::user, std::nullopt, std::nullopt, "from widget"}, "you pressed it in the app \u2014 from widget"},
        {{Source::rule}, "a rule"},
        {{Source::unknown, "r9", std::nullopt, "x", "row-1"},
         "no recorded cause (an in-app control or the system) \u2014 x"},
        // A rule name is inserted as it is, never read as a format.
        {{Source::rule, std::nullopt, "100%% %@ %2$@"}, "rule \u2018100%% %@ %2$@\u2019 matched"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.cause.becauseText(), c.text) << c.text;
}

TEST(PlaybackCause, TranslationWinsWithItsArgumentsFilled) {
    // %1$@ takes the rule name and %2$@ the source's title. The detail is not an argument of the
    // pattern; it follows the filled sentence.
    TestBundle bundle({{"VeltraneModels.PlaybackCause.ruleMatchedBecause", "Regel \u201e%1$@\u201c griff (%2$@)"}});
    const PlaybackCause cause{Source::siri, std::nullopt, "Morgens", "per Kurzbefehl"};
    EXPECT_EQ(cause.becauseText(), "Regel \u201eMorgens\u201c griff (Siri or a Shortcut) \u2014 per Kurzbefehl");
    // Keys without a translation keep their fallbacks.
    EXPECT_EQ((PlaybackCause{Source::rule, std::nullopt, "Morgens"}.becauseText()), "rule \u2018Morgens\u2019 matched");
    EXPECT_EQ(VeltraneKernel::titleKey(Source::carAudioReturn), "VeltraneModels.PlaybackCause.Source.carAudioReturn");
}

TEST(PlaybackCause, JSONForm) {
    const PlaybackCause read = JSONDecoder().decode<PlaybackCause>(R"({"source":"tv"})");
    EXPECT_EQ(read, PlaybackCause{Source::unknown});
    // The unrecognised text "tv" is not kept, so writing the value back gives "unknown".
    EXPECT_EQ(JSONWriter::encodeText(read), R"({"source":"unknown"})");

    const PlaybackCause full{Source::interruptionEnd, "r1", "Rule", "d", "c"};
    EXPECT_EQ(JSONWriter::encodeText(full),
              R"({"source":"interruptionEnd","ruleID":"r1","ruleName":"Rule","detail":"d","causeID":"c"})");
    EXPECT_EQ(JSONDecoder().decode<PlaybackCause>(JSONWriter::encodeText(full)), full);
    EXPECT_EQ(JSONDecoder().decode<PlaybackCause>(R"({"source":"sync","ruleID":null,"detail":null})"),
              PlaybackCause{Source::sync});

    using Kind = DecodingError::Kind;
    // An unrecognised source is accepted, but a missing, null or non-text one is not. An optional
    // field may be null, yet a value of the wrong type still fails.
    struct Case {
        const char* json;
        Kind kind;
    } failures[] = {
        {R"({})", Kind::keyNotFound},
        {R"({"source":null})", Kind::valueNotFound},
        {R"({"source":3})", Kind::typeMismatch},
        {R"({"source":"user","ruleName":7})", Kind::typeMismatch},
    };
    for (const Case& c : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<PlaybackCause>(c.json).kind(), c.kind) << c.json;
}

}  // namespace
}  // namespace VeltraneModels
