// Sessions at once in one process: N threads each run one recognition of 10 s
// of audio on a session of their own (default thread count) and the time is
// that of the last to finish. The model is RAVLIN_BENCH_MODEL (bench/sessions.sh
// passes the generated models of bench/contention.sh), else a generated
// Parakeet model at real size. With --benchmark_filter='Sessions/1$' in N
// processes started together it gives the same runs in separate processes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/wav_writer.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

ravlin_model* model() {
    static ravlin_model* m = [] {
        // With RAVLIN_PERF_DEBUG set the engine's log (thread counts among it) goes to standard error.
        if (!std::getenv("RAVLIN_PERF_DEBUG")) ravlin_log_set(nullptr, nullptr);
        std::string path;
        if (const char* p = std::getenv("RAVLIN_BENCH_MODEL")) {
            path = p;
        } else {
            path = (std::filesystem::temp_directory_path() / ("ravlin_sessions_" + std::to_string(getpid()) + ".gguf")).string();
            fx::GgufWriter w;
            fx::parakeet_gguf_model(w, fx::ParakeetGeometry::real());
            w.write(path);
        }
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        ravlin_model* loaded = nullptr;
        const ravlin_status st = ravlin_model_load_file(path.c_str(), &lp, &loaded);
        if (!std::getenv("RAVLIN_BENCH_MODEL")) std::filesystem::remove(path);
        return st == RAVLIN_OK ? loaded : nullptr;
    }();
    return m;
}

void one_run(ravlin_model* m, const std::vector<float>& audio) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    ravlin_session* s = nullptr;
    if (ravlin_session_init(m, &sp, &s) != RAVLIN_OK) return;
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    ravlin_run(s, audio.data(), static_cast<int>(audio.size()), &rp);
    ravlin_session_free(s);
}

void Sessions(benchmark::State& state) {
    ravlin_model* m = model();
    if (!m) {
        state.SkipWithError("model load failed");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> audio = fx::sine(10.0, 220.0);
    one_run(m, audio);  // warm: weights paged in, pools made
    for (auto _ : state) {
        std::vector<std::thread> runs;
        for (int k = 0; k < n; ++k) runs.emplace_back([&] { one_run(m, audio); });
        for (auto& r : runs) r.join();
    }
}
BENCHMARK(Sessions)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
