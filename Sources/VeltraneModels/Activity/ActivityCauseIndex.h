#pragma once
// Finds which earlier activity row caused a new one: the latest row whose rule trace a rule decided,
// per episode and rule, per rule and per episode. At most `capacity` episode and pair keys are kept,
// the first tracked leaving first; the per-rule entries are bounded by the number of rules. One owner
// uses an index at a time (no lock).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "VeltraneModels/Activity/ActivityEvent.h"

namespace VeltraneModels {

class ActivityCauseIndex {
public:
    // A capacity below 0 keeps no keys, as 0 does.
    explicit ActivityCauseIndex(std::int64_t capacity) : capacity_(capacity) {}

    std::int64_t capacity() const { return capacity_; }

    // Records the row for the rules its trace's deciding map names, with the trace's episode id; a row
    // without a trace changes nothing.
    void note(const ActivityEvent& row);
    // The id of the row for the episode and rule, else for the rule, else for the episode.
    std::optional<std::string> cause(const std::optional<std::string>& episodeID,
                                     const std::optional<std::string>& ruleID) const;

private:
    using Map = std::unordered_map<std::string, std::string>;

    std::int64_t capacity_;
    Map byEpisodeRule_;  // episode id "|" rule id
    Map byRule_;
    Map byEpisode_;
    std::deque<std::string> keys_;  // of byEpisodeRule_ and byEpisode_, first tracked first

    void track(Map& map, const std::string& key, const std::string& rowID);
};

}  // namespace VeltraneModels
