// Cohere v2 graphs at real sizes with random weights on the CPU backend, run
// through the session's graph runner: the encoder (width 1024, 24 blocks, 128
// mels, factor 8) on one piece of audio with both word-timing heads, and one
// static decode step (width 1024) for 1 and 8 streams. Each line reports the
// matrix-multiply work of an iteration (GFLOP) and its rate; `f16_matmul`
// measures ggml's F16 matrix-multiply rate on this CPU in the same run.
// Encoder arguments: seconds of audio, threads, F16 weights (0: the F32 weights
// the CPU load path promotes to). Decoder arguments: streams, threads, F16 weights.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "fixtures/cohere_v2_fixture.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"

namespace cv = ravlin::cohere_v2;
namespace fx = ravlin::fixtures;

namespace {

constexpr int kEncCtxFrames = 376;  // 30 s of audio after the front
constexpr int kDecCtx = 256;

cv::HParams real_hparams() {
    const fx::CohereV2Geometry g = fx::cohere_v2_real_geometry();
    fx::GgufWriter w;
    fx::cohere_v2_gguf_keys(w, g);
    cv::HParams hp;
    if (cv::read_hparams(w.gguf(), hp) != RAVLIN_OK) std::abort();
    return hp;
}

// A model whose tensors come from the family's table with random values, then
// prepared as at load (batch-norm fold, packed aliases).
class Model {
public:
    explicit Model(bool f16) {
        m.hparams = real_hparams();
        m.plan.primary = ggml_backend_cpu_init();
        m.plan.backends = {m.plan.primary};
        m.plan.primary_kind = ravlin::BackendKind::cpu;
        ggml_init_params p{4096 * ggml_tensor_overhead(), nullptr, true};
        m.weight_ctx = ggml_init(p);
        using ravlin::weights::Kinds;
        ravlin::weights::make_tensors(
            cv::tensor_table(), m.hparams, m.tensors,
            [&](const auto& spec, const std::string& name, const std::vector<int64_t>& ne, int) {
                const ggml_type type = spec.kinds == Kinds::f32 || !f16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
                ggml_tensor* t = ggml_new_tensor(m.weight_ctx, type, static_cast<int>(ne.size()), ne.data());
                ggml_set_name(t, name.c_str());
                return t;
            });
        buf_ = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
        // Batch-norm variances near 1.
        fx::upload_random(m.weight_ctx, 1, 0.05f, [](const ggml_tensor* t, std::vector<float>& v) {
            if (std::string(ggml_get_name(t)).find("running_var") != std::string::npos)
                for (float& e : v) e += 1.0f;
        });
        if (cv::prepare_batch_norm(m) != RAVLIN_OK || cv::pack_weights(m) != RAVLIN_OK) std::abort();
    }
    ~Model() {
        runner.release();
        ravlin::safe_buffer_free(buf_);
    }
    cv::CohereV2Model m;
    ravlin::graph::GraphRunner runner;

private:
    ggml_backend_buffer_t buf_ = nullptr;
};

// Multiply-add work of the matrix products of `gf`, in FLOP.
double matmul_flops(ggml_cgraph* gf) {
    double f = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const ggml_tensor* t = ggml_graph_node(gf, i);
        if (t->op == GGML_OP_MUL_MAT) f += 2.0 * double(t->src[0]->ne[0]) * double(ggml_nelements(t));
    }
    return f;
}

void report(benchmark::State& state, double flops) {
    state.counters["GFLOP"] = flops * 1e-9;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}

