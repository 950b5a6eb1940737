// The host relative-position table a Conformer encoder run uploads: width 1024
// over 30 s and 120 s of audio (375 and 1500 encoder frames), against the rate
// at which the same number of floats is merely written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "graph/rel_pos_table.h"

namespace {

constexpr int k_width = 1024;

void BM_RelativePositionTable(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::vector<float> table, inv;
    for (auto _ : state) {
        ravlin::conformer::relative_position_table(k_width, 2 * frames - 1, table, inv);
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(table.size()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

// The practical limit: writing the table's floats at all.
void BM_TableFillOnly(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::vector<float> table;
    for (auto _ : state) {
        table.assign(static_cast<size_t>(k_width) * (2 * frames - 1), 0.5f);
        benchmark::DoNotOptimize(table.data());
    }
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(table.size()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RelativePositionTable)->Arg(375)->Arg(1500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableFillOnly)->Arg(375)->Arg(1500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
