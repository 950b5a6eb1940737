// GigaAM's conformer (16 blocks of width 768, RNN-T head of 1025 classes), its
// Zapformer at the same width (16 layers in three stages; also the cost of its
// rotation matrices alone) and
// MedASR at its published size (17 blocks of width 512) with random F16
// weights through the engine on 8 threads: GigaAM on 30 s of audio (two
// windows) and 10 minutes (29 windows), MedASR on 30 s and 2 minutes. Each run
// reports the front end, the encoder per second of audio with its
// matrix-multiply rate (GFLOP/s) beside ggml's F16 product rate measured by
// BM_F16MatMulRate in the same program, the decode and the realtime factor;
// GigaAM also a batch of 8 utterances of 10 s against the same run serially.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gigaam_medasr_bench_support.h"
#include "arch/gigaam/gigaam.h"
#include "encoder_bench.h"
#include "f16_rate.h"
#include "arch/medasr/medasr.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/temp_model_file.h"
#include "ggml-cpu.h"
#include "ravlin.h"

namespace {

using namespace ravlin::bench::gigaam_medasr_setup;

namespace fx = ravlin::fixtures;
namespace gg = ravlin::gigaam;

using ravlin::bench::Engine;
using ravlin::bench::rate;

using ravlin::bench::tone_audio;

// Runs `pcm` once per iteration and reports the stage times.
void time_runs(benchmark::State& state, ravlin_session* session, const std::vector<float>& pcm, double flop) {
    const double seconds = static_cast<double>(pcm.size()) / 16000.0;
    const ravlin::bench::StageTotals s = ravlin::bench::timed_runs(state, session, pcm);
    if (!s.ok) return;
    const double n = static_cast<double>(state.iterations()), mel = s.mel, enc = s.enc, dec = s.dec;
    state.counters["mel_ms"] = mel / n;
    state.counters["enc_ms_per_s"] = enc / n / seconds;
    state.counters["dec_ms"] = dec / n;
    state.counters["realtime_x"] = seconds * 1000.0 / ((mel + enc + dec) / n);
    state.counters["enc_GFLOP"] = flop * 1e-9;
    state.counters["enc_GFLOPs"] = flop * 1e-9 / (enc / n / 1000.0);
    state.counters["tokens"] = ravlin_n_tokens(session);
}

// A run of the model in `file` over range(0) seconds of audio (range(1)
// threads); `flop` gives one pass's work over its mel frames.
void time_gigaam(benchmark::State& state, const ModelFile& file, double (*flop_of)(const gg::GigaamHParams&, int)) {
    Engine e(state, file.path(), static_cast<int>(state.range(1)));
    if (!e.session) return;
    const std::vector<float> pcm = tone_audio(static_cast<double>(state.range(0)));
    const gg::GigaamHParams& hp = static_cast<const gg::GigaamModel*>(e.model)->hp;
    const double flop = gigaam_run_flop(hp, pcm.size(), flop_of);
    time_runs(state, e.session, pcm, flop);
}

void BM_GigaamConformerRnnt(benchmark::State& state) { time_gigaam(state, gigaam_file(), encoder_flop); }
BENCHMARK(BM_GigaamConformerRnnt)->Args({30, 8})->Args({600, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GigaamZapformerRnnt(benchmark::State& state) { time_gigaam(state, zapformer_file(), zapformer_flop); }
BENCHMARK(BM_GigaamZapformerRnnt)->Args({30, 8})->Args({600, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Zapformer's rotations alone: one stage's 2·H vectors of Q turned by
// their Q x Q matrices over 625 frames, as the encoder computes them, on
// range(0) threads.
void BM_ZapformerRotation(benchmark::State& state) {
    const int Q = 64, H = 12, T = 625;
    ggml_init_params ip{};
    ip.mem_size = size_t{256} << 20;
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* R = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Q, Q, T);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Q, 2 * H, T);
    const std::vector<float> table = gg::zapformer_rope_values(Q, T, 10000.0f);
    std::memcpy(R->data, table.data(), table.size() * sizeof(float));
    for (int64_t i = 0; i < ggml_nelements(v); ++i) static_cast<float*>(v->data)[i] = 0.01f * static_cast<float>(i % 97);
    ggml_tensor* out = ggml_mul_mat(ctx, R, v);
    ggml_mul_mat_set_prec(out, GGML_PREC_F32);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    for (auto _ : state) ggml_graph_compute_with_ctx(ctx, gf, static_cast<int>(state.range(0)));
    rate(state, "GFLOPs", 2.0 * Q * Q * 2 * H * T);
    ggml_free(ctx);
}
BENCHMARK(BM_ZapformerRotation)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight utterances of 10 s: one padded batch (range(0) 1) or eight single runs (0).
void BM_GigaamBatchOf8(benchmark::State& state) {
    Engine e(state, gigaam_file().path(), 8);
    if (!e.session) return;
    std::vector<std::vector<float>> pcm;
    for (int i = 0; i < 8; ++i) pcm.push_back(tone_audio(10.0, 0.02f + 0.003f * static_cast<float>(i)));
    ravlin::bench::run_utterances(state, e.session, pcm, state.range(0) == 1);
    state.counters["audio_s"] = 80;
}
BENCHMARK(BM_GigaamBatchOf8)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MedAsrCtc(benchmark::State& state) {
    Engine e(state, medasr_file().path(), 8);
    if (!e.session) return;
    const std::vector<float> pcm = tone_audio(static_cast<double>(state.range(0)));
    const ravlin::medasr::MedAsrHParams& hp = static_cast<const ravlin::medasr::MedAsrModel*>(e.model)->hp;
    const int T_mel = static_cast<int>((pcm.size() - hp.win_length) / hp.hop_length + 1);
    time_runs(state, e.session, pcm, medasr_flop(hp, T_mel));
}
BENCHMARK(BM_MedAsrCtc)->Arg(30)->Arg(120)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: ggml's F16 x F32 product on the CPU at the encoder's width.
void BM_F16MatMulRate(benchmark::State& state) {
    rate(state, "GFLOPs", ravlin::bench::time_f16_matmul(state, 768, 3072, state.range(0), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_F16MatMulRate)->Args({625, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
