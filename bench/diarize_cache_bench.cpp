// Host side of one diarizer chunk step at real sizes: the FIFO and speaker-cache
// update with its compression, which every chunk of a stream runs once its
// cache is full (width 512, 4 speakers).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_cache.h"
#include "arch/sortformer/sortformer_cache.h"

namespace {

constexpr int32_t kD = 512, kSpk = 4;

// Speakers taking turns in runs of 40 frames with noisy probabilities.
std::vector<float> turn_preds(int64_t first, int64_t rows, std::mt19937& rng) {
    std::uniform_real_distribution<float> noise(0.0f, 0.15f);
    std::vector<float> p(size_t(rows) * kSpk);
    for (int64_t r = 0; r < rows; ++r)
        for (int32_t s = 0; s < kSpk; ++s)
            p[size_t(r) * kSpk + s] = ((first + r) / 40 % (kSpk + 1) == s ? 0.8f : 0.05f) + noise(rng);
    return p;
}

// Runs chunk steps of `core` frames (one context frame at each end) until the
// cache is full, then times one step per iteration. The step predictions come
// from a few prepared sequences long enough for any step.
template <typename State, typename Step>
void run_steps(benchmark::State& state, State& st, int32_t core, int32_t max_rows, Step step) {
    std::mt19937 rng(5);
    std::vector<float> embs(size_t(core + 2) * kD);
    for (float& x : embs) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    std::vector<std::vector<float>> preds;
    for (int k = 0; k < 8; ++k) preds.push_back(turn_preds(int64_t(k) * 37, max_rows, rng));
    size_t next = 0;
    const auto one = [&] { step(embs, core + 2, preds[next++ % preds.size()]); };
    for (int i = 0; i < 4; ++i) one();
    for (auto _ : state) {
        one();
        benchmark::DoNotOptimize(st.spkcache.data());
    }
    state.counters["compressions"] = double(st.compress_count);
    state.counters["frames/s"] = benchmark::Counter(double(core) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Sortformer defaults: chunks of 188, no FIFO, cache 188 (compressed every step).
void BM_SortformerCacheStep(benchmark::State& state) {
    ravlin::sortformer::SortformerStreamParams p;
    ravlin::sortformer::SortformerStreamState st;
    st.mean_sil_emb.assign(kD, 0.0f);
    run_steps(state, st, p.chunk_len, p.spkcache_len + p.fifo_len + p.spkcache_update_period + p.chunk_len + 2, [&](const std::vector<float>& embs, int32_t n, const std::vector<float>& preds) {
        ravlin::sortformer::streaming_update_sync(st, p, kSpk, kD, embs, n, preds, 0, 1, 1);
    });
}
BENCHMARK(BM_SortformerCacheStep)->Unit(benchmark::kMicrosecond);

// Nemotron-3 presets "very_high_latency" (chunks of 340) and "ultra_low_latency" (chunks of 3).
void BM_Nemotron3CacheStep(benchmark::State& state) {
    ravlin::nemotron3_diar::StreamParams p;
    const auto& row = ravlin::nemotron3_diar::k_presets[state.range(0)];
    p.chunk_len = row.chunk_len;
    p.fifo_len = row.fifo_len;
    p.spkcache_len = row.spkcache_len;
    p.spkcache_update_period = row.spkcache_update_period;
    ravlin::nemotron3_diar::StreamState st;
    const std::vector<float> sil(kD, 0.0f);
    state.SetLabel(row.name);
    run_steps(state, st, p.chunk_len, p.spkcache_len + p.fifo_len + p.spkcache_update_period + p.chunk_len + 2, [&](const std::vector<float>& embs, int32_t n, const std::vector<float>& preds) {
        ravlin::nemotron3_diar::streaming_update(st, p, kSpk, kD, embs, n, preds, 1, 1, sil);
    });
}
BENCHMARK(BM_Nemotron3CacheStep)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
