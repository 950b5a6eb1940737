// Whisper graphs at the real tiny and base sizes with random weights, on the CPU
// backend: an iteration of `encode` is one 30 s window, of `decode` one token.
// Arguments: threads, flash attention. `encode` reports the window's matrix work
// (GFLOP) and its rate; `matmul_f16` is ggml's own F16 matrix product at the
// encoder's shapes (one block's projections and feed-forward over 1500
// positions), the practical limit that rate reads against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "arch/whisper/whisper.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "fixtures/table_fixture.h"
#include "graph/graph_runner.h"
#include "op_profile.h"

namespace wh = ravlin::whisper;

namespace {

struct Size {
    int E, H, Le, Ld;
};
constexpr Size kTiny{384, 6, 4, 4}, kBase{512, 8, 6, 6};
constexpr int kMels = 80, kFrames = 3000, kCtx = 448, kVocab = 51865;

class Model {
public:
    Model(const Size& s, int threads) : s_(s) {
        ggml_init_params p{2048 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
        hp.enc_d_model = hp.dec_d_model = s.E;
        hp.enc_n_heads = hp.dec_n_heads = s.H;
        hp.num_mel_bins = kMels;
        hp.max_source_positions = kFrames / 2;
        hp.max_target_positions = kCtx;
        hp.vocab_size = kVocab;
        hp.enc_n_layers = s.Le;
        hp.dec_n_layers = s.Ld;
        hp.enc_ffn_dim = hp.dec_ffn_dim = 4 * s.E;
        hp.fe.n_fft = 400;
        hp.fe.num_mels = kMels;
        // The family's tensor table at real sizes: F16 matrices and kernels, F32 vectors.
        using ravlin::weights::Kinds;
        ravlin::weights::make_tensors(
            wh::whisper_tensor_table(), hp, w,
            [&](const auto& spec, const std::string&, const std::vector<int64_t>& ne, int) -> ggml_tensor* {
                if (spec.fill == ravlin::weights::Fill::given) return nullptr;
                return t(spec.kinds == Kinds::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16, ne);
            });
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, threads);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        ravlin::fixtures::upload_random(ctx_, 1, 0.05f);
        // As a loaded model has them: the attentions' projections stacked.
        wh::stack_attention_projections(w, backend, stacked_);
    }
    ~Model() {
        stacked_.free();
        ggml_backend_buffer_free(buf_);
        ggml_backend_free(backend);
        ggml_free(ctx_);
    }
    wh::WhisperHParams hp;
    wh::WhisperWeights w;
    ggml_backend_t backend = nullptr;
    const Size& size() const { return s_; }

private:
    ggml_tensor* t(ggml_type type, std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    }
    Size s_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    wh::WhisperStacked stacked_;
};

struct Scratch {
    explicit Scratch(ggml_backend_t backend) : alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {
        ggml_init_params p{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
        ctx = ggml_init(p);
    }
    ~Scratch() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }
    void reset() { ggml_reset(ctx); }
    ggml_context* ctx;
    ggml_gallocr_t alloc;
};

void report_flops(benchmark::State& state, double flops) {
    state.counters["GFLOP"] = flops * 1e-9;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}

// Matrix work of one encoder window: both convolutions, and per block the four
// projections, the two attention products and the feed-forward.
double encoder_flops(const Size& s) {
    const double E = s.E, T = kFrames / 2.0, F = 4.0 * s.E;
    const double convs = 2.0 * 3 * kMels * E * kFrames + 2.0 * 3 * E * E * T;
    const double block = 2.0 * T * (4 * E * E + 2 * E * F) + 2.0 * 2 * T * T * E;
    return convs + s.Le * block;
}

void encode(benchmark::State& state, const Size& size) {
    const int threads = static_cast<int>(state.range(0));
    const bool flash = state.range(1) != 0;
    Model m(size, threads);
    Scratch s(m.backend);
    auto g = wh::build_encoder_graph(s.ctx, m.w, m.hp, kFrames, flash);
    ggml_gallocr_alloc_graph(s.alloc, g.graph);
    std::vector<float> mel(static_cast<size_t>(kMels) * kFrames, 0.1f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    for (auto _ : state) ggml_backend_graph_compute(m.backend, g.graph);
    state.counters["nodes"] = ggml_graph_n_nodes(g.graph);
    report_flops(state, encoder_flops(size));
}

// ggml's F16-weight product with F32 activations at one encoder block's shapes:
// four [E, E] projections and the [E, 4E] and [4E, E] feed-forward matrices over
// the window's 1500 positions.
void matmul_f16(benchmark::State& state, const Size& size) {
    const int threads = static_cast<int>(state.range(0));
    const int64_t E = size.E, F = 4 * size.E, T = kFrames / 2;
    ggml_init_params p{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, F, T);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    double flops = 0.0;
    auto product = [&](int64_t in, int64_t out, ggml_tensor* a) {
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, in, out), a));
        flops += 2.0 * static_cast<double>(in * out * T);
    };
    for (int k = 0; k < 4; ++k) product(E, E, x);
    product(E, F, x);
    product(F, E, h);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buf, 0);
    for (auto _ : state) ggml_backend_graph_compute(backend, gf);
    report_flops(state, flops);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(backend);
    ggml_free(ctx);
}

