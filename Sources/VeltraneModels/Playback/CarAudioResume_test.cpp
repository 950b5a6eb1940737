/*
 * Feeds the resume tracker scripted player events and compares every answer, then checks the
 * settings' clamping, rule conversion and JSON. Short helpers build the events and expected
 * decisions, so a timeline reads as time, event, answer. replay hands the steps in order to one
 * tracker, and each answer depends on the pending resume and disconnection time that earlier steps
 * left in it. Times are plain numbers passed in, so nothing here waits or reads a clock.
 */
#include "VeltraneModels/Playback/CarAudioResume.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in VeltraneModels, the
// namespace that encloses Decision. In the unnamed namespace below it would not be found, and a
// failed EXPECT_EQ would print raw bytes.
void PrintTo(const CarAudioResumeTracker::Decision& d, std::ostream* os) {
    using K = CarAudioResumeTracker::Decision::Kind;
    // Reads a payload only for a kind whose factory fills it. The two kinds that carry a record
    // leave the switch and share the printing below, where the record is present because resume()
    // and probe() both pass one.
    switch (d.kind()) {
        case K::armed: *os << "armed(" << VeltraneKernel::rawValue(*d.mechanism()) << ")"; return;
        case K::waiting: *os << "waiting(\"" << d.reason() << "\")"; return;
        case K::disarmed: *os << "disarmed(\"" << d.reason() << "\")"; return;
        case K::none: *os << "none"; return;
        case K::resume:
        case K::probe: break;
    }
    const auto& r = *d.record();
    *os << (d.kind() == K::resume ? "resume" : "probe") << "(at " << r.at << ", "
        << VeltraneKernel::rawValue(r.mechanism) << ", open " << r.interruptionOpen << ", car " << r.carOutputPresent
        << ", window " << r.windowSeconds << ")";
}

