/*
 * Pins how an activity row is built, read from JSON and written back, and which titles and symbols
 * its kinds show. The decoding tests splice short runs of keys into an object, so a case spells
 * out little more than the fields it is about. One test writes a row with all optional fields set
 * and reads it back, which ties encode and decode together through the struct's equality. Failure
 * cases check the error kind and the coding path.
 */
#include "VeltraneModels/Activity/ActivityEvent.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/TestBundle.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = ActivityEvent::Kind;
using Result = ActivityEvent::Result;

// Leaves out "kind" and "result", which are required too, so each user appends both. It has no
// braces and no trailing comma: the appended part has to start with a comma.
constexpr const char* requiredKeys = R"("id":"a1","date":700000000.5,"title":"Skipped intro")";

TEST(ActivityEvent, CorrelationDefaultsToTheEpisodeOnlyWhenBuilt) {
    struct Case {
        std::optional<std::string> episodeID, correlationID, expected;
    } cases[] = {
        {"e1", std::nullopt, "e1"},
        {"e1", "chain-7", "chain-7"},
        {std::nullopt, "chain-7", "chain-7"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The constructor copies the episode id just when no correlation id is passed: e1 with
        // none gives e1, while e1 with chain-7 keeps chain-7.
        const ActivityEvent row("a1", Date{1}, Kind::playback, Result::ok, "t", std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, c.episodeID, c.correlationID);
        EXPECT_EQ(row.correlationID, c.expected);
        // The default is a copy, so the episode id must still be in place afterwards.
        EXPECT_EQ(row.episodeID, c.episodeID);
    }
    // A stored null has to survive reading. If decode let the constructor's default apply, this
    // row would come back with correlation id e1.
    const ActivityEvent read = JSONDecoder().decode<ActivityEvent>(
        std::string("{") + requiredKeys + R"(,"kind":"rule","result":"ok","episodeID":"e1","correlationID":null})");
    EXPECT_EQ(read.episodeID, "e1");
    EXPECT_EQ(read.correlationID, std::nullopt);
}

TEST(ActivityEvent, UnknownKindAndResultTextsFallBack) {
    // Texts match exactly, case included: "Rule" is not "rule" and reads as system, "Failed" reads
    // as ok. The two fallbacks are independent, so the row with "Rule" still keeps its result,
    // blocked.
    struct Case {
        const char* kind;
        const char* result;
        Kind expectedKind;
        Result expectedResult;
    } cases[] = {
        {"podcast", "ok", Kind::system, Result::ok},
        {"rules", "failed", Kind::rules, Result::failed},
        {"Rule", "blocked", Kind::system, Result::blocked},
        {"control", "Failed", Kind::control, Result::ok},
        {"queue", "", Kind::queue, Result::ok},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string("{") + requiredKeys + R"(,"kind":")" + c.kind + R"(","result":")" + c.result + "\"}";
        // The fallback covers texts alone; a number as kind or a null as result is an error, as
        // MalformedRowsFail shows.
        const ActivityEvent row = JSONDecoder().decode<ActivityEvent>(json);
        EXPECT_EQ(row.kind, c.expectedKind) << json;
        EXPECT_EQ(row.result, c.expectedResult) << json;
    }
}

TEST(ActivityEvent, JSONWritesPresentFieldsOnly) {
    // There is no episode id to copy, so correlationID stays absent here as well. Comparing the
    // whole text also fixes the key order and the form of the date.
    const ActivityEvent bare("a1", Date{700000000.5}, Kind::download, Result::failed, "Download failed");
    EXPECT_EQ(JSONWriter::encodeText(bare),
              R"({"id":"a1","date":700000000.5,"kind":"download","result":"failed","title":"Download failed"})");

    RuleEvaluationTrace trace{"skip", "chapter", {}, {{"player.route", "carplay"}}, {}, 0, {}};
    // All optional fields are set, so one forgotten in encode shows up as a missing key below.
    const ActivityEvent full("a2", Date{700000001}, Kind::playback, Result::blocked, "Paused", "Episode 4", "detail",
                             "Rule", "r1", "e1", "chain", "a1", 3, trace, PlaybackCause{PlaybackCause::Source::rule},
                             std::map<std::string, std::string>{{"k", "v"}});
    const std::string text = JSONWriter::encodeText(full);
    EXPECT_EQ(VeltraneKernel::objectKeys(text),
              (std::set<std::string>{"id", "date", "kind", "result", "title", "subject", "detail", "ruleName", "ruleID",
                                     "episodeID", "correlationID", "causeID", "count", "trace", "cause", "facts"}));
    // The optional texts all differ from each other, so a value read into the wrong field would
    // break the equality.
    EXPECT_EQ(JSONDecoder().decode<ActivityEvent>(text), full);
}

