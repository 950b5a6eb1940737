// Cohere v2 end to end through the C interface on a generated model at the
// published size (random F16 weights, 8 threads): 10 minutes of audio through
// the long-form path, and a batch of 8 utterances of 10 s against the same 8
// run one by one. The end token's embedding row is zero, so it never wins and
// the session's n_ctx fixes the decoded length of every piece.
// Each line reports the encoder time per second of audio, the decoder time per
// token (in the batch per step and per stream-token), the word-alignment time per second
// of audio (a run with word times less the same run with segment times) and the
// realtime factor. `f16_matmul` is ggml's F16 matrix-multiply rate on this CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cohere_v2_bench_support.h"
#include "f16_rate.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/temp_model_file.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

constexpr int kThreads = 8;
constexpr int kRate = 16000;
constexpr int kLongCtx = 120;   // decoded tokens per 30 s piece, prompt included
constexpr int kShortCtx = 48;   // per 10 s utterance
constexpr int kPrompt = 3;      // start, style and language

// The end token cannot win, so every piece decodes to the cap: one segment of
// n_ctx - prompt tokens per piece.
int decoded_tokens(int n_segments, int n_ctx) { return n_segments * (n_ctx - kPrompt); }

const std::string& model_path() {
    static std::string p;
    if (p.empty()) {
        p = fx::process_model_file("ravlin_bench_cohere_v2_real.gguf",
                                   [](fx::GgufWriter& w) { ravlin::bench::cohere_v2_setup::write_model(w); });
    }
    return p;
}

// Speech-like audio: voiced bursts of a few seconds (a few partials under a
// syllable-rate envelope) between short quiet gaps the energy splitter can cut at.
std::vector<float> speechlike(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<float> pcm(static_cast<size_t>(seconds * kRate));
    size_t i = 0;
    while (i < pcm.size()) {
        const size_t burst = static_cast<size_t>((2.0 + 4.0 * u(rng)) * kRate), gap = static_cast<size_t>(0.3 * kRate);
        const double f0 = 110.0 + 120.0 * u(rng);
        for (size_t k = 0; k < burst && i < pcm.size(); ++k, ++i) {
            const double t = static_cast<double>(k) / kRate;
            const double env = 0.5 - 0.5 * std::cos(2.0 * M_PI * 4.0 * t);
            double s = 0;
            for (int h = 1; h <= 4; ++h) s += std::sin(2.0 * M_PI * f0 * h * t) / h;
            pcm[i] = static_cast<float>(0.25 * env * s + 0.01 * (u(rng) - 0.5));
        }
        for (size_t k = 0; k < gap && i < pcm.size(); ++k, ++i) pcm[i] = static_cast<float>(0.002 * (u(rng) - 0.5));
    }
    return pcm;
}

struct Engine {
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

