/*
 * Turns stored listening figures into the total and the rows of one statistics view.
 * StatsAggregator::plan says which data a configuration needs, and compute takes the fetched data
 * and produces the result. For time groupings, compute merges the device records of a day, and
 * timeSeries assigns days to calendar buckets and fills the gaps with zeros; show-based groupings
 * go through PerShowStats. Rows then pass through one sort-and-limit step, after the total has
 * been taken, so hidden rows still count in it. The calendar and the number of today are passed
 * in, which keeps results repeatable.
 */
#include "VeltraneModels/Statistics/StatsAggregator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeltraneKernel/Core/IntegerConversion.h"
#include "VeltraneModels/Statistics/PerShowStats.h"
#include "VeltraneModels/Statistics/TextOrder.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using Row = StatsAggregateResult::Row;
using Placeholder = StatsAggregateResult::Placeholder;

// Starts from the first row and not from 0, so rows that are all negative give the largest of
// them. With no rows the answer is 0. Rows already cut by the limit play no part.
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
// interval holds DayStats::date(d). Each interval the calendar gives is kept with the day numbers
// whose instants it holds, so the calendar is asked once per bucket.
class Buckets {
public:
    Buckets(std::optional<Calendar::Unit> unit, const Calendar& calendar) : unit_(unit), calendar_(calendar) {}

    // The bucket of a day, and the last day number with the same bucket.
    struct Span {
        std::int64_t bucket;
        std::int64_t lastDay;
    };

    // Days beyond the calendar's limit, and days for which it gives no interval, form buckets of
    // their own, so a caller always gets an answer. The cache is tried first, which makes a walk
    // over ascending days cheap.
    Span of(std::int64_t day) {
        if (!unit_ || *unit_ == Calendar::Unit::day) return {day, day};
        if (const Known* known = find(day)) return {known->bucket, known->lastDay};
        if (day > DayStats::calendarDayLimit || day < -DayStats::calendarDayLimit) return {day, day};
        // With a UTC calendar, day 9000 by month gives the interval from 8978 to 9009, so the days
        // 8978 to 9008 share bucket 8978. Two hours east the month starts at 8977.92: the bucket
        // is 8977, while the first day number held is 8978.
        const auto interval = calendar_.dateInterval(*unit_, DayStats::date(day));
        if (!interval) return {day, day};
        // The interval begins a local day, so it is its own start of day.
        const std::int64_t bucket =
            VeltraneKernel::truncatedInt64(interval->start.timeIntervalSinceReferenceDate / secondsPerDay);
        // The day numbers whose instants d × 86400 lie in [start, end), inside the calendar's limit.
        const Known known{
            std::max(
                static_cast<std::int64_t>(std::ceil(interval->start.timeIntervalSinceReferenceDate / secondsPerDay)),
                -DayStats::calendarDayLimit),
            std::min(
                static_cast<std::int64_t>(std::ceil(interval->end().timeIntervalSinceReferenceDate / secondsPerDay)) -
                    1,
                DayStats::calendarDayLimit),
            bucket};
        // An interval that does not hold the day it was asked for is not cached, since a later
        // lookup relies on stored intervals holding their days. Only this day is vouched for in
        // the span.
        if (day < known.firstDay || day > known.lastDay) return {bucket, day};
        // Inserting at the upper bound keeps the list ascending, which both binary searches depend
        // on.
        const auto at = std::upper_bound(known_.begin(), known_.end(), day,
                                         [](std::int64_t d, const Known& k) { return d < k.firstDay; });
        // The position is taken from the iterator that insert returns, because the insertion may
        // move the storage and shift later entries.
        last_ = static_cast<std::size_t>(known_.insert(at, known) - known_.begin());
        return {bucket, known.lastDay};
    }

    // The smallest bucket after `bucket`, walking the days after it.
    std::int64_t after(std::int64_t bucket) {
        // Starts one past the bucket number, which can still belong to the same bucket, and jumps
        // by whole spans instead of single days.
        std::int64_t day = bucket + 1;
        while (true) {
            const Span span = of(day);
            // Stops at the largest 64-bit day, because the step below would overflow there. The
            // returned bucket may then not be later than the one given, so the caller has to
            // check.
            if (span.bucket > bucket || span.lastDay == std::numeric_limits<std::int64_t>::max()) return span.bucket;
            day = std::max(span.lastDay, day) + 1;
        }
    }

private:
    struct Known {
        // Both day bounds are inclusive. The bucket can be smaller than firstDay when local
        // midnight falls before UTC midnight.
        std::int64_t firstDay, lastDay, bucket;
    };

