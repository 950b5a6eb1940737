#pragma once
// How far the user has listened into one episode, as exchanged with the backend and between
// devices. Seconds here, milliseconds in JSON; instants are backend timestamps.

#include <optional>
#include <string>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct PlaybackPosition {
    EpisodeID episodeId;
    std::optional<std::string> episodeShortId;
    std::optional<std::string> episodeTitle;
    std::optional<PodcastID> podcastId;
    double position;       // seconds
    double duration;       // seconds
    double playedPercent;  // kept and written unchanged
    bool isCompleted;
    VeltraneKernel::Date lastPlayedAt;
    std::optional<VeltraneKernel::Date> updatedAt;
    // Set by reading JSON (or by assignment); never written.
    std::optional<VeltraneKernel::Date> receivedAt;

    // Every field but receivedAt, which starts absent.
    PlaybackPosition(EpisodeID episodeId, double position, double duration, double playedPercent, bool isCompleted,
                     VeltraneKernel::Date lastPlayedAt, std::optional<std::string> episodeShortId = std::nullopt,
                     std::optional<std::string> episodeTitle = std::nullopt,
                     std::optional<PodcastID> podcastId = std::nullopt,
                     std::optional<VeltraneKernel::Date> updatedAt = std::nullopt);

    bool operator==(const PlaybackPosition&) const = default;

    // "position" and "duration" are required JSON numbers of milliseconds, "playedPercent",
    // "isCompleted" and "lastPlayedAt" required too; the optional keys missing or null read as absent.
    static PlaybackPosition decode(const VeltraneKernel::JSONNode& node);
    // Milliseconds unrounded (1.5 s as 1500, 0.0005 s as 0.5); absent keys and "receivedAt" left out.
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
