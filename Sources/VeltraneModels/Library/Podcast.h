#pragma once
// A podcast's entry as a directory or catalog search returns it. Reads either naming scheme of the
// show's and the publisher's names and always writes "collectionName" and "artistName".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct Podcast {
    struct Genre {
        std::int64_t id;
        std::string name;
        bool isPrimary;

        bool operator==(const Genre&) const = default;

        // "id", "name" and "isPrimary", all required.
        static Genre decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    PodcastID id;
    std::string shortId;
    std::string artistName;      // the publisher
    std::string collectionName;  // the show
    std::optional<std::string> trackName{};
    std::optional<std::string> summary{};
    std::optional<VeltraneKernel::URL> feedUrl{};
    std::optional<VeltraneKernel::URL> artworkUrl30{};
    std::optional<VeltraneKernel::URL> artworkUrl60{};
    std::optional<VeltraneKernel::URL> artworkUrl100{};
    std::optional<VeltraneKernel::URL> artworkUrl600{};
    std::optional<std::vector<Genre>> genres{};
    std::optional<VeltraneKernel::URL> artworkUrl{};  // of no stated size
    std::optional<double> rankScore{};
    std::optional<VeltraneKernel::URL> webUrl{};
    std::optional<std::string> language{};

    const std::string& title() const { return collectionName; }
    const std::string& author() const { return artistName; }
    // The first present of artworkUrl600, artworkUrl, artworkUrl100, artworkUrl60, artworkUrl30.
    const std::optional<VeltraneKernel::URL>& bestArtwork() const;

    bool operator==(const Podcast&) const = default;

    // "id" required; "shortId" missing or null reads as empty; the show's name from
    // "collectionName", else "title", else empty, the publisher's from "artistName", else "author",
    // else empty (a present name of the wrong type fails rather than falling back); the rest optional.
    static Podcast decode(const VeltraneKernel::JSONNode& node);
    // "id", "shortId", "artistName", "collectionName", then each present optional field; never
    // "title" or "author".
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
