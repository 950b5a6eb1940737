#include "VeltraneModels/Skips/SkipPresentationAssembler.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneModels/Skips/SkipsTestSupport.h"

namespace VeltraneModels {
namespace {

using namespace SkipsTest;
using VeltraneKernel::Date;
using VeltraneKernel::ManualClock;
using Input = SkipPresentationAssembler::Input;
using Region = EpisodeSkipPresentation::TimelineRegion;
constexpr auto none = std::nullopt;

Input input(SkipPlan plan, std::vector<Chapter> chapters, std::vector<Candidate> candidates, std::vector<Event> events,
            double duration, double position, std::string session = "s1") {
    return Input{"ep1", std::move(plan), std::move(chapters), std::move(candidates), std::move(events),
                 duration, std::move(session), position};
}

class Assembler : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{1000});
    SkipPresentationAssembler assembler{clock};

    EpisodeSkipPresentation assemble(const Input& in) {
        clock->advance(1);  // every new presentation gets its own time
        return assembler.assemble(in);
    }
    // Built by an assembler of its own, with nothing stored to reuse (table cases share their key).
    EpisodeSkipPresentation built(const Input& in) { return SkipPresentationAssembler(clock).assemble(in); }
};

TEST_F(Assembler, ReusesTheStoredPresentationUntilSomethingThatMattersChanges) {
    const SkipPlan plan({interval(100, 130, Action::skip, "c1")}, 3);
    const Input first = input(plan, {chapter("ch1", 0, 0, 60)}, {candidate("c1", 100, 130)}, {}, 600, 10);
    const EpisodeSkipPresentation stored = assemble(first);
    EXPECT_EQ(stored.computedAt, Date{1001});
    EXPECT_EQ(stored.candidateEndBoundaries, (std::vector<double>{60, 130}));
    EXPECT_EQ(stored.playedBoundaryIndex, 0);
    EXPECT_EQ(stored.status, EpisodeSkipPresentation::Status::ready);
    EXPECT_EQ(stored.planVersion, 3);
    EXPECT_EQ(stored.executablePlan, plan);

    EXPECT_EQ(assemble(first), stored);
    Input moved = first;
    moved.playbackPosition = 20;  // no end between 10 and 20
    EXPECT_EQ(assemble(moved), stored);
    Input restyled = first;
    restyled.candidates[0].kind = "promo";  // candidates are not compared
    restyled.candidates[0].end = 59;
    restyled.duration = 900;
    EXPECT_EQ(assemble(restyled), stored);

    struct Case {
        const char* name;
        Input changed;
    } rebuilds[] = {
        {"past a candidate's end", input(plan, {chapter("ch1", 0, 0, 60)}, {candidate("c1", 100, 130)}, {}, 600, 131)},
        {"an event of another session",
         input(plan, {chapter("ch1", 0, 0, 60)}, {candidate("c1", 100, 130)}, {event("c1", 100, 130, "s9")}, 600, 10)},
        {"other chapter ids", input(plan, {chapter("ch2", 0, 0, 60)}, {candidate("c1", 100, 130)}, {}, 600, 10)},
    };
    for (const Case& c : rebuilds) {
        assemble(first);  // back to the first input's entry
        const Date before = clock->now();
        const EpisodeSkipPresentation rebuilt = assemble(c.changed);
        EXPECT_EQ(rebuilt.computedAt, before + 1) << c.name;
        EXPECT_EQ(rebuilt.playbackPosition, c.changed.playbackPosition) << c.name;
    }

    // Another session or plan version is another key; the first key's entry stays.
    const EpisodeSkipPresentation kept = assemble(first);
    const Date keptAt = kept.computedAt;
    Input otherSession = first;
    otherSession.sessionID = "s2";
    Input otherVersion = first;
    otherVersion.plan.version = -4;
    for (const Input& other : {otherSession, otherVersion}) {
        const EpisodeSkipPresentation p = assemble(other);
        EXPECT_EQ(p.computedAt, clock->now());
    }
    EXPECT_EQ(assemble(first).computedAt, keptAt);
}

