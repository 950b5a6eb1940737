// SenseVoice at the published small size (50 + 20 SANM blocks of width 512,
// 560-wide LFR frames, 25055 pieces) with random F16 weights through the
// engine on 8 threads: 10 s and 30 s of audio, each reporting the front end,
// the encoder per second of audio with its matrix-multiply rate (GFLOP/s)
// beside ggml's F16 product rate measured by BM_F16MatMulRate in the same
// program, the CTC decode and the realtime factor; and a batch of 8
// utterances of 10 s against the same runs one after another.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "sensevoice_bench_support.h"
#include "arch/sensevoice/sensevoice.h"
#include "encoder_bench.h"
#include "f16_rate.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/temp_model_file.h"
#include "ravlin.h"
#include "sanm_bench.h"

namespace {

using namespace ravlin::bench::sensevoice_setup;

namespace fx = ravlin::fixtures;
namespace sv = ravlin::sensevoice;

// The generated model on 8 threads.
struct Engine : ravlin::bench::Engine {
    explicit Engine(benchmark::State& state) : ravlin::bench::Engine(state, model_file().path(), 8) {}
};

using ravlin::bench::tone_audio;

void BM_SenseVoiceSmall(benchmark::State& state) {
    Engine e(state);
    if (!e.session) return;
    const std::vector<float> pcm = tone_audio(static_cast<double>(state.range(0)));
    const double seconds = static_cast<double>(pcm.size()) / 16000.0;
    const auto& hp = static_cast<const sv::SenseVoiceModel*>(e.model)->hp;
    const int n_frames = static_cast<int>((pcm.size() - hp.fe.win_length) / hp.fe.hop_length + 1);
    const double L = (n_frames + hp.fe.lfr_n - 1) / hp.fe.lfr_n + sv::k_prefix_frames;
    const ravlin::bench::StageTotals s = ravlin::bench::timed_runs(state, e.session, pcm);
    if (!s.ok) return;
    const double n = static_cast<double>(state.iterations()), mel = s.mel, enc = s.enc, dec = s.dec;
    const double flop = encoder_flop(hp, L);
    state.counters["mel_ms"] = mel / n;
    state.counters["enc_ms_per_s"] = enc / n / seconds;
    state.counters["enc_GFLOPs"] = flop * 1e-9 / (enc / n / 1000.0);
    state.counters["ctc_ms"] = dec / n;
    state.counters["realtime_x"] = seconds * 1000.0 / ((mel + enc + dec) / n);
    state.counters["tokens"] = ravlin_n_tokens(e.session);
}
BENCHMARK(BM_SenseVoiceSmall)->Arg(10)->Arg(30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight utterances of 10 s: one batch graph (range(0) 1) or eight single runs (0).
void BM_SenseVoiceBatchOf8(benchmark::State& state) {
    Engine e(state);
    if (!e.session) return;
    std::vector<std::vector<float>> pcm;
    for (int i = 0; i < 8; ++i) pcm.push_back(tone_audio(10.0 - 0.1 * i, 0.02f + 0.003f * static_cast<float>(i)));
    ravlin::bench::run_utterances(state, e.session, pcm, state.range(0) == 1);
    state.counters["audio_s"] = 79.2;
}
BENCHMARK(BM_SenseVoiceBatchOf8)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: ggml's F16 x F32 product on the CPU at the encoder's width.
void BM_F16MatMulRate(benchmark::State& state) {
    ravlin::bench::rate(state, "GFLOPs",
                        ravlin::bench::time_f16_matmul(state, 512, 2048, state.range(0), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_F16MatMulRate)->Args({504, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
