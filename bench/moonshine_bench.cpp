// Moonshine and Moonshine Streaming end to end on generated models at real sizes
// (width 288 with 6 + 6 layers, width 416 with 8 + 8; random F16 weights) on the
// CPU backend with 8 threads, next to ggml's F16 matrix-multiply rate on this CPU.
// Offline runs print the encoder time per second of audio and its rate, the
// decoder time per step, the steps decoded and the realtime factor (wall time
// over audio time). Streams print the feed call that runs the partial decode at
// 5, 15 and 30 s, and the realtime factor of a stream fed in 100 ms chunks.
// Random decoders stop at the cap or where their output starts repeating, so the
// step counts are whatever the weights say, not a speech rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "moonshine_bench_support.h"
#include "fixtures/wav_writer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
namespace mss = ravlin::moonshine_streaming;

namespace {

// The same thread count drives the raw matrix product and each session, so the encoder's GFLOP/s
// can be read against the f16_matmul rate.
constexpr int k_threads = 8;
// Samples per second; k_rate / 10 gives the 1600-sample chunks that stand for 100 ms in the stream
// runs.
constexpr int k_rate = 16000;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- the practical limit: one large F16 x F32 matrix product -------------------

void f16_matmul(benchmark::State& state) {
    // In ggml's order k is the shared inner dimension: w is k x n, x is k x m, and the product is
    // n x m.
    const int64_t k = 2048, n = 2048, m = 512;
    // With no_alloc false the tensor data lives inside the context, so the pool has to hold the
    // F16 weights (8 MiB), the F32 input (4 MiB) and the F32 result (4 MiB). The tensor and graph
    // overheads plus 1 MiB cover the bookkeeping and alignment; a pool too small would make ggml
    // abort while building.
    ggml_init_params p{static_cast<size_t>(k * n * 2 + k * m * 4 + n * m * 4) + 8 * ggml_tensor_overhead() +
                           ggml_graph_overhead() + (1 << 20),
                       nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, n);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, m);
    std::vector<float> v(static_cast<size_t>(k * n));
    // Values cycle from -0.48 (i = 0) to 0.48 (i = 96). The remainder becomes an int before 48 is
    // taken off, since the unsigned subtraction would wrap for remainders below 48.
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.01f * static_cast<float>(static_cast<int>(i % 97) - 48);
    ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(w->data), k * n);
    // Reuses the start of v, which is long enough only while m does not exceed n.
    for (int64_t i = 0; i < k * m; ++i) static_cast<float*>(x->data)[i] = v[static_cast<size_t>(i)];
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    // The plan reports how much scratch memory it needs but leaves the allocation to the caller;
    // work must outlive the loop, since plan keeps only its pointer.
    ggml_cplan plan = ggml_graph_plan(gf, k_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) ggml_graph_compute(gf, &plan);
    // One product is 2 * 2048 * 2048 * 512 FLOP, about 4.29 GFLOP. The invariant-rate flag
    // multiplies that by the iterations and divides by the measured time.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(k) * double(n) * double(m) * 1e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
    ggml_free(ctx);
}

// ---- models and sessions --------------------------------------------------------

using Family = ravlin::bench::MoonshineFamily;
using Size = ravlin::bench::MoonshineSize;