TEST(ActivityEvent, MalformedRowsFail) {
    using K = DecodingError::Kind;
    // A missing key is reported at the object that lacks it: no "id" gives the empty path, a cause
    // without its source gives "cause". A wrong type or a null is reported at the value itself, as
    // in "facts.k".
    struct Case {
        const char* fields;
        K kind;
        const char* path;
    } cases[] = {
        {R"("date":1,"kind":"rule","result":"ok","title":"t")", K::keyNotFound, ""},
        {R"("id":"a","date":"2024-01-01T00:00:00Z","kind":"rule","result":"ok","title":"t")", K::typeMismatch, "date"},
        {R"("id":"a","date":1,"kind":4,"result":"ok","title":"t")", K::typeMismatch, "kind"},
        {R"("id":"a","date":1,"kind":"rule","result":null,"title":"t")", K::valueNotFound, "result"},
        {R"("id":"a","date":1,"kind":"rule","result":"ok","title":"t","count":"3")", K::typeMismatch, "count"},
        {R"("id":"a","date":1,"kind":"rule","result":"ok","title":"t","cause":{})", K::keyNotFound, "cause"},
        {R"("id":"a","date":1,"kind":"rule","result":"ok","title":"t","facts":{"k":1})", K::typeMismatch, "facts.k"},
    };
    for (const Case& c : cases) {
        VeltraneKernel::expectDecodeFailure<ActivityEvent>(std::string("{") + c.fields + "}", c.kind, c.path);
    }
}

TEST(ActivityEvent, KindTitlesAndSymbols) {
    // Order counts in this comparison, so adding or moving a kind in the table fails here until
    // the list follows.
    EXPECT_EQ(ActivityEvent::allKinds,
              (std::array{Kind::rule, Kind::webhook, Kind::event, Kind::shortcut, Kind::notification, Kind::download,
                          Kind::removal, Kind::playback, Kind::system, Kind::remote, Kind::rules, Kind::queue,
                          Kind::control}));
    struct Case {
        Kind kind;
        const char* title;
        const char* symbol;
    } cases[] = {
        {Kind::removal, "Removed", "trash"},
        {Kind::queue, "Up Next", "list.bullet"},
        {Kind::rule, "Rules", "slider.horizontal.3"},
        {Kind::rules, "Rule checks", "checklist"},
        {Kind::remote, "Remote control", "dot.radiowaves.left.and.right"},
        {Kind::control, "Controls", "dot.radiowaves.left.and.right"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeltraneKernel::title(c.kind), c.title);
        EXPECT_EQ(ActivityEvent::symbol(c.kind), c.symbol);
    }
    // The key is the qualified type name, a dot and the kind's text.
    EXPECT_EQ(VeltraneKernel::titleKey(Kind::webhook), "VeltraneModels.ActivityEvent.Kind.webhook");
    // The bundle is not handed to title; constructing it is what makes its one entry count.
    // Removal has no entry and so keeps its English title.
    TestBundle bundle({{"VeltraneModels.ActivityEvent.Kind.queue", "Als N\u00e4chstes"}});
    EXPECT_EQ(VeltraneKernel::title(Kind::queue), "Als N\u00e4chstes");
    EXPECT_EQ(VeltraneKernel::title(Kind::removal), "Removed");
}

}  // namespace
}  // namespace VeltraneModels
