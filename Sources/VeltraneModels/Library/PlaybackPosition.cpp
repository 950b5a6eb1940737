/*
 * Turns a playback position into backend JSON and back, scaling between seconds and milliseconds
 * on the way. Decoding reads the keys into locals, passes them to the constructor and adds the
 * receipt time last. Encoding leaves that time out, so a value that carries one does not compare
 * equal after a round trip.
 */
#include "VeltraneModels/Library/PlaybackPosition.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

// Required values come first so that the optional ones can have defaults, which is why the
// parameter order differs from the members'. Position, duration and percent are adjacent doubles:
// swapped arguments still compile.
PlaybackPosition::PlaybackPosition(EpisodeID episodeId, double position, double duration, double playedPercent,
                                   bool isCompleted, Date lastPlayedAt, std::optional<std::string> episodeShortId,
                                   std::optional<std::string> episodeTitle, std::optional<PodcastID> podcastId,
                                   std::optional<Date> updatedAt)
    : episodeId(std::move(episodeId)),
      episodeShortId(std::move(episodeShortId)),
      episodeTitle(std::move(episodeTitle)),
      podcastId(std::move(podcastId)),
      position(position),
      duration(duration),
      playedPercent(playedPercent),
      isCompleted(isCompleted),
      lastPlayedAt(lastPlayedAt),
      updatedAt(updatedAt) {}

PlaybackPosition PlaybackPosition::decode(const JSONNode& node) {
    auto episodeId = node.decode<EpisodeID>("episodeId");
    auto episodeShortId = node.decodeIfPresent<std::string>("episodeShortId");
    auto episodeTitle = node.decodeIfPresent<std::string>("episodeTitle");
    auto podcastId = node.decodeIfPresent<PodcastID>("podcastId");
    // Divided as doubles, so fractions survive: 90000 becomes 90 and 1500 becomes 1.5.
    const double position = node.decode<double>("position") / 1000;
    const double duration = node.decode<double>("duration") / 1000;
    const double playedPercent = node.decode<double>("playedPercent");
    const bool isCompleted = node.decode<bool>("isCompleted");
    const Date lastPlayedAt = decodeBackendDate(node, "lastPlayedAt");
    const auto updatedAt = decodeBackendDateIfPresent(node, "updatedAt");
    PlaybackPosition p(std::move(episodeId), position, duration, playedPercent, isCompleted, lastPlayedAt,
                       std::move(episodeShortId), std::move(episodeTitle), std::move(podcastId), updatedAt);
    p.receivedAt = decodeBackendDateIfPresent(node, "receivedAt");
    return p;
}

void PlaybackPosition::encode(JSONWriter& w) const {
    w.beginObject()
        .field("episodeId", episodeId)
        .field("episodeShortId", episodeShortId)
        .field("episodeTitle", episodeTitle)
        .field("podcastId", podcastId)
        .field("position", position * 1000)
        .field("duration", duration * 1000)
        .field("playedPercent", playedPercent)
        .field("isCompleted", isCompleted)
        .field("lastPlayedAt", BackendDate::format(lastPlayedAt));
    // Tested by hand because the date must be turned into text first, and an absent one must not
    // be dereferenced; the other optional fields are handed over as they are.
    if (updatedAt) w.field("updatedAt", BackendDate::format(*updatedAt));
    w.endObject();
}

}  // namespace VeltraneModels
