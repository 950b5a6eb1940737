// Fun-ASR-Nano at the published size with random F16 weights (SANM encoder of
// 50 + 20 blocks of width 512 over 560-wide LFR frames, adaptor 512 -> 2048 ->
// 1024 with 2 blocks, decoder 28 x 1024, 16/8 heads of 128, FFN 3072,
// vocabulary 151936), loaded from a generated file through the C interface,
// on 8 threads (RAVLIN_BENCH_THREADS overrides).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /120 one `ravlin_run` of 30 s and 2 min: encoder and adaptor ms
//                per audio second with their GFLOP/s, prefill ms, decode ms
//                per token (random weights: the budget or the repetition
//                guard ends the answer), realtime factor of the whole run;
//   batch        eight 10 s utterances through `ravlin_run_batch` against the
//                same eight run one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm_bench.h"
#include "funasr_nano_bench_support.h"
#include "fixtures/funasr_nano_fixture.h"
#include "ravlin.h"
#include "sanm_bench.h"

namespace fx = ravlin::fixtures;
namespace fn = ravlin::funasr_nano;

namespace {

using namespace ravlin::bench::funasr_nano_setup;

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("funasr_nano_bench.gguf", k_threads, write_model);
    // One short run first: the mapped weights are read in before any timing.
    static const bool warm = [] {
        const std::vector<float> pcm = ravlin::bench::speech_audio(1.0);
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        return m.session && ravlin_run(m.session, pcm.data(), static_cast<int>(pcm.size()), &p) >= 0;
    }();
    (void)warm;
    return m;
}
const fn::FunAsrNanoHParams& hp() { return dynamic_cast<const fn::FunAsrNanoModel&>(*model().model).hparams; }
fn::FunAsrNanoSession& session() { return dynamic_cast<fn::FunAsrNanoSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }

void run(benchmark::State& state) {
    ravlin::bench::GeneratedModel& m = model();
    if (!m.ready(state)) return;
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    double enc_compute = 0;
    const ravlin::bench::RunTimes r = ravlin::bench::time_runs(state, m.session, pcm, [&]() -> const ravlin::StageClock& {
        enc_compute += session().runner.clock.at(ravlin::Stage::encoder, ravlin::Phase::compute).ms();
        return session().runner.clock;
    });
    if (!r.ok) return;
    const double n = static_cast<double>(state.iterations());
    const int32_t T = static_cast<int32_t>(session().feats.size() / static_cast<size_t>(hp().enc.d_input));
    ravlin::bench::run_counters(state, r, seconds, encoder_flops(hp(), T), enc_compute / n,
                                fn::compute_fake_token_len(T, hp().use_low_frame_rate), g_f16_gflops, k_threads);
}

}  // namespace

RAVLIN_AUDIO_LLM_BENCHMARKS(model().session, 30, 120);
