/*
 * Drives the control-event types through tables and fixed call orders. The burst detector and the
 * activity coalescer carry state from call to call, so an expected result there depends on the
 * calls before it, and moving a line changes what later ones should give. The remaining tests need
 * no such order: they check command resolution, route texts, JSON texts and the symbol of an
 * activity row.
 */
#include "VeltraneModels/Playback/ControlEvents.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {

// Defined with the rule-trace coalescer's tests.
void PrintTo(const RuleTraceCoalescer::Admission& a, std::ostream* os);

// GoogleTest finds this by argument-dependent lookup, so it has to sit in VeltraneModels itself;
// in the unnamed namespace below, lookup would miss it and failures would lose this text.
void PrintTo(const ControlBurstDetector::Observation& o, std::ostream* os) {
    *os << VeltraneKernel::rawValue(o.inferred) << " x" << o.repeatCount;
}

namespace {

using VeltraneKernel::Date;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using C = ControlCommand;
using I = ControlInference;
using Admission = RuleTraceCoalescer::Admission;

// The player state as a command arrives, before it takes effect: a pause with `playing` is the
// ordinary case.
constexpr bool playing = true, paused = false;

// The rows fix a precedence: a press that contradicts the player state wins, then a repeat within
// 0.4 s, then a play up to 2 s after a pause. Toggles at 0 and 0.3 s fit both of the last two and
// read as a double press.
TEST(ControlBurstDetector, Sequences) {
    struct Press {
        C command;
        double at;
        bool isPlaying;
        I inferred;
        // Counts the command as received, not as resolved: two toggles count 2 although they act
        // as pause and play, while a toggle followed by play counts 1.
        std::int64_t repeatCount;
    };
    // Gaps run from the previous press, not from the first of the run. With nextTrack at 0, 1.5
    // and 3 the count reaches 3; the gap of 2.5 s to 5.5 starts again at 1, and the gap of exactly
    // 2 s to 7.5 gives 2.
    struct Sequence {
        const char* name;
        std::vector<Press> presses;
    } sequences[] = {
        {"a first play", {{C::play, 0, paused, I::none, 1}}},
        {"a first pause while paused", {{C::pause, 0, paused, I::pauseWhilePaused, 1}}},
        {"a first play while playing", {{C::play, 0, playing, I::playWhilePlaying, 1}}},
        {"play twice within 0.4 s", {{C::play, 10.0, paused, I::none, 1}, {C::play, 10.3, paused, I::doublePress, 2}}},
        {"a double press window is inclusive",
         {{C::nextTrack, 0, playing, I::none, 1}, {C::nextTrack, 0.4, playing, I::doublePress, 2}}},
        {"pause then play within 2 s", {{C::pause, 10, playing, I::none, 1}, {C::play, 11.5, paused, I::pausePlayBurst, 1}}},
        {"pause then play at 2 s", {{C::pause, 10, playing, I::none, 1}, {C::play, 12, paused, I::pausePlayBurst, 1}}},
        {"pause then play after 2 s", {{C::pause, 10, playing, I::none, 1}, {C::play, 12.5, paused, I::none, 1}}},
        {"a toggle pausing and a toggle playing",
         {{C::togglePlayPause, 0, playing, I::none, 1}, {C::togglePlayPause, 1, paused, I::pausePlayBurst, 2}}},
        {"a quick second toggle is a double press",
         {{C::togglePlayPause, 0, playing, I::none, 1}, {C::togglePlayPause, 0.3, paused, I::doublePress, 2}}},
        {"a toggle that paused, then play",
         {{C::togglePlayPause, 0, playing, I::none, 1}, {C::play, 1, paused, I::pausePlayBurst, 1}}},
        {"pause while paused wins over a double press",
         {{C::pause, 0, paused, I::pauseWhilePaused, 1}, {C::pause, 0.1, paused, I::pauseWhilePaused, 2}}},
        {"play while playing wins over a burst",
         {{C::pause, 0, playing, I::none, 1}, {C::play, 0.5, playing, I::playWhilePlaying, 1}}},
        {"repeats within 2 s count on",
         {{C::nextTrack, 0, playing, I::none, 1},
          {C::nextTrack, 1.5, playing, I::none, 2},
          {C::nextTrack, 3, playing, I::none, 3},
          {C::nextTrack, 5.5, playing, I::none, 1},
          {C::nextTrack, 7.5, playing, I::none, 2}}},
        {"another command breaks the run",
         {{C::skipForward, 0, playing, I::none, 1},
          {C::skipBackward, 0.5, playing, I::none, 1},
          {C::skipForward, 1, playing, I::none, 1}}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.name);
        // A new detector per row, or the last press of one sequence would count towards the next.
        ControlBurstDetector detector;
        for (std::size_t i = 0; i < s.presses.size(); ++i) {
            const Press& p = s.presses[i];
            EXPECT_EQ(detector.observe(p.command, p.at, p.isPlaying),
                      (ControlBurstDetector::Observation{p.inferred, p.repeatCount}))
                << "press " << i;
        }
    }

    // The last observation keeps the command as received and as resolved.
    ControlBurstDetector detector;
    detector.observe(C::togglePlayPause, 4, playing);
    EXPECT_EQ(detector.last(), (ControlBurstDetector::Last{C::togglePlayPause, C::pause, 4}));
    EXPECT_EQ(detector.run(), 1);
}

// A new command that depends on the player state would fail in the loop, which covers the whole
// table but the toggle.
TEST(ControlCommand, OnlyTheToggleDependsOnThePlayerState) {
    EXPECT_EQ(effective(C::togglePlayPause, true), C::pause);
    EXPECT_EQ(effective(C::togglePlayPause, false), C::play);
    for (C command : allControlCommands) {
        if (command == C::togglePlayPause) continue;
        EXPECT_EQ(effective(command, true), command);
        EXPECT_EQ(effective(command, false), command);
    }
}

// Matching is exact, case included: "carplay" names the car but "CarPlay" gives unknown. Two
// routes, speaker and airplay, share the lock screen.
TEST(ControlSource, InferredFromTheRouteText) {
    struct Case {
        const char* route;
        ControlSource source;
    } cases[] = {
        {"carplay", ControlSource::carplay},       {"bluetooth", ControlSource::bluetooth},
        {"headphones", ControlSource::headphones}, {"speaker", ControlSource::lockScreen},
        {"airplay", ControlSource::lockScreen},    {"usb", ControlSource::unknown},
        {"other", ControlSource::unknown},         {"CarPlay", ControlSource::unknown},
        {"", ControlSource::unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(inferredControlSource(c.route), c.source) << c.route;
}

// The window slides with each folded row: repeats at +4, +8 and +12 stay in row-1, though +12 is
// far more than 5 s after the row began.
TEST(ControlActivityCoalescer, FoldsIdenticalRowsWhileTheyKeepComing) {
    const Date t0{750000000};
    ControlActivityCoalescer coalescer(5);
    EXPECT_EQ(coalescer.window(), 5);
    EXPECT_EQ(coalescer.admit("pause|carplay", t0), Admission::newEntry());
    // Admitting a new entry stores nothing; the row becomes foldable once registered under its id.
    // It counts as the first, so the next repeat is number 2.
    coalescer.registerEntry("pause|carplay", "row-1", t0);
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 4), Admission::repeatOf("row-1", 2));
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 8), Admission::repeatOf("row-1", 3));
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 12), Admission::repeatOf("row-1", 4));
    // Admitted but not registered, so row-1 remains the row to fold into.
    EXPECT_EQ(coalescer.admit("play|carplay", t0 + 13), Admission::newEntry());
    // The folded row stays the last one until another is registered.
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 13), Admission::repeatOf("row-1", 5));
    // An earlier time also moves the reference: +8 is 5 s from +13 and folds, then +13.01 is 5.01
    // s from +8 and does not.
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 8), Admission::repeatOf("row-1", 6));  // either direction
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 13.01), Admission::newEntry());

    // Registering replaces the previous row, so the pause at the same instant is new.
    coalescer.registerEntry("play|carplay", "row-2", t0 + 20);
    EXPECT_EQ(coalescer.admit("pause|carplay", t0 + 20), Admission::newEntry());
    EXPECT_EQ(coalescer.admit("play|carplay", t0 + 25), Admission::repeatOf("row-2", 2));
    EXPECT_EQ(coalescer.admit("play|carplay", t0 + 30.5), Admission::newEntry());
}

