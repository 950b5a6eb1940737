#include "VeltraneModels/Statistics/StatsAggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeltraneModels/Statistics/PerShowStats.h"
#include "VeltraneModels/Statistics/TextOrder.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using Row = StatsAggregateResult::Row;
using Placeholder = StatsAggregateResult::Placeholder;

double StatsAggregateResult::maxValue() const {
    if (rows.empty()) return 0;
    double best = rows.front().value;
    for (const Row& row : rows)
        if (row.value > best) best = row.value;
    return best;
}

namespace {

constexpr double secondsPerDay = 86400.0;

// The bucket of each day number: the number of the first day of the week, month or year whose
// interval holds DayStats::date(d). The last interval asked for is kept with the day numbers whose
// instants it holds, so walking days in order asks the calendar once per bucket.
class Buckets {
public:
    Buckets(std::optional<Calendar::Unit> unit, const Calendar& calendar) : unit_(unit), calendar_(calendar) {}

    struct Span {
        std::int64_t bucket;
        std::int64_t lastDay;  // the last day number with the same bucket as the one asked for
    };

    Span of(std::int64_t day) {
        if (!unit_ || *unit_ == Calendar::Unit::day) return {day, day};
        if (cached_ && day >= firstDay_ && day <= lastDay_) return {bucket_, lastDay_};
        if (day > DayStats::calendarDayLimit || day < -DayStats::calendarDayLimit) return {day, day};
        const auto interval = calendar_.dateInterval(*unit_, DayStats::date(day));
        if (!interval) return {day, day};
        const auto bucket = DayStats::dayNumber(interval->start, calendar_);
        if (!bucket) return {day, day};
        // The day numbers whose instants d × 86400 lie in [start, end), inside the calendar's limit.
        const auto first = static_cast<std::int64_t>(std::ceil(interval->start.timeIntervalSinceReferenceDate / secondsPerDay));
        const auto last =
            static_cast<std::int64_t>(std::ceil(interval->end().timeIntervalSinceReferenceDate / secondsPerDay)) - 1;
        firstDay_ = std::max(first, -DayStats::calendarDayLimit);
        lastDay_ = std::min(last, DayStats::calendarDayLimit);
        bucket_ = *bucket;
        cached_ = day >= firstDay_ && day <= lastDay_;
        return {bucket_, cached_ ? lastDay_ : day};
    }

    // The smallest bucket after `bucket`, walking the days after it.
    std::int64_t after(std::int64_t bucket) {
        std::int64_t day = bucket + 1;
        while (true) {
            const Span span = of(day);
            if (span.bucket > bucket || span.lastDay == std::numeric_limits<std::int64_t>::max()) return span.bucket;
            day = std::max(span.lastDay, day) + 1;
        }
    }

private:
    std::optional<Calendar::Unit> unit_;
    const Calendar& calendar_;
    bool cached_ = false;
    std::int64_t firstDay_ = 0, lastDay_ = 0, bucket_ = 0;
};

// The device-days per day number, later ones of a day added to the first.
std::map<std::int64_t, DayStats> mergedDays(const std::vector<const StatsDeviceDay*>& days) {
    std::map<std::int64_t, DayStats> merged;
    for (const StatsDeviceDay* entry : days) {
        auto [held, inserted] = merged.try_emplace(entry->stats.day, entry->stats);
        if (!inserted) held->second.add(entry->stats);
    }
    return merged;
}

// Before, for a value order: larger (or smaller) first, a NaN after every number.
bool valueBefore(double a, double b, bool descending) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return descending ? a > b : a < b;
}

