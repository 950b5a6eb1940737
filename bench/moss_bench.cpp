// Moss at the size of its published variant with random F16 weights (encoder
// 32 x 1280, 20 heads, FFN 5120, 128 mels, 1500 positions; merge 4; decoder
// 28 x 1280, 16/8 heads of 128, FFN 3072, vocabulary 151936), loaded from a
// generated file through the C interface, on 8 threads (RAVLIN_BENCH_THREADS
// overrides).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder ms per audio second
//                and its GFLOP/s (the zero-padded 30-s chunks and the adaptor),
//                prefill ms, decode ms per token (random weights: the
//                repetition guard or the budget ends the answer), realtime
//                factor of the whole run;
//   profile/30   the same 30 s with RAVLIN_PERF_DEBUG: the "[profile]" lines
//                of the per-operator report go to standard error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "audio_llm_bench.h"
#include "moss_bench_support.h"
#include "fixtures/moss_fixture.h"
#include "ravlin.h"
#include "runtime/stage_clock.h"

namespace fx = ravlin::fixtures;
namespace mo = ravlin::moss;

namespace {

using namespace ravlin::bench::moss_setup;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("moss_bench.gguf", k_threads, write_model);
    return m;
}
const mo::MossHParams& hp() { return dynamic_cast<const mo::MossModel&>(*model().model).hparams; }
mo::MossSession& session() { return dynamic_cast<mo::MossSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads, 1280, 5120, 512); }

void run(benchmark::State& state, bool profile) {
    ravlin::bench::GeneratedModel& m = model();
    if (!m.session) {
        state.SkipWithError("model load failed");
        return;
    }
    if (profile) ::setenv("RAVLIN_PERF_DEBUG", "1", 1);
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    double wall = 0, enc = 0, pre = 0, step = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const ravlin_status st = ravlin_run(m.session, pcm.data(), static_cast<int>(pcm.size()), &p);
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK && st != RAVLIN_ERR_OUTPUT_TRUNCATED && st != RAVLIN_ERR_OUTPUT_REPETITION) {
            state.SkipWithError(ravlin_status_string(st));
            break;
        }
        enc += static_cast<double>(session().encode_us) / 1e3;
        const ravlin::StageClock& c = session().runner.clock;
        pre += ravlin::bench::stage_ms(c, ravlin::Stage::prompt);
        step += ravlin::bench::stage_ms(c, ravlin::Stage::step);
        steps += c.at(ravlin::Stage::step, ravlin::Phase::compute).count;
    }
    if (profile) ::unsetenv("RAVLIN_PERF_DEBUG");
    const double n = static_cast<double>(state.iterations());
    ravlin::bench::RunTimes r;
    r.wall = wall / n, r.encoder = enc / n, r.prompt = pre / n, r.step = step / n;
    r.steps = static_cast<double>(steps) / n;
    ravlin::bench::run_counters(state, r, seconds, g_f16_gflops, k_threads);
    state.counters["encoder_GFLOP_s"] =
        encoder_flops(hp(), static_cast<int32_t>(pcm.size())) / (r.encoder * 1e-3) * 1e-9;
}

void log_profile_lines(ravlin_log_level, const char* text, void*) {
    if (std::string(text).rfind("[profile]", 0) == 0) std::fprintf(stderr, "%s\n", text);
}

}  // namespace

BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(run, plain, false)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(run, profile, true)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    ravlin_log_set(log_profile_lines, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
