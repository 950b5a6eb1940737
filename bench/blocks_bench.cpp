// One Conformer block (width 512) and one causal decoder step (width 1024) with
// random weights on the CPU, normally on 8 threads (a 1-thread line for
// comparison). Each benchmark reports the matrix-multiply work of one iteration
// (GFLOP) and the rate achieved (FLOP per second).
// Conformer arguments: frames, flash attention, F16 weights, threads.
// Decoder arguments: sequences (1: block_step, more: block_step_batched), cache positions read, threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/conformer_block.h"

namespace {

// Tensors with small deterministic values in one host context.
class Weights {
public:
    // The size is in MiB (1024 becomes 1 GiB). Because ggml allocates this pool itself, tensor
    // data sits inside it, including the results of the graph nodes built later in the same
    // context. The size must therefore cover weights, intermediates and the graph together.
    explicit Weights(size_t megabytes) {
        ggml_init_params p{};
        p.mem_size = megabytes << 20;
        ctx = ggml_init(p);
    }
    ~Weights() { ggml_free(ctx); }
    // Value i is scale * sin(0.7 * i + seed_), and seed_ grows by one per call, so tensors of
    // equal shape still differ while each run sees the same numbers. Missing dimensions become 1:
    // {512} is created as 512 x 1 x 1 x 1.
    ggml_tensor* t(ggml_type type, std::vector<int64_t> ne, float scale = 0.05f) {
        ne.resize(4, 1);
        ggml_tensor* r = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
        std::vector<float> v(static_cast<size_t>(ggml_nelements(r)));
        for (size_t i = 0; i < v.size(); ++i) v[i] = scale * std::sin(0.7f * float(i) + seed_);
        seed_ += 1.0f;
        if (type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(r->data), ggml_nelements(r));
        } else if (type == GGML_TYPE_F32) {
            std::memcpy(r->data, v.data(), v.size() * sizeof(float));
        } else {
            std::memset(r->data, 0, ggml_nbytes(r));
        }
        return r;
    }
    // Public because the benchmarks build their graphs in this context too; nothing taken from it
    // may be used after Weights is destroyed.
    ggml_context* ctx;

private:
    float seed_ = 0.0f;
};

// Computes gf with one work buffer planned once (no allocation per iteration).
void run(benchmark::State& state, ggml_cgraph* gf, int threads) {
    ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
    // The plan keeps only a raw pointer to this buffer, so the vector has to live until the last
    // compute.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) {
            state.SkipWithError("compute failed");
            return;
        }
    }
}

void report(benchmark::State& state, double flops) {
    state.counters["GFLOP"] = flops * 1e-9;
    // The library multiplies flops by the iteration count and divides by the measured time: 2e9
    // FLOP over 10 iterations in one second shows as 20G/s. kIs1000 keeps the prefixes decimal.
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}