struct CandidateView {
    std::optional<Action> action;
    std::optional<double> effectiveStart;
    std::optional<double> target;
    std::optional<std::string> reasonCode;
    std::vector<std::string> slices;  // segment ids of the executable slices
    std::optional<std::string> event;  // candidate id of the event taken
    State state;
};

CandidateView view(const Candidate& c) {
    CandidateView v{c.action, c.effectiveStart, c.target, c.reasonCode, {}, none, c.state};
    for (const Interval& i : c.executableSlices) v.slices.push_back(i.segmentID);
    if (c.event) v.event = c.event->candidateID;
    return v;
}

Interval seeking(Interval i, double target) {
    i.seekTarget = target;
    return i;
}

TEST_F(Assembler, Candidates) {
    const std::vector<Interval> otherSkipOwnMute{interval(90, 110, Action::skip, "other"),
                                                 interval(110, 140, Action::mute, "c")};
    const std::vector<Interval> ownSkip{interval(100, 130, Action::skip, "c")};
    struct Case {
        const char* name;
        std::vector<Interval> plan;
        Candidate candidate;
        std::vector<Event> events;
        double position;
        CandidateView expected;
    } cases[] = {
        {"its own mute slice beats another segment's skip", otherSkipOwnMute, candidate("c", 100, 130), {}, 50,
         {Action::mute, 110, 140, none, {"other", "c"}, none, State::willMute}},
        {"only mutes of other segments: no slice chosen",
         {interval(90, 110, Action::mute, "x"), interval(110, 140, Action::mute, "y")},
         candidate("c", 100, 130, Action::skip, {.reasonCode = "mine"}), {}, 50,
         {none, none, none, "mine", {"x", "y"}, none, State::detectedSetToPlay}},
        {"another segment's skip is chosen when none is its own",
         {interval(90, 110, Action::mute, "x"), interval(110, 140, Action::skip, "y", {}, none, 0, 2)},
         candidate("c", 100, 130), {}, 50, {Action::skip, 110, 142, none, {"x", "y"}, none, State::willSkip}},
        {"target from the tail-out", {interval(90, 100, Action::skip, "c", {}, none, 1, 2)}, candidate("c", 95, 100),
         {}, 50, {Action::skip, 91, 102, none, {"c"}, none, State::willSkip}},
        {"target from the seek target", {seeking(interval(80, 100, Action::skip, "c", {}, none, 0, 2), 90)},
         candidate("c", 95, 100), {}, 50, {Action::skip, 80, 90, none, {"c"}, none, State::willSkip}},
        {"a slice that only touches is not one of its slices",
         {interval(80, 100, Action::skip, "x"), interval(100, 120, Action::skip, "c")}, candidate("c", 100, 120), {},
         50, {Action::skip, 100, 120, none, {"c"}, none, State::willSkip}},
        {"a slice without a reason keeps the candidate's", ownSkip,
         candidate("c", 100, 130, Action::none, {.reasonCode = "mine"}), {}, 50,
         {Action::skip, 100, 130, "mine", {"c"}, none, State::willSkip}},
        {"the slice's reason replaces the candidate's",
         {interval(100, 130, Action::none, "c", {}, "rule_play")},
         candidate("c", 100, 130, Action::skip, {.reasonCode = "mine"}), {}, 50,
         {Action::none, 100, 130, "rule_play", {"c"}, none, State::detectedSetToPlay}},
        {"a session event within 0.5 s ahead: skipped", ownSkip, candidate("c", 100, 130),
         {event("c", 100, 130)}, 99.5, {Action::skip, 100, 130, none, {"c"}, "c", State::skipped}},
        {"a session event further ahead is kept but not shown", ownSkip, candidate("c", 100, 130),
         {event("c", 100, 130)}, 99.49, {Action::skip, 100, 130, none, {"c"}, "c", State::willSkip}},
        {"passed without an event: played", ownSkip, candidate("c", 100, 130), {}, 130,
         {Action::skip, 100, 130, none, {"c"}, none, State::played}},
        {"overridden this session stays so", ownSkip, candidate("c", 100, 130, none, {.overriddenThisSession = true}),
         {}, 130, {Action::skip, 100, 130, none, {"c"}, none, State::playingThisTime}},
        {"corrected as not an ad stays so", ownSkip, candidate("c", 100, 130, none, {.correctedNotAd = true}),
         {event("c", 100, 130)}, 200, {Action::skip, 100, 130, none, {"c"}, "c", State::notAd}},
        {"an event of another session is ignored", ownSkip, candidate("c", 100, 130),
         {event("c", 100, 130, "s2")}, 100, {Action::skip, 100, 130, none, {"c"}, none, State::willSkip}},
        {"an overlapping session event of another candidate is taken", ownSkip, candidate("c", 100, 130),
         {event("zz", 110, 115), event("yy", 120, 140), event("xx", 130, 140)}, 100,
         {Action::skip, 100, 130, none, {"c"}, "yy", State::skipped}},
        {"an event naming the candidate comes first", ownSkip, candidate("c", 100, 130),
         {event("c", 0, 1), event("zz", 110, 115)}, 100, {Action::skip, 100, 130, none, {"c"}, "c", State::skipped}},
    };
    for (const Case& c : cases) {
        const auto p = built(input(SkipPlan(c.plan, 2), {}, {c.candidate}, c.events, 600, c.position));
        ASSERT_EQ(p.candidates.size(), 1u) << c.name;
        const CandidateView got = view(p.candidates[0]);
        EXPECT_EQ(got.action, c.expected.action) << c.name;
        EXPECT_EQ(got.effectiveStart, c.expected.effectiveStart) << c.name;
        EXPECT_EQ(got.target, c.expected.target) << c.name;
        EXPECT_EQ(got.reasonCode, c.expected.reasonCode) << c.name;
        EXPECT_EQ(got.slices, c.expected.slices) << c.name;
        EXPECT_EQ(got.event, c.expected.event) << c.name;
        EXPECT_EQ(got.state, c.expected.state) << c.name;
        EXPECT_EQ(p.candidates[0].planVersion, c.expected.action ? std::optional<std::int64_t>(1) : none) << c.name;
        EXPECT_EQ(p.candidateByID.at("c"), p.candidates[0]) << c.name;
    }
}

