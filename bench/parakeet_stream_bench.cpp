// Parakeet streaming at the default variant's sizes (24 blocks of 1024, 8
// heads, feed-forward 4096, kernel 9, 128 mels; RNN-T predictor 640 x 2,
// joint 640, 1025 tokens) with random F16 weights, through the C interface on
// 8 threads. Each model is written to a temporary file, loaded, run, freed.
//   cache_aware:  chunked_limited (70, 13) with causal convolutions, 30 s fed
//                 in 160 ms slices; counters: steady-state encode and decode ms
//                 per chunk, the encoder's GFLOP/s there, first-chunk latency,
//                 realtime factor.
//   buffered:     chunked_limited_with_rc with (L, C, R) = (70, 13, 13), the
//                 same feed; per-window encode and decode ms, realtime factor.
//   multitalker:  the cache-aware model with speaker kernels and an embedded
//                 diarizer (17 blocks of 512, 18 transformer blocks of 192)
//                 whose head makes 2 speakers active; 10 s, ms per speaker.
//   f16_matmul:   ggml's F16 matrix product on the same threads, the practical
//                 limit of the encoder's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "f16_rate.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "parakeet_bench_support.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

constexpr int kThreads = 8;
constexpr int kSlice = 2560;  // 160 ms

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fx::ParakeetGeometry streaming_geometry(bool buffered) {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::real();
    g.head = "rnnt";
    g.durations.clear();
    g.att_left = 70;
    g.att_right = 13;
    if (buffered) {
        g.style = "chunked_limited_with_rc";
        g.chunk_left_choices = {70};
        g.chunk_chunk_choices = {13};
        g.chunk_right_choices = {13};
    } else {
        g.style = "chunked_limited";
        g.conv_context_left = g.conv_kernel - 1;
        g.conv_context_right = 0;
    }
    return g;
}

// A loaded model file that is removed again with the object.
struct Model {
    std::string path;
    ravlin_session* s = nullptr;
    fx::ParakeetGeometry g;

    Model(const fx::ParakeetGeometry& geometry, bool diarizer) : g(geometry) {
        path = (std::filesystem::temp_directory_path() /
                ("parakeet_stream_bench_" + std::to_string(::getpid()) + ".gguf"))
                   .string();
        {
            fx::ParakeetTensors t;
            t.matrix_type = GGML_TYPE_F16;
            // A blank-leaning joint keeps the token rate nearer speech.
            std::vector<float> bias = fx::random_floats(static_cast<size_t>(g.vocab), 9, 0.1f);
            bias[static_cast<size_t>(g.vocab - 1)] += 2.0f;
            t.values["joint.out.bias"] = bias;
            fx::GgufWriter w;
            if (diarizer) {
                g.spk_kernel_layers = {0};
                g.bg_spk_kernel = true;
                g.diarizer_embedded = true;
            }
            fx::parakeet_gguf_model(w, g, t);
            if (diarizer) {
                fx::SortformerGeometry d = fx::SortformerGeometry::real();
                fx::sortformer_keys(w, d);
                fx::ParakeetTensors enc;
                enc.matrix_type = GGML_TYPE_F16;
                enc.prefix = "sortformer.";
                // A zero head whose bias makes speakers 1 and 2 active everywhere.
                fx::SortformerHeadTensors head;
                head.zero = true;
                head.values["diar.single_spk_head.bias"] = {8, 8, -8, -8};
                fx::sortformer_gguf_tensors(w, d, enc, head);
            }
            w.write(path);
        }
        s = ravlin::bench::open_parakeet(path, kThreads);
    }
    ~Model() {
        ravlin_close(s);
        std::filesystem::remove(path);
    }
};

std::vector<float> audio(double seconds, unsigned seed) { return ravlin::bench::parakeet_audio(seconds, seed); }

// Matrix-product FLOPs of T encoder frames attending to `keys` keys.
double encoder_flops(const fx::ParakeetGeometry& g, double T, double keys) {
    const double d = g.d_model, f = g.d_ff;
    const double per_frame = 2 * (2 * 2 * d * f) + 4 * 2 * d * d + 2 * 2 * d * keys + 2 * d * 2 * d + 2 * d * d;
    return T * g.n_layers * per_frame;
}

