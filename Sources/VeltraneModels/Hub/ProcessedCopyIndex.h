#pragma once
// Which processed copy (by SHA-256) each episode has, newest last: one entry per episode, at most
// `capacity` entries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneModels {

struct ProcessedCopyIndex {
    static constexpr std::size_t capacity = 300;

    struct Entry {
        std::string episodeID;
        std::string sha256;

        bool operator==(const Entry&) const = default;

        static Entry decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    std::vector<Entry> entries;  // oldest first

    bool operator==(const ProcessedCopyIndex&) const = default;

    // The newest entry's hash for the episode.
    std::optional<std::string> sha256(std::string_view forEpisode) const;
    // Makes (episode, normalized hash) the newest entry, dropping the episode's older entry and the
    // oldest entries past capacity. False, changing nothing, for an empty episode id, a hash that is
    // absent or blank, or when the newest entry already says the same.
    bool note(const std::optional<std::string>& sha256, std::string_view forEpisode);

    // {"entries":[{"episodeID","sha256"}...]}; reading takes the entries as stored (no normalizing,
    // deduplicating or limit).
    static ProcessedCopyIndex decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
