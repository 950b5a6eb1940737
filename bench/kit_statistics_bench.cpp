// Statistics views over 20,000 days of one device's listening (about 55 years) in Europe/Berlin:
// the week view (about 2,860 rows, ten kept) and the day view (20,000 rows, ten kept), with the
// week view in UTC beside them. Next to them, the floor no view can beat: reading the metric of
// every device-day once, without merging, bucketing or rows ("Floor" figure).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneModels/Statistics/StatsAggregator.h"

namespace {

using namespace VeltraneModels;
using VeltraneKernel::Calendar;
using VeltraneKernel::TimeZone;

constexpr std::int64_t today = 9000;
constexpr std::int64_t dayCount = 20000;

StatsAggregateInput twentyThousandDays() {
    StatsAggregateInput input{"phone", {}, {}, {}};
    input.days.reserve(dayCount);
    for (std::int64_t i = 0; i < dayCount; ++i) {
        DayStats stats(today - dayCount + 1 + i);
        stats.listenedSeconds = 600 + static_cast<double>(i % 7) * 60;
        stats.sourceSeconds = stats.listenedSeconds * 1.2;
        stats.hourMask = 1u << (i % 24);
        input.days.push_back(StatsDeviceDay{"phone", stats});
    }
    return input;
}

Calendar berlin() { return Calendar(TimeZone::named("Europe/Berlin").value_or(TimeZone::utc())); }

void runView(benchmark::State& state, const char* json, const Calendar& calendar) {
    const StatsAggregateInput input = twentyThousandDays();
    const StatsAggregateConfig config(VeltraneKernel::JSONValue::parse(json));
    StatsAggregateResult result;
    for (auto _ : state) {
        result = StatsAggregator::compute(config, input, {}, {}, {}, today, calendar);
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = static_cast<double>(result.rows.size() + static_cast<std::size_t>(result.hiddenCount));
    state.counters["days_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * dayCount), benchmark::Counter::kIsRate);
}

void BM_WeekView20000DaysBerlin(benchmark::State& state) {
    runView(state, R"({"period":"all","groupBy":"week"})", berlin());
}
BENCHMARK(BM_WeekView20000DaysBerlin)->Unit(benchmark::kMillisecond);

void BM_DayView20000DaysBerlin(benchmark::State& state) {
    runView(state, R"({"period":"all","groupBy":"day"})", berlin());
}
BENCHMARK(BM_DayView20000DaysBerlin)->Unit(benchmark::kMillisecond);

void BM_WeekView20000DaysUTC(benchmark::State& state) {
    runView(state, R"({"period":"all","groupBy":"week"})", Calendar(TimeZone::utc()));
}
BENCHMARK(BM_WeekView20000DaysUTC)->Unit(benchmark::kMillisecond);

void BM_FloorMetricOfEachDay20000Days(benchmark::State& state) {
    const StatsAggregateInput input = twentyThousandDays();
    for (auto _ : state) {
        double total = 0;
        for (const StatsDeviceDay& entry : input.days) total += value(StatsMetric::listened, entry.stats);
        benchmark::DoNotOptimize(total);
    }
    state.counters["days_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * dayCount), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FloorMetricOfEachDay20000Days)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
