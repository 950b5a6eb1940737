#pragma once
// Prunes the activity log by row count and age, per bucket: rule checks, control rows and the rest.

#include <cstdint>
#include <span>
#include <vector>

#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Activity/ActivityEvent.h"

namespace VeltraneModels {

struct ActivityRetention {
    std::int64_t rulesMaxRows;
    double rulesMaxAge;  // seconds
    std::int64_t otherMaxRows;
    double otherMaxAge;
    std::int64_t controlMaxRows;
    double controlMaxAge;

    bool operator==(const ActivityRetention&) const = default;

    // Rules 300 rows over 3 days, others 500 over 30 days, controls 300 over 7 days.
    static constexpr ActivityRetention standard() { return {300, 259200, 500, 2592000, 300, 604800}; }
    constexpr std::int64_t totalRows() const { return rulesMaxRows + otherMaxRows + controlMaxRows; }

    // The rows that survive, in input order: walking the rows as given, a row stays while its bucket
    // has kept fewer than its max rows and the row is at most its max age old at `now`; dropped rows
    // do not count.
    std::vector<ActivityEvent> trim(std::span<const ActivityEvent> rows, VeltraneKernel::Date now) const;
};

}  // namespace VeltraneModels
