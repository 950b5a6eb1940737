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
#include "diarize_bench_support.h"
#include "f16_rate.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;
namespace n3 = ravlin::nemotron3_diar;
namespace sf = ravlin::sortformer;
namespace ds = ravlin::bench::diarize_setup;

namespace {

// Measures two diarizer families through shared model instances, and sets the results against a
// plain matrix-product rate taken with the same thread count. The first benchmark that needs a
// family writes its model file, loads it and opens a session; later ones in the process reuse that
// session. Offline and stream runs go through the C interface, time themselves and hand their
// total to one report function, which combines it with a work estimate computed from the same
// preset. The single-step benchmark goes beneath that interface to the model's step graph and
// leaves its rates to the benchmark library. Each estimate describes one iteration, so it has to
// be built from the same settings as the run it is divided by.
constexpr int kThreads = 8;

using ds::kNemotron;
using ds::kSortformer;
using ds::audio;
using ds::nemotron_geometry;
using ds::schedule;
using ds::Schedule;
using ds::step_flops;
using ds::work;
using ds::Work;

// Owns the temporary file, the model and the session. A failed load or session start aborts the
// process, so code that receives an instance can use both pointers without checking them.
struct Loaded {
    std::string path;
    ravlin_model* model = nullptr;
    ravlin_diarize_session* s = nullptr;
    // The writer is passed in as a callable, so one constructor serves both families; it is called
    // once with an empty GgufWriter.
    template <class Write>
    Loaded(const char* name, Write&& write) {
        // The process id in the name keeps two benchmark processes running at once from writing or
        // removing each other's file.
        path = (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()) + ".gguf"))
                   .string();
        {
            // The inner scope destroys the writer before the model is loaded, so its contents and
            // the loaded model need not be held together.
            fx::GgufWriter w;
            write(w);
            w.write(path);
        }
        // Messages up to and including the warning level go to stderr and the rest are dropped,
        // which keeps the result table readable. The lambda captures nothing because it has to
        // convert to a plain function pointer.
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
        // Teardown runs in reverse order of creation: the session was opened on the model, and the
        // model was loaded from the file.
        ravlin_diarize_session_free(s);
        ravlin_model_free(model);
        std::filesystem::remove(path);
    }
};

// Function-local statics delay the costly writing and loading until a family is first asked for,
// so a filtered run pays only for what it uses. They live until normal process exit, when their
// destructors remove the files.
Loaded& loaded(int family) {
    if (family == kSortformer) {
        static Loaded m("diarize_bench_sortformer", ds::write_sortformer);
        return m;
    }
    static Loaded m("diarize_bench_nemotron3", ds::write_nemotron);
    return m;
}

// The caller owns both extension structs because the returned parameters may point into one of
// them; they must outlive every call that uses the result.
ravlin_diarize_params params_with(int family, int32_t preset, ravlin_sortformer_diarize_ext& sfe,
                                  ravlin_nemotron3_diar_diarize_ext& n3e) {
    ravlin_diarize_params p;
    ravlin_diarize_params_init(&p);
    ravlin_sortformer_diarize_ext_init(&sfe);
    ravlin_nemotron3_diar_diarize_ext_init(&n3e);
    sfe.preset = preset;
    n3e.preset = preset;
    // Preset 0 attaches no extension, leaving ext as the init call set it. The casts give both
    // branches of the conditional a common type, since the two struct pointers are unrelated.
    if (preset != 0) p.ext = family == kSortformer ? static_cast<const void*>(&sfe) : static_cast<const void*>(&n3e);
    return p;
}

// Takes the time summed over all iterations, while w and seconds describe a single one, hence the
// division by n. For example, 600 s of audio with 60000 ms over 2 iterations is 30 s per pass, so
// realtime_x is 20.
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
    // Loading and audio generation happen before the loop, so neither enters total_ms.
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
            // Returning here skips the report, so a failed run leaves no counters computed from
            // partial time.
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
        // 1600 samples are 100 ms at the 16 kHz the audio is generated at. The last piece is cut
        // to what remains: 4000 samples are fed as 1600, 1600 and 800. The first failure clears
        // ok, which ends the loop and also skips the flush.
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
    // The schedule must use the preset that was streamed, or the chunk count and FLOPs would
    // describe a different run.
    report(state, work(family, schedule(family, preset), seconds), seconds, total_ms);
}

// One Nemotron-3 step with the cache and FIFO full; range(0): preset.
void BM_NemotronStep(benchmark::State& state) {
    const int32_t preset = static_cast<int32_t>(state.range(0));
    Loaded& m = loaded(kNemotron);
    const Schedule s = schedule(kNemotron, preset);
    const fx::Nemotron3DiarGeometry& g = nemotron_geometry();
    const int32_t n_prev = s.spkcache_len + s.fifo_len, n_chunk = s.chunk_len + s.rc;
    // One encoder frame takes subsampling_factor mel frames of num_mels values, so with a factor
    // of 8 and 128 mels each chunk frame needs 1024 floats.
    const std::vector<float> mel = fx::random_floats(size_t(n_chunk) * g.subsampling_factor * g.num_mels, 3);
    const std::vector<float> prev = fx::random_floats(size_t(n_prev) * g.d_model, 4);
    std::vector<int32_t> positions(size_t(n_prev + n_chunk));
    // Positions run on without a gap from the cached frames into the chunk: with n_prev 4 and
    // n_chunk 2 they are 0 to 5.
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
    // These static_casts downcast without a runtime check; they hold only because m was loaded as
    // the Nemotron family.
    auto& session = *static_cast<n3::Nemotron3DiarSession*>(m.s);
    const std::unique_ptr<n3::StepGraph> step =
        n3::model_step_graph(*static_cast<const n3::Nemotron3DiarModel*>(m.model), session);
    n3::StepInputs in;
    // The inputs are passed as pointers to local vectors, which therefore have to stay alive and
    // unresized until the last step. Nothing in the loop changes them, so every iteration is given
    // the same input.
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
    // An invariant rate multiplies the per-iteration value by the iteration count and divides by
    // elapsed time, so the figure passed in is the work of one step.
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
// Wall time is used because the work is spread over worker threads, whose time the default CPU
// clock of the main thread would miss. The arguments are family, then seconds.
BENCHMARK(BM_Offline)->Name("sortformer/offline")->Args({kSortformer, 600})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream)->Name("sortformer/stream")
    ->Args({kSortformer, 1, 120})->Args({kSortformer, 2, 120})->Args({kSortformer, 3, 60})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Offline)->Name("nemotron3/offline")->Args({kNemotron, 600})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Arguments are family, preset and seconds, in the order BM_Stream reads them. The audio length is
// set per preset, so compare the rates across presets rather than the raw times.
BENCHMARK(BM_Stream)->Name("nemotron3/stream")
    ->Args({kNemotron, 1, 120})->Args({kNemotron, 2, 30})->Args({kNemotron, 3, 20})->Args({kNemotron, 4, 10})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NemotronStep)->Name("nemotron3/step")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F16MatMul)->Name("f16_matmul")->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
