// What the audio-language-model benchmarks share: the thread count, a model
// generated into a temporary file and loaded once through the C interface
// with one session, speech-like audio, and eight 10 s utterances run batched
// against one by one.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "f16_rate.h"
#include "fixtures/gguf_writer.h"
#include "ravlin.h"

namespace ravlin::bench {

// A positive integer from the environment, else `fallback`.
inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// 8 threads unless RAVLIN_BENCH_THREADS says otherwise (a machine shared with
// other work: ggml's per-node barriers stall when threads lose their cores).
inline int bench_threads() { return env_int("RAVLIN_BENCH_THREADS", 8); }

// The model `write` generates, loaded once, with one session of `threads`.
class GeneratedModel {
public:
    GeneratedModel(const char* tag, const std::function<void(fixtures::GgufWriter&)>& write, int threads) {
        path_ = std::filesystem::temp_directory_path() / (std::string(tag) + "_" + std::to_string(::getpid()) + ".gguf");
        {
            fixtures::GgufWriter w;
            write(w);
            w.write(path_.string());
        }
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        if (ravlin_model_load_file(path_.c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        if (ravlin_session_init(model, &sp, &session) != RAVLIN_OK) session = nullptr;
    }
    ~GeneratedModel() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    GeneratedModel(const GeneratedModel&) = delete;
    GeneratedModel& operator=(const GeneratedModel&) = delete;

    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

private:
    std::filesystem::path path_;
};

// Speech-like audio: a gliding tone with a syllable envelope.
inline std::vector<float> speech_like(double seconds, double base = 180.0) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[i] = static_cast<float>(0.2 * env * std::sin(2.0 * M_PI * (base + 40.0 * std::sin(t)) * t));
    }
    return x;
}

// ggml's F16 product rate on `threads` (a 1024 x 3072 weight times 512 columns).
inline double f16_rate(benchmark::State& state, int threads) {
    const auto t0 = std::chrono::steady_clock::now();
    const double flop = time_f16_matmul(state, 1024, 3072, 512, threads);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gflops = flop * static_cast<double>(state.iterations()) / s * 1e-9;
    state.counters["GFLOP_s"] = gflops;
    return gflops;
}

// Eight 10 s utterances through `ravlin_run_batch` (batched) or `ravlin_run`
// one by one, on `session`; the serial time of an earlier call gives the speedup.
inline void batch_of_eight(benchmark::State& state, ravlin_session* session, bool batched, double& serial_ms) {
    if (!session) {
        state.SkipWithError("model load failed");
        return;
    }
    std::vector<std::vector<float>> pcm;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (int i = 0; i < 8; ++i) pcm.push_back(speech_like(10.0, 150.0 + 15.0 * i));
    for (const auto& x : pcm) ptrs.push_back(x.data()), counts.push_back(static_cast<int>(x.size()));
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ravlin_status st = RAVLIN_OK;
        if (batched) {
            st = ravlin_run_batch(session, ptrs.data(), counts.data(), 8, &p);
        } else {
            for (size_t i = 0; i < pcm.size(); ++i) ravlin_run(session, ptrs[i], counts[i], &p);  // 18 and 19 are answers too
        }
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK) {
            state.SkipWithError(ravlin_status_string(st));
            return;
        }
    }
    const double per = wall / static_cast<double>(state.iterations());
    state.counters["ms_per_utterance"] = per / 8;
    state.counters["realtime_factor"] = per / 80e3;
    if (!batched) serial_ms = per;
    if (batched && serial_ms > 0) state.counters["speedup_over_serial"] = serial_ms / per;
}

}  // namespace ravlin::bench
