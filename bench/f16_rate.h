// The practical limit the engine benchmarks print beside their own rates:
// ggml's F16 x F32 matrix product on the CPU.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace ravlin::bench {

// W [K, N] (F16) times x [K, M] (F32) planned on `threads`, random values.
class F16Product {
public:
    F16Product(int64_t K, int64_t N, int64_t M, int threads) : flop_(2.0 * static_cast<double>(K * N * M)) {
        ggml_init_params p{static_cast<size_t>(K * N * 2 + K * M * 4 + N * M * 4) + (16 << 20), nullptr, false};
        ctx_ = ggml_init(p);
        ggml_tensor* w = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, K, N);
        ggml_tensor* x = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, K, M);
        const std::vector<float> wv = fixtures::random_floats(static_cast<size_t>(K * N), 1, 0.05f);
        ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t*>(w->data), K * N);
        const std::vector<float> xv = fixtures::random_floats(static_cast<size_t>(K * M), 2);
        std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
        gf_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(gf_, ggml_mul_mat(ctx_, w, x));
        plan_ = ggml_graph_plan(gf_, threads, nullptr);
        work_.resize(plan_.work_size);
        plan_.work_data = work_.data();
    }
    ~F16Product() { ggml_free(ctx_); }
    F16Product(const F16Product&) = delete;
    F16Product& operator=(const F16Product&) = delete;

    void compute() { ggml_graph_compute(gf_, &plan_); }
    double flop() const { return flop_; }

private:
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* gf_ = nullptr;
    ggml_cplan plan_{};
    std::vector<uint8_t> work_;
    double flop_;
};

// Times W [K, N] (F16) times x [K, M] (F32) on `threads`; returns the FLOP of one product.
inline double time_f16_matmul(benchmark::State& state, int64_t K, int64_t N, int64_t M, int threads) {
    F16Product prod(K, N, M, threads);
    for (auto _ : state) prod.compute();
    return prod.flop();
}

// GFLOP/s of `prod` over one round of products lasting at least 50 ms.
inline double f16_round(F16Product& prod) {
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    double s = 0;
    do {
        prod.compute();
        ++n;
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (s < 0.05);
    return prod.flop() * n / s * 1e-9;
}

// GFLOP/s of that product: the best of `reps` rounds, after one warm-up product.
inline double f16_gflops(int64_t K, int64_t N, int64_t M, int threads, int reps = 3) {
    F16Product prod(K, N, M, threads);
    prod.compute();
    double best = 0;
    for (int r = 0; r < reps; ++r) best = std::max(best, f16_round(prod));
    return best;
}

}  // namespace ravlin::bench
