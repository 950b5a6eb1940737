// Granite encoder inputs on 30 s and 5 min of 16 kHz audio: the paired log-mel
// rows of Granite Speech and NAR, and the padded, delta-stacked rows of the CTC
// family, next to the bare log-mel computation they are built on (the limit).
// Counter: milliseconds per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "frontend/mel.h"

namespace {

// Times three routes from raw audio to encoder input through one shared loop, `run`, so that their
// counters compare directly. `audio` fills a single 300 s buffer with seeded noise plus a sine on
// first use and returns the whole of it; `run` hands the body the first `seconds` x 16000 samples,
// so a registered length must not exceed 300. `sizes` supplies length and thread count in the
// order `run` reads them. Front ends are built before the loop and stay out of the timing.
const std::vector<float>& audio(int seconds) {
    static std::vector<float> x;
    if (x.size() < static_cast<size_t>(16000) * seconds) {
        std::mt19937 rng(1);
        std::normal_distribution<float> g(0.0f, 0.1f);
        x.resize(static_cast<size_t>(16000) * 300);
        for (size_t i = 0; i < x.size(); ++i) x[i] = g(rng) + 0.3f * static_cast<float>(std::sin(0.05 * i));
    }
    return x;
}

// 80 mels of 25 ms Hann windows every 10 ms, normalised per utterance.
ravlin::MelConfig granite_config(const char* window) {
    ravlin::MelConfig c;
    c.num_mels = 80;
    c.n_fft = 512;
    c.win_length = 400;
    c.hop_length = 160;
    c.pre_emphasis = 0.0f;
    // The window is the one setting that varies: the stacked CTC rows ask for `hann_periodic`, the
    // other two benchmarks for `hann`. Keeping the rest equal is what makes the timings
    // comparable.
    c.window = window;
    c.normalize = "per_utterance";
    return c;
}

ravlin::granite5_ctc::Granite5CtcHParams ctc_hparams() {
    ravlin::granite5_ctc::Granite5CtcHParams hp;
    hp.num_mels = 80;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.stack_factor = 2;
    hp.deltas = true;
    // Follows from the fields above: 80 mels, doubled by the deltas, doubled again by stacking
    // pairs, 80 x 2 x 2 = 320. Change them together.
    hp.input_dim = 320;
    return hp;
}

// `body` takes the samples, their count and the thread count, and returns true on success. The
// counter is an inverted rate: ten iterations over 30 s of audio taking 0.6 s give 0.3 / 0.6 =
// 0.5, inverted to 2 ms per audio second.
template <typename Body>
void run(benchmark::State& state, Body body) {
    const int seconds = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const std::vector<float>& x = audio(seconds);
    const int64_t n = int64_t{16000} * seconds;
    for (auto _ : state)
        if (!body(x.data(), n, threads)) state.SkipWithError("front end failed");
    // Wall seconds per thousand audio seconds: milliseconds per audio second.
    state.counters["ms_per_audio_s"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations() / 1000.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LogMelLimit(benchmark::State& state) {
    const ravlin::MelFrontend fe(granite_config("hann"));
    // Declared outside the lambda so that its storage can be reused from one iteration to the
    // next.
    std::vector<float> out;
    run(state, [&](const float* x, int64_t n, int threads) {
        int mels = 0, frames = 0;
        const bool ok = fe.compute(x, static_cast<uint64_t>(n), out, mels, frames, threads) == 0;
        benchmark::DoNotOptimize(out.data());
        return ok;
    });
}

void BM_GranitePairedRows(benchmark::State& state) {
    const ravlin::MelFrontend fe(granite_config("hann"));
    std::vector<float> rows;
    run(state, [&](const float* x, int64_t n, int threads) {
        int32_t frames = 0;
        const bool ok = ravlin::granite::compute_mel_encoder_input(fe, x, n, threads, rows, frames) == RAVLIN_OK;
        benchmark::DoNotOptimize(rows.data());
        return ok;
    });
}

void BM_Granite5CtcStackedRows(benchmark::State& state) {
    const ravlin::MelFrontend fe(granite_config("hann_periodic"));
    const auto hp = ctc_hparams();
    std::vector<float> rows;
    run(state, [&](const float* x, int64_t n, int threads) {
        int32_t frames = 0;
        const bool ok =
            ravlin::granite5_ctc::compute_encoder_input(fe, hp, x, n, threads, rows, frames) == RAVLIN_OK;
        benchmark::DoNotOptimize(rows.data());
        return ok;
    });
}

// Registers 30/1, 30/8, 300/1 and 300/8. Real time is needed because the main thread's CPU time
// would leave out work done on other threads.
void sizes(benchmark::internal::Benchmark* b) {
    for (int seconds : {30, 300})
        for (int threads : {1, 8}) b->Args({seconds, threads});
    b->ArgNames({"seconds", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LogMelLimit)->Apply(sizes);
BENCHMARK(BM_GranitePairedRows)->Apply(sizes);
BENCHMARK(BM_Granite5CtcStackedRows)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
