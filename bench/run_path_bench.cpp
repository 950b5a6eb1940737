// Per-call costs on the run path: the repetition stop check that runs after
// every decoded token, the control-token scan of prompting text, and the
// streaming text policy applied after every feed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/repetition_guard.h"
#include "core/session.h"
#include "core/stream.h"
#include "prompting/prompting.h"
#include "tokenizer/tokenizer.h"

namespace {

std::vector<int32_t> random_ids(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(0, 50000);
    std::vector<int32_t> out(n);
    for (auto& v : out) v = d(rng);
    return out;
}

// One stop check on a list that does not repeat (the list is left unchanged).
void BM_StopCheckNoLoop(benchmark::State& state) {
    std::vector<int32_t> list = random_ids(static_cast<size_t>(state.range(0)), 7);
    for (auto _ : state) benchmark::DoNotOptimize(ravlin::stop_on_repetition(list, "bench", RAVLIN_LOG_WARN));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StopCheckNoLoop)->RangeMultiplier(4)->Range(64, 4096)->Complexity();

// One stop check on a list whose tail nearly loops: every block length
// compares far before its mismatch.
void BM_StopCheckNearLoop(benchmark::State& state) {
    std::vector<int32_t> list(static_cast<size_t>(state.range(0)), 5);
    list[list.size() - 63] = 6;  // breaks every candidate just inside its window; the list stays as it is
    for (auto _ : state) benchmark::DoNotOptimize(ravlin::stop_on_repetition(list, "bench", RAVLIN_LOG_WARN));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StopCheckNearLoop)->RangeMultiplier(4)->Range(256, 4096)->Complexity();

// The control-token scan of a text full of '<' and '[' candidates.
void BM_CheckPlainText(benchmark::State& state) {
    const ravlin::Tokenizer tok;
    std::string text;
    while (text.size() < static_cast<size_t>(state.range(0))) text += "a <b> c [d] <<e ";
    for (auto _ : state)
        benchmark::DoNotOptimize(ravlin::prompting::check_plain_text(tok, text, "prompt"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckPlainText)->RangeMultiplier(8)->Range(1 << 10, 1 << 16)->Complexity();

// The agreement rule over three texts after one feed, at a given text length.
void BM_StreamTextPolicy(benchmark::State& state) {
    ravlin_session s;
    const std::string base(static_cast<size_t>(state.range(0)), 'w');
    s.stream.has_text = 1;
    int i = 0;
    for (auto _ : state) {
        s.text = base + std::to_string(i++ % 10);
        benchmark::DoNotOptimize(ravlin::apply_stream_text_policy(s, false));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StreamTextPolicy)->RangeMultiplier(8)->Range(64, 1 << 15)->Complexity();

}  // namespace

BENCHMARK_MAIN();
