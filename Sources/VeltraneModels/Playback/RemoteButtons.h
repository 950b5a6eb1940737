#pragma once
// What the "next" and "previous" buttons of headphones, cars and the lock screen do for spoken
// content: per media kind defaults and the person's overrides for a single press, a double press and
// a hold; the remote commands to register; the gesture that turns presses into moves; a filter for
// duplicate deliveries of one press; and a short trail of played items to step back through. The
// gesture and the trail are one caller's mutable values (no lock); times are seconds on the caller's
// scale.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Library/MediaKind.h"
#include "VeltraneModels/ModelIDs.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

// Jump by the skip seconds, to a chapter start, to another queue item, or nothing.
enum class RemotePressAction { skip, chapter, track, none };
inline constexpr auto remotePressActionTexts = VeltraneKernel::enumTable<RemotePressAction>(
    "RemotePressAction", {{RemotePressAction::skip, "skip"},
                          {RemotePressAction::chapter, "chapter"},
                          {RemotePressAction::track, "track"},
                          {RemotePressAction::none, "none"}});
constexpr decltype(remotePressActionTexts)& rawTextTable(RemotePressAction) { return remotePressActionTexts; }
inline constexpr auto allRemotePressActions = remotePressActionTexts.cases();

// Which remote commands the player registers.
struct RemoteCommandSet {
    bool skipIntervals;  // skip forward and back
    bool track;          // next and previous track
    bool seek;           // press-and-hold seeking

    static constexpr RemoteCommandSet none() { return {false, false, false}; }

    // "skip=<b> track=<b> seek=<b>" with each flag as true or false.
    std::string description() const;

    bool operator==(const RemoteCommandSet&) const = default;
};

// The person's overrides; actions as raw texts. Absent fields keep the profile's value.
struct RemoteButtonsOverride {
    std::optional<std::string> single = std::nullopt;
    std::optional<std::string> double_ = std::nullopt;  // the double press ("double")
    std::optional<double> doubleWindow = std::nullopt;
    std::optional<double> restartAfter = std::nullopt;
    std::optional<double> backSeconds = std::nullopt;
    std::optional<double> forwardSeconds = std::nullopt;
    std::optional<std::string> hold = std::nullopt;

    bool operator==(const RemoteButtonsOverride&) const = default;
};

struct RemoteButtonsProfile {
    static constexpr double defaultDoubleWindow = 0.6;
    static constexpr double defaultRestartAfter = 3;
    static constexpr ClosedRange doubleWindowRange{0.2, 2};
    static constexpr ClosedRange restartAfterRange{0, 30};
    static constexpr ClosedRange skipSecondsRange{5, 300};

    RemotePressAction single;
    RemotePressAction double_;  // the double press ("double")
    RemotePressAction hold;
    bool holdEnabled;     // whether press-and-hold is offered at all
    double doubleWindow;  // the longest gap between the presses of a double press, seconds
    double restartAfter;  // how far in "previous" restarts the item or chapter instead of going back
    double backSeconds;
    double forwardSeconds;

    // podcast and other: skip, chapter; music: track, track; audiobook: chapter, chapter and 30 s back.
    // All hold skip without offering it, 0.6 s, 3 s, 15 s back (audiobook 30), 30 s forward.
    static RemoteButtonsProfile defaults(MediaKind kind);

    // Each present override applied: a single press only to skip, chapter or track; a double press
    // to any action; a hold to any action, offering hold unless none; texts naming no action ignored;
    // seconds clamped into their ranges (restartAfter 0 or less becomes 0).
    RemoteButtonsProfile overriding(const RemoteButtonsOverride& override) const;

    bool showsSkipIntervals() const { return single != RemotePressAction::track; }
    // Skip intervals unless a single press changes the track, tracks always, seeking when hold is
    // offered and does something.
    RemoteCommandSet commandSet() const;
    // Only music whose single press changes the track.
    static bool inAppTransportChangesTrack(MediaKind kind, const RemoteButtonsProfile& effective);

