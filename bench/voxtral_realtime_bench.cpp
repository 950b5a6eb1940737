// Voxtral Realtime at the mini 4b variant's scale with random weights
// (encoder 32 x 1280, 32 heads of 64, FFN 5120, 128 mels, window 750;
// decoder 30 x 3072, 32/8 heads of 128, FFN 8192, vocabulary 131072, ada
// projections of 32), every matrix Q8_0 (RAVLIN_BENCH_F16=1 asks for F16),
// loaded from a generated file through the C interface, on 8 threads
// (RAVLIN_BENCH_THREADS overrides).
//   f16_matmul     ggml's F16 x F32 matrix multiply on this CPU: the practical limit;
//   offline/k      one `ravlin_run` of 30 s with k drafts per verify run (0:
//                  greedy steps): encoder ms per audio second and GFLOP/s,
//                  decoder ms per token, graph runs and ids committed per run,
//                  realtime factor of the whole run;
//   stream         a 5-min stream fed one second at a time (a processing pass
//                  per second, the model's default delay): ms per pass, the
//                  stage times of the stream, realtime factor;
//   batch          eight 10 s utterances through `ravlin_run_batch` against
//                  the same eight run one by one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm_bench.h"
#include "f16_rate.h"
#include "fixtures/voxtral_fixture.h"
#include "ravlin.h"
#include "voxtral_realtime_bench_support.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;

namespace {

const int k_threads = ravlin::bench::bench_threads();

ravlin::bench::GeneratedModel& model() {
    static ravlin::bench::GeneratedModel m("voxtral_realtime_bench.gguf", k_threads, [](fx::GgufWriter& w) {
        const char* f16 = std::getenv("RAVLIN_BENCH_F16");
        ravlin::bench::voxtral_realtime_setup::write_model(w, f16 && *f16 == '1' ? GGML_TYPE_F16 : GGML_TYPE_Q8_0);
    });
    return m;
}
const vr::HParams& hp() { return dynamic_cast<const vr::Model&>(*model().model).hparams; }
vr::Session& session() { return dynamic_cast<vr::Session&>(*model().session); }

double g_f16_gflops = 0.0;

void f16_matmul(benchmark::State& state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double flop = ravlin::bench::time_f16_matmul(state, 1280, 5120, 1500, k_threads);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_f16_gflops = flop * static_cast<double>(state.iterations()) / s * 1e-9;
    state.counters["GFLOP_s"] = g_f16_gflops;
}

using ravlin::bench::voxtral_realtime_setup::encoder_flops;

void offline(benchmark::State& state) {
    if (!model().session) {
        state.SkipWithError("model load failed");
        return;
    }
    const double seconds = 30.0;
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.spec_k_drafts = static_cast<int32_t>(state.range(0));
    double wall = 0, enc = 0, dec = 0, runs = 0, committed = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const ravlin_status st = ravlin_run(model().session, pcm.data(), static_cast<int>(pcm.size()), &p);
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK) {
            state.SkipWithError(ravlin_status_string(st));
            return;
        }
        enc += static_cast<double>(session().encode_us) * 1e-3;
        dec += static_cast<double>(session().decode_us) * 1e-3;
        runs += session().decode_runs;
        committed += session().decode_committed;
    }
    const double n = static_cast<double>(state.iterations());
    const double n_audio = static_cast<double>(session().enc_out.size() / static_cast<size_t>(hp().decoder.hidden_size)) -
                           static_cast<double>(state.range(0));  // without the draft padding rows
    state.counters["encoder_ms_per_audio_s"] = enc / n / seconds;
    state.counters["encoder_GFLOP_s"] = encoder_flops(hp(), n_audio) / (enc / n * 1e-3) * 1e-9;
    state.counters["decode_ms_per_token"] = dec / (committed + n);
    state.counters["graph_runs"] = runs / n;
    state.counters["tokens_per_run"] = runs ? committed / runs : 0.0;
    state.counters["realtime_factor"] = wall / n / (seconds * 1e3);
    state.counters["f16_peak_GFLOP_s"] = g_f16_gflops;
    state.counters["threads"] = k_threads;
}

void stream(benchmark::State& state) {
    if (!model().session) {
        state.SkipWithError("model load failed");
        return;
    }
    const double seconds = 300.0;
    const int chunk = 16000;
    const std::vector<float> pcm = ravlin::bench::speech_audio(seconds);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    double wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ravlin_status st = ravlin_stream_begin(model().session, &p, &sp);
        for (size_t at = 0; st == RAVLIN_OK && at < pcm.size(); at += chunk) {
            ravlin_stream_update u;
            ravlin_stream_update_init(&u);
            st = ravlin_stream_feed(model().session, pcm.data() + at,
                                    static_cast<int32_t>(std::min<size_t>(chunk, pcm.size() - at)), &u);
        }
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        if (st == RAVLIN_OK) st = ravlin_stream_finalize(model().session, &u);
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (st != RAVLIN_OK) {
            state.SkipWithError(ravlin_status_string(st));
            return;
        }
    }
    const double n = static_cast<double>(state.iterations()), passes = seconds;
    const vr::Session& s = session();
    state.counters["ms_per_pass"] = wall / n / passes;
    state.counters["mel_ms"] = static_cast<double>(s.stream_mel_us) * 1e-3;
    state.counters["conv_ms"] = static_cast<double>(s.conv_us) * 1e-3;
    state.counters["encoder_ms"] = static_cast<double>(s.enc_us) * 1e-3;
    state.counters["encoder_compute_ms"] = static_cast<double>(s.enc_compute_us) * 1e-3;
    state.counters["decoder_ms"] = static_cast<double>(s.dec_us) * 1e-3;
    state.counters["realtime_factor"] = wall / n / (seconds * 1e3);
    state.counters["threads"] = k_threads;
}

double g_serial_ms = 0.0;

void batch(benchmark::State& state, bool batched) {
    ravlin::bench::batch_of_eight(state, model().session, batched, g_serial_ms);
}

}  // namespace

BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(offline)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(stream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(batch, 8x10s_serial, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(batch, 8x10s_batched, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