TEST(ControlEnumerations, JSONFallbacksAndTheStrictButton) {
    // A text naming no case reads as the fallback; other JSON types still fail.
    EXPECT_EQ(JSONDecoder().decode<C>(R"("jump")"), C::play);
    EXPECT_EQ(JSONDecoder().decode<ControlSource>(R"("car")"), ControlSource::unknown);
    EXPECT_EQ(JSONDecoder().decode<ControlStatus>(R"("oops")"), ControlStatus::commandFailed);
    EXPECT_EQ(JSONDecoder().decode<ControlInference>(R"("Pause")"), I::none);
    using K = VeltraneKernel::DecodingError::Kind;
    EXPECT_EQ(VeltraneKernel::decodeFailure<C>("3").kind(), K::typeMismatch);
    EXPECT_EQ(VeltraneKernel::decodeFailure<ControlSource>("null").kind(), K::valueNotFound);
    // No fallback here: an unknown button text is an error.
    EXPECT_EQ(VeltraneKernel::decodeFailure<CarPlayControlButton>(R"("shuffle")").kind(), K::dataCorrupted);

    // Comparing the decoded value matters for the types with a fallback: a text the decoder did
    // not know would quietly become the fallback instead of failing.
    auto roundTrips = [](auto cases) {
        for (auto value : cases) {
            const std::string text = JSONWriter::encodeText(value);
            std::string quoted(1, '"');
            quoted.append(VeltraneKernel::rawValue(value)).push_back('"');
            EXPECT_EQ(text, quoted);
            EXPECT_EQ(JSONDecoder().decode<decltype(value)>(text), value) << text;
        }
    };
    roundTrips(allControlCommands);
    roundTrips(allControlSources);
    roundTrips(allControlStatuses);
    roundTrips(allControlInferences);
    roundTrips(allCarPlayControlButtons);
}