TEST_F(Assembler, TheLaterSessionEventForAnIdWins) {
    const std::vector<Event> events{event("c", 100, 110), event("ch", 0, 5), event("c", 120, 130),
                                    event("ch", 5, 10), event("c", 0, 1, "s2")};
    const auto p = built(input(SkipPlan({}, 1), {chapter("ch", 0, 0, 60)}, {candidate("c", 100, 130)}, events, 600, 0));
    ASSERT_TRUE(p.candidates[0].event && p.chapters[0].event);
    EXPECT_EQ(*p.candidates[0].event, events[2]);
    EXPECT_EQ(*p.chapters[0].event, events[3]);
}

struct ChapterView {
    State state;
    bool collapsible;
    bool skipInside;
    std::optional<std::string> event;
};

TEST_F(Assembler, Chapters) {
    const std::vector<Interval> gap04{interval(0, 30, Action::skip, "a"), interval(30.4, 60, Action::skip, "b")};
    const std::vector<Interval> gap06{interval(0, 30, Action::skip, "a"), interval(30.6, 60, Action::skip, "b")};
    const std::vector<Interval> whole{interval(0, 60, Action::skip, "x")};
    struct Case {
        const char* name;
        std::vector<Interval> plan;
        Chapter chapter;
        std::vector<Event> events;
        double position;
        ChapterView expected;
    } cases[] = {
        {"0.4 s uncovered is fully covered", gap04, chapter("ch", 0, 0, 60, {.action = Action::mute}), {}, 0,
         {State::willSkip, true, false, none}},
        {"0.6 s uncovered follows its own action", gap06, chapter("ch", 0, 0, 60, {.action = Action::mute}), {}, 0,
         {State::willMute, false, true, none}},
        {"a skip target 0.5 s short of the end reaches it", {},
         chapter("ch", 0, 0, 60, {.action = Action::skip, .target = 59.5}), {}, 0, {State::willSkip, true, false, none}},
        {"a skip target 0.6 s short does not", {}, chapter("ch", 0, 0, 60, {.action = Action::skip, .target = 59.4}),
         {}, 0, {State::willSkip, false, false, none}},
        {"a covering session event makes it skipped", whole, chapter("ch", 0, 0, 60),
         {event("x", 0.5, 59.5), event("other", 0.6, 60)}, 0, {State::skipped, true, false, "x"}},
        {"a session event must cover it within 0.5 s", whole, chapter("ch", 0, 0, 60), {event("x", 0.6, 60)}, 70,
         {State::played, false, false, none}},
        {"an event named for the chapter needs no coverage", {}, chapter("ch", 0, 0, 60), {event("ch", 5, 6)}, 0,
         {State::skipped, false, false, "ch"}},
        {"target unavailable stays checking", whole, chapter("ch", 0, 0, 60, {.reasonCode = "target_unavailable"}),
         {event("x", 0, 60)}, 0, {State::checking, false, false, "x"}},
        {"overridden this session", whole, chapter("ch", 0, 0, 60, {.overriddenThisSession = true}), {}, 70,
         {State::playingThisTime, false, false, none}},
        {"passed without an event", {interval(10, 20, Action::skip, "s")}, chapter("ch", 0, 0, 60), {}, 60,
         {State::played, false, true, none}},
        {"starts at the end of the episode: left as given", whole, chapter("ch", 0, 600, 700), {}, 0,
         {State::checking, false, false, none}},
        {"ends before its clipped start: left as given", whole, chapter("ch", 0, -10, -5), {}, 0,
         {State::checking, false, false, none}},
    };
    for (const Case& c : cases) {
        const auto p = built(input(SkipPlan(c.plan, 2), {c.chapter}, {}, c.events, 600, c.position));
        ASSERT_EQ(p.chapters.size(), 1u) << c.name;
        const Chapter& got = p.chapters[0];
        EXPECT_EQ(got.state, c.expected.state) << c.name;
        EXPECT_EQ(got.collapsible, c.expected.collapsible) << c.name;
        EXPECT_EQ(got.skipInside, c.expected.skipInside) << c.name;
        EXPECT_EQ(got.event ? std::optional<std::string>(got.event->candidateID) : none, c.expected.event) << c.name;
        EXPECT_EQ(p.hasCollapsibleChapters, c.expected.collapsible) << c.name;
        // The caller's decision fields stay.
        EXPECT_EQ(got.action, c.chapter.action) << c.name;
        EXPECT_EQ(got.reasonCode, c.chapter.reasonCode) << c.name;
    }
    // Left as given means every derived field too, whatever the caller put there.
    Chapter given = chapter("late", 1, 600, 700);
    given.candidateIDs = {"kept"};
    given.state = State::played;
    const auto p = assemble(input(SkipPlan(whole, 2), {given}, {}, {event("late", 600, 700)}, 600, 650));
    EXPECT_EQ(p.chapters[0], given);
}

