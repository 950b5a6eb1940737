// A decoder step's attention over its cache: one query position, H query heads
// over H_kv F16 caches, `n` positions visible, laid out per kv head (as the
// audio-language decoders keep them) or a position's heads side by side (as
// the encoder-decoder families keep theirs). The caches are read from memory as in a
// step (one per layer, enough layers to exceed the last-level cache, one node
// each, in one graph); each row gives the GB/s of keys and values read beside
// the read rate probed in the same process and the share.
// Arguments: visible positions, query heads, kv heads, head width, heads side
// by side (0/1), threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/step_attention.h"
#include "graph_read_rate.h"
#include "runtime/huge_pages.h"

namespace {

// Keys and values read per pass at least: several times the caches (the L2s
// and the L3 together), so that every pass reads them from memory.
constexpr double k_min_bytes = 192e6;

void BM_StepAttention(benchmark::State& state) {
    const int64_t n = state.range(0), H = state.range(1), Hkv = state.range(2), k_dim = state.range(3);
    const bool by_position = state.range(4) != 0;
    const int threads = static_cast<int>(state.range(5));
    const int64_t k_ctx = std::max<int64_t>(1024, n);
    const double layer_bytes = 2.0 * double(n) * double(k_dim) * double(Hkv) * sizeof(ggml_fp16_t);
    const int k_layers = std::max(28, static_cast<int>(std::ceil(k_min_bytes / layer_bytes)));

    ggml_init_params p{ggml_tensor_overhead() * (12 * k_layers + 8) + ggml_graph_overhead_custom(8 * k_layers, false),
                       nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, k_dim, 1, H, 1);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k_ctx, 1);
    std::vector<ggml_tensor*> caches;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8 * k_layers, false);
    for (int l = 0; l < k_layers; ++l) {
        ggml_tensor* K = by_position ? ggml_new_tensor_3d(ctx, GGML_TYPE_F16, k_dim, Hkv, k_ctx)
                                     : ggml_new_tensor_3d(ctx, GGML_TYPE_F16, k_dim, k_ctx, Hkv);
        ggml_tensor* V = by_position ? ggml_new_tensor_3d(ctx, GGML_TYPE_F16, k_dim, Hkv, k_ctx)
                                     : ggml_new_tensor_3d(ctx, GGML_TYPE_F16, k_dim, k_ctx, Hkv);
        caches.push_back(K);
        caches.push_back(V);
        if (by_position) {
            K = ggml_permute(ctx, K, 0, 2, 1, 3);
            V = ggml_permute(ctx, V, 0, 2, 1, 3);
        }
        ggml_tensor* out = ravlin::graph::step_attention(ctx, q, K, V, mask, 1.0f / std::sqrt(float(k_dim)));
        if (!out) {
            state.SkipWithError("shape not taken");
            ggml_free(ctx);
            return;
        }
        ggml_build_forward_expand(gf, out);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ravlin::huge_pages::advise_buffer(buf);

    const std::vector<float> kv = ravlin::fixtures::random_floats(static_cast<size_t>(k_dim * k_ctx * Hkv), 1);
    std::vector<ggml_fp16_t> kv16(kv.size());
    ggml_fp32_to_fp16_row(kv.data(), kv16.data(), static_cast<int64_t>(kv.size()));
    for (ggml_tensor* t : caches) ggml_backend_tensor_set(t, kv16.data(), 0, kv16.size() * sizeof(ggml_fp16_t));
    const std::vector<float> qv = ravlin::fixtures::random_floats(static_cast<size_t>(k_dim * H), 2);
    ggml_backend_tensor_set(q, qv.data(), 0, qv.size() * sizeof(float));
    std::vector<ggml_fp16_t> mv(k_ctx, ggml_fp32_to_fp16(-INFINITY));
    std::fill(mv.begin(), mv.begin() + n, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(mask, mv.data(), 0, mv.size() * sizeof(ggml_fp16_t));

    const double bytes = layer_bytes * k_layers;
    state.counters["us/layer"] = ravlin::bench::time_reads(state, cpu, gf, bytes, threads) * 1e6 / k_layers;

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// The heads of Qwen3-ASR, Moss and Canary-Qwen (16 over 8, 128 wide) at the
// decode benchmark's 400 positions and a longer cache, Granite Speech's (32
// over 8, 64 wide), and Whisper base's self and cross attention (8 heads, 64
// wide, 200 and 1500 positions, heads side by side).
void shapes(benchmark::internal::Benchmark* b) {
    const int64_t k_shapes[][5] = {{400, 16, 8, 128, 0}, {1000, 16, 8, 128, 0}, {400, 32, 8, 64, 0},
                                   {200, 8, 8, 64, 1},   {1500, 8, 8, 64, 1}};
    for (const auto& s : k_shapes) b->Args({s[0], s[1], s[2], s[3], s[4], 8});
    b->ArgNames({"n", "H", "Hkv", "d", "by_position", "threads"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_StepAttention)->Apply(shapes);

BENCHMARK_MAIN();
