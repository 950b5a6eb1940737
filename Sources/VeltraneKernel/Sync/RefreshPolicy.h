#pragma once
// Which shows' feeds are due for a reload, and when the next reload request should be made.
// The current time is always passed in.

#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel::RefreshPolicy {

inline constexpr double staleInterval = 3600;           // seconds
inline constexpr double minimumRequestInterval = 900;   // seconds

struct Show {
    std::string id;
    std::optional<Date> feedLoadedAt;

    bool operator==(const Show&) const = default;
};

// Never loaded, or loaded more than staleInterval before now.
bool isStale(std::optional<Date> lastLoad, Date now);

// The stale shows, never-loaded first, then longest unloaded; ties keep their input order.
std::vector<Show> plan(const std::vector<Show>& shows, Date now);

// now plus the shortest remaining freshness, clamped to [minimumRequestInterval, staleInterval].
Date nextRequestDate(const std::vector<Show>& shows, Date now);

}  // namespace VeltraneKernel::RefreshPolicy
