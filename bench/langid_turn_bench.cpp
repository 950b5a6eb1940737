// The language-identification and end-of-turn clip models at their published
// sizes with random weights, through the engine on 8 threads (4 and 1 for
// comparison): one ECAPA-TDNN clip of 3 s and 30 s, one Smart Turn 8 s clip,
// and the loads (an F16 file, and a Q8_0 file widened at load). Each run reports its matrix-multiply work
// (GFLOP) and rate (FLOP/s) beside ggml's F16 matrix-multiply rate measured by
// BM_F16MatMulRate in the same program. Host-side pieces: widening the Q8_0
// products on 1 and 8 threads (next to a plain copy of the same bytes, the
// memory-bound limit), the first layer's im2col windows and the Smart Turn clip
// preparation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/smart_turn/smart_turn.h"
#include "ecapa_bench_support.h"
#include "f16_rate.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/smart_turn_fixture.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "ravlin.h"

namespace {

namespace ec = ravlin::ecapa_tdnn;
namespace fx = ravlin::fixtures;

// The Q8_0 products of a random model of the published size, read back from
// a GGUF file as a load reads them.
class RealQ8Model {
public:
    RealQ8Model() {
        path_ = (std::filesystem::temp_directory_path() / "ravlin_bench_ecapa_q8.gguf").string();
        {
            fx::GgufWriter w;
            ravlin::bench::ecapa_setup::write_model(w, true);
            w.write(path_);
        }
        gguf_init_params p{};
        p.no_alloc = false;
        p.ctx = &ctx_;
        gguf_ = gguf_init_from_file(path_.c_str(), p);
        for (ggml_tensor* t = ctx_ ? ggml_get_first_tensor(ctx_) : nullptr; t; t = ggml_get_next_tensor(ctx_, t))
            if (t->type == GGML_TYPE_Q8_0) {
                q8_.push_back(t);
                values_ += ggml_nelements(t);
                bytes_ += ggml_nbytes(t);
            }
    }
    ~RealQ8Model() {
        if (ctx_) ggml_free(ctx_);
        if (gguf_) gguf_free(gguf_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::vector<ggml_tensor*>& q8() const { return q8_; }
    int64_t values() const { return values_; }
    size_t bytes() const { return bytes_; }

private:
    std::string path_;
    gguf_context* gguf_ = nullptr;
    ggml_context* ctx_ = nullptr;
    std::vector<ggml_tensor*> q8_;
    int64_t values_ = 0;
    size_t bytes_ = 0;
};

const RealQ8Model& real_model() {
    static const RealQ8Model m;
    return m;
}

// Every Q8_0 product of the model widened in turn, on up to `range(0)` threads.
void BM_EcapaWidenQ8_0(benchmark::State& state) {
    const RealQ8Model& m = real_model();
    std::vector<float> floats;
    std::vector<ggml_fp16_t> halves;
    for (auto _ : state)
        for (const ggml_tensor* t : m.q8()) {
            ec::widen_q8_0_to_f16(t->data, ggml_nelements(t), floats, halves, static_cast<int>(state.range(0)));
            benchmark::DoNotOptimize(halves.data());
        }
    state.counters["tensors"] = static_cast<double>(m.q8().size());
    state.counters["Mvalues"] = static_cast<double>(m.values()) / 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes()));
}
BENCHMARK(BM_EcapaWidenQ8_0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: copying the file's Q8_0 bytes once, tensor by tensor.
void BM_EcapaCopyQ8_0Bytes(benchmark::State& state) {
    const RealQ8Model& m = real_model();
    std::vector<uint8_t> out;
    for (auto _ : state)
        for (const ggml_tensor* t : m.q8()) {
            out.resize(ggml_nbytes(t));
            std::memcpy(out.data(), t->data, out.size());
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes()));
}
BENCHMARK(BM_EcapaCopyQ8_0Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first layer's windows and the three reflect gathers of one clip
// (range(0) seconds: 100 frames a second).
void BM_EcapaHostInputs(benchmark::State& state) {
    ec::HParams hp;
    hp.num_mels = 60;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    hp.dilations = {1, 2, 3, 4, 1};
    const int32_t T = static_cast<int32_t>(state.range(0)) * 100 + 1;
    const std::vector<float> mel = fx::random_floats(static_cast<size_t>(T) * 60, 5);
    std::vector<float> cols;
    std::vector<int32_t> idx;
    for (auto _ : state) {
        ec::build_blk0_im2col(hp, mel, T, cols);
        for (int b = 1; b <= 3; ++b) ec::build_reflect_indices(T, ec::stage_padding(hp, b), idx);
        benchmark::DoNotOptimize(cols.data());
        benchmark::DoNotOptimize(idx.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cols.size() * sizeof(float)));
}
BENCHMARK(BM_EcapaHostInputs)->Arg(3)->Arg(30)->Unit(benchmark::kMicrosecond);

// Left padding and normalisation of a 2 s utterance into the 8 s clip.
void BM_SmartTurnPrepareClip(benchmark::State& state) {
    ravlin::smart_turn::HParams hp;
    hp.max_audio_samples = fx::SmartTurnGeometry::real().max_audio_samples;
    hp.waveform_normalize_eps = 1e-7f;
    const std::vector<float> pcm = fx::random_floats(32000, 9, 0.3f);
    std::vector<float> clip;
    for (auto _ : state) {
        ravlin::smart_turn::prepare_clip(hp, pcm.data(), static_cast<int64_t>(pcm.size()), clip);
        benchmark::DoNotOptimize(clip.data());
    }
}
BENCHMARK(BM_SmartTurnPrepareClip)->Unit(benchmark::kMicrosecond);

// ---- Whole models through the engine ----------------------------------------------

void report(benchmark::State& state, double flops) {
    state.counters["GFLOP"] = flops * 1e-9;
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}

// The limit: ggml's F16 x F32 product on the CPU, as wide as the models' layers.
void BM_F16MatMulRate(benchmark::State& state) {
    report(state, ravlin::bench::time_f16_matmul(state, 1024, 1024, state.range(0), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_F16MatMulRate)->Args({1000, 8})->Args({1000, 4})->Args({1000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Engine messages below warning level stay quiet.
void quiet_log(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_WARN || level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

using ModelFile = fx::TempModelFile;

const ModelFile& smart_turn_file() {
    static const ModelFile f("ravlin_bench_smart_turn.gguf", [](fx::GgufWriter& w) {
        fx::smart_turn_gguf_model(w, fx::SmartTurnGeometry::real(), {}, GGML_TYPE_F16, 3);
    });
    return f;
}

// Matrix-multiply work of one Smart Turn clip: the two convolutions, the
// encoder blocks (projections, attention, feed-forward) and the head.
double smart_turn_flops(const fx::SmartTurnGeometry& g) {
    const double D = g.d_model, F = 2.0 * g.max_source_positions, T = g.max_source_positions;
    const double conv = 2 * g.n_mels * 3 * D * F + 2 * D * 3 * D * T;
    const double block = 4 * 2 * D * D * T + 2 * 2 * T * T * D + 2 * 2 * D * g.ffn_dim * T;
    const double head = 2 * D * g.pool_dim * T + 2 * D * g.cls_dim1 + 2.0 * g.cls_dim1 * g.cls_dim2;
    return conv + g.n_layers * block + head;
}

// One clip of range(0) seconds through the engine's language-identification run.
void BM_EcapaClip(benchmark::State& state) {
    ravlin_log_set(quiet_log, nullptr);
    ravlin_model* m = nullptr;
    if (ravlin_model_load_file(ravlin::bench::ecapa_setup::model_file(false).path().c_str(), nullptr, &m) != RAVLIN_OK) {
        state.SkipWithError("load failed");
        return;
    }
    ravlin_langid_session_params sp;
    ravlin_langid_session_params_init(&sp);
    sp.n_threads = static_cast<int32_t>(state.range(1));
    ravlin_langid_session* s = nullptr;
    ravlin_langid_session_init(m, &sp, &s);
    const std::vector<float> pcm = fx::random_floats(static_cast<size_t>(state.range(0)) * 16000, 7, 0.3f);
    for (auto _ : state)
        if (ravlin_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            break;
        }
    report(state, ravlin::bench::ecapa_setup::clip_flops(fx::EcapaGeometry::real(),
                                                        ravlin::bench::ecapa_setup::frames_of(static_cast<int64_t>(pcm.size()))));
    ravlin_langid_session_free(s);
    ravlin_model_free(m);
}
BENCHMARK(BM_EcapaClip)->Args({3, 8})->Args({30, 8})->Args({3, 4})->Args({3, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// One 8 s clip through the engine's turn run.
void BM_SmartTurnClip(benchmark::State& state) {
    ravlin_log_set(quiet_log, nullptr);
    ravlin_model* m = nullptr;
    if (ravlin_model_load_file(smart_turn_file().path().c_str(), nullptr, &m) != RAVLIN_OK) {
        state.SkipWithError("load failed");
        return;
    }
    ravlin_turn_session_params sp;
    ravlin_turn_session_params_init(&sp);
    sp.n_threads = static_cast<int32_t>(state.range(0));
    ravlin_turn_session* s = nullptr;
    ravlin_turn_session_init(m, &sp, &s);
    const fx::SmartTurnGeometry g = fx::SmartTurnGeometry::real();
    const std::vector<float> pcm = fx::random_floats(static_cast<size_t>(g.max_audio_samples), 8, 0.3f);
    ravlin_turn_params p;
    ravlin_turn_params_init(&p);
    for (auto _ : state)
        if (ravlin_turn_run(s, pcm.data(), static_cast<int>(pcm.size()), &p) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            break;
        }
    report(state, smart_turn_flops(g));
    ravlin_turn_session_free(s);
    ravlin_model_free(m);
}
BENCHMARK(BM_SmartTurnClip)->Arg(8)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading the ECAPA-TDNN model: range(0) 1 for the Q8_0 file (products widened
// at load), 0 for the F16 file; weights copied (range(1) 1) or mapped.
void BM_EcapaLoad(benchmark::State& state) {
    ravlin_log_set(quiet_log, nullptr);
    const std::string& path = ravlin::bench::ecapa_setup::model_file(state.range(0) != 0).path();
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.no_mmap = state.range(1) != 0;
    for (auto _ : state) {
        ravlin_model* m = nullptr;
        if (ravlin_model_load_file(path.c_str(), &lp, &m) != RAVLIN_OK) {
            state.SkipWithError("load failed");
            break;
        }
        ravlin_model_free(m);
    }
}
BENCHMARK(BM_EcapaLoad)->Args({1, 0})->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