// Decoding steps with one reusable step graph over a 30 s window's cross cache.
// Further arguments: the attended self length (0: the whole context) and whether
// the graph is computed through a backend scheduler instead of the backend itself
// (2: node by node, with the costs by operation and by node printed at the end).
// `check`: 1, each compute is preceded by the graph runner's check of the row
// indices the host set (what every family's compute pays); 2, only that check runs.
void decode(benchmark::State& state, const Size& size, int check = 0) {
    const int threads = static_cast<int>(state.range(0));
    const bool flash = state.range(1) != 0;
    const int n_kv = state.range(2) > 0 ? static_cast<int>(state.range(2)) : kCtx;
    const bool use_sched = state.range(3) != 0;
    Model m(size, threads);
    const int t_enc = kFrames / 2;
    wh::WhisperKvCache kv;
    wh::kv_cache_init(kv, m.backend, kCtx, t_enc, size.E, size.Ld, GGML_TYPE_F16);
    Scratch s(m.backend);
    auto g = wh::build_step_graph(s.ctx, m.w, m.hp, kv, n_kv, t_enc, flash);
    ggml_backend_sched_t sched = nullptr;
    ravlin::bench::OpProfile profile;
    if (use_sched) {
        sched = ggml_backend_sched_new(&m.backend, nullptr, 1, 16384, false, true);
        ggml_backend_sched_alloc_graph(sched, g.graph);
        if (state.range(3) == 2) profile.install(sched);
    } else {
        ggml_gallocr_alloc_graph(s.alloc, g.graph);
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::vector<float> cross(static_cast<size_t>(kv.enc_stride), -1e9f);
    std::fill(cross.begin(), cross.begin() + t_enc, 0.0f);
    ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, ggml_nbytes(g.cross_mask));
    std::vector<float> logits(kVocab);
    int pos = 0;
    const int span = std::min(n_kv, 200);
    for (auto _ : state) {
        const int p = pos % span;
        if (p == 0) std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        const int32_t tok = 50258 + p, pid = p;
        const int64_t idx = p;
        ggml_backend_tensor_set(g.token_ids, &tok, 0, 4);
        ggml_backend_tensor_set(g.pos_ids, &pid, 0, 4);
        ggml_backend_tensor_set(g.kv_idx, &idx, 0, 8);
        ggml_backend_tensor_set(g.self_mask, mask.data(), 0, ggml_nbytes(g.self_mask));
        if (check && !ravlin::graph::host_row_indices_in_range(g.graph, "decode")) state.SkipWithError("index");
        if (check == 2) {
            ++pos;
            continue;
        }
        if (sched)
            ggml_backend_sched_graph_compute(sched, g.graph);
        else
            ggml_backend_graph_compute(m.backend, g.graph);
        ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
        benchmark::DoNotOptimize(logits.data());
        ++pos;
    }
    state.counters["nodes"] = ggml_graph_n_nodes(g.graph);
    if (state.range(3) == 2) {
        profile.remove(sched);
        const double total = profile.total_us();
        auto print = [&](const char* what, const std::map<std::string, ravlin::bench::OpProfile::Cost>& costs, size_t n) {
            std::printf("%s (share of %.0f us node time):\n", what, total);
            for (const auto& [k, c] : ravlin::bench::OpProfile::top(costs, n))
                std::printf("  %5.1f%%  %6lld  %s\n", 100.0 * c.us / total, static_cast<long long>(c.count), k.c_str());
        };
        print("by op", profile.by_op(), 12);
        print("by node", profile.by_node(), 20);
    }
    if (sched) ggml_backend_sched_free(sched);
}

}  // namespace

BENCHMARK_CAPTURE(encode, tiny, kTiny)->Args({8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encode, base, kBase)->Args({8, 1})->Args({8, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(matmul_f16, base, kBase)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode, tiny, kTiny)->Args({8, 1, 0, 0})->Args({1, 1, 64, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode, tiny_checked, kTiny, 1)->Args({8, 1, 0, 0})->Args({1, 1, 64, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode, tiny_check_only, kTiny, 2)->Args({1, 1, 64, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(decode, base, kBase)
    ->Args({8, 1, 0, 0})
    ->Args({8, 0, 0, 0})
    ->Args({8, 1, 0, 1})
    ->Args({8, 1, 0, 2})
    ->Args({8, 1, 64, 0})
    ->Args({8, 1, 256, 0})
    ->Args({1, 1, 0, 0})
    ->Args({1, 1, 64, 0})
    ->Args({4, 1, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
