// orvik at the benchmark size (width 256, feed-forward 768, six layers
// alternating state-space and attention, 160-sample frames, 400-point
// transform, 40 mels) with random F16 matrices on 8 threads, and on 1 for
// comparison:
//  - one stream stepped 64 frames per graph: frames per second, realtime
//    factor and the matrix-multiply rate;
//  - 48 streams in one batched graph against the same 48 stepped one by one:
//    microseconds per stream-frame;
//  - ggml's F16 matrix multiply at the model's widths and at 1024, the
//    practical limit of the rates above;
//  - the host front end alone, and the 400-point double transform against
//    the float one the log-mel front end uses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "arch/orvik/orvik.h"
#include "arch/orvik/orvik_frontend.h"
#include "ggml-cpu.h"
#include "fixtures/orvik_fixture.h"
#include "frontend/fft.h"
#include "orvik_bench_support.h"

namespace {

using namespace ravlin;
namespace orvik_setup = ravlin::bench::orvik_setup;

// Holds only what the host front end needs: the hyperparameters and the tables, no loaded weights.
// A frame_samples of 0 marks a model that could not be read.
struct Model {
    orvik::HParams hp;
    orvik::HostTables tables;
};

// Builds the model on the first call and keeps it in a function static, so writing and reading the
// file happens once. Callers fetch it before their timed loop, which keeps that work out of the
// measurement.
const Model& bench_model() {
    static const Model m = [] {
        Model r;
        const std::string path = (std::filesystem::temp_directory_path() / "orvik_bench_frontend.gguf").string();
        fixtures::OrvikFixture f;
        f.geometry = fixtures::OrvikGeometry::bench();
        f.write_file(path);
        // no_alloc is true and no ggml context is asked for, so gguf reads the key-values and
        // tensor descriptions but not the tensor data.
        gguf_init_params gp{true, nullptr};
        gguf_context* g = gguf_init_from_file(path.c_str(), gp);
        // The chain stops at the first failure, and its order matters: read_host_tables is handed
        // the r.hp that read_hparams has just filled. Any failure ends in frame_samples = 0, the
        // value BM_OrvikHostFeatures tests before it sizes its buffers.
        if (!g || orvik::read_hparams(g, r.hp) != RAVLIN_OK ||
            orvik::read_host_tables(g, path.c_str(), r.hp, r.tables) != RAVLIN_OK)
            r.hp.frame_samples = 0;
        if (g) gguf_free(g);
        // The file can go only now, because read_host_tables is given its path and not just the
        // gguf context.
        std::filesystem::remove(path);
        return r;
    }();
    return m;
}

// The seed is fixed, so every call yields the same sequence and a short buffer equals the start of
// a longer one. Runs are therefore comparable, and all streams of the 48-stream benchmark hear
// identical audio.
std::vector<float> noise(size_t n) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.1f);
    std::vector<float> x(n);
    for (float& v : x) v = g(rng);
    return x;
}