// A loaded model with one session on the CPU backend.
struct Loaded {
    // Failure isn't thrown: the constructor returns with session null, whether the model or the
    // session failed, so callers test session alone before using anything else here.
    explicit Loaded(Family f, Size z) {
        // Setting the variable to any value, even an empty one, leaves the current log callback in
        // place.
        if (!std::getenv("RAVLIN_PERF_DEBUG")) ravlin_log_set(nullptr, nullptr);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        if (ravlin_model_load_file(ravlin::bench::moonshine_model_path(f, z).c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = k_threads;
        if (ravlin_session_init(model, &sp, &session) != RAVLIN_OK) session = nullptr;
    }
    // The session was made from the model, so it is released first. This object owns both handles,
    // which is why helpers take it by reference.
    ~Loaded() {
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    // Finds the stage clock of whichever family is loaded. Anything that isn't an offline session
    // is taken to be a streaming one without a check, so session must be non-null and of one of
    // these two types.
    ravlin::StageClock& clock() {
        if (auto* s = dynamic_cast<ms::MoonshineSession*>(session)) return s->runner.clock;
        return static_cast<mss::MoonshineStreamingSession*>(session)->runner.clock;
    }
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// Counts the decoder's step computations since the clock was last reset; callers reset it at the
// start of each iteration and add the result up themselves.
int64_t decode_steps(Loaded& l) { return l.clock().at(ravlin::Stage::step, ravlin::Phase::compute).count; }

double encoder_flops(Loaded& l, int64_t n) { return ravlin::bench::moonshine_encoder_flops(l.model, n); }

// ---- offline runs ----------------------------------------------------------------

void offline(benchmark::State& state, Family f, Size z, double seconds) {
    Loaded l(f, z);
    if (!l.session) {
        state.SkipWithError("model load failed");
        return;
    }
    const std::vector<float> audio = fx::sine(seconds, 220.0);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    double enc_ms = 0, dec_ms = 0, wall_ms = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        // Two records are cleared here: the step count comes from the stage clock, the encode and
        // decode times from the session timings. Without both resets, a later iteration could add
        // earlier runs again.
        l.clock().reset();
        ravlin_reset_timings(l.session);
        const auto t0 = Clock::now();
        const ravlin_status st = ravlin_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp);
        wall_ms += ms_since(t0);
        // Truncated and repeating outputs count as finished runs, because random weights commonly
        // end that way; any other status stops the benchmark.
        if (st != RAVLIN_OK && st != RAVLIN_ERR_OUTPUT_TRUNCATED && st != RAVLIN_ERR_OUTPUT_REPETITION) {
            state.SkipWithError("run failed");
            return;
        }
        ravlin_timings t;
        ravlin_timings_init(&t);
        ravlin_get_timings(l.session, &t);
        enc_ms += t.encode_ms;
        dec_ms += t.decode_ms;
        steps += decode_steps(l);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["enc_ms_per_audio_s"] = enc_ms / runs / seconds;
    // FLOP divided by (ms * 1e6) is GFLOP/s: 1e9 FLOP in 10 ms gives 100.
    state.counters["enc_GFLOP/s"] = encoder_flops(l, static_cast<int64_t>(audio.size())) * runs / (enc_ms * 1e6);
    // A run may decode no steps, and the counter then reads 0 instead of dividing by zero.
    state.counters["dec_ms_per_step"] = steps ? dec_ms / static_cast<double>(steps) : 0.0;
    state.counters["steps"] = static_cast<double>(steps) / runs;
    // Below 1 is faster than real time: 1500 ms for 10 s of audio gives 0.15.
    state.counters["realtime_factor"] = wall_ms / runs / (seconds * 1e3);
}

// ---- live streams ------------------------------------------------------------------

struct Stream {
    // Begins a stream on the loaded session and records the outcome in ok. There is no destructor
    // to end it, so the benchmarks call ravlin_stream_reset before their next iteration.
    explicit Stream(Loaded& l, int32_t interval_ms) : l(l) {
        ravlin_moonshine_streaming_stream_ext ext;
        ravlin_moonshine_streaming_stream_ext_init(&ext);
        ext.partial_interval_ms = interval_ms;
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        sp.ext = &ext;
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        ok = ravlin_stream_begin(l.session, &rp, &sp) == RAVLIN_OK;
    }
    Loaded& l;
    bool ok = false;
};

// One partial decode over `seconds` of stable audio: with that partial interval
// the 100 ms chunk that completes it pays for the stream's only decode so far.
void partial_decode(benchmark::State& state, Size z, double seconds) {
    Loaded l(Family::streaming, z);
    if (!l.session) {
        state.SkipWithError("model load failed");
        return;
    }
    // The 2 s beyond the interval leave 20 more chunks for the decode to appear in, should the
    // stable audio lag behind what has been fed.
    const std::vector<float> audio = fx::sine(seconds + 2.0, 220.0);
    const size_t chunk = k_rate / 10;
    // Valid because this benchmark loads the streaming family only.
    auto* s = static_cast<mss::MoonshineStreamingSession*>(l.session);
    double feed_ms = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        l.clock().reset();
        // The interval equals the audio length under test, for example 5.0 s becomes 5000 ms.
        Stream stream(l, static_cast<int32_t>(seconds * 1000.0));
        if (!stream.ok) {
            state.SkipWithError("stream begin failed");
            return;
        }
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        // Negative means no decode seen yet; it ends the feed loop once set and marks failure if
        // the audio runs out first.
        double ms = -1;
        for (size_t at = 0; ms < 0 && at + chunk <= audio.size(); at += chunk) {
            const auto t0 = Clock::now();
            if (ravlin_stream_feed(l.session, audio.data() + at, static_cast<int>(chunk), &u) != RAVLIN_OK) {
                state.SkipWithError("feed failed");
                return;
            }
            // A nonzero decoded_frames shows that this feed ran the decode. Only its time is kept,
            // including the feed's other work; the earlier feeds are not counted.
            if (s->decoded_frames != 0) ms = ms_since(t0);
        }
        if (ms < 0) {
            state.SkipWithError("no partial decode");
            return;
        }
        feed_ms += ms;
        // Read before the next iteration clears the clock.
        steps += decode_steps(l);
        ravlin_stream_reset(l.session);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["partial_ms"] = feed_ms / runs;
    state.counters["steps"] = static_cast<double>(steps) / runs;
}

// A stream fed in 100 ms chunks with the default partial interval, then finalized.
void stream_rtf(benchmark::State& state, Size z, double seconds) {
    Loaded l(Family::streaming, z);
    if (!l.session) {
        state.SkipWithError("model load failed");
        return;
    }
    const std::vector<float> audio = fx::sine(seconds, 220.0);
    const size_t chunk = k_rate / 10;
    double wall_ms = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        l.clock().reset();
        // -1 asks for the default partial interval.
        Stream stream(l, -1);
        if (!stream.ok) {
            state.SkipWithError("stream begin failed");
            return;
        }
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        // Starts after the stream has begun, so setup is left out, while all feeds and the
        // finalize call are counted. Chunks go in back to back, with no waiting for real time.
        const auto t0 = Clock::now();
        for (size_t at = 0; at < audio.size(); at += chunk) {
            // The last chunk may be short; 10 s is 160000 samples, exactly 100 full chunks.
            const int n = static_cast<int>(std::min(chunk, audio.size() - at));
            if (ravlin_stream_feed(l.session, audio.data() + at, n, &u) != RAVLIN_OK) {
                state.SkipWithError("feed failed");
                return;
            }
        }
        if (ravlin_stream_finalize(l.session, &u) != RAVLIN_OK) {
            state.SkipWithError("finalize failed");
            return;
        }
        wall_ms += ms_since(t0);
        steps += decode_steps(l);
        ravlin_stream_reset(l.session);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["realtime_factor"] = wall_ms / runs / (seconds * 1e3);
    state.counters["steps"] = static_cast<double>(steps) / runs;
}

}  // namespace

// No iteration count is fixed here, so the library repeats the product until its timing settles.
BENCHMARK(f16_matmul)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each capture below makes a single pass, so its averages are that one run's values, and loads its
// own model, whose time stays outside the loop.
BENCHMARK_CAPTURE(offline, moonshine_288_10s, Family::moonshine, Size::small, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, moonshine_288_30s, Family::moonshine, Size::small, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, moonshine_416_10s, Family::moonshine, Size::medium, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, moonshine_416_30s, Family::moonshine, Size::medium, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, streaming_288_10s, Family::streaming, Size::small, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, streaming_288_30s, Family::streaming, Size::small, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, streaming_416_10s, Family::streaming, Size::medium, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(offline, streaming_416_30s, Family::streaming, Size::medium, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_288_5s, Size::small, 5.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_288_15s, Size::small, 15.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_288_30s, Size::small, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_416_5s, Size::medium, 5.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_416_15s, Size::medium, 15.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(partial_decode, streaming_416_30s, Size::medium, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_rtf, streaming_288_10s, Size::small, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_rtf, streaming_288_30s, Size::small, 30.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(stream_rtf, streaming_416_10s, Size::medium, 10.0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