    // The known interval holding the day: the last one used or the next, else by search.
    const Known* find(std::int64_t day) {
        // The bounds check comes first, so an empty list or a hint past its end simply misses.
        const auto holds = [&](std::size_t i) {
            return i < known_.size() && known_[i].firstDay <= day && day <= known_[i].lastDay;
        };
        if (holds(last_)) return &known_[last_];
        // Days mostly come in ascending order, so the next interval is the likeliest after the
        // last one; a hit also moves the hint on.
        if (holds(last_ + 1)) return &known_[++last_];
        const auto at = std::upper_bound(known_.begin(), known_.end(), day,
                                         [](std::int64_t d, const Known& k) { return d < k.firstDay; });
        if (at == known_.begin()) return nullptr;
        // The upper bound is the first interval starting after the day, so the one before it is
        // the sole candidate. It may still end before the day, hence the check that follows.
        const auto i = static_cast<std::size_t>(at - known_.begin()) - 1;
        if (!holds(i)) return nullptr;
        last_ = i;
        return &known_[i];
    }

    std::optional<Calendar::Unit> unit_;
    // Held by reference, so the calendar must outlive this object.
    const Calendar& calendar_;
    std::vector<Known> known_;  // disjoint, ascending
    std::size_t last_ = 0;
};

// Calls visit(record) once per day number, ascending, with the day's device-days merged: the first
// of a day as it is, later ones (in input order) added to a copy of it.
template <class Visit>
void forEachMergedDay(std::vector<const StatsDeviceDay*> days, Visit&& visit) {
    const auto byDay = [](const StatsDeviceDay* a, const StatsDeviceDay* b) { return a->stats.day < b->stats.day; };
    // The sort is stable because the order of equal days decides which record is the base and in
    // what order the others are added. Days 5, 3, 5 are visited as 3 and then one merged 5.
    if (!std::is_sorted(days.begin(), days.end(), byDay)) std::stable_sort(days.begin(), days.end(), byDay);
    for (std::size_t i = 0; i < days.size();) {
        std::size_t next = i + 1;
        while (next < days.size() && days[next]->stats.day == days[i]->stats.day) ++next;
        if (next == i + 1) {
            visit(days[i]->stats);
        } else {
            // The records belong to the caller's input, so the merge works on a copy; a day with a
            // single record is passed on without copying.
            DayStats merged = days[i]->stats;
            for (std::size_t j = i + 1; j < next; ++j) merged.add(days[j]->stats);
            visit(merged);
        }
        i = next;
    }
}

// Before, for a value order: larger (or smaller) first, a NaN after every number.
bool valueBefore(double a, double b, bool descending) {
    // Ordinary comparisons with NaN are all false, which would make NaN equal to every number and
    // break the ordering that sorting requires. Here a number precedes NaN, and two NaNs are
    // equal.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return descending ? a > b : a < b;
}

