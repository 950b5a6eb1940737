/*
 * Pins how a candidate's state is chosen, what the constructors leave unset, the JSON form of
 * events, the raw texts of the enums and how chapters fold into rows. Most tests run a local table
 * of cases through one call, so a new rule usually needs just another row. The folding tests build
 * a presentation with withChapters and collapsible, call visibleChapters, and flatten the result
 * with rows so that whole lists compare as plain strings.
 */
#include "VeltraneModels/Skips/EpisodeSkipPresentation.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Skips/SkipsTestSupport.h"

namespace VeltraneModels {
namespace {

using namespace SkipsTest;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Status = EpisodeSkipPresentation::Status;
using VisibleChapter = EpisodeSkipPresentation::VisibleChapter;
using Disclosure = VisibleChapter::Disclosure;
// Stands for any absent optional, as an argument and in comparisons. It differs from Action::none,
// which is a present action.
constexpr auto none = std::nullopt;

// The early rows leave the weaker inputs set, so they prove precedence and not just the mapping:
// the first has a correction, an override, an event and a skip action, and still gives notAd. The
// third gives skipped, not willMute, because an event outranks the action. The last two show that
// Action::none and an absent action end alike.
TEST(EpisodeSkipPresentation, CandidateStateResolution) {
    const std::optional<Event> someEvent = event("c", 0, 1);
    struct Case {
        bool correctedNotAd;
        bool overridden;
        std::optional<Event> event;
        std::optional<Action> action;
        State state;
    } cases[] = {
        {true, true, someEvent, Action::skip, State::notAd},
        {false, true, someEvent, Action::skip, State::playingThisTime},
        {false, false, someEvent, Action::mute, State::skipped},
        {false, false, none, Action::skip, State::willSkip},
        {false, false, none, Action::mute, State::willMute},
        {false, false, none, Action::speedUp, State::willSpeedUp},
        {false, false, none, Action::none, State::detectedSetToPlay},
        {false, false, none, none, State::detectedSetToPlay},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Candidate::resolve(c.correctedNotAd, c.overridden, c.event, c.action), c.state)
            << VeltraneKernel::rawValue(c.state);
}

// A candidate gets its state while it is constructed; a chapter does not, and waits in checking
// for whoever fills in the derived fields.
TEST(EpisodeSkipPresentation, ConstructorsSetTheDerivedFields) {
    const Candidate c = candidate("c1", 10, 20, Action::skip);
    EXPECT_EQ(c.state, State::willSkip);
    EXPECT_EQ(c.effectiveStart, none);
    EXPECT_EQ(c.target, none);
    EXPECT_EQ(c.planVersion, none);
    EXPECT_TRUE(c.executableSlices.empty());
    // Same action as c1, with only the correction added, so the change from willSkip to notAd
    // shows that the constructor passes its flags through resolve.
    EXPECT_EQ(candidate("c2", 10, 20, Action::skip, {.correctedNotAd = true}).state, State::notAd);

    // The chapter constructor takes markedByUser before derivation.
    const Chapter ch("ch1", 4, 0, 60, "feed", true, "merged", {"s1"}, Action::mute, 61.0, "r1", "Rule", "because", true);
    EXPECT_TRUE(ch.markedByUser);
    EXPECT_EQ(ch.derivation, "merged");
    EXPECT_EQ(ch.originalIndex, 4);
    // The target of 61 lies past the chapter's end at 60 and is kept as given.
    EXPECT_EQ(ch.target, 61.0);
    EXPECT_TRUE(ch.overriddenThisSession);
    // Still checking, although the action is mute and the session override is set.
    EXPECT_EQ(ch.state, State::checking);
    EXPECT_EQ(ch.basis, ChapterSkipPrecedence::Basis::none);
    EXPECT_TRUE(ch.candidateIDs.empty());
    // The optionals are tested for presence here, so a userOverride holding false would fail this
    // line too.
    EXPECT_FALSE(ch.skipInside || ch.collapsible || ch.event || ch.userOverride || ch.ruleAction);

    Chapter overridden = ch;
    // A present false is a decision of its own, unlike an absent override.
    overridden.userOverride = false;
    overridden.ruleAction = Action::skip;
    overridden.ruleName = "Ads";
    // ruleID was never set, so none is expected in its place. The winning rule fields set above
    // ("r1", "Rule") must not leak into the resolution.
    EXPECT_EQ(overridden.skipResolution(), ChapterSkipPrecedence::resolve(false, Action::skip, none, "Ads"));
    EXPECT_EQ(overridden.skipResolution().overriddenRuleName, "Ads");
}

TEST(EpisodeSkipPresentation, EventJSON) {
    // 10.5 and 700000000.25 are exact in binary, so the text stays short and the round trip can be
    // compared with plain equality.
    const Event bare("c1", "rule", none, 10.5, 40, "s1", VeltraneKernel::Date{700000000.25}, none, {"a", "b"});
    const std::string text = JSONWriter::encodeText(bare);
    // The whole text is compared, which fixes the key order as well as the values; the whole
    // number 40 is written without a decimal point.
    EXPECT_EQ(text, R"({"candidateID":"c1","source":"rule","underlyingSegmentIDs":["a","b"],"from":10.5,"to":40,)"
                    R"("sessionID":"s1","occurredAt":700000000.25})");
    EXPECT_EQ(JSONDecoder().decode<Event>(text), bare);

    // The opposite case to bare: both optional keys are present and the list is empty. An empty
    // list is still written, as [], because its key is required on reading.
    const Event full("c1", "rule", "r1", 10.5, 40, "s1", VeltraneKernel::Date{1}, "merged", {});
    EXPECT_EQ(JSONWriter::encodeText(full),
              R"({"candidateID":"c1","source":"rule","derivation":"merged","underlyingSegmentIDs":[],"ruleID":"r1",)"
              R"("from":10.5,"to":40,"sessionID":"s1","occurredAt":1})");
    EXPECT_EQ(JSONDecoder().decode<Event>(JSONWriter::encodeText(full)), full);

    // A missing key is reported at the enclosing object, hence the empty path, while a bad value
    // is reported under its own key. An optional key may be absent, but a number in ruleID is
    // still an error.
    struct Case {
        const char* json;
        DecodingError::Kind kind;
        const char* path;
    } cases[] = {
        {R"({"candidateID":"c1","source":"rule","from":1,"to":2,"sessionID":"s","occurredAt":0})",
         DecodingError::Kind::keyNotFound, ""},
        {R"({"candidateID":"c1","source":"rule","underlyingSegmentIDs":[],"from":"1","to":2,"sessionID":"s","occurredAt":0})",
         DecodingError::Kind::typeMismatch, "from"},
        {R"({"candidateID":"c1","source":"rule","underlyingSegmentIDs":[],"ruleID":5,"from":1,"to":2,"sessionID":"s","occurredAt":0})",
         DecodingError::Kind::typeMismatch, "ruleID"},
        {R"({"candidateID":null,"source":"rule","underlyingSegmentIDs":[],"from":1,"to":2,"sessionID":"s","occurredAt":0})",
         DecodingError::Kind::valueNotFound, "candidateID"},
    };
    for (const Case& c : cases) VeltraneKernel::expectDecodeFailure<Event>(c.json, c.kind, c.path);
    // Null optional keys read as absent; other keys are ignored.
    EXPECT_EQ(JSONDecoder().decode<Event>(
                  R"({"candidateID":"c1","source":"rule","derivation":null,"ruleID":null,"underlyingSegmentIDs":["a","b"],)"
                  R"("from":10.5,"to":40,"sessionID":"s1","occurredAt":700000000.25,"extra":1})"),
              bare);
}

TEST(EpisodeSkipPresentation, StatusAndStateTexts) {
    EXPECT_EQ(VeltraneKernel::fromRawValue<Status>("ready"), Status::ready);
    // Raw texts match by exact case.
    EXPECT_EQ(VeltraneKernel::fromRawValue<Status>("Ready"), none);
    EXPECT_EQ(VeltraneKernel::fromRawValue<State>("detectedSetToPlay"), State::detectedSetToPlay);
    EXPECT_EQ(JSONWriter::encodeText(State::playingThisTime), R"("playingThisTime")");
    EXPECT_EQ(JSONDecoder().decode<Status>(R"("unavailable")"), Status::unavailable);
    // The value is a string, so this is not a type mismatch: the text just names no state. The
    // path is empty because the value is the whole document.
    VeltraneKernel::expectDecodeFailure<State>(R"("Played")", DecodingError::Kind::dataCorrupted, "");
}

// The values are positional and must follow the member order of the struct. The lookup maps stay
// empty and hasCollapsibleChapters stays false whatever the chapters say, so the folding cases
// rest on the chapter list alone.
EpisodeSkipPresentation withChapters(std::vector<Chapter> chapters) {
    return EpisodeSkipPresentation{"ep", "s1", SkipPlan({}, 0), 0, std::move(chapters), {}, {}, {}, {}, {}, 100,
                                   VeltraneKernel::Date{0}, 0, {}, 0, Status::ready, false, 0, 0, 0, 0};
}

// Chapters are ten long and adjoin: index 2 runs from 20 to 30.
Chapter collapsible(const char* id, std::int64_t index, bool folds) {
    Chapter c = chapter(id, index, static_cast<double>(index) * 10, static_cast<double>(index + 1) * 10);
    c.collapsible = folds;
    return c;
}

// A compact form of rows: a chapter as its id, a disclosure as [id chapters… indices… open|closed].
std::vector<std::string> rows(const std::vector<VisibleChapter>& visible) {
    std::vector<std::string> out;
    for (const VisibleChapter& row : visible) {
        if (const Disclosure* d = std::get_if<Disclosure>(&row.row)) {
            std::string text = "[";
            text += d->id;
            for (const std::string& id : d->chapterIDs) (text += ' ') += id;
            for (std::int64_t i : d->originalIndices) (text += ' ') += std::to_string(i);
            text += d->expanded ? " open]" : " closed]";
            out.push_back(text);
        } else {
            // Only the id is kept, so these comparisons do not notice a change in a chapter's
            // other fields.
            out.push_back(row.id());
        }
    }
    return out;
}

// A run is broken by a chapter that does not collapse, by the current one and by the first. With C
// current, B is left as a run of one, which still folds and repeats its id: skip-run:B:B.
TEST(EpisodeSkipPresentation, VisibleChaptersFoldCollapsibleRuns) {
    const EpisodeSkipPresentation abcd = withChapters(
        {collapsible("A", 0, false), collapsible("B", 1, true), collapsible("C", 2, true), collapsible("D", 3, false)});
    const EpisodeSkipPresentation firstFolds =
        withChapters({collapsible("A", 0, true), collapsible("B", 1, true), collapsible("C", 2, false)});
    const EpisodeSkipPresentation three = withChapters({collapsible("A", 0, false), collapsible("B", 1, true),
                                                        collapsible("C", 2, true), collapsible("D", 3, true)});
    struct Case {
        const char* name;
        // A reference, so the last row binds a temporary; brace initialization of the aggregate
        // keeps that temporary alive as long as the array.
        const EpisodeSkipPresentation& presentation;
        std::optional<std::string> currentID;
        bool defaultShown;
        std::set<std::string, std::less<>> expanded;
        std::vector<std::string> rows;
    } cases[] = {
        {"closed run", abcd, none, false, {}, {"A", "[skip-run:B:C B C 1 2 closed]", "D"}},
        {"shown by default", abcd, none, true, {}, {"A", "[skip-run:B:C B C 1 2 open]", "B", "C", "D"}},
        {"the current chapter breaks the run", abcd, "C", false, {}, {"A", "[skip-run:B:B B 1 closed]", "C", "D"}},
        {"opened by the user", abcd, none, false, {"skip-run:B:C"}, {"A", "[skip-run:B:C B C 1 2 open]", "B", "C", "D"}},
        {"an id of no run opens nothing", abcd, none, false, {"skip-run:B:D"}, {"A", "[skip-run:B:C B C 1 2 closed]", "D"}},
        {"the first chapter never folds", firstFolds, none, false, {}, {"A", "[skip-run:B:B B 1 closed]", "C"}},
        {"three in a row", three, none, false, {}, {"A", "[skip-run:B:D B C D 1 2 3 closed]"}},
        {"no chapters", withChapters({}), "A", true, {"skip-run:B:C"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rows(c.presentation.visibleChapters(c.currentID, c.defaultShown, c.expanded)), c.rows) << c.name;
}

// The defaulted comparison looks at which alternative the variant holds before its contents, so
// equal ids do not make the rows equal.
TEST(EpisodeSkipPresentation, RowsWithOneIdAreStillDifferent) {
    const VisibleChapter asChapter{chapter("x", 0, 0, 10)};
    const VisibleChapter asDisclosure{Disclosure{"x", {"x"}, {0}, false}};
    EXPECT_EQ(asChapter.id(), asDisclosure.id());
    EXPECT_NE(asChapter, asDisclosure);
}

}  // namespace
}  // namespace VeltraneModels
