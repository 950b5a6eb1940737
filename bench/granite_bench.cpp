// Granite Speech at a realistic size with random F16 weights (encoder 16 x
// 1024, 8 heads of 128, FFN 4096, convolution 2048 wide with kernel 15,
// blocks of 200 frames, 80 mels; projector 2 layers of 1024, windows of 15
// frames and 3 queries; decoder 40 x 2048, 32/8 heads of 64, FFN 8192,
// vocabulary 49160), loaded from a generated file through the C interface,
// on 8 threads (RAVLIN_BENCH_THREADS overrides; RAVLIN_BENCH_DEC_LAYERS
// shortens the decoder on a machine without the memory for the whole one).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder and projector ms
//                per audio second, the encoder's GFLOP/s, prefill ms, decode
//                ms per token (random weights: the budget or the repetition
//                guard ends the answer), realtime factor of the whole run;
//   batch        eight 10 s utterances through `ravlin_run_batch` against the
//                same eight run one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "fixtures/granite_fixture.h"
#include "audio_llm_bench.h"
#include "granite_bench_support.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace gr = ravlin::granite;

namespace {

using ravlin::bench::env_int;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("granite_bench.gguf", k_threads, [](fx::GgufWriter& w) {
        ravlin::bench::granite_setup::write_model(w, env_int("RAVLIN_BENCH_DEC_LAYERS", 40));
    });
    return m;
}
const gr::GraniteHParams& hp() { return dynamic_cast<const gr::GraniteModel&>(*model().model).hparams; }
gr::GraniteSession& session() { return dynamic_cast<gr::GraniteSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }


void run(benchmark::State& state) {
    ravlin::bench::GeneratedModel& m = model();
    if (!m.ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    const ravlin::bench::RunTimes r =
        ravlin::bench::time_runs(state, m.session, pcm, [] { return std::cref(session().runner.clock); });
    if (!r.ok) return;
    const double T = static_cast<double>(session().features.size()) / hp().encoder.input_dim;
    ravlin::bench::run_counters(state, r, seconds, g_f16_gflops, k_threads);
    state.counters["encoder_GFLOP_s"] =
        ravlin::bench::granite_encoder_flops_of(hp().encoder, T) / (r.encoder_compute * 1e-3) * 1e-9;
    state.counters["audio_positions"] = session().n_audio;
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 300);