TEST_F(Assembler, ChapterCandidateIDsAreTheCanonicallySortedUnion) {
    const SkipPlan plan({interval(0, 30, Action::mute, "m", {"\u00e9", "b"}), interval(30, 50, Action::none, "n", {"a"}),
                         interval(60, 90, Action::skip, "later", {"zz"})},
                        1);
    const auto p = assemble(input(plan, {chapter("ch", 0, 0, 60, {.underlyingSegmentIDs = {"zed", "e\u0301", "b"}})},
                                  {}, {}, 600, 0));
    // "e" + U+0301 is "é": after "zed", and kept once, as first met.
    EXPECT_EQ(p.chapters[0].candidateIDs, (std::vector<std::string>{"a", "b", "zed", "e\u0301"}));
    EXPECT_FALSE(p.chapters[0].skipInside);
}

TEST_F(Assembler, Timeline) {
    const std::vector<Interval> twoSkips{interval(10, 20, Action::skip, "a", {"z", "a"}),
                                         interval(20, 30, Action::skip, "b", {"b"})};
    struct Case {
        const char* name;
        std::vector<Interval> plan;
        std::vector<Candidate> candidates;
        std::vector<Event> events;
        double duration;
        double position;
        std::vector<Region> regions;
    } cases[] = {
        {"no duration, no regions", twoSkips, {candidate("c", 5, 6)}, {}, 0, 0, {}},
        {"touching skips merge under the first one's id", twoSkips, {}, {}, 100, 0,
         {{"region:a:0.1", 0.1, 0.3, State::willSkip, {"a", "b", "z"}}}},
        {"a skip then a touching mute", {interval(10, 20, Action::skip, "a"), interval(20, 30, Action::mute, "m")}, {},
         {}, 100, 0,
         {{"region:a:0.1", 0.1, 0.2, State::willSkip, {"a"}}, {"region:m:0.2", 0.2, 0.3, State::willMute, {"m"}}}},
        {"a session override plays this time; a region's own ids stay as given",
         {interval(10, 20, Action::none, "o", {"o", "a", "o"}, "session_override")}, {}, {}, 100, 0,
         {{"region:o:0.1", 0.1, 0.2, State::playingThisTime, {"o", "a", "o"}}}},
        {"a play for any other reason shows nothing",
         {interval(30, 40, Action::none, "p", {}, "user_play"), interval(50, 60, Action::speedUp, "f")}, {}, {}, 100, 0,
         {{"region:f:0.5", 0.5, 0.6, State::willSpeedUp, {"f"}}}},
        {"an event for the segment: skipped from 0.5 s ahead", {interval(50, 80, Action::skip, "s")}, {},
         {event("s", 0, 1)}, 100, 49.5, {{"region:s:0.5", 0.5, 0.8, State::skipped, {"s"}}}},
        {"the same 0.6 s ahead", {interval(50, 80, Action::skip, "s")}, {}, {event("s", 0, 1)}, 100, 49.4,
         {{"region:s:0.5", 0.5, 0.8, State::willSkip, {"s"}}}},
        {"an overlapping event is evidence too", {interval(50, 80, Action::skip, "s")}, {}, {event("q", 79, 90)}, 100, 60,
         {{"region:s:0.5", 0.5, 0.8, State::skipped, {"s"}}}},
        {"an event of another session is not", {interval(50, 80, Action::skip, "s")}, {}, {event("s", 50, 80, "s2")},
         100, 60, {{"region:s:0.5", 0.5, 0.8, State::willSkip, {"s"}}}},
        {"passed without evidence: played", {interval(50, 80, Action::skip, "s")}, {}, {}, 100, 80,
         {{"region:s:0.5", 0.5, 0.8, State::played, {"s"}}}},
        {"at or past the end of the episode: nothing", {interval(100, 120, Action::skip, "s")}, {}, {}, 100, 0, {}},
        {"a quarter of the way in", {interval(150, 200, Action::skip, "s1")}, {}, {}, 600, 0,
         {{"region:s1:0.25", 0.25, 200.0 / 600, State::willSkip, {"s1"}}}},
        {"a start before the episode clips to 0.0", {interval(-30, 60, Action::mute, "m")}, {}, {}, 600, 0,
         {{"region:m:0.0", 0, 0.1, State::willMute, {"m"}}}},
        {"marks of detected candidates that play, after regions starting with them",
         {interval(300, 330, Action::mute, "m")},
         {candidate("c1", 300, 310), candidate("c2", 599.5, 600), candidate("c3", 10, 20, Action::skip, {.correctedNotAd = true}),
          candidate("c4", 100, 120, Action::none)},
         {}, 600, 0,
         {{"candidate:c4", 100.0 / 600, 100.0 / 600 + 0.002, State::detectedSetToPlay, {"c4"}},
          {"region:m:0.5", 0.5, 0.55, State::willMute, {"m"}},
          {"candidate:c1", 0.5, 0.502, State::detectedSetToPlay, {"c1"}},
          {"candidate:c2", 599.5 / 600, 1, State::detectedSetToPlay, {"c2"}}}},
    };
    for (const Case& c : cases) {
        const auto p = built(input(SkipPlan(c.plan, 1), {}, c.candidates, c.events, c.duration, c.position));
        EXPECT_EQ(p.timelineRegions, c.regions) << c.name;
    }
}

