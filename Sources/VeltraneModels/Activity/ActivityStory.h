#pragma once
// Queries that tell the story of activity rows: a correlated chain, the causes behind the latest
// playback change and a filtered view. Pure functions over the rows given.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Activity/ActivityEvent.h"

namespace VeltraneModels::ActivityStory {

// The rows whose correlation id or episode id is `correlationID`, by date (stable).
std::vector<ActivityEvent> chain(std::string_view correlationID, std::span<const ActivityEvent> rows);

// `from`, then its cause, the cause's cause and so on (rows found by id, the later of two rows with
// one id winning), until a cause is missing, a row comes round again or `limit` rows are listed. A
// limit below 2 gives `from` alone.
std::vector<ActivityEvent> causalChain(const ActivityEvent& from, std::span<const ActivityEvent> rows,
                                       std::int64_t limit);

// The causal chain (at most 8 rows) of the latest playback row that has a cause (the first listed
// among equally late ones); empty without one.
std::vector<ActivityEvent> lastPlaybackChange(std::span<const ActivityEvent> rows);

// Conditions of `filter`; each one given must hold.
struct Conditions {
    std::optional<std::set<ActivityEvent::Kind>> kinds{};  // an empty set matches no row
    std::optional<VeltraneKernel::Date> since{};           // inclusive
    std::optional<VeltraneKernel::Date> until{};           // inclusive
    std::optional<std::string> episodeID{};                // the row's episode id, else its correlation id
    std::optional<std::string> ruleID{};  // the row's rule id, else its cause's, else a line of its trace
};

// The rows meeting the conditions, newest first (stable among equal dates), ending once `limit` are
// kept: a limit of 0 or less still keeps the first matching row.
std::vector<ActivityEvent> filter(std::span<const ActivityEvent> rows, std::int64_t limit,
                                  const Conditions& where = {});

}  // namespace VeltraneModels::ActivityStory