// A control row shows the car when its source is exactly "carplay" or a key starts with
// "carplay.", whatever that key's value. A key "carplay" without the dot does not count, and a
// playback row keeps its own symbol even with both facts.
TEST(ActivityEventSymbol, CarPlayControlRowsShowTheCar) {
    using Kind = ActivityEvent::Kind;
    using Facts = std::optional<std::map<std::string, std::string>>;
    // Asked from the code rather than spelled out, so the test holds if a kind's default symbol
    // changes.
    const std::string control(ActivityEvent::symbol(Kind::control));
    const std::string playback(ActivityEvent::symbol(Kind::playback));
    struct Case {
        Kind kind;
        Facts facts;
        std::string expected;
    } cases[] = {
        {Kind::control, Facts{{{"control.source", "carplay"}}}, "car.fill"},
        {Kind::control, Facts{{{"control.source", "headphones"}, {"carplay.button", "skipSegment"}}}, "car.fill"},
        {Kind::control, Facts{{{"carplay.", ""}}}, "car.fill"},
        {Kind::control, Facts{{{"control.source", "headphones"}}}, control},
        {Kind::control, Facts{{{"control.source", "CarPlay"}, {"carplay", "x"}, {"car.play", "y"}}}, control},
        {Kind::control, Facts{std::map<std::string, std::string>{}}, control},
        {Kind::control, std::nullopt, control},
        {Kind::playback, Facts{{{"control.source", "carplay"}, {"carplay.button", "rate"}}}, playback},
    };
    for (const Case& c : cases) {
        ActivityEvent event("row", Date{0}, c.kind, ActivityEvent::Result::ok, "title");
        event.facts = c.facts;
        EXPECT_EQ(symbol(event), c.expected) << VeltraneKernel::rawValue(c.kind);
    }
}

}  // namespace
}  // namespace VeltraneModels