TEST_F(Assembler, Counts) {
    const SkipPlan plan({interval(60, 120, Action::skip, "a"), interval(200, 230, Action::mute, "m"),
                         interval(20, 30, Action::skip, "b")},
                        1);
    const auto p = assemble(input(plan, {chapter("ch", 0, 60, 120, {.action = Action::skip, .target = 120})},
                                  {candidate("a", 60, 120), candidate("b", 20, 30), candidate("d", 400, 410)},
                                  {event("b", 20, 30)}, 600, 19.6));
    // b is skipped, a still to come: 0.1 to 0.2 of 600 s.
    EXPECT_EQ(p.plannedSkipCount, 1);
    EXPECT_EQ(p.skippedCount, 1);
    EXPECT_NEAR(p.plannedSeconds, 60, 1e-9);
    EXPECT_EQ(p.candidateCount, 3);
    EXPECT_TRUE(p.hasCollapsibleChapters);
    EXPECT_EQ(p.events, (std::vector<Event>{event("b", 20, 30)}));
}

TEST_F(Assembler, DuplicateIdsKeepEveryRecordAndMapTheFirst) {
    const auto p = assemble(input(SkipPlan({}, 1), {chapter("ch", 0, 0, 10), chapter("ch", 1, 10, 20)},
                                  {candidate("c", 0, 5, Action::mute), candidate("c", 5, 9, Action::skip)}, {}, 600, 0));
    ASSERT_EQ(p.candidates.size(), 2u);
    ASSERT_EQ(p.chapters.size(), 2u);
    EXPECT_EQ(p.candidateByID.size(), 1u);
    EXPECT_EQ(p.candidateByID.at("c").start, 0);
    EXPECT_EQ(p.chapterByID.at("ch").originalIndex, 0);
}

