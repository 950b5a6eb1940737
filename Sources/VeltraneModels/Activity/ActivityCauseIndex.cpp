/*
 * note files a row's id under its rules, its episode and each pair of the two, replacing older
 * ids, and cause looks them up from the most specific key to the least. Pair and episode keys
 * share one queue and one capacity, so either sort can push out the other; rule entries are never
 * evicted.
 */
#include "VeltraneModels/Activity/ActivityCauseIndex.h"

#include <set>

namespace VeltraneModels {

namespace {

std::optional<std::string> entry(const std::unordered_map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

void ActivityCauseIndex::track(Map& map, const std::string& key, const std::string& rowID) {
    // A key already tracked keeps its place in the queue, so noting it again renews the row id but
    // not its age.
    const bool tracked = byEpisodeRule_.contains(key) || byEpisode_.contains(key);
    // The entry goes in before eviction, so that a capacity of 0 keeps none.
    map.insert_or_assign(key, rowID);
    if (!tracked) keys_.push_back(key);
    const std::size_t keep = capacity_ > 0 ? static_cast<std::size_t>(capacity_) : 0;
    while (keys_.size() > keep) {
        // The queue does not say which map a key came from, so both are cleared.
        byEpisodeRule_.erase(keys_.front());
        byEpisode_.erase(keys_.front());
        keys_.pop_front();
    }
}

void ActivityCauseIndex::note(const ActivityEvent& row) {
    if (!row.trace) return;
    const std::optional<std::string>& episode = row.trace->episodeID;
    // One rule may decide several aspects; the set notes it once.
    std::set<std::string_view> rules;
    for (const auto& [aspect, ruleID] : row.trace->deciding) rules.insert(ruleID);
    for (std::string_view rule : rules) {
        const std::string ruleID(rule);
        byRule_.insert_or_assign(ruleID, row.id);
        if (episode) track(byEpisodeRule_, *episode + "|" + ruleID, row.id);
    }
    if (episode) track(byEpisode_, *episode, row.id);
}

std::optional<std::string> ActivityCauseIndex::cause(const std::optional<std::string>& episodeID,
                                                     const std::optional<std::string>& ruleID) const {
    if (episodeID && ruleID) {
        if (auto found = entry(byEpisodeRule_, *episodeID + "|" + *ruleID)) return found;
        if (auto found = entry(byRule_, *ruleID)) return found;
        return entry(byEpisode_, *episodeID);
    }
    if (episodeID) return entry(byEpisode_, *episodeID);
    if (ruleID) return entry(byRule_, *ruleID);
    return std::nullopt;
}

}  // namespace VeltraneModels
