// Front-end throughput on 10 minutes of 16 kHz audio, in frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "frontend/mel.h"

namespace {

// The static vector is filled on the first call and shared by later ones: 16000 * 600 = 9,600,000
// samples. The fixed seed gives each run the same noise. Callers fetch it before their timing
// loop, so building it is not measured.
const std::vector<float>& ten_minutes() {
    static const std::vector<float> audio = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 0.1f);
        std::vector<float> x(16000 * 600);
        for (size_t i = 0; i < x.size(); ++i) x[i] = g(rng) + 0.3f * static_cast<float>(std::sin(0.05 * i));
        return x;
    }();
    return audio;
}

ravlin::MelConfig power_of_two_config() {
    ravlin::MelConfig c;  // 512-point FFT, 128 mels, zero padding, per-feature
    c.pad_mode = "constant";
    return c;
}

// 400 = 16 * 25 is not a power of two, so the transform also needs radix-5 steps, unlike the
// 512-point case.
ravlin::MelConfig mixed_radix_config() {
    ravlin::MelConfig c;  // 400-point FFT, 80 mels, reflect padding, log10 clamp
    c.n_fft = 400;
    c.num_mels = 80;
    c.pre_emphasis = 0;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

// The front end is built outside the loop, so only compute() is timed, and `out` keeps its storage
// between iterations.
void run_mel(benchmark::State& state, const ravlin::MelConfig& cfg) {
    const ravlin::MelFrontend fe(cfg);
    const auto& x = ten_minutes();
    const int threads = static_cast<int>(state.range(0));
    std::vector<float> out;
    int mels = 0, frames = 0;
    for (auto _ : state) {
        if (fe.compute(x.data(), x.size(), out, mels, frames, threads) != 0) state.SkipWithError("compute failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(fe.n_frames_for(x.size())) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_LogMel_PowerOfTwo(benchmark::State& state) { run_mel(state, power_of_two_config()); }
void BM_LogMel_MixedRadix(benchmark::State& state) { run_mel(state, mixed_radix_config()); }
// The argument is the thread count. Real time is needed because CPU time of the main thread would
// miss work done on other threads.
BENCHMARK(BM_LogMel_PowerOfTwo)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogMel_MixedRadix)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KaldiFbank(benchmark::State& state) {
    ravlin::KaldiFbankParams p;
    p.lfr_m = 7;
    p.lfr_n = 6;
    p.feat_dim = 560;
    p.upscale_samples = true;
    const ravlin::KaldiFbankFrontend fe(p);
    const auto& x = ten_minutes();
    std::vector<float> out;
    for (auto _ : state) benchmark::DoNotOptimize(fe.compute(x.data(), x.size(), out));
    // Counts frames before low-frame-rate stacking: (9,600,000 - 400) / 160 + 1 = 59,998 with
    // integer division. Dividing by lfr_n as well would make the rate incomparable with the mel
    // benchmarks.
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>((x.size() - 400) / 160 + 1) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KaldiFbank)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
