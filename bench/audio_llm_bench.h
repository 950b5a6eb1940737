// Pieces the audio-language-model benchmarks share: the thread count, a
// generated model loaded through the C interface with one session,
// speech-like audio, the stage totals of a run, ggml's F16 product rate and
// eight 10 s utterances run batched against one by one.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "f16_rate.h"
#include "fixtures/temp_model_file.h"
#include "ravlin.h"
#include "runtime/stage_clock.h"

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

// A model file written by `write` to the temporary directory, loaded, with
// one session of `threads`; `session` stays null when anything failed.
class GeneratedModel {
public:
    template <typename Write>
    GeneratedModel(const char* name, int threads, Write&& write)
        : file_(std::make_unique<fixtures::TempModelFile>(name, std::forward<Write>(write))) {
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        if (ravlin_model_load_file(file_->path().c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        if (ravlin_session_init(model, &sp, &session) != RAVLIN_OK) session = nullptr;
    }
    ~GeneratedModel() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    GeneratedModel(const GeneratedModel&) = delete;
    GeneratedModel& operator=(const GeneratedModel&) = delete;

    // True with a session; else `state` is skipped with "model load failed".
    bool ready(benchmark::State& state) const {
        if (session) return true;
        state.SkipWithError("model load failed");
        return false;
    }

    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

private:
    std::unique_ptr<fixtures::TempModelFile> file_;
};

// Speech-like audio: a gliding tone with a syllable envelope.
inline std::vector<float> speech_audio(double seconds, double base = 180.0) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[i] = static_cast<float>(0.2 * env * std::sin(2.0 * M_PI * (base + 40.0 * std::sin(t)) * t));
    }
    return x;
}

// Milliseconds of a stage: build, allocation, compute and read-back.
inline double stage_ms(const StageClock& c, Stage st) {
    double sum = 0;
    for (Phase p : {Phase::build, Phase::alloc, Phase::compute, Phase::read}) sum += c.at(st, p).ms();
    return sum;
}

// Per-run means of the timed `ravlin_run` calls of a benchmark: wall time and
// the stages of the session's clock (`clock` gives it after each run).
struct RunTimes {
    double wall = 0, encoder = 0, prompt = 0, step = 0;  // ms
    double steps = 0;                                     // step computations
    bool ok = false;                                      // false after a skip
    double encoder_compute = 0;                           // ms: the encoder's compute phase alone
};
template <typename ClockOf>
RunTimes time_runs(benchmark::State& state, ravlin_session* session, const std::vector<float>& pcm,
                   ClockOf&& clock) {
    RunTimes r;
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const ravlin_status st = ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
        r.wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK && st != RAVLIN_ERR_OUTPUT_TRUNCATED && st != RAVLIN_ERR_OUTPUT_REPETITION) {
            state.SkipWithError(ravlin_status_string(st));
            return r;
        }
        const StageClock& c = clock();
        r.encoder += stage_ms(c, Stage::encoder);
        r.encoder_compute += c.at(Stage::encoder, Phase::compute).ms();
        r.prompt += stage_ms(c, Stage::prompt);
        r.step += stage_ms(c, Stage::step);
        r.steps += static_cast<double>(c.at(Stage::step, Phase::compute).count);
    }
    const double n = static_cast<double>(state.iterations());
    r.wall /= n, r.encoder /= n, r.prompt /= n, r.step /= n, r.steps /= n, r.encoder_compute /= n;
    r.ok = true;
    return r;
}

// The counters of a run of `seconds` of audio: encoder ms per audio second
// with its GFLOP/s (`encoder_flop` over the encoder's compute ms per run),
// audio positions, prefill ms, decode ms per token, tokens, realtime factor,
// ggml's F16 rate and the threads.
// The encoder counters of a run of `seconds` of audio: encoder ms per audio
// second with its GFLOP/s (`encoder_flop` over the encoder's compute ms per
// run), realtime factor, ggml's F16 rate and the threads.
inline void encoder_run_counters(benchmark::State& state, const RunTimes& r, double seconds, double encoder_flop,
                                 double encoder_compute_ms, double f16_gflops, int threads) {
    state.counters["encoder_ms_per_audio_s"] = r.encoder / seconds;
    state.counters["encoder_GFLOP_s"] = encoder_compute_ms > 0 ? encoder_flop / (encoder_compute_ms * 1e-3) * 1e-9 : 0.0;
    state.counters["realtime_factor"] = r.wall / (seconds * 1e3);
    state.counters["f16_peak_GFLOP_s"] = f16_gflops;
    state.counters["threads"] = threads;
}