    explicit Engine(int n_ctx) {
        ravlin_log_set(nullptr, nullptr);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (ravlin_model_load_file(model_path().c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = kThreads;
        sp.n_ctx = n_ctx;
        if (ravlin_session_init(model, &sp, &session) != RAVLIN_OK) session = nullptr;
    }
    ~Engine() {
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    bool ok() const { return session != nullptr; }
};

ravlin_run_params params(int32_t timestamps) {
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    rp.language = "en";
    rp.timestamps = timestamps;
    return rp;
}

// A run that reached the end: 0, or 18 when a piece stopped at the sequence cap.
bool finished(ravlin_status st) { return st == RAVLIN_OK || st == RAVLIN_ERR_OUTPUT_TRUNCATED; }

double wall_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void long_form(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    Engine e(kLongCtx);
    if (!e.ok()) return state.SkipWithError("load");
    const std::vector<float> pcm = speechlike(seconds, 7);
    ravlin_timings seg{}, word{};
    seg.struct_size = word.struct_size = sizeof(ravlin_timings);
    double wall = 0;
    int tokens = 0, words = 0;
    for (auto _ : state) {
        ravlin_run_params rp = params(RAVLIN_TIMESTAMPS_SEGMENT);
        auto t0 = std::chrono::steady_clock::now();
        if (!finished(ravlin_run(e.session, pcm.data(), static_cast<int>(pcm.size()), &rp)))
            return state.SkipWithError("segment run");
        wall = wall_ms(t0);
        ravlin_get_timings(e.session, &seg);
        tokens = decoded_tokens(ravlin_n_segments(e.session), kLongCtx);
        rp = params(RAVLIN_TIMESTAMPS_WORD);
        if (!finished(ravlin_run(e.session, pcm.data(), static_cast<int>(pcm.size()), &rp)))
            return state.SkipWithError("word run");
        ravlin_get_timings(e.session, &word);
        words = ravlin_n_words(e.session);
    }
    state.counters["audio_s"] = seconds;
    state.counters["tokens"] = tokens;
    state.counters["words"] = words;
    state.counters["mel_ms_per_s"] = seg.mel_ms / seconds;
    state.counters["enc_ms_per_s"] = seg.encode_ms / seconds;
    state.counters["dec_ms_per_tok"] = tokens ? seg.decode_ms / tokens : 0.0;
    state.counters["align_ms_per_s"] = (word.decode_ms - seg.decode_ms) / seconds;
    state.counters["x_realtime"] = seconds * 1e3 / wall;
}

// 8 utterances of 10 s with word times: in one batch (arg 1) or one by one (arg 0).
void batch(benchmark::State& state) {
    const bool batched = state.range(0) != 0;
    constexpr int n = 8;
    constexpr double seconds = 10.0;
    Engine e(kShortCtx);
    if (!e.ok()) return state.SkipWithError("load");
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (int i = 0; i < n; ++i) clips.push_back(speechlike(seconds, 100 + i));
    for (auto& c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    double wall = 0, mel = 0, enc = 0, dec = 0;
    int tokens = 0, words = 0;
    for (auto _ : state) {
        mel = enc = dec = 0;
        tokens = words = 0;
        ravlin_run_params rp = params(RAVLIN_TIMESTAMPS_WORD);
        auto t0 = std::chrono::steady_clock::now();
        if (batched) {
            if (!finished(ravlin_run_batch(e.session, ptrs.data(), counts.data(), n, &rp)))
                return state.SkipWithError("batch");
        } else {
            for (int i = 0; i < n; ++i) {
                if (!finished(ravlin_run(e.session, ptrs[i], counts[i], &rp))) return state.SkipWithError("run");
                ravlin_timings t{};
                t.struct_size = sizeof t;
                ravlin_get_timings(e.session, &t);
                mel += t.mel_ms;
                enc += t.encode_ms;
                dec += t.decode_ms;
                tokens += decoded_tokens(ravlin_n_segments(e.session), kShortCtx);
                words += ravlin_n_words(e.session);
            }
        }
        wall = wall_ms(t0);
        if (batched) {
            for (int i = 0; i < n; ++i) {
                ravlin_timings t{};
                t.struct_size = sizeof t;
                ravlin_batch_get_timings(e.session, i, &t);
                mel += t.mel_ms;
                enc += t.encode_ms;
                dec += t.decode_ms;  // each holds its share of the one decode
                tokens += decoded_tokens(ravlin_batch_n_segments(e.session, i), kShortCtx);
                words += ravlin_batch_n_words(e.session, i);
            }
        }
    }
    const double audio = n * seconds;
    state.counters["streams"] = n;
    state.counters["tokens"] = tokens;
    state.counters["words"] = words;
    state.counters["mel_ms_per_s"] = mel / audio;
    state.counters["enc_ms_per_s"] = enc / audio;
    // A step of the batch yields one token of every stream.
    state.counters["dec_ms_per_step"] = tokens ? dec * (batched ? n : 1) / tokens : 0.0;
    state.counters["dec_ms_per_stream_tok"] = tokens ? dec / tokens : 0.0;
    state.counters["wall_ms"] = wall;
    state.counters["x_realtime"] = audio * 1e3 / wall;
}

void f16_matmul(benchmark::State& state) {
    const double flops = ravlin::bench::time_f16_matmul(state, 1024, 4096, 376, kThreads);
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}

}  // namespace

BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(long_form)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(batch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