ravlin_timings timings(ravlin_session* s) {
    ravlin_timings t;
    ravlin_timings_init(&t);
    ravlin_get_timings(s, &t);
    return t;
}

// Streams `a` in 160 ms slices; per step (a feed that committed more audio)
// its wall, encode and decode milliseconds, the first one apart.
void stream_counters(benchmark::State& state, Model& m, const std::vector<float>& a, double step_frames,
                     double step_keys) {
    double steady_ms = 0, steady_enc = 0, steady_dec = 0, first_ms = 0, total_ms = 0;
    int steps = 0;
    for (auto _ : state) {
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        if (ravlin_stream_begin(m.s, nullptr, &sp) != RAVLIN_OK) {
            state.SkipWithError("begin failed");
            return;
        }
        const auto start = Clock::now();
        int64_t committed = 0;
        int n = 0;
        for (size_t at = 0; at < a.size(); at += kSlice) {
            const ravlin_timings before = timings(m.s);
            const auto t0 = Clock::now();
            ravlin_stream_update u;
            ravlin_stream_update_init(&u);
            const int count = static_cast<int>(std::min<size_t>(kSlice, a.size() - at));
            if (ravlin_stream_feed(m.s, a.data() + at, count, &u) != RAVLIN_OK) {
                state.SkipWithError("feed failed");
                return;
            }
            const double wall = ms_since(t0);
            if (u.committed_ms == committed) continue;
            committed = u.committed_ms;
            const ravlin_timings after = timings(m.s);
            if (n++ == 0) {
                first_ms = wall;
                continue;
            }
            steady_ms += wall;
            steady_enc += after.encode_ms - before.encode_ms;
            steady_dec += after.decode_ms - before.decode_ms;
            ++steps;
        }
        if (ravlin_stream_finalize(m.s, nullptr) != RAVLIN_OK) state.SkipWithError("finalize failed");
        total_ms = ms_since(start);
        ravlin_stream_reset(m.s);
    }
    const double k = std::max(steps, 1);
    state.counters["step_ms"] = steady_ms / k;
    state.counters["enc_ms_per_step"] = steady_enc / k;
    state.counters["dec_ms_per_step"] = steady_dec / k;
    state.counters["enc_GFLOP/s"] = steady_enc > 0 ? encoder_flops(m.g, step_frames, step_keys) * 1e-9 /
                                                         (steady_enc / k / 1000.0)
                                                   : 0;
    state.counters["first_chunk_ms"] = first_ms;
    state.counters["steps"] = steps;
    state.counters["realtime_x"] = static_cast<double>(a.size()) / 16000.0 / (total_ms / 1000.0);
}

void BM_CacheAware(benchmark::State& state) {
    Model m(streaming_geometry(false), false);
    // Later chunks: 14 encoder frames behind 70 cached ones.
    stream_counters(state, m, audio(30.0, 1), 14, 84);
}

void BM_Buffered(benchmark::State& state) {
    Model m(streaming_geometry(true), false);
    // Windows of up to 70 + 13 + 13 frames, each frame over its 96-frame window.
    stream_counters(state, m, audio(30.0, 1), 96, 96);
}

void BM_Multitalker(benchmark::State& state) {
    Model m(streaming_geometry(false), true);
    const std::vector<float> a = audio(10.0, 2);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.diarize = 2;
    double total = 0, diar_enc = 0;
    int speakers = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (ravlin_run(m.s, a.data(), static_cast<int>(a.size()), &p) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            return;
        }
        total += ms_since(t0);
        diar_enc += timings(m.s).encode_ms;
        speakers = ravlin_n_speaker_segments(m.s);  // one per active speaker here
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["speakers"] = speakers;
    state.counters["ms_per_speaker"] = speakers > 0 ? total / n / speakers : 0;
    state.counters["diar_plus_enc_ms"] = diar_enc / n;
    state.counters["realtime_x"] = 10.0 / (total / n / 1000.0);
}

void BM_F16MatMul(benchmark::State& state) {
    const double flop = ravlin::bench::time_f16_matmul(state, 1024, 4096, 512, kThreads);
    state.counters["GFLOP/s"] = benchmark::Counter(flop * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CacheAware)->Name("cache_aware")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Buffered)->Name("buffered")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multitalker)->Name("multitalker")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
