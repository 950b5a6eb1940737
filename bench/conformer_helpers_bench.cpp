// Depthwise and 1-D convolutions of a Conformer convolution module on the CPU
// backend: im2col plus matrix product against ggml's direct kernel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/conformer_helpers.h"

namespace {

constexpr int k_frames = 750, k_channels = 512, k_kernel = 31;

// Builds x [T, C, B] and a [K, 1, C] kernel, then times the chosen helper.
void run_dw(benchmark::State& state, bool direct_2d) {
    const int batch = static_cast<int>(state.range(0));
    ggml_init_params p{};
    p.mem_size = size_t(512) << 20;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k_frames, k_channels, batch);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k_kernel, 1, k_channels);
    std::memset(x->data, 0, ggml_nbytes(x));
    std::memset(k->data, 0, ggml_nbytes(k));
    ggml_tensor* y;
    if (direct_2d) {
        ggml_tensor* x4 = ggml_reshape_4d(ctx, x, k_frames, 1, k_channels, batch);
        ggml_tensor* k4 = ggml_reshape_4d(ctx, k, k_kernel, 1, 1, k_channels);
        y = ravlin::conformer::conv_2d_dw_direct_f32(ctx, k4, x4, 1, 1, k_kernel / 2, 0, 1, 1);
    } else {
        y = ravlin::conformer::conv_1d_dw_f32(ctx, k, x, 1, k_kernel / 2, 1);
    }
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    for (auto _ : state) ggml_graph_compute_with_ctx(ctx, gf, 4);
    ggml_free(ctx);
}

void BM_DepthwiseConv1d(benchmark::State& state) { run_dw(state, false); }
void BM_DepthwiseConv2dDirect(benchmark::State& state) { run_dw(state, true); }
BENCHMARK(BM_DepthwiseConv1d)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DepthwiseConv2dDirect)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
