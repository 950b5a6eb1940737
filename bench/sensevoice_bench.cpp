// SenseVoice at the published small size (50 + 20 SANM blocks of width 512,
// 560-wide LFR frames, 25055 pieces) with random F16 weights through the
// engine on 8 threads: 10 s and 30 s of audio, each reporting the front end,
// the encoder per second of audio with its matrix-multiply rate (GFLOP/s)
// beside ggml's F16 product rate measured by BM_F16MatMulRate in the same
// program, the CTC decode and the realtime factor; and a batch of 8
// utterances of 10 s against the same runs one after another.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "f16_rate.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/temp_model_file.h"
#include "ravlin.h"
#include "sanm_bench.h"

namespace {

namespace fx = ravlin::fixtures;
namespace sv = ravlin::sensevoice;

void quiet_log(ravlin_log_level level, const char* text, void*) {
    if (level == RAVLIN_LOG_WARN || level == RAVLIN_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

const fx::TempModelFile& model_file() {
    static const fx::TempModelFile f("ravlin_bench_sensevoice.gguf", [](fx::GgufWriter& w) {
        fx::SenseVoiceWeightsSpec o;
        o.matrix_type = GGML_TYPE_F16;
        fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::small(), o);
    });
    return f;
}

// Matrix-multiply work of one pass over L = T + 4 frames, the CTC head included.
double encoder_flop(const sv::SenseVoiceHParams& hp, double L) {
    return ravlin::bench::sanm_encoder_flop(hp.enc, L) + 2 * L * hp.enc.d_model * hp.vocab_size;
}

struct Engine {
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    explicit Engine(benchmark::State& state) {
        ravlin_log_set(quiet_log, nullptr);
        if (ravlin_model_load_file(model_file().path().c_str(), nullptr, &model) != RAVLIN_OK) {
            state.SkipWithError("load failed");
            return;
        }
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 8;
        ravlin_session_init(model, &sp, &session);
    }
    ~Engine() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
};

std::vector<float> audio(double seconds, float step = 0.031f) {
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

void BM_SenseVoiceSmall(benchmark::State& state) {
    Engine e(state);
    if (!e.session) return;
    const std::vector<float> pcm = audio(static_cast<double>(state.range(0)));
    const double seconds = static_cast<double>(pcm.size()) / 16000.0;
    const auto& hp = static_cast<const sv::SenseVoiceModel*>(e.model)->hp;
    const int n_frames = static_cast<int>((pcm.size() - hp.fe.win_length) / hp.fe.hop_length + 1);
    const double L = (n_frames + hp.fe.lfr_n - 1) / hp.fe.lfr_n + sv::k_prefix_frames;
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    double mel = 0, enc = 0, dec = 0;
    for (auto _ : state) {
        if (ravlin_run(e.session, pcm.data(), static_cast<int>(pcm.size()), &rp) != RAVLIN_OK) {
            state.SkipWithError("run failed");
            return;
        }
        ravlin_timings t{};
        t.struct_size = sizeof t;
        ravlin_get_timings(e.session, &t);
        mel += t.mel_ms, enc += t.encode_ms, dec += t.decode_ms;
    }
    const double n = static_cast<double>(state.iterations());
    const double flop = encoder_flop(hp, L);
    state.counters["mel_ms"] = mel / n;
    state.counters["enc_ms_per_s"] = enc / n / seconds;
    state.counters["enc_GFLOPs"] = flop * 1e-9 / (enc / n / 1000.0);
    state.counters["ctc_ms"] = dec / n;
    state.counters["realtime_x"] = seconds * 1000.0 / ((mel + enc + dec) / n);
    state.counters["tokens"] = ravlin_n_tokens(e.session);
}
BENCHMARK(BM_SenseVoiceSmall)->Arg(10)->Arg(30)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight utterances of 10 s: one batch graph (range(0) 1) or eight single runs (0).
void BM_SenseVoiceBatchOf8(benchmark::State& state) {
    Engine e(state);
    if (!e.session) return;
    std::vector<std::vector<float>> pcm;
    for (int i = 0; i < 8; ++i) pcm.push_back(audio(10.0 - 0.1 * i, 0.02f + 0.003f * static_cast<float>(i)));
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& p : pcm) ptrs.push_back(p.data()), counts.push_back(static_cast<int>(p.size()));
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    for (auto _ : state) {
        if (state.range(0) == 1) {
            ravlin_run_batch(e.session, ptrs.data(), counts.data(), 8, &rp);
        } else {
            for (const auto& p : pcm) ravlin_run(e.session, p.data(), static_cast<int>(p.size()), &rp);
        }
    }
    state.counters["audio_s"] = 79.2;
}
BENCHMARK(BM_SenseVoiceBatchOf8)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit: ggml's F16 x F32 product on the CPU at the encoder's width.
void BM_F16MatMulRate(benchmark::State& state) {
    const double flop = ravlin::bench::time_f16_matmul(state, 512, 2048, state.range(0), static_cast<int>(state.range(1)));
    state.counters["GFLOPs"] =
        benchmark::Counter(flop * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_F16MatMulRate)->Args({504, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
