#pragma once
// The half of a statistics view built from per-show listening totals (the display number with a
// filter, and the groupings show, category and playlist), with the matching of imported shows to
// the known shows. Internal to StatsAggregator::compute.

#include <map>
#include <string>
#include <vector>

#include "VeltraneModels/Statistics/ImportedBaseline.h"
#include "VeltraneModels/Statistics/StatsAggregate.h"

namespace VeltraneModels::PerShowStats {

struct Outcome {
    std::vector<StatsAggregateResult::Row> rows;  // unordered
    double ownTotal = 0;
    double importedTotal = 0;
};

// The display number with a filter: the included known shows' totals and the imported listening
// matched to them.
Outcome filteredTotal(const std::map<std::string, double>& perShow, const std::map<std::string, StatsShowRef>& shows,
                      const std::vector<ImportedBaseline>& baselines);

// One row per show, category or playlist (`groupBy` is one of the three).
Outcome rows(StatsGroupBy groupBy, bool hasFilter, const std::map<std::string, double>& perShow,
             const std::map<std::string, StatsShowRef>& shows, const std::vector<ImportedBaseline>& baselines);

}  // namespace VeltraneModels::PerShowStats
