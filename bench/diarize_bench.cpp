// The diarizers at real sizes with random F16 weights, written once to a
// temporary file each and run through the C interface on 8 threads:
//   Sortformer: 17 Conformer blocks of 512 (8 heads, feed-forward 2048, kernel 9,
//   128 mels) and 18 transformer blocks of 192;
//   Nemotron-3: d 512, 18 layers of 8 heads, feed-forward 2048, head width 192,
//   S = U = 8, 128 mels.
//   <family>/offline/600:        10 min as one recording (model stream settings);
//   <family>/stream/P/SECONDS:   preset P pushed in 100 ms pieces and flushed;
//   nemotron3/step/P:            one step with the cache and FIFO full (the
//                                steady state of preset P);
//   f16_matmul:                  ggml's F16 matrix product on the same threads,
//                                the practical limit of the rates.
// Counters: ms per chunk, realtime factor, GFLOP/s of the matrix products
// (counted from the chunk schedule the settings give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar_model.h"
#include "arch/sortformer/sortformer.h"
#include "f16_rate.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace n3 = ravlin::nemotron3_diar;
namespace sf = ravlin::sortformer;

namespace {

constexpr int kThreads = 8;

enum Family : int { kSortformer = 0, kNemotron = 1 };

struct Loaded {
    std::string path;
    ravlin_model* model = nullptr;
    ravlin_diarize_session* s = nullptr;
    template <class Write>
    Loaded(const char* name, Write&& write) {
        path = (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()) + ".gguf"))
                   .string();
        {
            fx::GgufWriter w;
            write(w);
            w.write(path);
        }
        ravlin_log_set([](ravlin_log_level level, const char* text, void*) {
            if (level <= RAVLIN_LOG_WARN) std::fprintf(stderr, "%s\n", text);
        }, nullptr);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (ravlin_model_load_file(path.c_str(), &lp, &model) != RAVLIN_OK) std::abort();
        ravlin_diarize_session_params sp;
        ravlin_diarize_session_params_init(&sp);
        sp.n_threads = kThreads;
        if (ravlin_diarize_session_init(model, &sp, &s) != RAVLIN_OK) std::abort();
    }
    ~Loaded() {
        ravlin_diarize_session_free(s);
        ravlin_model_free(model);
        std::filesystem::remove(path);
    }
};

const fx::SortformerGeometry& sortformer_geometry() {
    static const fx::SortformerGeometry g = fx::SortformerGeometry::real();
    return g;
}
const fx::Nemotron3DiarGeometry& nemotron_geometry() {
    static const fx::Nemotron3DiarGeometry g = fx::Nemotron3DiarGeometry::real();
    return g;
}

Loaded& loaded(int family) {
    if (family == kSortformer) {
        static Loaded m("diarize_bench_sortformer", [](fx::GgufWriter& w) {
            fx::ParakeetTensors enc;
            enc.matrix_type = GGML_TYPE_F16;
            fx::sortformer_gguf_model(w, sortformer_geometry(), enc);
        });
        return m;
    }
    static Loaded m("diarize_bench_nemotron3", [](fx::GgufWriter& w) {
        fx::Nemotron3DiarTensors t;
        t.matrix_type = GGML_TYPE_F16;
        fx::nemotron3_diar_gguf_model(w, nemotron_geometry(), t);
    });
    return m;
}

std::vector<float> audio(double seconds) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    uint32_t r = 7;
    for (size_t i = 0; i < a.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        a[i] = 0.2f * std::sin(0.03f * static_cast<float>(i) + 1e-6f * static_cast<float>(i) * static_cast<float>(i % 5000)) +
               0.05f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f);
    }
    return a;
}

// Chunk settings of a stream, in encoder frames.
struct Schedule {
    int32_t chunk_len, lc, rc, fifo_len, spkcache_len, update_period;
};