void order(std::vector<Row>& rows, StatsSort sort) {
    if (sort == StatsSort::chronological) {
        // A row without a bucket day sorts before those that have one.
        const auto bucket = [](const Row& row) {
            return row.bucketDay.value_or(std::numeric_limits<std::int64_t>::min());
        };
        const auto earlier = [&](const Row& a, const Row& b) { return bucket(a) < bucket(b); };
        if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
        return;
    }
    // Text keys are worked out once per row and travel with it, instead of being rebuilt in each
    // comparison.
    struct Keyed {
        std::string first;   // label (or its stand-in) for the label sort, label or id otherwise
        std::string second;  // id for the label sort
        Row row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (Row& row : rows) {
        if (sort == StatsSort::label)
            keyed.push_back({row.label ? TextOrder::key(*row.label) : std::string("\xEF\xBF\xBF"),
                             TextOrder::key(row.id), std::move(row)});
        else
            keyed.push_back({TextOrder::key(row.label ? *row.label : row.id), {}, std::move(row)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        // Both directions are tested, so equal values fall through to the text key. With values 5,
        // 5 and 3 the two fives are ordered by name. Rows that tie on everything keep their
        // earlier order.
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
    // Without a time grouping the rows carry no bucket day to sort on, so a chronological request
    // becomes a sort by value.
    if (sort == StatsSort::chronological && !isTime(config.groupBy)) sort = StatsSort::value;
    order(rows, sort);
    // Clamped again here because a configuration need not come from the JSON reader, and a
    // negative limit would turn into a huge unsigned number.
    const auto cap =
        static_cast<std::size_t>(std::clamp<std::int64_t>(config.limit, 1, StatsAggregateConfig::maxLimit));
    // With 15 rows and a limit of 10, hiddenCount is 5; a chronological series loses its 5 oldest
    // rows, other orders their last 5.
    if (rows.size() > cap) {
        result.hiddenCount = static_cast<std::int64_t>(rows.size() - cap);
        if (sort == StatsSort::chronological)
            rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(cap));
        else
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(cap), rows.end());
    }
    result.rows = std::move(rows);
}

// One value per day number, ascending.
using DailyValues = std::vector<std::pair<std::int64_t, double>>;

std::vector<Row> timeSeries(const StatsAggregateConfig& config, const DailyValues& values,
                            const std::optional<DayRange>& range, std::int64_t today, const Calendar& calendar,
                            double& total) {
    Buckets buckets(calendarComponent(config.groupBy), calendar);
    // Bucket totals, ascending by bucket, each summed in day order.
    std::vector<std::pair<std::int64_t, double>> totals;
    // Zero, negative and NaN values are left out, so they neither create a bucket nor reduce the
    // total.
    for (const auto& [day, value] : values)
        if (value > 0) totals.emplace_back(buckets.of(day).bucket, value);
    const auto byBucket = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(totals.begin(), totals.end(), byBucket))
        std::stable_sort(totals.begin(), totals.end(), byBucket);
    // Merges neighbours in place, which needs equal buckets to be adjacent: (10, 1), (10, 2), (17,
    // 3) becomes (10, 3), (17, 3).
    std::size_t kept = 0;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        if (kept > 0 && totals[kept - 1].first == totals[i].first)
            totals[kept - 1].second += totals[i].second;
        else
            totals[kept++] = totals[i];
    }
    totals.resize(kept);
    for (const auto& [bucket, value] : totals) total += value;

    std::int64_t start = 0, end = 0;
    // A given range is shown in full, even where it holds no data. Without one, the series runs
    // from the first bucket with a value to today's, and is empty if there is none.
    if (range) {
        start = buckets.of(range->lowerBound).bucket;
        end = buckets.of(range->upperBound).bucket;
    } else {
        if (totals.empty()) return {};
        start = totals.front().first;
        end = buckets.of(today).bucket;
    }
    std::vector<Row> rows;
    if (end >= start) {
        // About one row per unit: days, weeks, months (28 days at least) or years.
        const std::optional<Calendar::Unit> unit = calendarComponent(config.groupBy);
        const double unitDays = unit == Calendar::Unit::weekOfYear ? 7
                                : unit == Calendar::Unit::month    ? 28
                                : unit == Calendar::Unit::year     ? 365
                                                                   : 1;
        // The subtraction is done in floating point because two distant 64-bit days could
        // overflow. Days 8971 to 9000 give 29 + 2 = 31. The cap is applied before the conversion
        // to an integer, which a huge estimate would not survive.
        const double estimate = (static_cast<double>(end) - static_cast<double>(start)) / unitDays + 2;
        rows.reserve(static_cast<std::size_t>(std::min(estimate, static_cast<double>(StatsAggregator::maxSeriesRows))));
    }
    auto filled = totals.begin();
    // Walks buckets and totals side by side, both ascending, and writes 0.0 where a bucket has no
    // total.
    for (std::int64_t bucket = start; bucket <= end;) {
        while (filled != totals.end() && filled->first < bucket) ++filled;
        const double value = filled != totals.end() && filled->first == bucket ? filled->second : 0.0;
        rows.emplace_back("bucket:" + std::to_string(bucket), std::nullopt, std::nullopt, value, 0.0, bucket);
        // The last bucket ends the loop before the next one is looked up, so that lookup never
        // starts from the largest day number.
        if (static_cast<std::int64_t>(rows.size()) >= StatsAggregator::maxSeriesRows || bucket == end) break;
        const std::int64_t next = buckets.after(bucket);
        // Guards against an endless loop when no later bucket exists.
        if (next <= bucket) break;
        bucket = next;
    }
    return rows;
}

}  // namespace

