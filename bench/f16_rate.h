// The practical limit the engine benchmarks print beside their own rates:
// ggml's F16 x F32 matrix product on the CPU.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace ravlin::bench {

// 8 threads unless RAVLIN_BENCH_THREADS says otherwise (a machine shared with
// other work: ggml's per-node barriers stall when threads lose their cores).
inline int bench_threads() {
    const char* v = std::getenv("RAVLIN_BENCH_THREADS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 8;
}

// Times W [K, N] (F16) times x [K, M] (F32) on `threads`; returns the FLOP of one product.
inline double time_f16_matmul(benchmark::State& state, int64_t K, int64_t N, int64_t M, int threads) {
    ggml_init_params p{static_cast<size_t>(K * N * 2 + K * M * 4 + N * M * 4) + (16 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    const std::vector<float> wv = fixtures::random_floats(static_cast<size_t>(K * N), 1, 0.05f);
    ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t*>(w->data), K * N);
    const std::vector<float> xv = fixtures::random_floats(static_cast<size_t>(K * M), 2);
    std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) ggml_graph_compute(gf, &plan);
    ggml_free(ctx);
    return 2.0 * static_cast<double>(K * N * M);
}

}  // namespace ravlin::bench
