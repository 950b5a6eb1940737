// Pieces the benchmarks of the encoder families (GigaAM, MedASR, SenseVoice)
// share: a loaded model with one session, a test tone, the front-end, encoder
// and decode totals of timed runs, eight utterances batched or one by one,
// and rates in GFLOP per second.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ravlin.h"

namespace ravlin::bench {

// Warnings and errors to stderr, nothing else.
inline void quiet_log(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_WARN || level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

// `flop` per iteration as a rate counter `name` in GFLOP/s.
inline void rate(benchmark::State& state, const char* name, double flop) {
    state.counters[name] =
        benchmark::Counter(flop * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Session of a loaded model on `threads`; null after a skip.
struct Engine {
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    Engine(benchmark::State& state, const std::string& path, int threads) {
        ravlin_log_set(quiet_log, nullptr);
        if (ravlin_model_load_file(path.c_str(), nullptr, &model) != RAVLIN_OK) {
            state.SkipWithError("load failed");
            return;
        }
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        ravlin_session_init(model, &sp, &session);
    }
    ~Engine() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// `seconds` of a sine at 16 kHz, `step` radians a sample.
inline std::vector<float> tone_audio(double seconds, float step = 0.031f) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

// Sums of the front-end, encoder and decode times (ms) of one `ravlin_run` of
// `pcm` per iteration; `ok` false after a skip.
struct StageTotals {
    double mel = 0, enc = 0, dec = 0;
    bool ok = false;
};
inline StageTotals timed_runs(benchmark::State& state, ravlin_session* session, const std::vector<float>& pcm) {
    StageTotals s;
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    for (auto _ : state) {
        if (ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            return s;
        }
        ravlin_timings t{};
        t.struct_size = sizeof t;
        ravlin_get_timings(session, &t);
        s.mel += t.mel_ms, s.enc += t.encode_ms, s.dec += t.decode_ms;
    }
    s.ok = true;
    return s;
}

// The utterances in one `ravlin_run_batch` (batched) or one `ravlin_run` each,
// once per iteration.
inline void run_utterances(benchmark::State& state, ravlin_session* session, const std::vector<std::vector<float>>& pcm,
                           bool batched) {
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& p : pcm) ptrs.push_back(p.data()), counts.push_back(static_cast<int>(p.size()));
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    for (auto _ : state) {
        if (batched) {
            ravlin_run_batch(session, ptrs.data(), counts.data(), static_cast<int>(pcm.size()), &rp);
        } else {
            for (const auto& p : pcm) ravlin_run(session, p.data(), static_cast<int>(p.size()), &rp);
        }
    }
}

}  // namespace ravlin::bench