Schedule schedule(int family, int32_t preset) {
    if (family == kSortformer) {
        const sf::SortformerStreamParams p = sf::resolve_stream_params(fx::sortformer_hparams_of(sortformer_geometry()),
                                                                       preset);
        return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
    }
    n3::Nemotron3DiarHParams hp = fx::nemotron3_diar_hparams_of(nemotron_geometry());
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    hp.chunk_len = g.chunk_len, hp.chunk_right_context = g.chunk_right_context, hp.fifo_len = g.fifo_len;
    hp.spkcache_len = g.spkcache_len, hp.spkcache_update_period = g.spkcache_update_period;
    const n3::StreamParams p = n3::resolve_stream_params(hp, preset);
    return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
}

// Matrix-product FLOPs of one step over n_prev cached and n_chunk chunk frames.
double step_flops(int family, double n_prev, double n_chunk) {
    const double T = n_prev + n_chunk;
    if (family == kSortformer) {
        const fx::SortformerGeometry& g = sortformer_geometry();
        const double d = g.encoder.d_model, f = g.encoder.d_ff, H = g.tf_d_model, F = g.tf_d_ff;
        // Both feed-forward modules, q/k/v/out and the position projection, the
        // pointwise convolutions; scores (content and position) and values.
        const double block = T * (2 * 2 * 2 * d * f + 5 * 2 * d * d + 3 * 2 * d * d) + 3 * 2 * T * T * d;
        const double tf = T * (4 * 2 * H * H + 2 * 2 * H * F) + 2 * 2 * T * T * H;
        const double front = n_chunk * 2.0 * g.encoder.subsampling_channels * (g.encoder.num_mels / 8) * d;
        return g.encoder.n_layers * block + g.tf_n_layers * tf + T * 2 * (d * H + H * H) + front;
    }
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    const double d = g.d_model, f = g.d_ff, h = g.head_d_model, U = g.upsample_factor;
    const double layer = T * 2 * (4 * d * d + 2 * d * f) + 2 * 2 * T * T * d;
    const double head = T * 2 * (d * h + 3 * h * h * U) + T * U * 2 * (h * h + h * g.max_speakers);
    return g.n_layers * layer + head + n_chunk * 2 * (g.num_mels * g.subsampling_factor) * d;
}

// Chunks and FLOPs of `seconds` of audio under `s`: the cache and FIFO fill as
// the streaming update moves frames.
struct Work {
    double chunks = 0, flops = 0;
};
Work work(int family, const Schedule& s, double seconds) {
    const int64_t frames = static_cast<int64_t>(std::ceil(seconds * 100.0 / 8.0));
    Work w;
    int64_t cache = 0, fifo = 0;
    for (int64_t at = 0; at < frames; at += s.chunk_len) {
        const int64_t core = std::min<int64_t>(s.chunk_len, frames - at);
        const int64_t left = std::min<int64_t>(at, s.lc), right = std::min<int64_t>(frames - at - core, s.rc);
        w.flops += step_flops(family, double(cache + fifo), double(core + left + right));
        w.chunks += 1;
        fifo += core;
        if (fifo > s.fifo_len) {
            const int64_t pop = std::min<int64_t>(std::max<int64_t>(s.update_period, fifo - s.fifo_len), fifo);
            fifo -= pop;
            cache = std::min<int64_t>(cache + pop, s.spkcache_len);
        }
    }
    return w;
}

ravlin_diarize_params params_with(int family, int32_t preset, ravlin_sortformer_diarize_ext& sfe,
                                  ravlin_nemotron3_diar_diarize_ext& n3e) {
    ravlin_diarize_params p;
    ravlin_diarize_params_init(&p);
    ravlin_sortformer_diarize_ext_init(&sfe);
    ravlin_nemotron3_diar_diarize_ext_init(&n3e);
    sfe.preset = preset;
    n3e.preset = preset;
    if (preset != 0) p.ext = family == kSortformer ? static_cast<const void*>(&sfe) : static_cast<const void*>(&n3e);
    return p;
}

void report(benchmark::State& state, const Work& w, double seconds, double total_ms) {
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_per_chunk"] = total_ms / n / w.chunks;
    state.counters["chunks"] = w.chunks;
    state.counters["realtime_x"] = seconds / (total_ms / n / 1000.0);
    state.counters["GFLOP/s"] = w.flops * 1e-9 / (total_ms / n / 1000.0);
}

