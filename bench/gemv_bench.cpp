// One-column matrix products, as a decoder step computes them: W [K, N] of a
// weight type times one F32 column on the engine's CPU backend, at the
// decoders' shapes. The weights are read from memory as in a step (copies of W
// enough to exceed the last-level cache, one product each, in one graph), and
// each row gives the GB/s of weights read beside the read rate probed in the
// same process (`read GB/s`, the best of 4 KiB and huge pages) and the share.
// Arguments: K, N, threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph_read_rate.h"
#include "runtime/huge_pages.h"

namespace {

// Bytes of weights the copies of W hold together: well beyond the 32 MiB
// last-level cache, so that every product reads its W from memory.
constexpr size_t k_weight_bytes = size_t{256} << 20;

void BM_Gemv(benchmark::State& state, ggml_type type) {
    const int64_t K = state.range(0), N = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    const size_t w_bytes = ggml_row_size(type, K) * static_cast<size_t>(N);
    const int copies = static_cast<int>(std::max<size_t>(1, k_weight_bytes / w_bytes));

    ggml_init_params p{ggml_tensor_overhead() * (2 * static_cast<size_t>(copies) + 4) +
                           ggml_graph_overhead_custom(static_cast<size_t>(copies) + 4, false),
                       nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 1);
    std::vector<ggml_tensor*> ws;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, static_cast<size_t>(copies) + 4, false);
    for (int c = 0; c < copies; ++c) {
        ws.push_back(ggml_new_tensor_2d(ctx, type, K, N));
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ws.back(), x));
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ravlin::huge_pages::advise_buffer(buf);  // before the first write, as the engine places weights

    const std::vector<float> wv = ravlin::fixtures::random_floats(static_cast<size_t>(K * N), 1, 0.05f);
    std::vector<char> q(w_bytes);
    if (type == GGML_TYPE_F16)
        ggml_fp32_to_fp16_row(wv.data(), reinterpret_cast<ggml_fp16_t*>(q.data()), K * N);
    else
        ggml_quantize_chunk(type, wv.data(), q.data(), 0, N, K, nullptr);
    for (ggml_tensor* w : ws) ggml_backend_tensor_set(w, q.data(), 0, w_bytes);
    const std::vector<float> xv = ravlin::fixtures::random_floats(static_cast<size_t>(K), 2);
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));

    const double s = ravlin::bench::time_reads(state, cpu, gf, double(w_bytes) * copies, threads);
    state.counters["us/product"] = s * 1e6 / copies;
    state.SetLabel(ggml_type_name(type));

    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// The decoders' one-column shapes (K x N): packed q/k/v and gate/up, the
// attention output and down products of Qwen3-ASR and Canary-Qwen.
void shapes(benchmark::internal::Benchmark* b) {
    const int64_t k_shapes[][2] = {{1024, 6144}, {3072, 1024}, {2048, 1024}, {1024, 2048}, {2048, 6144}};
    for (const auto& s : k_shapes) b->Args({s[0], s[1], 8});
    b->ArgNames({"K", "N", "threads"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Gemv, f16, GGML_TYPE_F16)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Gemv, q8_0, GGML_TYPE_Q8_0)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Gemv, q4_K, GGML_TYPE_Q4_K)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Gemv, q5_K, GGML_TYPE_Q5_K)->Apply(shapes);
BENCHMARK_CAPTURE(BM_Gemv, q6_K, GGML_TYPE_Q6_K)->Apply(shapes);

BENCHMARK_MAIN();