namespace {

using Tracker = CarAudioResumeTracker;
using Decision = Tracker::Decision;
using Mechanism = Tracker::Mechanism;
using Armed = Tracker::Armed;
using Event = Tracker::Event;

constexpr PlaybackRoute car = PlaybackRoute::carplay;
constexpr PlaybackRoute speaker = PlaybackRoute::speaker;
constexpr PlaybackRoute bluetooth = PlaybackRoute::bluetooth;
constexpr bool playing = true, notPlaying = false;
constexpr bool call = true;

// The scripted player: what it tells the tracker.
Event began(bool wasPlaying, PlaybackRoute route, bool callActive = false) {
    return Tracker::InterruptionBegan{wasPlaying, route, callActive};
}
Event ended(PlaybackRoute route, bool callActive = false) { return Tracker::InterruptionEnded{route, callActive}; }
Event lost(PlaybackRoute previous, PlaybackRoute current, bool wasPlaying) {
    return Tracker::OutputLost{previous, current, wasPlaying};
}
// Same payload as a car signal, but not interchangeable with it: while an interruption is open, a
// route change to the car still waits 1800 s after arming, whereas a car signal may probe after 5
// s.
Event routeChanged(PlaybackRoute current) { return Tracker::RouteChanged{current}; }
Event carSignal(PlaybackRoute current) { return Tracker::CarRouteSignal{current}; }
const Event userPlay = Tracker::UserPlay{};
const Event userPause = Tracker::UserPause{};
const Event itemChanged = Tracker::ItemChanged{};
const Event disconnected = Tracker::CarPlayDisconnected{};

Decision waiting(const char* reason) { return Decision::waiting(reason); }
Decision disarmed(const char* reason) { return Decision::disarmed(reason); }
// The record a resume carries: closed and on the car.
Decision resumed(double at, Mechanism mechanism, double window = 1800) {
    // The answer holds the record with its flags updated by the event but its arming time kept:
    // armed at 100 with the interruption open, an end on the car at 120 is expected as at 100,
    // open false, car true.
    return Decision::resume(Armed{at, mechanism, false, true, window});
}
const Decision armedByInterruption = Decision::armed(Mechanism::interruption);
const Decision armedByOutputLost = Decision::armed(Mechanism::outputLost);
const Decision none = Decision::none();

const CarAudioResumeSettings on = CarAudioResumeSettings::shippedDefault();
const CarAudioResumeSettings off = CarAudioResumeSettings::off();

// One line of a timeline: at `at` the player reports `event` under `settings`; the tracker answers.
struct Step {
    double at;
    Event event;
    Decision expected;
    // Given per step because the tracker keeps no settings: each handle call gets them anew, which
    // lets a script turn the switch off between arming at 0 and the resume at 10.
    CarAudioResumeSettings settings = on;
};

// Works on the caller's tracker, so a test can look at its state between two calls and go on. A
// wrong answer does not stop the loop; later steps may fail only as a consequence, so look at the
// first reported one (counted from 0).
void replay(Tracker& tracker, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(tracker.handle(steps[i].event, steps[i].at, steps[i].settings), steps[i].expected)
            << "step " << i << " at " << steps[i].at;
}

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// The probe limit is inclusive: armed at 100, a car signal at 104.9 has waited 4.9 s and waits on,
// while one at 105 has waited exactly 5 s and probes. A probe uses up the pending resume, so the
// interruption's end at 106 answers none. A resume armed by a lost output does not probe, even at
// 500; it waits for the interruption to end at 501.
TEST(CarAudioResumeTracker, TimelinesThroughEveryEvent) {
    // A disconnection at 0 explains a lost output at 15 but not at 15.5, and the answer is
    // disarmed even with nothing pending. A resume armed at 100 is kept at 1900 and dropped at
    // 1900.5. A disconnection that meets an expired resume at 2000 only reports the expiry and
    // records no time, so the lost output at 2010 arms. An interruption or a lost output is still
    // handled after expiry and can arm in the same call.
    const Script scripts[] = {
        {"an interruption on the car resumes when it ends on the car",
         {{100, began(playing, car), armedByInterruption},
          {110, began(playing, car), waiting("interruption began while armed")},
          {120, ended(car), resumed(100, Mechanism::interruption)},
          {130, ended(car), none}}},
        {"calls never arm and disarm what is pending",
         {{0, began(playing, car, call), none},
          {1, ended(car, call), none},
          {2, began(playing, car), armedByInterruption},
          {3, began(playing, car, call), disarmed("a phone call")},
          {4, began(playing, car), armedByInterruption},
          {5, ended(car, call), disarmed("a phone call")},
          {6, ended(car), none}}},
        {"arming needs the switch, playback and the car",
         {{0, began(playing, car), none, off},
          {1, lost(car, speaker, playing), none, off},
          {2, began(notPlaying, car), none},
          {3, began(playing, speaker), none},
          {4, began(playing, bluetooth), none},
          {5, lost(car, speaker, notPlaying), none}}},
        {"a switch turned off still handles what is pending",
         {{0, began(playing, car), armedByInterruption}, {10, ended(car), resumed(0, Mechanism::interruption), off}}},
        {"an interruption ending off the car waits for a route change to the car",
         {{100, began(playing, car), armedByInterruption},
          {110, ended(speaker), waiting("output is not CarPlay")},
          {115, routeChanged(speaker), waiting("output is not CarPlay")},
          {120, routeChanged(car), resumed(100, Mechanism::interruption)},
          {121, routeChanged(car), none}}},
        {"route changes and car signals wait while the interruption is open, then probe",
         {{100, began(playing, car), armedByInterruption},
          {101, routeChanged(car), waiting("interruption still open")},
          {104.9, carSignal(car), waiting("interruption still open")},
          {105, carSignal(car), Decision::probe(Armed{100, Mechanism::interruption, true, true, 1800})},
          {106, ended(car), none}}},
        {"a car signal off the car that probes says so in the record",
         {{0, began(playing, car), armedByInterruption},
          {6, carSignal(speaker), Decision::probe(Armed{0, Mechanism::interruption, true, false, 1800})}}},
        {"a lost car output arms and resumes on the car's return",
         {{0, lost(car, speaker, playing), armedByOutputLost},
          {5, lost(car, speaker, playing), waiting("car output went away while armed")},
          {10, carSignal(speaker), waiting("output is not CarPlay")},
          {20, carSignal(car), resumed(0, Mechanism::outputLost)}}},
        {"a lost car output that stays on the car resumes at the next route change",
         {{0, lost(car, car, playing), armedByOutputLost}, {3, routeChanged(car), resumed(0, Mechanism::outputLost)}}},
        {"an interruption after a lost output never probes",
         {{0, lost(car, bluetooth, playing), armedByOutputLost},
          {1, began(playing, car), waiting("interruption began while armed")},
          {10, carSignal(car), waiting("interruption still open")},
          {500, carSignal(car), waiting("interruption still open")},
          {501, ended(car), resumed(0, Mechanism::outputLost)}}},
        {"leaving the car's output disarms",
         {{0, lost(speaker, PlaybackRoute::headphones, playing), none},
          {1, began(playing, car), armedByInterruption},
          {2, lost(bluetooth, car, playing), disarmed("left the car's output")},
          {3, lost(bluetooth, car, playing), none}}},
        {"the person and the queue disarm",
         {{0, userPlay, none},
          {0, userPause, none},
          {0, itemChanged, none},
          {0, routeChanged(car), none},
          {0, carSignal(car), none},
          {1, began(playing, car), armedByInterruption},
          {2, userPlay, disarmed("played")},
          {3, began(playing, car), armedByInterruption},
          {4, userPause, disarmed("paused by the person")},
          {5, began(playing, car), armedByInterruption},
          {6, itemChanged, disarmed("item changed")},
          {7, ended(car), none}}},
        {"a CarPlay disconnection explains a lost output for 15 s",
         {{0, disconnected, none},
          {15, lost(car, speaker, playing), disarmed("CarPlay disconnected just before")},
          {15.5, lost(car, speaker, playing), armedByOutputLost},
          {16, disconnected, disarmed("CarPlay disconnected")},
          {20, lost(car, speaker, playing), disarmed("CarPlay disconnected just before")},
          {31.5, lost(car, speaker, playing), armedByOutputLost}}},
        {"the window holds at 1800 s and expires after it",
         {{100, began(playing, car), armedByInterruption},
          {1900, routeChanged(car), waiting("interruption still open")},
          {1900.5, userPlay, disarmed("window expired")},
          {1901, userPlay, none}}},
        {"after expiry an interruption on the car arms again",
         {{100, began(playing, car), armedByInterruption},
          {1900.5, began(playing, car), armedByInterruption},
          {1910, ended(car), resumed(1900.5, Mechanism::interruption)}}},
        {"after expiry a lost output goes on as if nothing was armed",
         {{100, began(playing, car), armedByInterruption},
          {2000, lost(car, speaker, playing), armedByOutputLost},
          {2001, routeChanged(car), resumed(2000, Mechanism::outputLost)}}},
        {"a disconnection met at expiry records no time",
         {{100, began(playing, car), armedByInterruption},
          {2000, disconnected, disarmed("window expired")},
          {2010, lost(car, speaker, playing), armedByOutputLost}}},
        {"expiry uses the window copied when arming",
         {{0, began(playing, car), armedByInterruption, CarAudioResumeSettings(true, 60)},
          {60, routeChanged(speaker), waiting("interruption still open")},
          {61, ended(car), disarmed("window expired")}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        // A new tracker for each script, since a recorded disconnection is never cleared and could
        // turn a later script's lost output into a disarmed answer.
        Tracker tracker;
        replay(tracker, script.steps);
    }
}

// Restores a record instead of arming one, so flag combinations can be set directly. A waiting
// answer may change only interruptionOpen and carOutputPresent (in that order in the records
// below); arming time, mechanism and window must stay, since expiry and a later resume use them.
TEST(CarAudioResumeTracker, WaitingAnswersOnlyUpdateTheFlags) {
    const Armed openOnCar{100, Mechanism::interruption, true, true, 1800};
    const Armed closedOnCar{100, Mechanism::outputLost, false, true, 1800};
    const Armed closedOffCar{100, Mechanism::outputLost, false, false, 1800};
    struct Case {
        Armed pending;
        Event event;
        Decision expected;
        Armed after;
    } cases[] = {
        {closedOffCar, began(playing, speaker), waiting("interruption began while armed"),
         {100, Mechanism::outputLost, true, false, 1800}},
        {openOnCar, ended(speaker), waiting("output is not CarPlay"), {100, Mechanism::interruption, false, false, 1800}},
        {closedOnCar, lost(car, speaker, playing), waiting("car output went away while armed"), closedOffCar},
        {closedOffCar, lost(car, car, notPlaying), waiting("car output went away while armed"), closedOnCar},
        {openOnCar, routeChanged(speaker), waiting("interruption still open"),
         {100, Mechanism::interruption, true, false, 1800}},
        {closedOnCar, routeChanged(bluetooth), waiting("output is not CarPlay"), closedOffCar},
        {closedOnCar, carSignal(speaker), waiting("output is not CarPlay"), closedOffCar},
        {{100, Mechanism::interruption, true, false, 1800}, carSignal(car), waiting("interruption still open"), openOnCar},
    };
    for (const Case& c : cases) {
        Tracker tracker;
        tracker.restore(c.pending);
        // 102 is 2 s after arming: inside the window, and under the 5 s after which the last
        // case's car signal would probe and clear the record instead of waiting.
        EXPECT_EQ(tracker.handle(c.event, 102, on), c.expected);
        EXPECT_EQ(tracker.armed(), c.after) << c.expected.reason();
    }
}

TEST(CarAudioResumeTracker, KeepsTheLastDisconnectionAndRestoresAPendingResume) {
    Tracker tracker;
    EXPECT_EQ(tracker.armed(), std::nullopt);
    EXPECT_EQ(tracker.disconnectedAt(), std::nullopt);
    replay(tracker, {{3, disconnected, none}, {5, began(playing, car), armedByInterruption}});
    // The time was recorded with nothing armed, and arming at 5 left it alone. The 15 s grace
    // concerns lost outputs, not interruptions: this one arms 2 s after the disconnection.
    EXPECT_EQ(tracker.disconnectedAt(), 3);
    EXPECT_EQ(tracker.armed(), (Armed{5, Mechanism::interruption, true, true, 1800}));
    replay(tracker, {{7, disconnected, disarmed("CarPlay disconnected")}});
    EXPECT_EQ(tracker.disconnectedAt(), 7);
    EXPECT_EQ(tracker.armed(), std::nullopt);

    // A pending resume the caller kept picks up where it was.
    Tracker restored;
    // The record brings its own 600 s window, which counts although the steps pass settings with
    // 1800 s.
    restored.restore(Armed{40, Mechanism::outputLost, false, false, 600});
    replay(restored, {{50, routeChanged(speaker), waiting("output is not CarPlay")},
                      {60, routeChanged(car), resumed(40, Mechanism::outputLost, 600)}});
    // The resume at 60 used up the first record. This one is 600.5 s old at its event, past its
    // own 600 s, so the change to the car reports the expiry instead of resuming.
    restored.restore(Armed{0, Mechanism::outputLost, false, false, 600});
    replay(restored, {{600.5, routeChanged(car), disarmed("window expired")}});
}

// Values that are not finite are sorted out before the range applies: minus infinity gives 1800,
// where clamping alone would give 60. The ends 60 and 14400 come back unchanged.
TEST(CarAudioResumeSettings, CreationClampsTheWindow) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double window;
        double expected;
    } cases[] = {{10, 60},    {60, 60},     {900, 900},   {14400, 14400},
                 {20000, 14400}, {-5, 60},  {inf, 1800},  {-inf, 1800},
                 {std::numeric_limits<double>::quiet_NaN(), 1800}};
    for (const Case& c : cases) EXPECT_EQ(CarAudioResumeSettings(true, c.window).windowSeconds, c.expected) << c.window;

    // Minutes become seconds before the clamp: 45 gives 2700, 0.5 gives 30 and so 60, 1000 gives
    // 60000 and so 14400. An absent switch counts as off, yet the window is still worked out.
    struct RuleCase {
        std::optional<bool> ruleEnabled;
        std::optional<double> minutes;
        bool enabled;
        double window;
    } rules[] = {
        {true, 45, true, 2700},
        {std::nullopt, 45, false, 2700},
        {false, std::nullopt, false, 1800},
        {true, std::nullopt, true, 1800},
        {true, 0.5, true, 60},
        {true, 1000, true, 14400},
        {true, inf, true, 1800},
    };
    for (const RuleCase& r : rules) {
        const auto settings = CarAudioResumeSettings::fromRule(r.ruleEnabled, r.minutes);
        EXPECT_EQ(settings.enabled, r.enabled);
        // The -1 appears only in the failure message, for absent minutes.
        EXPECT_EQ(settings.windowSeconds, r.window) << r.minutes.value_or(-1);
    }
    EXPECT_EQ(CarAudioResumeSettings::shippedDefault(), CarAudioResumeSettings(true, 1800));
    EXPECT_EQ(CarAudioResumeSettings::off(), CarAudioResumeSettings(false, 1800));
}

// Decoding keeps what was stored, so the 10 below survives although the constructor would make it
// 60. A missing key, a wrong type and an explicit null each fail with their own kind instead of
// falling back to a default.
TEST(CarAudioResumeSettings, JSONIsStrictAndNotClamped) {
    using VeltraneKernel::JSONDecoder;
    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(CarAudioResumeSettings::shippedDefault()),
              R"({"enabled":true,"windowSeconds":1800})");
    const auto stored = JSONDecoder().decode<CarAudioResumeSettings>(R"({"enabled":false,"windowSeconds":10})");
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.windowSeconds, 10);

    using K = VeltraneKernel::DecodingError::Kind;
    VeltraneKernel::expectDecodeFailure<CarAudioResumeSettings>(R"({"enabled":true})", K::keyNotFound, "");
    VeltraneKernel::expectDecodeFailure<CarAudioResumeSettings>(R"({"enabled":"yes","windowSeconds":60})",
                                                                K::typeMismatch, "enabled");
    VeltraneKernel::expectDecodeFailure<CarAudioResumeSettings>(R"({"enabled":true,"windowSeconds":null})",
                                                                K::valueNotFound, "windowSeconds");

    // A stored window below zero is used as it stands: anything armed under it expires at the next event.
    const auto negative = JSONDecoder().decode<CarAudioResumeSettings>(R"({"enabled":true,"windowSeconds":-5})");
    // Expiry is checked before the event: at 0 nothing is pending yet, so the interruption arms
    // and copies the window of -5. At 0.001 the age is already above -5, and the record is dropped
    // before the interruption's end could resume it.
    Tracker tracker;
    replay(tracker, {{0, began(playing, car), armedByInterruption, negative},
                     {0.001, ended(car), disarmed("window expired"), negative}});
}

}  // namespace
}  // namespace VeltraneModels
