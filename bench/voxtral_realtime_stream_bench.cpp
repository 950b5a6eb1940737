// Voxtral Realtime live streaming at the mini 4b variant's scale with random
// weights (the offline benchmark's model: every matrix Q8_0, or F16 with
// RAVLIN_BENCH_F16=1), loaded through the C interface, on 8 threads
// (RAVLIN_BENCH_THREADS overrides).
//   f16_matmul  ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   stream      5 minutes of audio (RAVLIN_BENCH_STREAM_S overrides) fed one
//               second at a time at the default 1000 ms interval, then
//               finalized: ms per pass, realtime factor, the encoder's
//               compute GFLOP/s (chunks through the KV ring) and ms per
//               decoder token; the stage timing line is printed as the
//               stream logs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm_bench.h"
#include "f16_rate.h"
#include "fixtures/voxtral_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;

namespace {

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("voxtral_realtime_stream_bench.gguf", k_threads, [](fx::GgufWriter& w) {
        fx::VoxtralRealtimeTensors t;
        const char* f16 = std::getenv("RAVLIN_BENCH_F16");
        t.matrix_type = f16 && *f16 == '1' ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
        fx::voxtral_realtime_gguf_model(w, fx::VoxtralRealtimeGeometry::mini_4b(), t);
    });
    return m;
}

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double flop = ravlin::bench::time_f16_matmul(state, 1280, 5120, 1500, k_threads);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_f16_gflops = flop * static_cast<double>(state.iterations()) / s * 1e-9;
    state.counters["GFLOP_s"] = g_f16_gflops;
}

// Matrix-multiply work of the encoder blocks over T frames through the ring:
// each frame attends to at most `window` frames.
double encoder_block_flops(const vr::HParams& hp, double T) {
    const double D = hp.encoder.d_model, F = hp.encoder.ffn_dim, W = hp.encoder.sliding_window;
    const double keys = T <= W ? (T + 1) / 2 : W - (W * W - W) / (2 * T);
    return hp.encoder.n_layers * (2.0 * T * (4 * D * D + 3 * D * F) + 4.0 * T * keys * D);
}

// The stream's own timing lines, kept as they are logged.
void keep_timing_lines(ravlin_log_level, const char* text, void* out) {
    if (std::strncmp(text, "[stream-", 8) == 0) static_cast<std::string*>(out)->append(text).append("\n");
}

void stream(benchmark::State& state) {
    if (!model().session) {
        state.SkipWithError("model load failed");
        return;
    }
    ravlin_session* session = model().session;
    const vr::Session& s = dynamic_cast<const vr::Session&>(*session);
    const vr::HParams& hp = dynamic_cast<const vr::Model&>(*model().model).hparams;
    const double seconds = ravlin::bench::env_int("RAVLIN_BENCH_STREAM_S", 300);
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    const int slice = 16000;
    ::setenv("RAVLIN_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
    std::string lines;
    double wall = 0, passes = 0, enc_compute = 0, dec = 0, tokens = 0, frames = 0;
    for (auto _ : state) {
        lines.clear();
        if (ravlin_stream_begin(session, nullptr, nullptr) != RAVLIN_OK) {
            state.SkipWithError("stream_begin failed");
            return;
        }
        ravlin_log_set(keep_timing_lines, &lines);
        const auto t0 = std::chrono::steady_clock::now();
        int n_passes = 0;
        for (size_t at = 0; at < pcm.size(); at += slice) {
            const int n = static_cast<int>(std::min<size_t>(slice, pcm.size() - at));
            const int64_t before = s.processed_mark;
            const int32_t consumed = s.mel_consumed;
            if (ravlin_stream_feed(session, pcm.data() + at, n, nullptr) != RAVLIN_OK) break;
            if (s.mel_consumed != consumed || s.processed_mark != before) ++n_passes;
        }
        const ravlin_status st = ravlin_stream_finalize(session, nullptr);
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ravlin_log_set(nullptr, nullptr);
        if (st != RAVLIN_OK) {
            state.SkipWithError(ravlin_status_string(st));
            return;
        }
        passes += n_passes + 1;
        enc_compute += static_cast<double>(s.enc_compute_us) * 1e-3;
        dec += static_cast<double>(s.dec_us) * 1e-3;
        tokens += s.dec_pos;
        frames += s.enc_frames;
        ravlin_stream_reset(session);
    }
    const double n = static_cast<double>(state.iterations());
    std::printf("%s", lines.c_str());
    state.counters["ms_per_pass"] = wall / passes;
    state.counters["realtime_factor"] = wall / n / (seconds * 1e3);
    state.counters["encoder_GFLOP_s"] = encoder_block_flops(hp, frames / n) / (enc_compute / n * 1e-3) * 1e-9;
    state.counters["decode_ms_per_token"] = dec / tokens;
    state.counters["f16_peak_GFLOP_s"] = g_f16_gflops;
    state.counters["threads"] = k_threads;
}

}  // namespace

BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
