// Whisper end to end on generated models at the real tiny and base sizes (random
// weights): greedy decoding without temperature fallback, 8 threads. Prints the
// encoder time per window, decoder time per token and the realtime factor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "arch/whisper/whisper.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "whisper_bench_support.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;

namespace {

// Model loading, session creation and audio synthesis stay outside the timed loop; an iteration is
// one whisper_run over the whole clip. Times and counts are summed over the iterations and divided
// only at the end.
void run(benchmark::State& state, bool base, double seconds) {
    // With RAVLIN_PERF_DEBUG set the engine's per-stage log goes to standard error.
    if (!std::getenv("RAVLIN_PERF_DEBUG")) ravlin_log_set(nullptr, nullptr);
    ravlin_model* model = nullptr;
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    if (ravlin_model_load_file(ravlin::bench::whisper_model_path(base).c_str(), &lp, &model) != RAVLIN_OK) {
        state.SkipWithError("model load failed");
        return;
    }
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = 8;
    ravlin_session* raw = nullptr;
    wh::arch.init_context(model, sp, &raw);
    std::unique_ptr<wh::WhisperSession> s(static_cast<wh::WhisperSession*>(raw));
    auto audio = fx::sine(seconds, 220.0);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.language = "en";
    rp.timestamps = RAVLIN_TIMESTAMPS_NONE;
    ravlin_whisper_run_ext ext;
    ravlin_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.seed = 1;
    rp.ext = &ext;
    double enc_ms = 0, tok_ms = 0, wall_ms = 0;
    int64_t windows = 0, tokens = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        wh::whisper_run(s.get(), audio.data(), static_cast<int>(audio.size()), rp);
        wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The sums below take the clock as covering just the run that has ended, so it is read
        // once after each one.
        const ravlin::StageClock& p = s->runner.clock;
        using ravlin::Phase;
        using ravlin::Stage;
        enc_ms += p.at(Stage::encoder, Phase::compute).ms();
        windows += p.at(Stage::encoder, Phase::compute).count;
        // A step is charged for its compute, read, host and alloc phases, while the token count
        // comes from computes alone. Prompt passes enter neither sum, unlike in the batch
        // benchmark, so the two per-token figures are not directly comparable.
        tok_ms += p.at(Stage::step, Phase::compute).ms() + p.at(Stage::step, Phase::read).ms() +
                  p.at(Stage::step, Phase::host).ms() + p.at(Stage::step, Phase::alloc).ms();
        tokens += p.at(Stage::step, Phase::compute).count;
    }
    state.counters["encode_ms_per_window"] = windows ? enc_ms / static_cast<double>(windows) : 0.0;
    state.counters["decode_ms_per_token"] = tokens ? tok_ms / static_cast<double>(tokens) : 0.0;
    // Processing time over audio time: two iterations over 30 s that take 6000 ms together give
    // 6000 / (30 * 1000 * 2) = 0.1, and below 1 is faster than real time.
    state.counters["realtime_factor"] = wall_ms / (seconds * 1e3 * static_cast<double>(state.iterations()));
    // The session has to go before the model it was created from, so it is not left to the end of
    // the scope.
    s.reset();
    ravlin_model_free(model);
}

}  // namespace

// The flag picks the base model over tiny, and the last argument is the clip length in seconds.
// Cases of the same size share one generated file, since whisper_model_path keeps its path.
BENCHMARK_CAPTURE(run, tiny_30s, false, 30.0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(run, base_30s, true, 30.0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(run, tiny_5min, false, 300.0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(run, base_5min, true, 300.0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
