// A graph of products or attention nodes that reads its inputs from memory,
// computed again and again on the CPU backend: its GB/s beside the read rate
// probed in the same process (`read GB/s`, the best of 4 KiB and huge pages)
// and the share.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "ggml-backend.h"
#include "read_rate.h"

namespace ravlin::bench {

// The read probe at `threads`, measured once per thread count in the process.
inline double probed_read_rate(int threads) {
    static std::map<int, double> rates;
    auto it = rates.find(threads);
    if (it != rates.end()) return it->second;
    ReadRate r;
    r.update(threads);
    return rates[threads] = r.best();
}

// Computes `gf` once to warm up, then once per iteration of `state`, and sets
// the counters GB/s (of `bytes` read per run), read GB/s and share%. Returns
// the seconds per run (0 when nothing ran).
inline double time_reads(benchmark::State& state, ggml_backend_t cpu, ggml_cgraph* gf, double bytes, int threads) {
    const double probe = probed_read_rate(threads);
    ggml_backend_graph_compute(cpu, gf);
    const auto t0 = std::chrono::steady_clock::now();
    int64_t runs = 0;
    for (auto _ : state) {
        if (ggml_backend_graph_compute(cpu, gf) != GGML_STATUS_SUCCESS) {
            state.SkipWithError("compute failed");
            break;
        }
        ++runs;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gbs = runs > 0 ? bytes * double(runs) / s * 1e-9 : 0;
    state.counters["GB/s"] = gbs;
    state.counters["read GB/s"] = probe;
    state.counters["share%"] = probe > 0 ? 100 * gbs / probe : 0;
    return runs > 0 ? s / double(runs) : 0;
}

}  // namespace ravlin::bench