inline void run_counters(benchmark::State& state, const RunTimes& r, double seconds, double encoder_flop,
                         double encoder_compute_ms, double audio_positions, double f16_gflops, int threads) {
    encoder_run_counters(state, r, seconds, encoder_flop, encoder_compute_ms, f16_gflops, threads);
    state.counters["audio_positions"] = audio_positions;
    state.counters["prefill_ms"] = r.prompt;
    state.counters["decode_ms_per_token"] = r.steps > 0 ? r.step / r.steps : 0.0;
    state.counters["tokens"] = r.steps + 1;
}

// Counters of eight 10 s utterances taking `per_ms` in all: the serial run
// (first) records its time, the batched one reports its speed-up over it.
inline void batch_counters(benchmark::State& state, double per_ms, bool batched, double& serial_ms) {
    state.counters["ms_per_utterance"] = per_ms / 8;
    state.counters["realtime_factor"] = per_ms / 80e3;
    if (!batched) serial_ms = per_ms;
    if (batched && serial_ms > 0) state.counters["speedup_over_serial"] = serial_ms / per_ms;
}

// ggml's F16 product rate on `threads`: a K x N weight times M columns.
inline double f16_rate(benchmark::State& state, int threads, int64_t K, int64_t N, int64_t M) {
    const auto t0 = std::chrono::steady_clock::now();
    const double flop = time_f16_matmul(state, K, N, M, threads);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double gflops = flop * static_cast<double>(state.iterations()) / s * 1e-9;
    state.counters["GFLOP_s"] = gflops;
    return gflops;
}

// The same for a 1024 x 3072 weight times 512 columns.
inline double f16_rate(benchmark::State& state, int threads) { return f16_rate(state, threads, 1024, 3072, 512); }

// The counters of a run benchmark from its per-run means `r` over `seconds`
// of audio: encoder ms per audio second, prefill ms, decode ms per token,
// tokens, realtime factor, and beside them the F16 product rate and the
// thread count.
inline void run_counters(benchmark::State& state, const RunTimes& r, double seconds, double f16_gflops, int threads) {
    state.counters["encoder_ms_per_audio_s"] = r.encoder / seconds;
    state.counters["prefill_ms"] = r.prompt;
    state.counters["decode_ms_per_token"] = r.steps > 0 ? r.step / r.steps : 0.0;
    state.counters["tokens"] = r.steps + 1;
    state.counters["realtime_factor"] = r.wall / (seconds * 1e3);
    state.counters["f16_peak_GFLOP_s"] = f16_gflops;
    state.counters["threads"] = threads;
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
    for (int i = 0; i < 8; ++i) pcm.push_back(speech_audio(10.0, 150.0 + 15.0 * i));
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
    batch_counters(state, wall / static_cast<double>(state.iterations()), batched, serial_ms);
}

}  // namespace ravlin::bench

// The benchmarks of an audio-language-model file with its `f16_matmul` and
// `run`: ggml's F16 rate, `run` over `short_s` and `long_s` seconds, and eight
// 10 s utterances through `session` one by one, then batched; then main.
#define RAVLIN_AUDIO_LLM_BENCHMARKS(session, short_s, long_s)                                                \
    namespace {                                                                                              \
    double g_batch_serial_ms = 0.0;                                                                          \
    void batch(benchmark::State& state, bool batched) {                                                      \
        ravlin::bench::batch_of_eight(state, session, batched, g_batch_serial_ms);                           \
    }                                                                                                        \
    }                                                                                                        \
    BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();                                     \
    BENCHMARK(run)->Arg(short_s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();               \
    BENCHMARK(run)->Arg(long_s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();                \
    BENCHMARK_CAPTURE(batch, 8x10s_serial, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(batch, 8x10s_batched, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_MAIN()
