/*
 * Holds one outage in two optionals: `lost_` marks it and lets presses set `intent_`, and the
 * reset hands both to `restore`, which touches no member. Calls therefore run loss, presses,
 * reset.
 */
#include "VeltraneModels/Playback/MediaServicesRecovery.h"

#include <cmath>

namespace VeltraneModels {

MediaServicesRecovery::LostAction MediaServicesRecovery::servicesLost(const Snapshot& snapshot) {
    // A later loss may describe a player already paused by the first, so it must not replace the
    // snapshot; the answer still follows the new one.
    if (!lost_) lost_ = snapshot;
    return {snapshot.isPlaying, snapshot.episodeID.has_value()};
}

void MediaServicesRecovery::personPlayed() {
    if (lost_) intent_ = true;
}

void MediaServicesRecovery::personPaused() {
    if (lost_) intent_ = false;
}

MediaServicesRecovery::Restore MediaServicesRecovery::servicesReset(const Snapshot& current) {
    // A moved-from optional still holds a value, so without the `reset()` below `isLost()` would
    // stay true.
    const std::optional<Snapshot> lost = std::move(lost_);
    const std::optional<bool> intent = intent_;
    lost_.reset();
    intent_.reset();
    return restore(lost, current, intent);
}

MediaServicesRecovery::Restore MediaServicesRecovery::restore(const std::optional<Snapshot>& lost,
                                                              const Snapshot& current, std::optional<bool> intent) {
    Snapshot base = current;
    if (lost && lost->episodeID == current.episodeID) {
        base.position = lost->position;
        base.duration = current.duration > 0 ? current.duration : lost->duration;
        base.isPlaying = current.isPlaying || lost->isPlaying;
        base.transport = current.transport == Transport::none ? lost->transport : current.transport;
    }
    const bool hasEpisode = current.episodeID.has_value();

    double position = 0;
    // A position of 4000 in 3600 becomes 3600, but an infinite one becomes 0, not the duration.
    if (std::isfinite(base.position) && base.position > 0) {
        position = base.position;
        if (std::isfinite(base.duration) && base.duration > 0 && base.duration < position) position = base.duration;
    }
    // A recorded press replaces the playing state: a pause stops the resume even if the item was
    // playing.
    const bool resume = intent.value_or(base.isPlaying) && hasEpisode;
    return Restore{.rebuild = hasEpisode,
                   .transport = hasEpisode ? base.transport : Transport::none,
                   .position = position,
                   .resume = resume,
                   .reconfigureSession = true,
                   .activateSession = resume,
                   .reregisterRemoteCommands = true,
                   .republishNowPlaying = hasEpisode};
}

}  // namespace VeltraneModels
