/*
 * Checks the button profiles, the press gesture and the playback trail, mostly through tables
 * whose rows hold inputs and the expected result. The shared profiles and the chapter list below
 * feed the gesture tests, and nearly all seeks run against a duration of 1000. Single-press rows
 * each get a fresh gesture, while double-press scripts keep one gesture across their presses,
 * since the pending press is what they examine. The profile tests cover defaults, overrides,
 * registered commands and the JSON form with its failures.
 */
#include "VeltraneModels/Playback/RemoteButtons.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// RemoteTrackMove and outside the unnamed one. It makes failed comparisons show the move, such as
// "seek(300, chapter)", instead of raw bytes.
void PrintTo(const RemoteTrackMove& m, std::ostream* os) {
    switch (m.kind()) {
        case RemoteTrackMove::Kind::seek: *os << "seek(" << m.to() << (m.chapter() ? ", chapter)" : ")"); return;
        case RemoteTrackMove::Kind::item: *os << "item(" << (m.next() ? "next)" : "previous)"); return;
        case RemoteTrackMove::Kind::restart: *os << "restart"; return;
        case RemoteTrackMove::Kind::nothing: *os << "nothing"; return;
    }
}

namespace {

using Move = RemoteTrackMove;
using A = RemotePressAction;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

// Names for the direction flag, so that the table rows read as button presses.
constexpr bool next = true, previous = false;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// These constants are initialized in the order written, so podcast has to stay above
// chapterPresses, which is built from it.
const RemoteButtonsProfile podcast = RemoteButtonsProfile::defaults(MediaKind::podcast);
const RemoteButtonsProfile music = RemoteButtonsProfile::defaults(MediaKind::music);
const RemoteButtonsProfile chapterPresses = podcast.overriding({.single = "chapter"});
// Out of order, so the chapter rows pass only if the gesture sorts the starts itself.
const std::vector<double> chapters{600, 0, 300};

// Equality includes the chapter flag, so a skip that lands on 300 does not match a chapter seek to
// 300. The two helpers keep that difference visible in the rows.
Move seek(double to) { return Move::seek(to, false); }
Move chapterAt(double to) { return Move::seek(to, true); }

// Rows sit on both sides of each limit. Going back 15 s from 10 gives -5, which becomes 0. From
// 599.5 the margin reaches exactly 600, and a start must lie above that, so no chapter is left and
// the press skips to 629.5. Music at 3 s goes to the previous item, at 3.5 s it restarts.
TEST(RemoteTrackGesture, SinglePresses) {
    struct Case {
        const char* name;
        // One row passes the result of overriding directly. Brace initialization of an aggregate
        // extends the life of that temporary to the life of the array, so the reference stays
        // valid in the loop; a constructor taking the reference would not do this.
        const RemoteButtonsProfile& profile;
        bool next;
        double position, duration;
        std::vector<double> starts;
        Move expected;
    } cases[] = {
        {"skip forward", podcast, next, 100, 1000, {}, seek(130)},
        {"skip back to the start", podcast, previous, 10, 1000, {}, seek(0)},
        {"skip forward to the end", podcast, next, 990, 1000, {}, seek(1000)},
        {"no duration, no end", podcast, next, 990, 0, {}, seek(1020)},
        {"skip ignores chapters", podcast, next, 100, 1000, chapters, seek(130)},
        {"a NaN target seeks to 0", podcast, previous, nan, 1000, {}, seek(0)},
        {"next chapter more than 0.5 s ahead", chapterPresses, next, 299.6, 1000, chapters, chapterAt(600)},
        {"next chapter just ahead", chapterPresses, next, 299.4, 1000, chapters, chapterAt(300)},
        {"no chapter after the margin", chapterPresses, next, 599.5, 1000, chapters, seek(629.5)},
        {"no chapters: skip forward", chapterPresses, next, 100, 1000, {}, seek(130)},
        {"restart the chapter", chapterPresses, previous, 305, 1000, chapters, chapterAt(300)},
        {"previous chapter", chapterPresses, previous, 302, 1000, chapters, chapterAt(0)},
        {"previous chapter at the restart limit", chapterPresses, previous, 303, 1000, chapters, chapterAt(0)},
        {"the first chapter has no predecessor", chapterPresses, previous, 2, 1000, chapters, chapterAt(0)},
        {"restart the first chapter", chapterPresses, previous, 10, 1000, chapters, chapterAt(0)},
        {"no chapter at or before: skip back", chapterPresses, previous, 100, 1000, {300, 600}, seek(85)},
        {"repeated starts", chapterPresses, previous, 302, 1000, {0, 300, 300, 600}, chapterAt(0)},
        {"NaN starts are ignored (previous)", chapterPresses, previous, 302, 1000, {nan, 600, 0, 300, nan},
         chapterAt(0)},
        {"NaN starts are ignored (next)", chapterPresses, next, 299.6, 1000, {300, nan, 600, 0}, chapterAt(600)},
        {"music: previous early", music, previous, 2, 1000, {}, Move::item(false)},
        {"music: previous at the limit", music, previous, 3, 1000, {}, Move::item(false)},
        {"music: previous later restarts", music, previous, 3.5, 1000, {}, Move::restart()},
        {"music: next", music, next, 3.5, 1000, {}, Move::item(true)},
        {"single none is never set", podcast.overriding({.single = "none"}), next, 100, 1000, {}, seek(130)},
    };
    for (const Case& c : cases) {
        // A new gesture for each row: all presses happen at time 0, so a shared one would pair
        // neighbouring rows into double presses.
        RemoteTrackGesture gesture;
        EXPECT_EQ(gesture.press(c.next, 0, c.position, c.duration, c.starts, c.profile), c.expected) << c.name;
    }
}

// In the first script the press at 10.5 is a double press, looked up from 100, and finds 300. The
// one at 10.9 comes only 0.4 s later but counts as single, because the pair was used up. Going
// back from 305 skips to 290, and the second press still measures from 305, 5 s into the chapter,
// so it returns to 300; measured from 290 it would give 0.
TEST(RemoteTrackGesture, DoublePresses) {
    struct Press {
        bool next;
        // The position is what the player reports at this press, so it normally equals the target
        // of the press before. The music script breaks that pattern: it goes from 2 to 10 to show
        // that the restart check uses the current position, not the first one.
        double now, position;
        Move expected;
    };
    struct Script {
        const char* name;
        const RemoteButtonsProfile& profile;
        std::vector<double> starts;
        std::vector<Press> presses;
    } scripts[] = {
        {"the second press looks up from the first",
         podcast,
         chapters,
         {{next, 10.0, 100, seek(130)}, {next, 10.5, 130, chapterAt(300)}, {next, 10.9, 300, seek(330)}}},
        {"without chapters the double press skips from where it is",
         podcast,
         {},
         {{next, 10.0, 100, seek(130)}, {next, 10.5, 130, seek(160)}}},
        {"the window is inclusive", podcast, chapters, {{next, 0, 100, seek(130)}, {next, 0.6, 130, chapterAt(300)}}},
        {"past the window", podcast, chapters, {{next, 0, 100, seek(130)}, {next, 0.61, 130, seek(160)}}},
        {"the other button", podcast, chapters, {{next, 0, 100, seek(130)}, {previous, 0.3, 130, seek(115)}}},
        {"previous restarts the chapter of the first press",
         podcast,
         chapters,
         {{previous, 0, 305, seek(290)}, {previous, 0.3, 290, chapterAt(300)}}},
        {"a double none is two single presses",
         podcast.overriding({.double_ = "none"}),
         chapters,
         {{next, 0, 100, seek(130)}, {next, 0.3, 130, seek(160)}, {next, 0.5, 160, seek(190)}}},
        {"a double track restarts after the limit",
         music,
         {},
         {{previous, 0, 2, Move::item(false)}, {previous, 0.2, 10, Move::restart()}}},
        {"a longer window",
         podcast.overriding({.doubleWindow = 1.5}),
         chapters,
         {{next, 0, 100, seek(130)}, {next, 1.5, 130, chapterAt(300)}}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        // One gesture serves the whole script, because the outcome of a press depends on the one
        // before it.
        RemoteTrackGesture gesture;
        for (std::size_t i = 0; i < s.presses.size(); ++i) {
            const Press& p = s.presses[i];
            EXPECT_EQ(gesture.press(p.next, p.now, p.position, 1000, s.starts, s.profile), p.expected) << "press " << i;
        }
    }

    // A hold and a reset end a pending double press.
    RemoteTrackGesture gesture;
    // Leaves a pending press with its origin at 100, which the hold below has to end.
    gesture.press(next, 0, 100, 1000, chapters, podcast);
    EXPECT_EQ(gesture.lastNext(), true);
    EXPECT_EQ(gesture.lastOrigin(), 100);
    EXPECT_EQ(gesture.hold(next, 130, 1000, chapters, podcast), seek(160));
    EXPECT_EQ(gesture.lastNext(), std::nullopt);
    // Only 0.3 s after the first press, yet a plain skip from 160 to 190, since the hold cleared
    // the pair. A double press would have given the chapter at 300.
    EXPECT_EQ(gesture.press(next, 0.3, 160, 1000, chapters, podcast), seek(190));
    gesture.reset();
    // The press before this one was pending 0.1 s earlier, so without the reset this would be a
    // double press to the chapter at 300.
    EXPECT_EQ(gesture.press(next, 0.4, 190, 1000, chapters, podcast), seek(220));
}

// The podcast profile does not offer holding, yet its hold still skips. With the track action,
// previous at 100 is past the 3 s limit and restarts the item.
TEST(RemoteTrackGesture, HoldsPerformTheHoldActionWhetherOfferedOrNot) {
    struct Case {
        const RemoteButtonsProfile& profile;
        bool next;
        double position;
        Move expected;
    } cases[] = {
        {podcast, next, 100, seek(130)},
        {podcast, previous, 100, seek(85)},
        {podcast.overriding({.hold = "chapter"}), next, 100, chapterAt(300)},
        {podcast.overriding({.hold = "none"}), next, 100, Move::nothing()},
        {podcast.overriding({.hold = "track"}), previous, 100, Move::restart()},
    };
    for (const Case& c : cases) {
        RemoteTrackGesture gesture;
        EXPECT_EQ(gesture.hold(c.next, c.position, 1000, chapters, c.profile), c.expected);
    }
}

TEST(RemoteTrackGesture, DuplicateDeliveries) {
    struct Delivery {
        bool next;
        double now;
        bool duplicate;
    };
    // The script with four presses measures each gap from the latest delivery: 0.4 is a duplicate
    // of 0.2 although it lies 0.4 s after the first, and 0.7 is new because the gap is 0.3. The
    // script starting at -1e300 shows that a first delivery is no duplicate even at an extreme
    // time.
    const std::vector<Delivery> scripts[] = {
        {{next, 0, false}, {next, 0.2, true}},
        {{next, 0, false}, {next, 0.25, false}},
        {{next, 0, false}, {previous, 0.1, false}},
        // Each delivery moves the reference, duplicate or not.
        {{next, 0, false}, {next, 0.2, true}, {next, 0.4, true}, {next, 0.7, false}},
        {{previous, -1e300, false}},
    };
    for (const auto& script : scripts) {
        RemoteTrackGesture gesture;
        for (const Delivery& d : script) EXPECT_EQ(gesture.isDuplicate(d.next, d.now), d.duplicate) << d.now;
    }
    RemoteTrackGesture gesture;
    EXPECT_EQ(gesture.rawAt(), std::numeric_limits<double>::lowest());
    gesture.isDuplicate(next, 0);
    // Without the reset, the delivery 0.1 s later would count as a duplicate.
    gesture.reset();
    EXPECT_FALSE(gesture.isDuplicate(next, 0.1));
}

// The expected numbers are written out instead of taken from the profile's constants, so changing
// a default makes this test fail.
TEST(RemoteButtonsProfile, DefaultsPerMediaKind) {
    struct Case {
        MediaKind kind;
        RemoteButtonsProfile expected;
    } cases[] = {
        {MediaKind::podcast, {A::skip, A::chapter, A::skip, false, 0.6, 3, 15, 30}},
        {MediaKind::music, {A::track, A::track, A::skip, false, 0.6, 3, 15, 30}},
        {MediaKind::audiobook, {A::chapter, A::chapter, A::skip, false, 0.6, 3, 30, 30}},
        {MediaKind::other, {A::skip, A::chapter, A::skip, false, 0.6, 3, 15, 30}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteButtonsProfile::defaults(c.kind), c.expected) << VeltraneKernel::rawValue(c.kind);

    EXPECT_TRUE(podcast.showsSkipIntervals());
    EXPECT_FALSE(music.showsSkipIntervals());
    EXPECT_TRUE(RemoteButtonsProfile::inAppTransportChangesTrack(MediaKind::music, music));
    // A single press that changes the track is not enough; the kind has to be music as well.
    EXPECT_FALSE(RemoteButtonsProfile::inAppTransportChangesTrack(MediaKind::podcast, music));
    EXPECT_FALSE(RemoteButtonsProfile::inAppTransportChangesTrack(MediaKind::music, podcast));
}

// Overrides are applied to the podcast defaults, so fields a row leaves out show up with podcast
// values. Texts are matched exactly: "Track" with a capital letter names no action. Below the
// ranges, 0.1 becomes 0.2 and 2 becomes 5; above them, 45 becomes 30 and 301 becomes 300.
TEST(RemoteButtonsProfile, OverridesApplyWithinTheirRanges) {
    struct Case {
        const char* name;
        // Filled with designated initializers, which must name the fields in the order the struct
        // declares them.
        RemoteButtonsOverride override;
        RemoteButtonsProfile expected;
    } cases[] = {
        {"nothing", {}, podcast},
        {"single none is ignored", {.single = "none"}, podcast},
        {"single unknown is ignored", {.single = "Track"}, podcast},
        {"single track", {.single = "track"}, {A::track, A::chapter, A::skip, false, 0.6, 3, 15, 30}},
        {"double none", {.double_ = "none"}, {A::skip, A::none, A::skip, false, 0.6, 3, 15, 30}},
        {"double unknown is ignored", {.double_ = "twice"}, podcast},
        {"hold none", {.hold = "none"}, {A::skip, A::chapter, A::none, false, 0.6, 3, 15, 30}},
        {"hold chapter", {.hold = "chapter"}, {A::skip, A::chapter, A::chapter, true, 0.6, 3, 15, 30}},
        {"hold unknown is ignored", {.hold = "long"}, podcast},
        {"seconds below the range",
         {.doubleWindow = 0.1, .restartAfter = -1, .backSeconds = 2, .forwardSeconds = 0},
         {A::skip, A::chapter, A::skip, false, 0.2, 0, 5, 5}},
        {"seconds above the range",
         {.doubleWindow = 5, .restartAfter = 45, .backSeconds = 1000, .forwardSeconds = 301},
         {A::skip, A::chapter, A::skip, false, 2, 30, 300, 300}},
        {"seconds within the range",
         {.doubleWindow = 0.8, .restartAfter = 0, .backSeconds = 10, .forwardSeconds = 45},
         {A::skip, A::chapter, A::skip, false, 0.8, 0, 10, 45}},
    };
    for (const Case& c : cases) EXPECT_EQ(podcast.overriding(c.override), c.expected) << c.name;
}

// The last row is written out by hand because an override of hold to none also switches the offer
// off, so overriding podcast cannot give that pair.
TEST(RemoteButtonsProfile, CommandSets) {
    struct Case {
        RemoteButtonsProfile profile;
        const char* description;
    } cases[] = {
        {podcast, "skip=true track=true seek=false"},
        {music, "skip=false track=true seek=false"},
        {podcast.overriding({.hold = "chapter"}), "skip=true track=true seek=true"},
        // Hold offered but doing nothing registers no seeking.
        {{A::skip, A::chapter, A::none, true, 0.6, 3, 15, 30}, "skip=true track=true seek=false"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.profile.commandSet().description(), c.description);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(podcast.commandSet(), (RemoteCommandSet{true, true, false}));
    EXPECT_EQ(RemoteCommandSet::none().description(), "skip=false track=false seek=false");
}

TEST(RemoteButtonsProfile, JSONForm) {
    const std::string text = JSONWriter::encodeText(podcast);
    // The text is compared as a whole, so the order of the keys written by encode matters too.
    EXPECT_EQ(text, R"({"single":"skip","double":"chapter","hold":"skip","holdEnabled":false,"doubleWindow":0.6,)"
                    R"("restartAfter":3,"backSeconds":15,"forwardSeconds":30})");
    EXPECT_EQ(JSONDecoder().decode<RemoteButtonsProfile>(text), podcast);
    // The podcast values for hold and its switch equal the fallbacks for missing keys. This
    // profile differs in both, so its round trip shows that the two keys are really read.
    const RemoteButtonsProfile held = podcast.overriding({.hold = "chapter"});
    EXPECT_EQ(JSONDecoder().decode<RemoteButtonsProfile>(JSONWriter::encodeText(held)), held);

    // Hold and its switch may be missing; nothing read is clamped.
    const auto loose = JSONDecoder().decode<RemoteButtonsProfile>(
        R"({"single":"track","double":"none","hold":null,"doubleWindow":9,"restartAfter":-1,"backSeconds":1,)"
        R"("forwardSeconds":1000})");
    // 9 and -1 lie outside the ranges that overriding enforces and still come through unchanged.
    // The null hold reads as skip, and the absent switch as false.
    EXPECT_EQ(loose, (RemoteButtonsProfile{A::track, A::none, A::skip, false, 9, -1, 1, 1000}));

    using K = VeltraneKernel::DecodingError::Kind;
    // The four numbers without the closing brace, so that a row can put its own action keys in
    // front and fail on those alone.
    const std::string base = R"("doubleWindow":0.6,"restartAfter":3,"backSeconds":15,"forwardSeconds":30)";
    struct Failure {
        std::string json;
        K kind;
        // The key of a value that cannot be read; empty for a missing key.
        const char* path;
    } failures[] = {
        {R"({"double":"chapter",)" + base + "}", K::keyNotFound, ""},
        {R"({"single":"skip","double":"twice",)" + base + "}", K::dataCorrupted, "double"},
        {R"({"single":"skip","double":"chapter","hold":"long",)" + base + "}", K::dataCorrupted, "hold"},
        {R"({"single":"skip","double":"chapter","holdEnabled":"yes",)" + base + "}", K::typeMismatch, "holdEnabled"},
        {R"({"single":"skip","double":"chapter","doubleWindow":0.6,"restartAfter":3,"forwardSeconds":30})",
         K::keyNotFound, ""},
        {R"({"single":"skip","double":"chapter","doubleWindow":0.6,"restartAfter":"3","backSeconds":15,)"
         R"("forwardSeconds":30})",
         K::typeMismatch, "restartAfter"},
    };
    for (const Failure& f : failures) VeltraneKernel::expectDecodeFailure<RemoteButtonsProfile>(f.json, f.kind, f.path);
}

TEST(PlaybackTrail, KeepsTheLastFiftyAndStepsBack) {
    PlaybackTrail trail;
    // The repeated B is a neighbour of the first, so it adds no second entry.
    for (const char* id : {"A", "B", "B", "C"}) trail.visited(id);
    EXPECT_EQ(trail.ids(), (std::vector<EpisodeID>{"A", "B", "C"}));
    // C is dropped as the item now playing, then B is taken out as the result, which leaves only
    // A.
    EXPECT_EQ(trail.stepBack("C"), EpisodeID("B"));
    EXPECT_EQ(trail.ids(), (std::vector<EpisodeID>{"A"}));
    // X is not in the trail, so nothing is dropped first and A itself is returned.
    EXPECT_EQ(trail.stepBack("X"), EpisodeID("A"));
    EXPECT_EQ(trail.ids(), std::vector<EpisodeID>{});
    EXPECT_EQ(trail.stepBack("X"), std::nullopt);

    // Stepping back from the only entry empties the trail.
    trail.visited("A");
    // The only entry is the item now playing, so nothing remains to step back to.
    EXPECT_EQ(trail.stepBack("A"), std::nullopt);

    PlaybackTrail long_;
    std::vector<EpisodeID> visited;
    // One more than the limit, so exactly the first id has to leave.
    for (int i = 1; i <= 51; ++i) {
        visited.emplace_back("episode-" + std::to_string(i));
        long_.visited(visited.back());
    }
    // Starts at the second id, which checks both the size of 50 and that the order is kept.
    EXPECT_EQ(long_.ids(), std::vector<EpisodeID>(visited.begin() + 1, visited.end()));
}

}  // namespace
}  // namespace VeltraneModels
