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
#include "fixtures/granite5_ctc_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace g5 = ravlin::granite5_ctc;

namespace {

const int k_threads = ravlin::bench::bench_threads();

fx::Granite5CtcGeometry real_size() {
    fx::Granite5CtcGeometry g;
    g.n_layers = 16;
    g.hidden = 1024;
    g.n_heads = 8;
    g.head_dim = 128;
    g.intermediate = 4096;
    g.conv_kernel = 15;
    g.conv_expansion = 2;
    g.context_size = 200;
    g.max_pos_emb = 512;
    g.self_cond_layer = 8;
    g.subsample_layers = {3, 7};
    g.frontend.num_mels = 80;
    return g;
}

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("granite5_ctc_bench.gguf", k_threads, [](fx::GgufWriter& w) {
        fx::Granite5CtcTensors t;
        t.matrix_type = GGML_TYPE_F16;
        fx::granite5_ctc_gguf_model(w, real_size(), t);
    });
    return m;
}
const g5::Granite5CtcHParams& hp() { return dynamic_cast<const g5::Granite5CtcModel&>(*model().model).hp; }
g5::Granite5CtcSession& session() { return dynamic_cast<g5::Granite5CtcSession&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }

// Matrix-multiply work of one block over T frames (T_next after it): the two
// half-step feed-forwards, attention projections over the padded blocks, the
// block-local scores with their position terms, the convolution's pointwise
// products and depthwise taps. A halving block runs its second feed-forward
// and second pointwise product on the halved length.
double block_flops(const g5::Granite5CtcHParams& hp, double T, double T_next) {
    const double d = hp.hidden, F = hp.intermediate, C = d * hp.conv_expansion, c = hp.context_size;
    const double P = std::ceil(T / c) * c, Hh = double(hp.n_heads) * hp.head_dim;
    return 2.0 * T * 2 * d * F + 2.0 * T_next * 2 * d * F + 2.0 * P * d * 3 * Hh + 2.0 * T * Hh * d +
           2.0 * P * c * Hh * 2 + 2.0 * P * (2 * c - 1) * Hh + 2.0 * T * d * 2 * C + 2.0 * T_next * C * d +
           2.0 * T_next * C * hp.conv_kernel_size;
}

// The whole encoder over T input rows, stage by stage as the graph runs it,
// with the input projection and the self-conditioning pair; 0 when the plan refuses.
double encoder_flops(const g5::Granite5CtcHParams& hp, int32_t T) {
    g5::StagePlan plan;
    if (g5::plan_stages(hp, T, {}, plan) != RAVLIN_OK) return 0.0;
    double sum = 2.0 * T * hp.input_dim * hp.hidden;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const size_t s = static_cast<size_t>(plan.block_stage[static_cast<size_t>(i)]);
        const double Ts = plan.stages[s].T_s;
        const double next = i + 1 < hp.n_layers
                                ? plan.stages[static_cast<size_t>(plan.block_stage[static_cast<size_t>(i + 1)])].T_s
                                : plan.T_out;
        sum += block_flops(hp, Ts, next);
    }
    // CTC logits at the end; the self-conditioning pair at its own block's length.
    sum += 2.0 * plan.T_out * hp.hidden * hp.output_dim;
    if (hp.self_cond_layer > 0 && hp.self_cond_layer <= hp.n_layers) {
        const size_t s = static_cast<size_t>(plan.block_stage[static_cast<size_t>(hp.self_cond_layer - 1)]);
        sum += 2.0 * plan.stages[s].T_s * 2 * hp.hidden * hp.output_dim;
    }
    return sum;
}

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