void order(std::vector<Row>& rows, StatsSort sort) {
    if (sort == StatsSort::chronological) {
        const auto bucket = [](const Row& row) { return row.bucketDay.value_or(std::numeric_limits<std::int64_t>::min()); };
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return bucket(a) < bucket(b); });
        return;
    }
    struct Keyed {
        std::string first;   // label (or its stand-in) for the label sort, label or id otherwise
        std::string second;  // id for the label sort
        Row row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (Row& row : rows) {
        if (sort == StatsSort::label)
            keyed.push_back({row.label ? TextOrder::key(*row.label) : std::string("\xEF\xBF\xBF"), TextOrder::key(row.id),
                             std::move(row)});
        else
            keyed.push_back({TextOrder::key(row.label ? *row.label : row.id), {}, std::move(row)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (sort != StatsSort::label) {
            const bool descending = sort == StatsSort::value;
            if (valueBefore(a.row.value, b.row.value, descending)) return true;
            if (valueBefore(b.row.value, a.row.value, descending)) return false;
        }
        if (a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
    rows.clear();
    for (Keyed& k : keyed) rows.push_back(std::move(k.row));
}

// Sorted, then cut to the limit: the latest buckets stay for the chronological order, the first rows
// otherwise.
void orderAndLimit(StatsAggregateResult& result, std::vector<Row> rows, const StatsAggregateConfig& config) {
    StatsSort sort = config.resolvedSort();
    if (sort == StatsSort::chronological && !isTime(config.groupBy)) sort = StatsSort::value;
    order(rows, sort);
    const auto cap = static_cast<std::size_t>(std::clamp<std::int64_t>(config.limit, 1, StatsAggregateConfig::maxLimit));
    if (rows.size() > cap) {
        result.hiddenCount = static_cast<std::int64_t>(rows.size() - cap);
        if (sort == StatsSort::chronological)
            rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(cap));
        else
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(cap), rows.end());
    }
    result.rows = std::move(rows);
}

std::vector<Row> timeSeries(const StatsAggregateConfig& config, const std::map<std::int64_t, double>& values,
                            const std::optional<DayRange>& range, std::int64_t today, const Calendar& calendar,
                            double& total) {
    Buckets buckets(calendarComponent(config.groupBy), calendar);
    std::map<std::int64_t, double> totals;
    for (const auto& [day, value] : values)
        if (value > 0) totals[buckets.of(day).bucket] += value;
    for (const auto& [bucket, value] : totals) total += value;

    std::int64_t start = 0, end = 0;
    if (range) {
        start = buckets.of(range->lowerBound).bucket;
        end = buckets.of(range->upperBound).bucket;
    } else {
        if (totals.empty()) return {};
        start = totals.begin()->first;
        end = buckets.of(today).bucket;
    }
    std::vector<Row> rows;
    for (std::int64_t bucket = start; bucket <= end;) {
        const auto found = totals.find(bucket);
        rows.emplace_back("bucket:" + std::to_string(bucket), std::nullopt, std::nullopt,
                          found == totals.end() ? 0.0 : found->second, 0.0, bucket);
        if (static_cast<std::int64_t>(rows.size()) >= StatsAggregator::maxSeriesRows || bucket == end) break;
        const std::int64_t next = buckets.after(bucket);
        if (next <= bucket) break;
        bucket = next;
    }
    return rows;
}

}  // namespace

StatsQueryPlan StatsAggregator::plan(const StatsAggregateConfig& config, std::int64_t today, const Calendar& calendar) {
    const auto metricKinds = [&] {
        const auto names = kinds(config.metric);
        return std::vector<std::string>(names.begin(), names.end());
    };
    const bool filtered = config.filter.has_value();
    StatsQueryPlan plan(config.dayRange(today, calendar), {}, false, false);
    if (config.unsupportedReason()) {
    } else if (config.display == StatsDisplay::number) {
        if (filtered)
            plan.wantsPerShow = true;
        else
            plan.dayKinds = metricKinds();
    } else if (needsShowBreakdown(config.groupBy)) {
        plan.wantsPerShow = true;
    } else if (!filtered) {
        plan.dayKinds = metricKinds();
    } else if (isTime(config.groupBy)) {
        plan.wantsPerShowDaily = true;
    } else {
        plan.wantsPerShow = true;
    }
    if (config.mediaKinds) {
        plan.mediaKinds.emplace();
        for (MediaKind kind : *config.mediaKinds) plan.mediaKinds->emplace_back(VeltraneKernel::rawValue(kind));
    }
    return plan;
}

StatsAggregateResult StatsAggregator::compute(const StatsAggregateConfig& config, const StatsAggregateInput& input,
                                              const std::map<std::string, StatsShowRef>& shows,
                                              const std::map<std::string, std::string>& deviceNames,
                                              const std::vector<ImportedBaseline>& baselines, std::int64_t today,
                                              const Calendar& calendar) {
    StatsAggregateResult result;
    if (const auto reason = config.unsupportedReason()) {
        result.unsupported = reason;
        return result;
    }
    const std::optional<DayRange> range = config.dayRange(today, calendar);
    static const std::vector<ImportedBaseline> none;
    const std::vector<ImportedBaseline>& effective = config.addsImported() ? baselines : none;
    const bool filtered = config.filter.has_value();
    std::vector<const StatsDeviceDay*> days;
    days.reserve(input.days.size());
    for (const StatsDeviceDay& entry : input.days)
        if (!range || range->contains(entry.stats.day)) days.push_back(&entry);

    if (config.display == StatsDisplay::number) {
        if (filtered) {
            const PerShowStats::Outcome outcome = PerShowStats::filteredTotal(input.perShow, shows, effective);
            result.importedTotal = outcome.importedTotal;
            result.total = outcome.ownTotal + outcome.importedTotal;
            return result;
        }
        double own = 0;
        for (const auto& [day, stats] : mergedDays(days)) own += value(config.metric, stats);
        for (const ImportedBaseline& baseline : effective) result.importedTotal += value(config.metric, baseline);
        result.total = own + result.importedTotal;
        return result;
    }

    std::vector<Row> rows;
    if (isTime(config.groupBy)) {
        std::map<std::int64_t, double> values;
        if (filtered) {
            for (const auto& [day, seconds] : input.perShowDaily)
                if (!range || range->contains(day)) values.emplace(day, seconds);
        } else {
            for (const auto& [day, stats] : mergedDays(days)) values.emplace(day, value(config.metric, stats));
        }
        rows = timeSeries(config, values, range, today, calendar, result.total);
    } else if (config.groupBy == StatsGroupBy::device) {
        std::map<std::string, double> devices;
        for (const StatsDeviceDay* entry : days) devices[entry->deviceID] += value(config.metric, entry->stats);
        for (const auto& [device, total] : devices) {
            result.total += total;
            if (!(total > 0)) continue;
            if (device == input.ownDeviceID) {
                rows.emplace_back("device:" + device, std::nullopt, Placeholder::thisDevice, total, 0.0);
            } else {
                const auto name = deviceNames.find(device);
                rows.emplace_back("device:" + device, name == deviceNames.end() ? device : name->second, std::nullopt,
                                  total, 0.0);
            }
        }
    } else {
        PerShowStats::Outcome outcome = PerShowStats::rows(config.groupBy, filtered, input.perShow, shows, effective);
        result.importedTotal = outcome.importedTotal;
        result.total = outcome.ownTotal + outcome.importedTotal;
        rows = std::move(outcome.rows);
    }
    orderAndLimit(result, std::move(rows), config);
    return result;
}

}  // namespace VeltraneModels
