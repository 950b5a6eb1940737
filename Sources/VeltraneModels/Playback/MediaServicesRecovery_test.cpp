/*
 * Checks the steps computed after an outage, and what the recovery object remembers on the way.
 * Each table row runs twice, once through the object's loss, press and reset calls and once
 * through the static `restore`, and both must give the same steps. The second test follows a
 * single object through two outages to show what is kept and what is dropped.
 */
#include "VeltraneModels/Playback/MediaServicesRecovery.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <vector>

namespace VeltraneModels {

// Outside the unnamed namespace so that GoogleTest's argument-dependent lookup finds it.
void PrintTo(const MediaServicesRecovery::Restore& r, std::ostream* os) {
    *os << "{rebuild " << r.rebuild << ", " << VeltraneKernel::rawValue(r.transport) << ", at " << r.position
        << ", resume " << r.resume << ", reconfigure " << r.reconfigureSession << ", activate " << r.activateSession
        << ", remote " << r.reregisterRemoteCommands << ", now playing " << r.republishNowPlaying << "}";
}

namespace {

using Recovery = MediaServicesRecovery;
using Snapshot = Recovery::Snapshot;
using Restore = Recovery::Restore;
using Transport = Recovery::Transport;

// After the reset the player knows nothing of what played.
const Snapshot blank{"E", 0, 0, false, Transport::none};
const Snapshot lostE{"E", 1200, 3600, true, Transport::graph};

// Fills in the flags that follow from others: the session is activated exactly when playback
// resumes, now playing is published exactly when something is rebuilt, and the session setup and
// remote commands are always redone. The values are positional, so they must keep the field order
// of Restore.
Restore steps(bool rebuild, Transport transport, double position, bool resume) {
    return Restore{rebuild, transport, position, resume, true, resume, true, rebuild};
}

TEST(MediaServicesRecovery, RestoresWhatWasPlaying) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::optional<bool> noPress, played = true, pausedByPerson = false;
    // In the row with the player's own transport and duration, the lost position 1200 beats the
    // current 5, but the current duration 1000 beats the lost 3600, so the position is cut to
    // 1000. With no episode before or after, the two count as the same one: position 50 is carried
    // over although nothing is rebuilt.
    struct Case {
        const char* name;
        // Snapshots in the order reported; empty means the services were never lost.
        std::vector<Snapshot> losses;
        std::optional<bool> press;  // played (true) or paused (false) during the outage
        Snapshot current;
        Restore expected;
    } cases[] = {
        {"the same episode comes back blank", {lostE}, noPress, blank, steps(true, Transport::graph, 1200, true)},
        {"the person paused meanwhile", {lostE}, pausedByPerson, blank, steps(true, Transport::graph, 1200, false)},
        {"the player reports its own transport and duration",
         {lostE}, noPress, {"E", 5, 1000, false, Transport::stream}, steps(true, Transport::stream, 1000, true)},
        {"another episode, not playing", {lostE}, noPress, {"F", 30, 900, false, Transport::stream},
         steps(true, Transport::stream, 30, false)},
        {"another episode, playing", {lostE}, noPress, {"F", 30, 900, true, Transport::stream},
         steps(true, Transport::stream, 30, true)},
        {"another episode, the person played", {lostE}, played, {"F", 30, 900, false, Transport::none},
         steps(true, Transport::none, 30, true)},
        {"no episode after the reset", {lostE}, played, {std::nullopt, 0, 0, false, Transport::graph},
         steps(false, Transport::none, 0, false)},
        {"no episode before or after", {{std::nullopt, 50, 0, true, Transport::graph}}, noPress,
         {std::nullopt, 0, 0, false, Transport::none}, steps(false, Transport::none, 50, false)},
        {"never lost", {}, noPress, {"E", 75, 900, true, Transport::stream}, steps(true, Transport::stream, 75, true)},
        {"a position past the duration", {{"E", 4000, 3600, true, Transport::graph}}, noPress, blank,
         steps(true, Transport::graph, 3600, true)},
        {"a negative position", {{"E", -3, 3600, true, Transport::graph}}, noPress, blank,
         steps(true, Transport::graph, 0, true)},
        {"a NaN position", {{"E", nan, 3600, true, Transport::graph}}, noPress, blank,
         steps(true, Transport::graph, 0, true)},
        {"an infinite position", {{"E", inf, 0, true, Transport::graph}}, noPress, blank,
         steps(true, Transport::graph, 0, true)},
        {"a position with no known duration", {{"E", 4000, 0, true, Transport::graph}}, noPress, blank,
         steps(true, Transport::graph, 4000, true)},
        {"a second loss keeps the first snapshot",
         {lostE, {"E", 10, 3600, false, Transport::stream}}, noPress, blank, steps(true, Transport::graph, 1200, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery recovery;
        // Losses go first, because a press made before them would be ignored.
        for (const Snapshot& s : c.losses) recovery.servicesLost(s);
        // Compared with true and false rather than tested for presence: an empty optional equals
        // neither, so without a press neither method runs.
        if (c.press == true) recovery.personPlayed();
        if (c.press == false) recovery.personPaused();
        EXPECT_EQ(recovery.servicesReset(c.current), c.expected);
        EXPECT_FALSE(recovery.isLost());
        EXPECT_EQ(recovery.intent(), std::nullopt);
        // Passes the first loss, the one the object keeps, so the row with two losses must agree
        // here as well.
        EXPECT_EQ(Recovery::restore(c.losses.empty() ? std::nullopt : std::optional(c.losses.front()), c.current,
                                    c.press),
                  c.expected);
    }
}

TEST(MediaServicesRecovery, LossAnswersFromEachSnapshotAndIntentOnlyWhileLost) {
    Recovery recovery;
    // Pressed before any loss, so nothing is recorded.
    recovery.personPlayed();
    EXPECT_EQ(recovery.intent(), std::nullopt);
    EXPECT_FALSE(recovery.isLost());

    EXPECT_EQ(recovery.servicesLost(lostE), (Recovery::LostAction{true, true}));
    EXPECT_TRUE(recovery.isLost());
    // The answer comes from this snapshot, which neither plays nor has an episode, while the kept
    // one is still the first.
    EXPECT_EQ(recovery.servicesLost({std::nullopt, 0, 0, false, Transport::none}), (Recovery::LostAction{false, false}));
    EXPECT_EQ(recovery.lost(), lostE);

    recovery.personPaused();
    EXPECT_EQ(recovery.intent(), false);
    // The latest press replaces the earlier one.
    recovery.personPlayed();
    EXPECT_EQ(recovery.intent(), true);
    recovery.servicesReset(blank);

    // The intent died with the outage: the next one starts without it.
    recovery.servicesLost({"E", 10, 100, false, Transport::graph});
    // The lost player was not playing and no press is recorded, so playback stays stopped; a play
    // left over from the first outage would have made `resume` true.
    EXPECT_EQ(recovery.servicesReset(blank), steps(true, Transport::graph, 10, false));
}

}  // namespace
}  // namespace VeltraneModels
