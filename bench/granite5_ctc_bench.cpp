// Granite Speech 5 CTC at a realistic size with random F16 weights (about
// 0.5B parameters: 16 blocks of width 1024, 8 heads of 128, feed-forward
// 4096, convolution 2048 wide with kernel 15, blocks of 200 frames, two
// blocks that halve the time axis; 80 mels with deltas stacked in pairs),
// loaded from a generated file through the C interface, on 8 threads
// (RAVLIN_BENCH_THREADS overrides).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder ms per audio
//                second, the encoder's GFLOP/s, realtime factor of the run;
//   batch        eight 10 s utterances through `ravlin_run_batch` (one padded
//                encoder pass) against the same eight run one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "audio_llm_bench.h"
#include "granite5_ctc_bench_support.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace g5 = ravlin::granite5_ctc;

namespace {

using namespace ravlin::bench::granite5_ctc_setup;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("granite5_ctc_bench.gguf", k_threads, write_model);
    return m;
}
const g5::Granite5CtcHParams& hp() { return dynamic_cast<const g5::Granite5CtcModel&>(*model().model).hp; }
g5::Granite5CtcSession& session() { return dynamic_cast<g5::Granite5CtcSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }

void run(benchmark::State& state) {
    ravlin::bench::GeneratedModel& m = model();
    if (!m.ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    const ravlin::bench::RunTimes r =
        ravlin::bench::time_runs(state, m.session, pcm, []() -> const ravlin::StageClock& { return session().runner.clock; });
    if (!r.ok) return;
    const double enc_compute = session().runner.clock.at(ravlin::Stage::encoder, ravlin::Phase::compute).ms();
    const int32_t T = static_cast<int32_t>(session().features.size() / static_cast<size_t>(hp().input_dim));
    ravlin::bench::encoder_run_counters(state, r, seconds, encoder_flops(hp(), T), enc_compute, g_f16_gflops,
                                        k_threads);
    state.counters["encoder_frames"] = T;
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 300);
