// Voxtral at the mini 3b variant's size with random weights (encoder 32 x
// 1280, 20 heads, FFN 5120, 128 mels, 1500 positions, downsample 4; decoder
// 30 x 3072, 32/8 heads of 128, FFN 8192, vocabulary 131072), encoder F16 and
// decoder Q8_0 (an F16 decoder needs 8 GB more; RAVLIN_BENCH_F16_DECODER=1
// asks for it), loaded from a generated file through the C interface, on 8
// threads (RAVLIN_BENCH_THREADS overrides).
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
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "audio_llm_bench.h"
#include "voxtral_bench_support.h"
#include "f16_rate.h"
#include "fixtures/voxtral_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;

namespace {

using namespace ravlin::bench::voxtral_setup;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("voxtral_bench.gguf", k_threads, write_model);
    return m;
}
const vx::VoxtralHParams& hp() { return dynamic_cast<const vx::VoxtralModel&>(*model().model).hparams; }
vx::VoxtralSession& session() { return dynamic_cast<vx::VoxtralSession&>(*model().session); }
using ravlin::bench::speech_audio;

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads, 1280, 5120, 1500); }

void run(benchmark::State& state) {
    if (!model().ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = speech_audio(seconds);
    const ravlin::bench::RunTimes r =
        ravlin::bench::time_runs(state, model().session, pcm, [] { return std::cref(session().runner.clock); });
    if (!r.ok) return;
    const vx::WindowGeometry g = vx::window_geometry(hp());
    const double windows = vx::window_count(static_cast<int64_t>(pcm.size()), g.samples);
    ravlin::bench::run_counters(state, r, seconds, g_f16_gflops, k_threads);
    state.counters["encoder_GFLOP_s"] = windows * window_flops(hp()) / (r.encoder * 1e-3) * 1e-9;
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 300);
