// GigaAM's conformer (16 blocks of width 768, RNN-T head of 1025 classes) with
// random F16 weights through the engine on 8 threads: 30 s of audio (two
// windows) and 10 minutes (29 windows). Each run reports the front end, the
// encoder per second of audio with its matrix-multiply rate (GFLOP/s) beside
// ggml's F16 product rate measured by BM_F16MatMulRate in the same program,
// the RNN-T decode and the realtime factor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/gguf_writer.h"
#include "ggml-cpu.h"
#include "ravlin.h"

namespace {

namespace fx = ravlin::fixtures;
namespace gg = ravlin::gigaam;

void rate(benchmark::State& state, const char* name, double flop) {
    state.counters[name] = benchmark::Counter(flop * 1e-9 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void quiet_log(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_WARN || level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

// The conformer model file, written once and removed at exit.
class ConformerFile {
public:
    ConformerFile() {
        path_ = (std::filesystem::temp_directory_path() / "ravlin_bench_gigaam.gguf").string();
        fx::GgufWriter w;
        fx::GigaamWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::gigaam_gguf_model(w, fx::GigaamGeometry::conformer(), o);
        w.write(path_);
    }
    ~ConformerFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Matrix-multiply work of the encoder over T mel frames in one pass.
double encoder_flop(const gg::GigaamHParams& hp, int T) {
    const double d = hp.d_model, f = hp.d_ff, M = hp.num_mels, Ks = hp.subs_kernel_size, K = hp.conv_kernel;
    const double T1 = (T - 1) / 2 + 1, Te = (T - 1) / 4 + 1;
    double flop = 2 * Ks * M * d * T1 + 2 * Ks * d * d * Te;
    const double block = 2 * (2 * 2 * d * f) + 4 * 2 * d * d + 2 * 2 * Te * d + 2 * d * 2 * d + 2 * d * d + 2 * K * d;
    flop += hp.n_layers * block * Te;
    return flop;
}

// A run over range(0) seconds of audio (range(1) threads).
void BM_GigaamConformerRnnt(benchmark::State& state) {
    static const ConformerFile file;
    ravlin_log_set(quiet_log, nullptr);
    const double seconds = static_cast<double>(state.range(0));
    ravlin_model* model = nullptr;
    if (ravlin_model_load_file(file.path().c_str(), nullptr, &model) != RAVLIN_OK) {
        state.SkipWithError("load failed");
        return;
    }
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = static_cast<int>(state.range(1));
    ravlin_session* session = nullptr;
    ravlin_session_init(model, &sp, &session);
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.031f * static_cast<float>(i));
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);

    const gg::GigaamHParams& hp = static_cast<const gg::GigaamModel*>(model)->hp;
    const int T_mel = static_cast<int>((pcm.size() - hp.win_length) / hp.hop_length + 1);
    double flop = 0;
    const std::vector<gg::EncoderWindow> windows = gg::encoder_windows(T_mel, 1);
    if (windows.empty()) flop = encoder_flop(hp, T_mel);
    for (const gg::EncoderWindow& w : windows) flop += encoder_flop(hp, w.mel_frames);

    double mel = 0, enc = 0, dec = 0, total = 0;
    for (auto _ : state) {
        if (ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            break;
        }
        ravlin_timings t{};
        t.struct_size = sizeof t;
        ravlin_get_timings(session, &t);
        mel += t.mel_ms, enc += t.encode_ms, dec += t.decode_ms;
        total += t.mel_ms + t.encode_ms + t.decode_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["mel_ms"] = mel / n;
    state.counters["enc_ms_per_s"] = enc / n / seconds;
    state.counters["rnnt_ms"] = dec / n;
    state.counters["realtime_x"] = seconds * 1000.0 / (total / n);
    state.counters["enc_GFLOP"] = flop * 1e-9;
    state.counters["enc_GFLOPs"] = flop * 1e-9 / (enc / n / 1000.0);
    state.counters["tokens"] = ravlin_n_tokens(session);
    ravlin_session_free(session);
    ravlin_model_free(model);
}
BENCHMARK(BM_GigaamConformerRnnt)->Args({30, 8})->Args({600, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: ggml's F16 x F32 product on the CPU at the encoder's width.
void BM_F16MatMulRate(benchmark::State& state) {
    const int64_t K = 768, N = 3072, M = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    ggml_init_params p{static_cast<size_t>(K * N * 2 + K * M * 4 + N * M * 4) + (16 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
    const std::vector<float> wv = fx::random_floats(static_cast<size_t>(K * N), 1, 0.05f);
    ggml_fp32_to_fp16_row(wv.data(), static_cast<ggml_fp16_t*>(w->data), K * N);
    const std::vector<float> xv = fx::random_floats(static_cast<size_t>(K * M), 2);
    std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) ggml_graph_compute(gf, &plan);
    rate(state, "GFLOPs", 2.0 * K * N * M);
    ggml_free(ctx);
}
BENCHMARK(BM_F16MatMulRate)->Args({625, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