void BM_OrvikHostFeatures(benchmark::State& state) {
    const Model& m = bench_model();
    if (m.hp.frame_samples == 0) {
        state.SkipWithError("benchmark model refused");
        return;
    }
    // At 160 samples a frame, 1000 frames are 160,000 samples, or 10 s of 16 kHz audio per
    // iteration.
    const int frames = 1000;
    const std::vector<float> audio = noise(static_cast<size_t>(frames) * m.hp.frame_samples);
    orvik::FrontendBuffers buf;
    buf.resize(m.hp);
    // One context buffer serves all frames. It starts as silence and is not cleared between
    // iterations, so only the very first frame is sure to see zeros.
    std::vector<float> context(static_cast<size_t>(m.hp.context_samples), 0.0f);
    std::vector<float> mel(static_cast<size_t>(m.hp.frame_mel_size));
    for (auto _ : state) {
        for (int f = 0; f < frames; ++f) {
            const float e = orvik::frame_features(m.hp, m.tables, audio.data() + static_cast<size_t>(f) * m.hp.frame_samples,
                                                  context.data(), buf, mel.data());
            benchmark::DoNotOptimize(e);
        }
        benchmark::DoNotOptimize(mel.data());
    }
    // This total already covers all iterations, so the counters below use plain kIsRate; the
    // iteration-invariant flag would multiply by the iteration count a second time.
    const double n = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    // Audio seconds per compute second.
    state.counters["realtime_x"] = benchmark::Counter(n * m.hp.frame_samples / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrvikHostFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transform400_Double(benchmark::State& state) {
    const Model& m = bench_model();
    // The float benchmark draws the same 400 values, so the two transforms work on equal input up
    // to precision.
    const std::vector<float> f = noise(400);
    const std::vector<double> x(f.begin(), f.end());
    std::vector<double> re(400), im(400), scratch(800);
    for (auto _ : state) {
        mixed_radix_fft_f64(x.data(), 400, 1, m.tables.dft_cos.data(), m.tables.dft_sin.data(), 400, re.data(),
                            im.data(), scratch.data());
        benchmark::DoNotOptimize(re.data());
    }
}
BENCHMARK(BM_Transform400_Double);

void BM_Transform400_Float(benchmark::State& state) {
    std::vector<float> cos_t(400), sin_t(400);
    // One full period of the transform's angles, entry i standing for 2 pi i / 400: entry 100 is a
    // quarter turn, with cosine about 0 and sine 1.
    for (int i = 0; i < 400; ++i) {
        cos_t[i] = static_cast<float>(std::cos(2.0 * M_PI * i / 400));
        sin_t[i] = static_cast<float>(std::sin(2.0 * M_PI * i / 400));
    }
    const std::vector<float> x = noise(400);
    std::vector<float> in(800), out(3200);
    for (auto _ : state) {
        // The input is refilled each time because the transform gets a writable pointer to it.
        // This copy of 400 floats is part of the measured time.
        std::copy(x.begin(), x.end(), in.begin());
        mixed_radix_fft_f32(in.data(), 400, cos_t.data(), sin_t.data(), 400, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Transform400_Float);


// The benchmark model loaded through the C interface, with the multiply work of one frame.
struct Loaded {
    // Null when loading failed; the benchmarks check it before they call m(), which dereferences
    // it.
    ravlin_model* model = nullptr;
    double flops_per_frame = 0.0;  // 2 x the matrix elements every frame passes
    // The downcast relies on the file coming from the orvik fixture, so that the loaded object is
    // an orvik::Model.
    const orvik::Model& m() const { return *static_cast<const orvik::Model*>(model); }
};

// Writes, loads and deletes the model file once, on the first call, and computes the work per
// frame from the loaded weights. Later callers share the same model, while each benchmark keeps
// its own streams and graphs.
const Loaded& loaded() {
    static const Loaded l = [] {
        Loaded r;
        const std::string path = (std::filesystem::temp_directory_path() / "orvik_bench_model.gguf").string();
        orvik_setup::fixture().write_file(path);
        // A callback that drops every message is installed for the load alone, so load messages do
        // not mix with the benchmark table.
        ravlin_log_set([](ravlin_log_level, const char*, void*) {}, nullptr);
        if (ravlin_model_load_file(path.c_str(), nullptr, &r.model) != RAVLIN_OK) r.model = nullptr;
        ravlin_log_set(nullptr, nullptr);
        std::filesystem::remove(path);
        if (r.model) r.flops_per_frame = orvik_setup::flops_per_frame(r.m());
        return r;
    }();
    return l;
}

// Takes the work of a single iteration; the library multiplies it by the iteration count and
// divides by the elapsed time. Example: 2 x 256 x 768 x 64 = 25,165,824 operations give 0.0252,
// which at 1 ms per iteration shows as about 25.2 GFLOP/s.
void rate(benchmark::State& state, double flops) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::OneK::kIs1000);
}

// Times a single stream with a batch of one. The stream is reset once and then carried on through
// all iterations, so each step continues from the state the previous one left, with the same audio
// fed again.
void BM_OrvikStream64(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const Loaded& l = loaded();
    if (!l.model) return state.SkipWithError("benchmark model refused");
    const orvik::Model& m = l.m();
    const int b = orvik::k_max_step_frames;
    const std::vector<float> audio = noise(static_cast<size_t>(b) * m.hparams.frame_samples);
    orvik::Stream s;
    if (orvik::stream_reset(s, m) != RAVLIN_OK) return state.SkipWithError("no stream state");
    orvik::Stream* streams[] = {&s};
    const float* in[] = {audio.data()};
    std::vector<float> turn(b), speech(b);
    // The first step builds the graph; the timed ones reuse it.
    if (orvik::step(s.graph, m, streams, nullptr, 1, b, threads, in, turn.data(), speech.data()) != RAVLIN_OK)
        return state.SkipWithError("step failed");
    for (auto _ : state)
        if (orvik::step(s.graph, m, streams, nullptr, 1, b, threads, in, turn.data(), speech.data()) != RAVLIN_OK)
            return state.SkipWithError("step failed");
    state.counters["frames_per_s"] = benchmark::Counter(b, benchmark::Counter::kIsIterationInvariantRate);
    // 64 frames of 160 samples are 0.64 s of audio per iteration.
    state.counters["realtime_x"] =
        benchmark::Counter(b * m.hparams.frame_samples / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
    rate(state, l.flops_per_frame * b);
}
// Wall time is the basis of the rates: the default CPU clock follows the main thread and would
// miss the work of the other threads.
BENCHMARK(BM_OrvikStream64)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 48 streams, one frame each per iteration: batched (first argument 1) or one
// by one (0); the second argument is the thread count.
void BM_Orvik48Streams(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(1));
    const Loaded& l = loaded();
    if (!l.model) return state.SkipWithError("benchmark model refused");
    const orvik::Model& m = l.m();
    // With six layers this is 384 / 8 = 48. Another layer count changes the number of streams,
    // which is why the result is also reported as the "streams" counter.
    const int n = 384 / (m.hparams.n_layers() + 2);
    const bool batched = state.range(0) != 0;
    // The streams are held by pointer so that their addresses in ptrs stay valid while this vector
    // grows. The sample pointers in `in` survive growth of audio too, since moving an inner vector
    // keeps its heap buffer.
    std::vector<std::unique_ptr<orvik::Stream>> streams;
    std::vector<orvik::Stream*> ptrs;
    std::vector<std::vector<float>> audio;
    std::vector<const float*> in;
    for (int i = 0; i < n; ++i) {
        streams.push_back(std::make_unique<orvik::Stream>());
        if (orvik::stream_reset(*streams.back(), m) != RAVLIN_OK) return state.SkipWithError("no stream state");
        ptrs.push_back(streams.back().get());
        audio.push_back(noise(static_cast<size_t>(m.hparams.frame_samples)));
        in.push_back(audio.back().data());
    }
    // Used by the batched mode only. The one-by-one mode steps each stream on its own graph, so
    // both modes can reuse what their first step built.
    orvik::StepGraph g;
    std::vector<float> turn(n), speech(n);
    // One frame for every stream, in either mode. A non-zero status counts as failure and ends the
    // one-by-one loop early.
    const auto once = [&]() -> int {
        if (batched)
            return orvik::step(g, m, ptrs.data(), nullptr, n, 1, threads, in.data(), turn.data(), speech.data());
        for (int i = 0; i < n; ++i)
            if (ravlin_status st =
                    orvik::step(ptrs[i]->graph, m, &ptrs[i], nullptr, 1, 1, threads, &in[i], &turn[i], &speech[i]))
                return st;
        return RAVLIN_OK;
    };
    // The first step builds the graphs; the timed ones reuse them.
    if (once() != RAVLIN_OK) return state.SkipWithError("step failed");
    for (auto _ : state)
        if (once() != RAVLIN_OK) return state.SkipWithError("step failed");
    state.counters["streams"] = n;
    // The rate is stream-frames per microsecond, and kInvert turns it into microseconds per
    // stream-frame. Example: 48 streams in 2.4 ms give 48e-6 / 0.0024 = 0.02, inverted 50.
    state.counters["us_per_stream_frame"] = benchmark::Counter(
        n * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    rate(state, l.flops_per_frame * n);
}
BENCHMARK(BM_Orvik48Streams)->Args({1, 8})->Args({0, 8})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// ggml's F16 matrix multiply: weight {k, m} F16 times {k, n} F32 activations.
void BM_GgmlMatMulF16(benchmark::State& state) {
    const int64_t k = state.range(0), mrows = state.range(1), n = state.range(2);
    const int threads = static_cast<int>(state.range(3));
    // The context holds the data of all three tensors: 2 bytes per weight, 4 per activation and 4
    // per result, for {256, 768, 64} 655,360 bytes. The extra 8 MiB covers tensor headers, the
    // graph and alignment.
    ggml_init_params p{static_cast<size_t>(k * mrows * 2 + k * n * 4 + mrows * n * 4) + (8u << 20), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, mrows);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    const std::vector<float> wv = noise(static_cast<size_t>(k * mrows));
    // w->data can be written directly because the context was created with no_alloc false, which
    // gives each new tensor its memory at once.
    ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t*>(w->data), k * mrows);
    const std::vector<float> xv = noise(static_cast<size_t>(k * n));
    std::copy(xv.begin(), xv.end(), static_cast<float*>(x->data));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    // Planned once for all iterations. The plan only states how much scratch it needs; the caller
    // supplies it, and `work` has to live as long as the plan is computed.
    ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state)
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) return state.SkipWithError("compute failed");
    ggml_free(ctx);
    // Each of the mrows x n results takes k multiplications and k additions.
    rate(state, 2.0 * static_cast<double>(k * mrows * n));
}
// Arguments are inner extent, weight rows, activation columns and threads. The 64 and 48 columns
// match the frames per graph of the two stream benchmarks.
BENCHMARK(BM_GgmlMatMulF16)
    ->Args({256, 768, 64, 8})
    ->Args({256, 768, 48, 8})
    ->Args({1024, 1024, 256, 8})
    ->Args({256, 768, 64, 1})
    ->Args({1024, 1024, 256, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
