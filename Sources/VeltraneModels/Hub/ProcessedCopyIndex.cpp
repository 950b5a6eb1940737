/*
 * Maintains a list of episodes and hashes ordered by when they were last noted, and converts it to
 * and from JSON. Noting moves an episode to the end and trims the front, while lookup searches
 * from the end, so the newest entry wins even if a stored list names an episode twice.
 */
#include "VeltraneModels/Hub/ProcessedCopyIndex.h"

#include <algorithm>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Hub/CueTimingGate.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

std::optional<std::string> ProcessedCopyIndex::sha256(std::string_view forEpisode) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->episodeID == forEpisode) return it->sha256;
    return std::nullopt;
}

bool ProcessedCopyIndex::note(const std::optional<std::string>& sha256, std::string_view forEpisode) {
    if (forEpisode.empty() || !sha256) return false;
    // Normalized before comparing, so " ABC\n" matches a stored "abc".
    std::optional<std::string> hash = CueTimingGate::normalized(*sha256);
    if (!hash) return false;
    // Looks at the last entry alone; the same pair further back still has to move up.
    if (!entries.empty() && entries.back().episodeID == forEpisode && entries.back().sha256 == *hash) return false;
    // Removes all duplicates that decode may have let in.
    std::erase_if(entries, [&](const Entry& entry) { return entry.episodeID == forEpisode; });
    entries.push_back(Entry{std::string(forEpisode), std::move(*hash)});
    // A decoded list can be over capacity by more than one, so the whole excess goes at once.
    if (entries.size() > capacity)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - capacity));
    return true;
}

ProcessedCopyIndex::Entry ProcessedCopyIndex::Entry::decode(const JSONNode& node) {
    return Entry{node.decode<std::string>("episodeID"), node.decode<std::string>("sha256")};
}

void ProcessedCopyIndex::Entry::encode(JSONWriter& w) const {
    w.beginObject().field("episodeID", episodeID).field("sha256", sha256).endObject();
}

ProcessedCopyIndex ProcessedCopyIndex::decode(const JSONNode& node) {
    return ProcessedCopyIndex{node.decode<std::vector<Entry>>("entries")};
}

void ProcessedCopyIndex::encode(JSONWriter& w) const { w.beginObject().field("entries", entries).endObject(); }

}  // namespace VeltraneModels