void encoder(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    Model model(state.range(2) != 0);
    const cv::HParams& hp = model.m.hparams;
    if (model.runner.ensure(model.m.plan.backends, threads, cv::k_tag) != RAVLIN_OK) return state.SkipWithError("sched");
    cv::EncoderConfig cfg;
    cfg.n_valid = seconds * hp.sample_rate / hp.hop_length;
    cfg.n_frames = cfg.n_valid + 1;
    cfg.with_word_heads = true;
    std::vector<float> mel(static_cast<size_t>(hp.n_mels) * cfg.n_frames);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.01f * static_cast<float>(i));
    cv::EncoderGraph g;
    double flops = 0;
    ravlin::graph::GraphRunner::Pass pass;
    pass.what = "encoder";
    pass.n_nodes = 32768;
    pass.build = [&](ggml_context* ctx) {
        g = cv::build_encoder_graph(ctx, model.m.tensors, hp, cfg);
        flops = matmul_flops(g.graph);
        return g.graph;
    };
    pass.inputs = [&] {
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        cv::fill_encoder_inputs(g, hp);
    };
    std::vector<float> out;
    pass.read = [&] {
        out.resize(static_cast<size_t>(ggml_nelements(g.enc_out)));
        ggml_backend_tensor_get(g.enc_out, out.data(), 0, ggml_nbytes(g.enc_out));
    };
    // A first pass outside the timing sizes the scheduler's buffers.
    if (model.runner.run(pass) != RAVLIN_OK) return state.SkipWithError("encoder failed");
    double ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (model.runner.run(pass) != RAVLIN_OK) return state.SkipWithError("encoder failed");
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, flops);
    state.counters["nodes"] = ggml_graph_n_nodes(g.graph);
    state.counters["ms_per_audio_s"] = ms / static_cast<double>(state.iterations()) / seconds;
}

// One static decode step per iteration over caches of kDecCtx positions (span
// 64) and a 30 s cross cache; positions wrap inside the span.
void decode_step(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    Model model(state.range(2) != 0);
    const cv::HParams& hp = model.m.hparams;
    if (model.runner.ensure(model.m.plan.backends, threads, cv::k_tag) != RAVLIN_OK) return state.SkipWithError("sched");
    std::vector<std::unique_ptr<cv::KvCache>> caches;
    std::vector<cv::DecStream> ds;
    for (int s = 0; s < streams; ++s) {
        caches.push_back(std::make_unique<cv::KvCache>());
        if (!caches.back()->init(model.m.plan.primary, hp, kDecCtx, kEncCtxFrames, GGML_TYPE_F16))
            return state.SkipWithError("cache");
        ds.push_back({caches.back().get(), 0});
    }
    cv::DecodeOptions opts;
    opts.n_ctx = kDecCtx;
    opts.kv_span = 64;
    ggml_context* ctx = model.runner.begin(16384);
    const cv::DecodeGraph g = cv::build_decode_graph(ctx, model.m.tensors, hp, ds, opts);
    if (model.runner.alloc(g.graph, "decode step") != RAVLIN_OK) return state.SkipWithError("alloc");
    std::vector<int32_t> tokens(static_cast<size_t>(streams)), argmax(static_cast<size_t>(streams));
    int step = 0;
    cv::fill_static_step_inputs(g, hp, ds, tokens);
    if (model.runner.compute(g.graph, "decode step") != RAVLIN_OK) return state.SkipWithError("compute");
    for (auto _ : state) {
        for (int s = 0; s < streams; ++s) {
            ds[static_cast<size_t>(s)].n_past = step % opts.kv_span;
            tokens[static_cast<size_t>(s)] = (step * 7 + s) % hp.vocab_size;
        }
        cv::fill_static_step_inputs(g, hp, ds, tokens);
        if (model.runner.compute(g.graph, "decode step") != RAVLIN_OK) return state.SkipWithError("compute");
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
        benchmark::DoNotOptimize(argmax.data());
        ++step;
    }
    report(state, matmul_flops(g.graph));
    state.counters["nodes"] = ggml_graph_n_nodes(g.graph);
}

// ggml's F16 matrix product [1024 x 4096] x [1024 x 512] on the CPU backend:
// the practical limit of the graphs above.
void f16_matmul(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int64_t K = 1024, N = 4096, M = 512;
    ggml_init_params p{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(be, threads);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    ggml_backend_buffer_clear(buf, 0);
    for (auto _ : state) ggml_backend_graph_compute(be, gf);
    report(state, 2.0 * double(K) * double(N) * double(M));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(be);
    ggml_free(ctx);
}

}  // namespace

BENCHMARK(f16_matmul)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encoder)->Args({10, 8, 0})->Args({10, 1, 0})->Args({30, 8, 0})->Args({30, 8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_step)->Args({1, 8, 0})->Args({8, 8, 0})->Args({8, 8, 1})->Args({1, 1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