// An unsupported configuration asks for no figures, matching compute, which returns early for it.
// A filter on a number or on a show-based grouping needs per-show data, and a filter on a time
// grouping needs per-show data by day. The filter itself is not evaluated here.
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
    // An unset list stays unset, while an empty one is passed on as an empty list, so the two
    // remain distinct in the plan.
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
    // Returns before any figure is computed, leaving just the reason set.
    if (const auto reason = config.unsupportedReason()) {
        result.unsupported = reason;
        return result;
    }
    const std::optional<DayRange> range = config.dayRange(today, calendar);
    // A static empty list lets the reference below bind to either one without copying the
    // baselines.
    static const std::vector<ImportedBaseline> none;
    const std::vector<ImportedBaseline>& effective = config.addsImported() ? baselines : none;
    const bool filtered = config.filter.has_value();
    // Pointers into the input avoid copying day records; they are used only during this call.
    std::vector<const StatsDeviceDay*> days;
    days.reserve(input.days.size());
    for (const StatsDeviceDay& entry : input.days)
        if (!range || range->contains(entry.stats.day)) days.push_back(&entry);

    // A number display yields a total and no rows, so sorting and the limit do not apply.
    if (config.display == StatsDisplay::number) {
        if (filtered) {
            const PerShowStats::Outcome outcome = PerShowStats::filteredTotal(input.perShow, shows, effective);
            result.importedTotal = outcome.importedTotal;
            result.total = outcome.ownTotal + outcome.importedTotal;
            return result;
        }
        double own = 0;
        // Devices are merged before the metric is taken, which matters where a metric is floored
        // at 0. For savedSpeed, one device with 100 source and 120 listened seconds and another
        // with 140 and 100 give 240 - 220 = 20 together, but 0 + 40 taken apart.
        forEachMergedDay(std::move(days), [&](const DayStats& stats) { own += value(config.metric, stats); });
        for (const ImportedBaseline& baseline : effective) result.importedTotal += value(config.metric, baseline);
        result.total = own + result.importedTotal;
        return result;
    }

    std::vector<Row> rows;
    if (isTime(config.groupBy)) {
        DailyValues values;
        if (filtered) {
            // The daily per-show values are used as they are, so a filter must already be
            // reflected in them; here they are just held to the range.
            for (const auto& [day, seconds] : input.perShowDaily)
                if (!range || range->contains(day)) values.emplace_back(day, seconds);
        } else {
            values.reserve(days.size());
            forEachMergedDay(std::move(days), [&](const DayStats& stats) {
                values.emplace_back(stats.day, value(config.metric, stats));
            });
        }
        rows = timeSeries(config, values, range, today, calendar, result.total);
    } else if (config.groupBy == StatsGroupBy::device) {
        std::map<std::string, double> devices;
        // The metric is taken per record and then summed by device, so for floored metrics these
        // totals can differ from the merged-day figure. The map orders devices by ID, giving a
        // repeatable row order before sorting.
        for (const StatsDeviceDay* entry : days) devices[entry->deviceID] += value(config.metric, entry->stats);
        for (const auto& [device, total] : devices) {
            result.total += total;
            // Written as a negation so that NaN is dropped along with zero and negative totals.
            // The device has already been added to the overall total.
            if (!(total > 0)) continue;
            // The own device gets a placeholder in place of a label, so the wording is left to
            // whoever shows the row; an unknown device falls back to its ID.
            if (device == input.ownDeviceID) {
                rows.emplace_back("device:" + device, std::nullopt, Placeholder::thisDevice, total, 0.0);
            } else {
                const auto name = deviceNames.find(device);
                rows.emplace_back("device:" + device, name == deviceNames.end() ? device : name->second, std::nullopt,
                                  total, 0.0);
            }
        }
    } else {
        // Handles show, category and playlist, with or without a filter.
        PerShowStats::Outcome outcome = PerShowStats::rows(config.groupBy, filtered, input.perShow, shows, effective);
        result.importedTotal = outcome.importedTotal;
        result.total = outcome.ownTotal + outcome.importedTotal;
        rows = std::move(outcome.rows);
    }
    orderAndLimit(result, std::move(rows), config);
    return result;
}

}  // namespace VeltraneModels
