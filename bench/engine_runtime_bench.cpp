// Weight placement (mapped against copied) and parallel-for overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "fixtures/gguf_writer.h"
#include "ravlin.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace {

// A 64 MiB model file of 16 F32 tensors, written once.
const std::string& model_path() {
    // The lambda runs on the first call only, so later calls return the same path without writing
    // again. The process id in the name keeps concurrent runs off each other's file.
    static const std::string path = [] {
        std::string file = "ravlin_bench_";
        file += std::to_string(::getpid());
        file += ".gguf";
        const std::string p = (std::filesystem::temp_directory_path() / file).string();
        ravlin::fixtures::GgufWriter w;
        w.set_str("general.architecture", "bench");
        // One buffer of 1024 x 1024 floats (4 MiB) fills all 16 tensors, which gives 64 MiB of
        // tensor data.
        const auto values = ravlin::fixtures::random_floats(1 << 20, 7);
        for (int i = 0; i < 16; ++i) {
            std::string name = "t";
            name += std::to_string(i);
            w.add_tensor_f32(name, {1024, 1024}, values);
        }
        w.write(p);
        std::atexit([] { std::filesystem::remove(model_path()); });
        return p;
    }();
    return path;
}

void place_weights(benchmark::State& state) {
    ravlin_log_set(nullptr, nullptr);
    const std::string& path = model_path();
    ravlin::BackendPlan plan;
    ravlin::load_common::init_backends(RAVLIN_BACKEND_CPU, nullptr, "bench", plan);
    ravlin_model_load_params params;
    ravlin_model_load_params_init(&params);
    // Argument 1 leaves mapping on (no_mmap 0); argument 0 turns it off, so the weights are
    // copied.
    params.no_mmap = state.range(0) == 0 ? 1 : 0;
    for (auto _ : state) {
        ggml_context* ctx = nullptr;
        // With no_alloc true, ctx receives tensor descriptions without their data, which
        // load_weights then places.
        gguf_init_params gp{true, &ctx};
        gguf_context* gguf = gguf_init_from_file(path.c_str(), gp);
        ravlin::load_common::WeightStorage storage;
        const ravlin_status st =
            ravlin::load_common::load_weights(path.c_str(), gguf, ctx, plan, &params, "bench", storage);
        // SkipWithError doesn't leave the loop body, so the releases below still run after a
        // failed load.
        if (st != RAVLIN_OK) state.SkipWithError("load failed");
        storage.reset();
        ggml_free(ctx);
        gguf_free(gguf);
    }
    state.SetBytesProcessed(state.iterations() * (64ll << 20));
    state.SetLabel(state.range(0) ? "mapped" : "copied");
    plan.release();
}
BENCHMARK(place_weights)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The body is one relaxed add per index, so the time is mostly the cost of handing out work. The
// counter is atomic because several threads may add to it at once.
void parallel_for_small_items(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::atomic<long> sink{0};
    for (auto _ : state) {
        ravlin::parallel_for_all(1000, threads, [&](int i) {
            sink.fetch_add(i, std::memory_order_relaxed);
            return true;
        });
    }
    benchmark::DoNotOptimize(sink.load());
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(parallel_for_small_items)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
