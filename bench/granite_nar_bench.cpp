// Granite Speech NAR at a realistic size with random F16 weights (encoder 16 x
// 1024, 8 heads of 128, FFN 4096, convolution 2048 wide with kernel 15,
// blocks of 200 frames, 80 mels, BPE windows of 4 frames over a 49161-class
// head, taps of blocks 8 and 16; projector 2 layers of 1024 with 16 heads,
// windows of 15 frames and 3 queries; decoder 16 x 2048, 32/8 heads of 64,
// FFN 8192, vocabulary 49160), loaded from a generated file through the C
// interface, on 8 threads (RAVLIN_BENCH_THREADS overrides;
// RAVLIN_BENCH_DEC_LAYERS changes the decoder depth).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder ms per audio
//                second and its GFLOP/s, projector ms, the decoder pass's ms
//                and positions (random weights: a hypothesis of about one
//                token per window), realtime factor of the whole run;
//   batch        eight 10 s utterances through `ravlin_run_batch` (the core's
//                serial driver) against the same eight run one by one.
#include <benchmark/benchmark.h>

#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "audio_llm_bench.h"
#include "granite_nar_bench_support.h"
#include "fixtures/granite_nar_fixture.h"
#include "granite_bench_support.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace nar = ravlin::granite_nar;

namespace {

using namespace ravlin::bench::granite_nar_setup;

using ravlin::bench::env_int;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("granite_nar_bench.gguf", k_threads, write_model);
    return m;
}
const nar::GraniteNarHParams& hp() { return dynamic_cast<const nar::GraniteNarModel&>(*model().model).hp; }
nar::GraniteNarSession& session() { return dynamic_cast<nar::GraniteNarSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }


void run(benchmark::State& state) {
    ravlin::bench::GeneratedModel& m = model();
    if (!m.ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    const ravlin::StageClock& c = session().runner.clock;
    const ravlin::bench::RunTimes r =
        ravlin::bench::time_runs(state, m.session, pcm, [&]() -> const ravlin::StageClock& { return c; });
    if (!r.ok) return;
    const double enc_compute = c.at(ravlin::Stage::encoder, ravlin::Phase::compute).ms();
    const double T = session().n_frames;
    ravlin::bench::encoder_run_counters(state, r, seconds, ravlin::bench::granite_encoder_flops_of(hp().encoder, T),
                                        enc_compute, g_f16_gflops, k_threads);
    state.counters["projector_ms"] = ravlin::bench::stage_ms(c, ravlin::Stage::cross);
    state.counters["projector_compute_ms"] = c.at(ravlin::Stage::cross, ravlin::Phase::compute).ms();
    state.counters["decoder_pass_ms"] = r.prompt;
    state.counters["decoder_compute_ms"] = c.at(ravlin::Stage::prompt, ravlin::Phase::compute).ms();
    state.counters["audio_positions"] = session().n_audio;
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 300);