void BM_ConformerBlock(benchmark::State& state) {
    const int T = static_cast<int>(state.range(0));
    const bool flash = state.range(1) != 0;
    const ggml_type mt = state.range(2) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int d = 512, H = 8, d_ff = 2048, K = 31, dh = d / H;
    Weights w(1024);
    ravlin::conformer::BlockView v;
    v.ff1_norm_w = w.t(GGML_TYPE_F32, {d}, 1.0f);
    // ggml puts the input width first: {512, 2048} maps 512 features to 2048, and w2 maps them
    // back.
    v.ff1_w1 = w.t(mt, {d, d_ff});
    v.ff1_b1 = w.t(GGML_TYPE_F32, {d_ff});
    v.ff1_w2 = w.t(mt, {d_ff, d});
    v.ff1_b2 = w.t(GGML_TYPE_F32, {d});
    v.attn_norm_w = w.t(GGML_TYPE_F32, {d}, 1.0f);
    v.q_w = w.t(mt, {d, d});
    v.q_b = w.t(GGML_TYPE_F32, {d});
    v.k_w = w.t(mt, {d, d});
    v.k_b = w.t(GGML_TYPE_F32, {d});
    v.v_w = w.t(mt, {d, d});
    v.v_b = w.t(GGML_TYPE_F32, {d});
    v.out_w = w.t(mt, {d, d});
    v.out_b = w.t(GGML_TYPE_F32, {d});
    v.pos_w = w.t(mt, {d, d});
    v.pos_bias_u = w.t(GGML_TYPE_F32, {dh, H});
    v.pos_bias_v = w.t(GGML_TYPE_F32, {dh, H});
    v.conv_norm_w = w.t(GGML_TYPE_F32, {d}, 1.0f);
    // Kernel width 1, 512 channels in, 1024 out. pw2 takes 512 again, so the block has to halve
    // the channels in between.
    v.pw1_w = w.t(mt, {1, d, 2 * d});
    v.pw1_b = w.t(GGML_TYPE_F32, {2 * d});
    // One input channel per filter makes this depthwise: 512 filters of length 31.
    v.dw_w = w.t(mt, {K, 1, d});
    v.dw_b = w.t(GGML_TYPE_F32, {d});
    v.pw2_w = w.t(mt, {1, d, d});
    v.pw2_b = w.t(GGML_TYPE_F32, {d});
    v.bn_scale = w.t(GGML_TYPE_F32, {d}, 1.0f);
    v.bn_shift = w.t(GGML_TYPE_F32, {d});
    v.ff2_norm_w = w.t(GGML_TYPE_F32, {d}, 1.0f);
    v.ff2_w1 = w.t(mt, {d, d_ff});
    v.ff2_b1 = w.t(GGML_TYPE_F32, {d_ff});
    v.ff2_w2 = w.t(mt, {d_ff, d});
    v.ff2_b2 = w.t(GGML_TYPE_F32, {d});
    v.out_norm_w = w.t(GGML_TYPE_F32, {d}, 1.0f);
    ravlin::conformer::BlockParams p;
    p.d_model = d;
    p.n_heads = H;
    p.conv_kernel = K;
    p.use_flash = flash;
    p.flash_kv_type = ravlin::k_ggml_type_auto;
    p.conv_policy.direct_pw = ravlin::conformer::detect_direct_pw("CPU");
    ggml_tensor* x = w.t(GGML_TYPE_F32, {d, T, 1}, 1.0f);
    // One row for each relative offset from -(T - 1) to T - 1, so 250 frames need 499 rows.
    ggml_tensor* pos = w.t(GGML_TYPE_F32, {d, 2 * T - 1}, 1.0f);
    ggml_tensor* out = ravlin::conformer::build_conformer_block(w.ctx, x, pos, v, p);
    if (!out) {
        state.SkipWithError("block build failed");
        return;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 8192, false);
    ggml_build_forward_expand(gf, out);
    run(state, gf, static_cast<int>(state.range(3)));

    // Counted in double because one feed-forward at 750 frames is about 3.1e9 FLOP, beyond a
    // 32-bit int. For 250 frames the sums are ff 2.10, proj 0.79, scores 0.26 and conv 0.40, about
    // 3.54 GFLOP. Neither flash attention nor the weight type enters the count, so the rates of
    // those variants compare directly.
    const double Td = T, L = 2.0 * T - 1;
    const double ff = 2 * (2.0 * Td * d * d_ff * 2);        // two macaron feed-forwards
    const double proj = 4 * (2.0 * Td * d * d) + 2.0 * L * d * d;  // q, k, v, out; positional table
    const double scores = 2.0 * Td * Td * d + 2.0 * L * Td * d + 2.0 * Td * Td * d;  // AC, BD, probabilities · V
    const double conv = 2.0 * Td * d * 2 * d + 2.0 * Td * d * K + 2.0 * Td * d * d;  // pointwise, depthwise, pointwise
    report(state, ff + proj + scores + conv);
}

