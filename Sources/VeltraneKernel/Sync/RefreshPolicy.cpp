/*
 * Picks the feeds due for a reload and the time of the next request, both measured against
 * staleInterval.
 */
#include "VeltraneKernel/Sync/RefreshPolicy.h"

#include <algorithm>

namespace VeltraneKernel::RefreshPolicy {

bool isStale(std::optional<Date> lastLoad, Date now) {
    if (!lastLoad) return true;
    return now.timeIntervalSince(*lastLoad) > staleInterval;
}

std::vector<Show> plan(const std::vector<Show>& shows, Date now) {
    std::vector<Show> stale;
    for (const Show& show : shows)
        if (isStale(show.feedLoadedAt, now)) stale.push_back(show);
    std::stable_sort(stale.begin(), stale.end(), [](const Show& a, const Show& b) {
        return a.feedLoadedAt.value_or(Date::distantPast()) < b.feedLoadedAt.value_or(Date::distantPast());
    });
    return stale;
}

Date nextRequestDate(const std::vector<Show>& shows, Date now) {
    // Without shows this stands, giving now plus 3600.
    double soonest = staleInterval;
    bool any = false;
    for (const Show& show : shows) {
        // A feed loaded 3000 seconds ago has 600 left, which the clamp raises to 900. Overdue
        // feeds go negative and also end at 900.
        double remaining = show.feedLoadedAt ? staleInterval - now.timeIntervalSince(*show.feedLoadedAt) : 0;
        soonest = any ? std::min(soonest, remaining) : remaining;
        any = true;
    }
    return now + std::clamp(soonest, minimumRequestInterval, staleInterval);
}

}  // namespace VeltraneKernel::RefreshPolicy
