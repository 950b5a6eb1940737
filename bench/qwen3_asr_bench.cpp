// Qwen3-ASR at the small variant's size with random F16 weights (decoder 28 x
// 1024, 16/8 heads of 128, FFN 3072, vocabulary 151936; encoder 18 x 896, FFN
// 3584, 480 channels, 128 mels, n_window 50), loaded from a generated file
// through the C interface, on 8 threads (RAVLIN_BENCH_THREADS overrides).
//   f16_matmul   ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   run/30, /300 one `ravlin_run` of 30 s and 5 min: encoder ms per audio second
//                and its GFLOP/s, prefill ms and GFLOP/s, decode ms per token
//                (random weights: the repetition guard or the budget ends the
//                answer), realtime factor of the whole run;
//   batch        eight 10 s utterances through `ravlin_run_batch` against the
//                same eight run one by one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm_bench.h"
#include "qwen3_asr_bench_support.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace q = ravlin::qwen3_asr;

namespace {

using namespace ravlin::bench::qwen3_asr_setup;

const int k_threads = ravlin::bench::bench_threads();

// The generated model, loaded once, with one session.
struct Model {
    ravlin::bench::GeneratedModel g{"qwen3_asr_bench.gguf", k_threads, write_model};
    ravlin_model* model = g.model;
    ravlin_session* session = g.session;
    const q::QwenAsrHParams& hp() const { return dynamic_cast<const q::QwenAsrModel&>(*model).hparams; }
    q::QwenAsrSession& s() const { return dynamic_cast<q::QwenAsrSession&>(*session); }
};

Model& model() {
    static Model m;
    return m;
}

std::vector<float> audio(double seconds, double base = 180.0) { return ravlin::bench::speech_audio(seconds, base); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) { g_f16_gflops = ravlin::bench::f16_rate(state, k_threads); }

// Decoder work of a prefill of T positions: the blocks and the last position's head.
double prefill_flops(const q::QwenAsrHParams& hp, double T) {
    const auto& d = hp.decoder;
    const double H = d.hidden_size, Q = d.n_heads * d.head_dim, KV = d.n_kv_heads * d.head_dim;
    const double per_token = 2.0 * (H * Q * 2 + H * KV * 2 + 3 * H * d.intermediate_size);
    return d.n_layers * (T * per_token + 4.0 * T * T * Q) + 2.0 * H * d.vocab_size;  // the masked half computed too
}

void run(benchmark::State& state) {
    Model& m = model();
    if (!m.session) {
        state.SkipWithError("model load failed");
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> pcm = audio(seconds);
    const ravlin::bench::RunTimes r = ravlin::bench::time_runs(state, m.session, pcm, [&]() -> const ravlin::StageClock& {
        return m.s().runner.clock;
    });
    if (!r.ok) return;
    const q::QwenAsrHParams& hp = m.hp();
    const int32_t frames = static_cast<int32_t>(pcm.size() / 160) + 1;
    const int32_t T_enc = q::compute_encoder_timing(frames, hp).total_tokens;
    ravlin::bench::run_counters(state, r, seconds, g_f16_gflops, k_threads);
    state.counters["encoder_GFLOP_s"] = encoder_flops(hp, frames) / (r.encoder * 1e-3) * 1e-9;
    state.counters["prefill_GFLOP_s"] = prefill_flops(hp, T_enc + q::k_fixed_prompt_tokens) / (r.prompt * 1e-3) * 1e-9;
}

struct Batch {
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    Batch() {
        for (int i = 0; i < 8; ++i) pcm.push_back(audio(10.0, 150.0 + 15.0 * i));
        for (const auto& x : pcm) ptrs.push_back(x.data()), counts.push_back(static_cast<int>(x.size()));
    }
};

double g_serial_ms = 0.0;

// Wall milliseconds per iteration of `body` (a status), or a negative value
// after a skip.
template <class Body>
double wall_ms(benchmark::State& state, const Body& body) {
    if (!model().session) {
        state.SkipWithError("model load failed");
        return -1;
    }
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const ravlin_status st = body();
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK) {
            state.SkipWithError(ravlin_status_string(st));
            return -1;
        }
    }
    return wall / static_cast<double>(state.iterations());
}

void batch(benchmark::State& state, bool batched) {
    const Batch b;
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    ravlin_session* s = model().session;
    const double per = wall_ms(state, [&]() -> ravlin_status {
        if (batched) return ravlin_run_batch(s, b.ptrs.data(), b.counts.data(), 8, &p);
        for (size_t i = 0; i < b.pcm.size(); ++i) ravlin_run(s, b.ptrs[i], b.counts[i], &p);  // 18 and 19 are answers too
        return RAVLIN_OK;
    });
    if (per < 0) return;
    ravlin::bench::batch_counters(state, per, batched, g_serial_ms);
}

}  // namespace

BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run)->Arg(30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(batch, 8x10s_serial, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(batch, 8x10s_batched, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
