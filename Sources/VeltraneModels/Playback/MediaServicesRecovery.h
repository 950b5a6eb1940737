#pragma once
// Bringing playback back after the platform's media services die and return: what was playing when
// they were lost, whether the person pressed play or pause in between, and on reset the exact steps
// (rebuild, transport, seek, resume, which registrations to redo). One caller's mutable value (no
// lock); the computation itself is the pure `restore`.

#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

class MediaServicesRecovery {
public:
    // Through the app's own audio graph, the platform's streaming player, or nothing.
    enum class Transport { graph, stream, none };
    static constexpr auto transportTexts = VeltraneKernel::enumTable<Transport>(
        "Transport", {{Transport::graph, "graph"}, {Transport::stream, "stream"}, {Transport::none, "none"}});
    friend constexpr decltype(transportTexts)& rawTextTable(Transport) { return transportTexts; }

    struct Snapshot {
        std::optional<std::string> episodeID = std::nullopt;
        double position = 0;
        double duration = 0;  // 0 or less when unknown
        bool isPlaying = false;
        Transport transport = Transport::none;
        bool operator==(const Snapshot&) const = default;
    };

    // What to do at once when the services are lost.
    struct LostAction {
        bool pause;
        bool showReconnecting;
        bool operator==(const LostAction&) const = default;
    };

    // The steps after the reset.
    struct Restore {
        bool rebuild;
        Transport transport;
        double position;
        bool resume;
        bool reconfigureSession;
        bool activateSession;
        bool reregisterRemoteCommands;
        bool republishNowPlaying;
        bool operator==(const Restore&) const = default;
    };

    MediaServicesRecovery() = default;

    bool isLost() const { return lost_.has_value(); }
    const std::optional<Snapshot>& lost() const { return lost_; }
    // true for play, false for pause, pressed while lost.
    std::optional<bool> intent() const { return intent_; }

    // Keeps the first snapshot of an outage; pauses what the given snapshot plays and shows the
    // reconnecting state when it has an episode.
    LostAction servicesLost(const Snapshot& snapshot);
    // Recorded only while lost.
    void personPlayed();
    void personPaused();
    // The steps for the state after the reset; back to normal, the intent forgotten.
    Restore servicesReset(const Snapshot& current);

    // The same episode as lost (both without one counts) restores the lost position, the known
    // duration, playing if either played and the lost transport where the current one is none;
    // otherwise the current state decides. The position is 0 unless finite and above 0, and at most
    // a known duration; the intent, when recorded, overrides playing; nothing is rebuilt, resumed or
    // published without a current episode, while the session and the remote commands are always
    // set up again.
    static Restore restore(const std::optional<Snapshot>& lost, const Snapshot& current, std::optional<bool> intent);

    bool operator==(const MediaServicesRecovery&) const = default;

private:
    std::optional<Snapshot> lost_;
    std::optional<bool> intent_;
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::MediaServicesRecovery::Transport>
    : VeltraneModels::RawTextHash<VeltraneModels::MediaServicesRecovery::Transport> {};
