// A Parakeet model at the default variant's sizes (24 blocks of 1024, 8 heads,
// feed-forward 4096, kernel 9, 256 subsampling channels, 128 mels; predictor
// 640 x 2, joint 640, 1025 tokens, 5 durations) with random F16 weights, written
// once to a temporary file and run through the C interface on 8 threads.
//   run/SECONDS:   one utterance (10 s, 60 s, 5 min); counters: encoder ms per
//                  audio second, the encoder's matrix-product GFLOP/s, TDT
//                  microseconds per token, realtime factor.
//   batch/0|1:     8 utterances of 10 s, serial runs (0) or one batch (1).
//   f16_matmul:    ggml's F16 matrix product (1024 x 4096 weights, 512 frames) on
//                  the same threads: the practical limit of the encoder's rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fixtures/parakeet_fixture.h"
#include "parakeet_bench_support.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

// Shared by the session and the bare matrix product, so that their GFLOP/s can be compared.
constexpr int kThreads = 8;

// Owns the temporary model file and the session opened on it. The destructor closes the session
// before it deletes the file.
struct Model {
    std::string path;
    ravlin_session* s = nullptr;
    fx::ParakeetGeometry g = fx::ParakeetGeometry::real();
    Model() {
        // The process id in the name keeps two benchmark processes running at once from
        // overwriting each other's file.
        path = (std::filesystem::temp_directory_path() / ("parakeet_bench_" + std::to_string(::getpid()) + ".gguf"))
                   .string();
        {
            // The inner scope ends the writer's life before the session opens, so its contents
            // need not stay in memory beside the loaded model.
            fx::GgufWriter w;
            ravlin::bench::write_parakeet(w, g);
            w.write(path);
        }
        // open_parakeet aborts on failure, so s is never null after construction and the
        // benchmarks use it unchecked.
        s = ravlin::bench::open_parakeet(path, kThreads);
    }
    ~Model() {
        ravlin_close(s);
        std::filesystem::remove(path);
    }
};

// Created when a model benchmark first runs and destroyed at program exit. A run filtered to
// f16_matmul never writes the model.
Model& model() {
    static Model m;
    return m;
}

std::vector<float> audio(double seconds, unsigned seed) { return ravlin::bench::parakeet_audio(seconds, seed); }

void BM_Run(benchmark::State& state) {
    Model& m = model();
    const double seconds = static_cast<double>(state.range(0));
    const std::vector<float> a = audio(seconds, 1);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // Sums over all iterations, divided by the iteration count after the loop.
    double encode_ms = 0, decode_ms = 0, total_ms = 0, tokens = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ravlin_run(m.s, a.data(), static_cast<int>(a.size()), &p) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            return;
        }
        // The clock is read before the timings are fetched, so the total covers the run alone.
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ravlin_timings t;
        ravlin_timings_init(&t);
        ravlin_get_timings(m.s, &t);
        encode_ms += t.encode_ms;
        decode_ms += t.decode_ms;
        tokens += ravlin_n_tokens(m.s);
    }
    const double n = static_cast<double>(state.iterations());
    int64_t T = static_cast<int64_t>(seconds * 100);  // feature frames, then three stride-2 stages
    // Each stage halves and rounds up. 10 s give 1000, 500, 250, then 125 frames, few enough for
    // full attention in parakeet_encoder_flops; 60 s give 750 and take its 640-key span.
    for (int k = 0; k < 3; ++k) T = (T - 1) / 2 + 1;
    state.counters["enc_ms_per_s"] = encode_ms / n / seconds;
    // Work of one run in GFLOP over the mean encoder time in seconds.
    state.counters["enc_GFLOP/s"] = ravlin::bench::parakeet_encoder_flops(m.g, static_cast<double>(T)) * 1e-9 / (encode_ms / n / 1000.0);
    // Both sums span the same iterations, so the count cancels out. A run without tokens reports 0
    // instead of dividing by zero.
    state.counters["tdt_us_per_token"] = tokens > 0 ? decode_ms * 1000.0 / tokens : 0;
    state.counters["tokens"] = tokens / n;
    state.counters["realtime_x"] = seconds / (total_ms / n / 1000.0);
}

void BM_Batch(benchmark::State& state) {
    Model& m = model();
    std::vector<std::vector<float>> a;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    // Seeds 1 to 8 vary the noise, so the utterances differ while their lengths stay equal.
    for (int i = 0; i < 8; ++i) a.push_back(audio(10.0, static_cast<unsigned>(i + 1)));
    for (const auto& x : a) ptrs.push_back(x.data()), counts.push_back(static_cast<int>(x.size()));
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    for (auto _ : state) {
        if (state.range(0)) {
            if (ravlin_run_batch(m.s, ptrs.data(), counts.data(), 8, &p) != RAVLIN_OK) state.SkipWithError("batch failed");
        } else {
            for (int i = 0; i < 8; ++i)
                if (ravlin_run(m.s, ptrs[size_t(i)], counts[size_t(i)], &p) != RAVLIN_OK) state.SkipWithError("run failed");
        }
    }
    // 8 utterances of 10 s are 80 audio seconds per iteration, in both modes.
    state.counters["realtime_x"] = benchmark::Counter(80.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_F16MatMul(benchmark::State& state) {
    const int64_t K = 1024, N = 4096, M = 512;
    // Weights, activations and result take 8 + 2 + 8 = 18 MiB; the additional 64 MiB leaves room
    // for headers and the graph.
    ggml_init_params ip{size_t(K * N * 2 + K * M * 4 + N * M * 4) + (64 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    // New tensor memory is uninitialised, so both inputs are filled, here with a repeating ramp
    // from 0 to 0.96.
    for (int64_t i = 0; i < K * N; ++i) static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16(0.01f * float(i % 97));
    for (int64_t i = 0; i < K * M; ++i) static_cast<float*>(x->data)[i] = 0.01f * float(i % 89);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_cplan plan = ggml_graph_plan(gf, kThreads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) ggml_graph_compute(gf, &plan);
    // 2 x 1024 x 4096 x 512 is about 4.29 GFLOP per iteration.
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * K * N * M * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    ggml_free(ctx);
}

}  // namespace

// Registered here and again at the end. Benchmarks run in registration order by default, so the
// two results bracket the model runs and show whether the machine's speed drifted meanwhile.
BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
// A fixed iteration count skips the library's search for one, which would repeat these long runs.
BENCHMARK(BM_Run)->Name("run")->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Batch)->Name("batch")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Run)->Name("run")->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Run)->Name("run")->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