// range(0): family, range(1): seconds.
void BM_Offline(benchmark::State& state) {
    const int family = static_cast<int>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    Loaded& m = loaded(family);
    const std::vector<float> a = audio(seconds);
    ravlin_sortformer_diarize_ext sfe;
    ravlin_nemotron3_diar_diarize_ext n3e;
    const ravlin_diarize_params p = params_with(family, 0, sfe, n3e);
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (ravlin_diarize_run(m.s, a.data(), static_cast<int>(a.size()), &p) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, work(family, schedule(family, 0), seconds), seconds, total_ms);
}

// range(0): family, range(1): preset, range(2): seconds.
void BM_Stream(benchmark::State& state) {
    const int family = static_cast<int>(state.range(0));
    const int32_t preset = static_cast<int32_t>(state.range(1));
    const double seconds = static_cast<double>(state.range(2));
    Loaded& m = loaded(family);
    const std::vector<float> a = audio(seconds);
    ravlin_sortformer_diarize_ext sfe;
    ravlin_nemotron3_diar_diarize_ext n3e;
    const ravlin_diarize_params p = params_with(family, preset, sfe, n3e);
    double total_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = ravlin_diarize_stream_begin(m.s, &p) == RAVLIN_OK;
        for (size_t at = 0; ok && at < a.size(); at += 1600)
            ok = ravlin_diarize_stream_feed(m.s, a.data() + at, static_cast<int>(std::min<size_t>(1600, a.size() - at))) ==
                 RAVLIN_OK;
        ok = ok && ravlin_diarize_stream_flush(m.s) == RAVLIN_OK;
        if (!ok) {
            state.SkipWithError("stream failed");
            return;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, work(family, schedule(family, preset), seconds), seconds, total_ms);
}

// One Nemotron-3 step with the cache and FIFO full; range(0): preset.
void BM_NemotronStep(benchmark::State& state) {
    const int32_t preset = static_cast<int32_t>(state.range(0));
    Loaded& m = loaded(kNemotron);
    const Schedule s = schedule(kNemotron, preset);
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    const int32_t n_prev = s.spkcache_len + s.fifo_len, n_chunk = s.chunk_len + s.rc;
    const std::vector<float> mel = fx::random_floats(size_t(n_chunk) * g.subsampling_factor * g.num_mels, 3);
    const std::vector<float> prev = fx::random_floats(size_t(n_prev) * g.d_model, 4);
    std::vector<int32_t> positions(size_t(n_prev + n_chunk));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    auto& session = *static_cast<n3::Nemotron3DiarSession*>(m.s);
    const std::unique_ptr<n3::StepGraph> step =
        n3::model_step_graph(*static_cast<const n3::Nemotron3DiarModel*>(m.model), session);
    n3::StepInputs in;
    in.mel_in = &mel;
    in.n_chunk = n_chunk;
    in.prev_in = &prev;
    in.n_prev = n_prev;
    in.positions = &positions;
    std::vector<float> embs, probs;
    for (auto _ : state)
        if (step->step(in, embs, probs) != RAVLIN_OK) {
            state.SkipWithError("step failed");
            return;
        }
    const double flops = step_flops(kNemotron, n_prev, n_chunk);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    // Audio a steady-state chunk covers: its core of 80 ms encoder frames.
    state.counters["realtime_x"] =
        benchmark::Counter(s.chunk_len * 0.08, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_F16MatMul(benchmark::State& state) {
    const double flops = ravlin::bench::time_f16_matmul(state, 512, 2048, 512, kThreads);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Offline)->Name("sortformer/offline")->Args({kSortformer, 600})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream)->Name("sortformer/stream")
    ->Args({kSortformer, 1, 120})->Args({kSortformer, 2, 120})->Args({kSortformer, 3, 60})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Offline)->Name("nemotron3/offline")->Args({kNemotron, 600})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream)->Name("nemotron3/stream")
    ->Args({kNemotron, 1, 120})->Args({kNemotron, 2, 30})->Args({kNemotron, 3, 20})->Args({kNemotron, 4, 10})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NemotronStep)->Name("nemotron3/step")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
