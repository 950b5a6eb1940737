#pragma once
// The library's record of one podcast episode as the backend and feeds describe it.

#include <cstdint>
#include <optional>
#include <string>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Library/Podcast.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct Episode {
    EpisodeID id;
    PodcastID podcastId;
    std::string shortId;
    std::string title;
    std::optional<std::string> author{};
    std::optional<VeltraneKernel::URL> artworkUrl{};
    // The texts the source supplied side by side; none is derived from another.
    std::optional<std::string> subtitle{};
    std::optional<std::string> description{};
    std::optional<std::string> summary{};
    std::optional<std::string> descriptionHtml{};
    std::optional<std::string> descriptionText{};
    std::optional<std::string> summaryHtml{};
    std::optional<std::string> summaryText{};
    VeltraneKernel::Date pubDate;
    double duration = 0;     // seconds; 0 when no length is on record
    bool explicit_ = false;  // JSON "explicit"
    // The media file as the feed announces it.
    std::optional<VeltraneKernel::URL> enclosureUrl{};
    std::optional<std::string> enclosureType{};
    std::optional<std::int64_t> enclosureLength{};
    std::optional<std::int64_t> episodeNumber{};
    std::optional<std::string> episodeType{};
    std::optional<VeltraneKernel::URL> webUrl{};
    // A copy of the podcast's directory entry when the source sent one along.
    std::optional<Podcast> podcast{};
    std::optional<std::string> language{};
    std::optional<std::string> languageSource{};
    std::optional<std::string> detectedLanguage{};

    // duration > 0 (0, negative values and NaN are no known length).
    bool hasKnownDuration() const { return duration > 0; }

    bool operator==(const Episode&) const = default;

    // "id", "podcastId", "shortId", "title", "pubDate" and "explicit" required; "pubDate" is a
    // backend timestamp (decodeBackendDate); "duration" missing or null reads as 0; a bad nested
    // "podcast" fails the episode.
    static Episode decode(const VeltraneKernel::JSONNode& node);
    // Every field but the absent optional ones. "pubDate" goes in the writer's own date form, so
    // only a writer set to ISO-8601 text writes what decode reads back.
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
