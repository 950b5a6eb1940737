// Canary-Qwen at the 2.5b variant's size with random F16 weights (encoder 32 x
// 1024, 8 heads, FFN 4096, kernel 9, 256 subsampling channels; decoder 28 x
// 2048, 16/8 heads of 128, FFN 6144, vocabulary 151936), loaded from a
// generated file through the C interface, on 8 threads (RAVLIN_BENCH_THREADS
// overrides).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder ms per audio second
//                and its GFLOP/s, prefill ms, decode ms per token (random
//                weights: the repetition guard or the budget ends the answer),
//                realtime factor of the whole run;
//   batch        eight 10 s utterances through `ravlin_run_batch` against the
//                same eight run one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "canary_qwen_bench_support.h"
#include "f16_rate.h"
#include "audio_llm_bench.h"
#include "fixtures/canary_qwen_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace cq = ravlin::canary_qwen;

namespace {

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("canary_qwen_bench.gguf", k_threads, [](fx::GgufWriter& w) {
        ravlin::bench::canary_qwen_setup::write_model(w);
    });
    return m;
}
const cq::CanaryQwenHParams& hp() { return dynamic_cast<const cq::CanaryQwenModel&>(*model().model).hparams; }
cq::CanaryQwenSession& session() { return dynamic_cast<cq::CanaryQwenSession&>(*model().session); }

using ravlin::bench::speech_audio;
using ravlin::bench::stage_ms;

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads, 2048, 6144, 512); }

using ravlin::bench::canary_qwen_setup::encoder_flops;

void run(benchmark::State& state) {
    if (!model().ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = speech_audio(seconds);
    const ravlin::bench::RunTimes r =
        ravlin::bench::time_runs(state, model().session, pcm, [] { return std::cref(session().runner.clock); });
    if (!r.ok) return;
    const int32_t frames = static_cast<int32_t>(pcm.size() / 160);
    ravlin::bench::run_counters(state, r, seconds, g_f16_gflops, k_threads);
    state.counters["encoder_GFLOP_s"] = encoder_flops(hp(), frames) / (r.encoder * 1e-3) * 1e-9;
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 300);
