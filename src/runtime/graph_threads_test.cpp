// ggml's graph threads as this build sets them up: pools of the process taken by
// one compute at a time (one of each size, made when missing) and barriers that
// sleep after a short spin.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

// A chain of products and nonlinearities: a few hundred nodes, a barrier after each.
std::vector<float> compute_chain(ggml_backend_t cpu, int threads, int seed) {
    constexpr int n = 96, depth = 48;
    ggml_init_params p{(4 * depth + 16) * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 7);
    ggml_tensor* y = x;
    for (int i = 0; i < depth; ++i) y = ggml_tanh(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, y), x));
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    std::vector<float> wv(n * n), xv(n * 7);
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = 0.1f * std::sin(0.37f * static_cast<float>(i + seed));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.11f * static_cast<float>(i) + seed);
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return out;
}

}  // namespace

TEST(GraphThreads, EveryCountGivesTheSameValuesAcrossPoolResizes) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const std::vector<float> one = compute_chain(cpu, 1, 3);
    // Up and down again: each count takes a pool of its own size.
    for (int t : {2, 8, 8, 3, 5, 1, 4, 7, 2}) EXPECT_EQ(compute_chain(cpu, t, 3), one) << t << " threads";
    ggml_backend_free(cpu);
}

TEST(GraphThreads, CallersOnSeveralThreadsComputeAtOnce) {
    std::vector<std::vector<float>> want(4);
    {
        ggml_backend_t cpu = ggml_backend_cpu_init();
        for (int k = 0; k < 4; ++k) want[k] = compute_chain(cpu, 1, k);
        ggml_backend_free(cpu);
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([k, &want, &mismatches] {
            ggml_backend_t cpu = ggml_backend_cpu_init();
            for (int round = 0; round < 6; ++round)
                if (compute_chain(cpu, 2 + (k + round) % 3, k) != want[k]) ++mismatches[k];
            ggml_backend_free(cpu);
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