    bool operator==(const RemoteButtonsProfile&) const = default;

    // "single", "double" and the four numbers required (an action text naming no action fails);
    // "hold" missing or null reads as skip, "holdEnabled" as false; nothing clamped. All eight keys
    // are written.
    static RemoteButtonsProfile decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// A seek (to a position; `chapter` when the target is a chapter start), a change of item (next or
// previous), a restart of the item, or nothing.
class RemoteTrackMove {
public:
    enum class Kind { seek, item, restart, nothing };

    static RemoteTrackMove seek(double to, bool chapter) { return RemoteTrackMove(Kind::seek, to, chapter, false); }
    static RemoteTrackMove item(bool next) { return RemoteTrackMove(Kind::item, 0, false, next); }
    static RemoteTrackMove restart() { return RemoteTrackMove(Kind::restart, 0, false, false); }
    static RemoteTrackMove nothing() { return RemoteTrackMove(Kind::nothing, 0, false, false); }

    Kind kind() const { return kind_; }
    // For seek; 0 and false otherwise.
    double to() const { return to_; }
    bool chapter() const { return chapter_; }
    // For item; false otherwise.
    bool next() const { return next_; }

    bool operator==(const RemoteTrackMove&) const = default;

private:
    RemoteTrackMove(Kind kind, double to, bool chapter, bool next)
        : kind_(kind), to_(to), chapter_(chapter), next_(next) {}
    Kind kind_;
    double to_;
    bool chapter_;
    bool next_;
};

// Turns presses of "next" (next = true) and "previous" into moves. After a single press it waits
// for a second press in the same direction within the profile's window: that one performs the
// double-press action, looking chapters up from where the first press happened, and starts over.
class RemoteTrackGesture {
public:
    // Two deliveries of one button closer than this are one press.
    static constexpr double duplicateWindow = 0.25;

    RemoteTrackGesture() = default;

    // Positions and targets are seconds into the item; a duration of 0 or less puts no upper bound on
    // seek targets. Chapter starts in any order (NaN starts are ignored).
    RemoteTrackMove press(bool next, double now, double position, double duration,
                          const std::vector<double>& chapterStarts, const RemoteButtonsProfile& profile);
    // The hold action at the position; ends any pending double press. Performed whether or not the
    // profile offers holding (that only decides the registered commands).
    RemoteTrackMove hold(bool next, double position, double duration, const std::vector<double>& chapterStarts,
                         const RemoteButtonsProfile& profile);
    // Whether this delivery repeats the last one (same button, less than 0.25 s later); either way it
    // becomes the last one. The caller drops a duplicate before `press`.
    bool isDuplicate(bool next, double now);
    // Forgets the pending double press and the last delivery.
    void reset();

    std::optional<bool> rawNext() const { return rawNext_; }
    double rawAt() const { return rawAt_; }
    std::optional<bool> lastNext() const { return lastNext_; }
    double lastAt() const { return lastAt_; }
    double lastOrigin() const { return lastOrigin_; }

private:
    std::optional<bool> rawNext_;
    double rawAt_ = std::numeric_limits<double>::lowest();
    std::optional<bool> lastNext_;
    double lastAt_ = 0;
    double lastOrigin_ = 0;
};

// The episodes played lately, oldest first, at most 50.
class PlaybackTrail {
public:
    static constexpr std::size_t limit = 50;

    PlaybackTrail() = default;

    const std::vector<EpisodeID>& ids() const { return ids_; }

    // Appends the id unless it is already the last one; the oldest leave beyond the limit.
    void visited(const EpisodeID& id);
    // Drops the trailing entries equal to the id now playing, then removes and returns the last one;
    // none when the trail is empty.
    std::optional<EpisodeID> stepBack(const EpisodeID& from);

    bool operator==(const PlaybackTrail&) const = default;

private:
    std::vector<EpisodeID> ids_;
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::RemotePressAction> : VeltraneModels::RawTextHash<VeltraneModels::RemotePressAction> {};