void BM_CausalDecoderStep(benchmark::State& state) {
    namespace lm = ravlin::causal_lm;
    const int B = static_cast<int>(state.range(0));
    const int n_kv = static_cast<int>(state.range(1));
    const int E = 1024, H = 16, Hkv = 8, hd = 64, inter = 3072, n_ctx = 2048;
    Weights w(256);
    lm::BlockView v;
    v.attn_norm = w.t(GGML_TYPE_F32, {E}, 1.0f);
    v.ffn_norm = w.t(GGML_TYPE_F32, {E}, 1.0f);
    v.wq = w.t(GGML_TYPE_F16, {E, H * hd});
    // 8 key/value heads of 64 give 512 outputs against 1024 for the queries, so each key/value
    // head serves two query heads.
    v.wk = w.t(GGML_TYPE_F16, {E, Hkv * hd});
    v.wv = w.t(GGML_TYPE_F16, {E, Hkv * hd});
    v.wo = w.t(GGML_TYPE_F16, {H * hd, E});
    v.q_norm = w.t(GGML_TYPE_F32, {hd}, 1.0f);
    v.k_norm = w.t(GGML_TYPE_F32, {hd}, 1.0f);
    v.w_gate_up = w.t(GGML_TYPE_F16, {E, 2 * inter});
    v.w_down = w.t(GGML_TYPE_F16, {inter, E});
    lm::BlockParams p;
    p.n_head = H;
    p.n_head_kv = Hkv;
    p.head_dim = hd;
    p.rope_n_ctx_orig = 32768;
    p.rms_eps = 1e-6f;
    p.rope_theta = 1e6f;
    // The cache is allocated on this backend, so the backend must outlive it.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    lm::KvCache cache;
    if (!lm::kv_init_batched(cache, cpu, n_ctx, Hkv, hd, 1, B, GGML_TYPE_F16)) {
        state.SkipWithError("cache allocation failed");
        ggml_backend_free(cpu);
        return;
    }
    ggml_tensor* x = w.t(GGML_TYPE_F32, {E, B}, 1.0f);
    // Scale 0 gives all zeros, so as an additive mask it hides none of the n_kv positions.
    ggml_tensor* mask = w.t(GGML_TYPE_F16, {n_kv, B}, 0.0f);
    ggml_tensor* positions = ggml_new_tensor_1d(w.ctx, GGML_TYPE_I32, B);
    ggml_tensor* kv_idx = ggml_new_tensor_1d(w.ctx, GGML_TYPE_I64, B);
    for (int b = 0; b < B; ++b) {
        // Every sequence sits at the last position read (255 for n_kv = 256). The index never
        // advances, so the work stays the same in each iteration.
        static_cast<int32_t*>(positions->data)[b] = n_kv - 1;
        static_cast<int64_t*>(kv_idx->data)[b] = n_kv - 1;
    }
    ggml_cgraph* gf = ggml_new_graph_custom(w.ctx, 4096, false);
    ggml_tensor* out = B == 1 ? lm::block_step(w.ctx, gf, x, v, p, cache, 0, n_kv, mask, positions, kv_idx, true)
                              : lm::block_step_batched(w.ctx, gf, x, v, p, cache, 0, n_kv, B, mask, positions,
                                                       kv_idx, true);
    // No early return here: a failed build must still reach the cache and backend cleanup below.
    if (!out) {
        state.SkipWithError("step build failed");
    } else {
        ggml_build_forward_expand(gf, out);
        run(state, gf, static_cast<int>(state.range(2)));
        // For one sequence and n_kv = 256: proj 6.29, ffn 18.87 and attn 1.05 MFLOP, together
        // 26.2; eight sequences make 209.7.
        const double proj = 2.0 * E * (H * hd + 2.0 * Hkv * hd) + 2.0 * H * hd * E;
        const double ffn = 2.0 * E * 2 * inter + 2.0 * inter * E;
        const double attn = 2 * (2.0 * n_kv * H * hd);
        report(state, B * (proj + ffn + attn));
    }
    cache.free();
    ggml_backend_free(cpu);
}

// The Args order must match the state.range indices. Wall time is used because the main thread's
// CPU time would miss the work of the other threads.
BENCHMARK(BM_ConformerBlock)
    ->Args({250, 0, 0, 8})
    ->Args({250, 1, 0, 8})
    ->Args({250, 1, 1, 8})
    ->Args({750, 1, 1, 8})
    ->Args({250, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CausalDecoderStep)
    ->Args({1, 256, 8})
    ->Args({1, 1024, 8})
    ->Args({8, 256, 8})
    ->Args({1, 256, 1})
    ->Args({8, 256, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