TEST(SkipPresentationAssembler, WholeCoverage) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double start;
        double end;
        std::vector<Interval> intervals;
        bool covered;
    } cases[] = {
        {"0.3 s uncovered", 0, 60, {interval(0, 30, Action::skip, "a"), interval(30.3, 60, Action::skip, "b")}, true},
        {"0.8 s uncovered", 0, 60, {interval(0, 30, Action::skip, "a"), interval(30.3, 59.5, Action::skip, "b")}, false},
        {"exactly 0.5 s uncovered", 0, 60, {interval(0, 30, Action::skip, "a"), interval(30.5, 60, Action::skip, "b")},
         true},
        {"out of order and overlapping", 0, 60,
         {interval(25, 60, Action::skip, "b"), interval(0, 30, Action::skip, "a"), interval(5, 10, Action::skip, "c")},
         true},
        {"mutes cover nothing", 0, 60, {interval(0, 60, Action::mute, "m")}, false},
        {"a lead-in of 1 s", 0, 60, {interval(0, 60, Action::skip, "a", {}, none, 1)}, false},
        {"pieces are clipped to the stretch", 10, 20, {interval(0, 100, Action::skip, "a")}, true},
        {"an empty stretch", 5, 5, {interval(0, 100, Action::skip, "a")}, false},
        {"an infinite bound", 0, inf, {interval(0, inf, Action::skip, "a")}, false},
        {"no intervals", 0, 0.4, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SkipPresentationAssembler::wholeCoverage(c.start, c.end, c.intervals), c.covered) << c.name;
}

}  // namespace
}  // namespace VeltraneModels
