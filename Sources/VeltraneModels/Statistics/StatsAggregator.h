#pragma once
// Computes one statistics view in two calls: `plan` names what the caller must load, `compute` turns
// the loaded data into sorted, limited rows and totals. Stateless; reads no store and no clock.
//
// Days, weeks, months and years follow the calendar passed in, through the day-number rules of
// DayStats.h: the bucket of a day d is the number of the first day of the week, month or year
// holding DayStats::date(d) (d itself for day groupings, and past DayStats::calendarDayLimit). A
// time series lists every bucket from its start to its end (at most maxSeriesRows), each bucket
// once: outside UTC, where a bucket's number and the instant of that number fall on different local
// days, the next row is still the next bucket, so each row holds its bucket's days.
//
// Orders left open elsewhere are fixed: rows are built from ordered maps (shows by ascending
// identifier, then imported titles in the order met), then sorted stably; texts compare by the code
// points of their canonically composed forms.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneModels/Statistics/ImportedBaseline.h"
#include "VeltraneModels/Statistics/StatsAggregate.h"
#include "VeltraneModels/Statistics/StatsAggregateConfig.h"

namespace VeltraneModels {

struct StatsAggregator {
    // The most rows a time series holds, whatever its range.
    static constexpr std::int64_t maxSeriesRows = 20000;

    // What to load for the view: the period's days, the metric's row kinds or per-show totals, and
    // the media kinds as raw texts.
    static StatsQueryPlan plan(const StatsAggregateConfig& config, std::int64_t today,
                               const VeltraneKernel::Calendar& calendar);

    // The view over the loaded data; call with the configuration, today and calendar given to
    // `plan`. `shows` holds each known show under its own identifier, `deviceNames` the names of
    // other devices; baselines count only where the configuration adds imported totals.
    static StatsAggregateResult compute(const StatsAggregateConfig& config, const StatsAggregateInput& input,
                                        const std::map<std::string, StatsShowRef>& shows,
                                        const std::map<std::string, std::string>& deviceNames,
                                        const std::vector<ImportedBaseline>& baselines, std::int64_t today,
                                        const VeltraneKernel::Calendar& calendar);

    // The key titles match under: lower-cased scalar by scalar (locale-independent, without context,
    // so every Σ gives σ), keeping only letters, marks and numbers. "The Daily, Vol. 2!" gives
    // "thedailyvol2".
    static std::string normalizedTitle(std::string_view title);
};

}  // namespace VeltraneModels
