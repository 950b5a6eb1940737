// Host-side decoding: the shared greedy CTC over one minute of 40 ms frames at
// vocabularies of 8k and 152k (threads, per-token probability) (against a plain scalar arg-max and one
// vectorised read of the same scores, the practical limit of a single pass),
// and GigaAM's host pieces on 10 minutes of audio at real sizes: the log-mel
// front end, the CTC head and the RNN-T decoder (width 768, predictor and
// joint 320, 1025 classes). The joint's encoder projection is one sgemm; its
// rate stands next to ggml's F32 matrix product of the same shape.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "arch/gigaam/gigaam_decode.h"
#include "arch/gigaam/gigaam_frontend.h"
#include "base/vec_math.h"
#include "decode/ctc_greedy.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using ravlin::gigaam::GigaamHParams;
using ravlin::gigaam::HostDecoderWeights;

// Measures decoding steps that run on the host after an encoder, using seeded random scores and
// weights in place of a real model. The CTC benchmarks share the cached matrices of `ctc_scores`
// and report bytes scanned per second, so the decoder, the scalar loop and the plain read can be
// set side by side. The GigaAM decoders and both head products share the one `gigaam_head`, built
// on first use and constant afterwards. Inputs are prepared before the timed loops, and counters
// are set after them.
constexpr int kCtcFrames = 1500;          // one minute at 40 ms
// Must agree with `kTenMinutes` and with the 600.0 in the realtime counters: 15000 frames x 0.04 s
// = 600 s.
constexpr int kGigaamFrames = 15000;      // ten minutes at 40 ms
constexpr int64_t kTenMinutes = 16000 * 600;
constexpr int kThreads = 8;

// Values lie within `scale` of zero. The fixed seed gives the same data on repeated runs of a
// build, and callers pass different seeds so that their tables differ.
std::vector<float> random_vec(size_t n, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// CTC scores with blank (0) winning most frames and a token every few.
const std::vector<float>& ctc_scores(int V) {
    // One slot for vocabularies up to 10000 and one for larger ones, so each slot can serve a
    // single size: 8192 uses the first, 151936 the second. The size is not checked on a hit. The
    // large matrix takes 1500 x 151936 x 4 bytes, about 912 MB.
    static std::vector<float> cache[2];
    std::vector<float>& s = cache[V > 10000];
    if (s.empty()) {
        s = random_vec(static_cast<size_t>(kCtcFrames) * V, 1, 4.0f);
        // The value 9 beats the random scores, which stay within 4. Frames divisible by 4 get a
        // token, the others blank, so 375 of the 1500 frames carry one and blanks between them
        // keep equal neighbours from merging. With V = 8192, frame 4 gives 1 + 31676 % 8191 =
        // 7104; the 1 + keeps the token off blank.
        for (int t = 0; t < kCtcFrames; ++t) s[static_cast<size_t>(t) * V + (t % 4 ? 0 : 1 + (t * 7919) % (V - 1))] = 9.0f;
    }
    return s;
}

void scores_counters(benchmark::State& state, int V) {
    const double bytes = static_cast<double>(kCtcFrames) * V * sizeof(float);
    // The library multiplies this by the iterations and divides by the time. At V = 8192 a pass
    // covers about 0.049 GB, so 10 ms per pass shows as about 4.9 GB/s.
    state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CtcGreedy(benchmark::State& state) {
    const int V = static_cast<int>(state.range(0));
    const auto& s = ctc_scores(V);
    // Arguments come as vocabulary, threads, probability flag, in the order of the lists given to
    // `ArgsProduct`.
    ravlin::CtcGreedyParams p{.blank_id = 0,
                              .with_probability = state.range(2) != 0,
                              .n_threads = static_cast<int>(state.range(1))};
    std::vector<ravlin::CtcToken> out;
    for (auto _ : state) {
        ravlin::ctc_greedy_decode(s.data(), kCtcFrames, V, p, out);
        benchmark::DoNotOptimize(out.data());
    }
    scores_counters(state, V);
    state.counters["tokens"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CtcGreedy)->ArgsProduct({{8192, 151936}, {1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScalarArgmaxRows(benchmark::State& state) {
    const int V = static_cast<int>(state.range(0));
    const auto& s = ctc_scores(V);
    for (auto _ : state) {
        // Summing the winners gives the loop a result that is used; without it the compiler could
        // drop the search.
        int64_t acc = 0;
        for (int t = 0; t < kCtcFrames; ++t) {
            const float* row = s.data() + static_cast<size_t>(t) * V;
            // Starts at class 0 and moves on a strictly greater score, so a tie keeps the lowest
            // index.
            int k = 0;
            for (int v = 1; v < V; ++v)
                if (row[v] > row[k]) k = v;
            acc += k;
        }
        benchmark::DoNotOptimize(acc);
    }
    scores_counters(state, V);
}
BENCHMARK(BM_ScalarArgmaxRows)->Arg(8192)->Arg(151936)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VectorReadRows(benchmark::State& state) {
    const int V = static_cast<int>(state.range(0));
    const auto& s = ctc_scores(V);
    // Takes one maximum over the whole matrix rather than one per row: it reads the same bytes as
    // the arg-max but does no per-frame work.
    for (auto _ : state) benchmark::DoNotOptimize(ravlin::vec::max_ignoring_nan(s.data(), s.size()));
    scores_counters(state, V);
}
BENCHMARK(BM_VectorReadRows)->Arg(8192)->Arg(151936)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- GigaAM -------------------------------------------------------------------

void BM_GigaamMel(benchmark::State& state) {
    GigaamHParams hp;
    hp.num_mels = 64;
    hp.n_fft = 400;
    hp.win_length = 400;
    hp.hop_length = 160;
    std::vector<float> window(400);
    // Dividing by 400 rather than 399 gives the periodic Hann window: 0 at i = 0, 1 at i = 200,
    // and no closing zero at i = 399.
    for (int i = 0; i < 400; ++i) window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / 400));
    ravlin::gigaam::GigaamMelFrontend fe;
    // The random table is 64 mels x 201 bins, where 201 = 400 / 2 + 1 for a real transform of 400
    // points. `init` has to succeed before `compute` is called.
    if (fe.init(hp, window, random_vec(64 * 201, 2, 0.01f)) != RAVLIN_OK) return state.SkipWithError("init failed");
    const auto audio = random_vec(kTenMinutes, 3, 0.3f);
    std::vector<float> out;
    int T = 0;
    for (auto _ : state) {
        if (fe.compute(audio.data(), kTenMinutes, out, T, static_cast<int>(state.range(0))) != RAVLIN_OK)
            return state.SkipWithError("compute failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames"] = T;
    // Audio seconds handled per wall second: an iteration of 300 ms gives 600 / 0.3 = 2000.
    state.counters["realtime_x"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GigaamMel)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Settings, weights and encoder output kept together, since the decoders need all three to agree
// on their sizes.
struct GigaamHead {
    GigaamHParams hp;
    HostDecoderWeights w;
    std::vector<float> enc;
};

const GigaamHead& gigaam_head() {
    // A local static set by a lambda is built once, on the first call, so whichever GigaAM
    // benchmark runs first pays for it before its timed loop.
    static const GigaamHead h = [] {
        GigaamHead r;
        const int d = 768, P = 320, J = 320, N = 1025;
        r.hp.d_model = d;
        r.hp.predictor_hidden = P;
        r.hp.predictor_n_layers = 1;
        r.hp.predictor_vocab = N;
        r.hp.joint_hidden = J;
        r.hp.joint_num_classes = N;
        r.hp.ctc_num_classes = N;
        r.w.pred_embed = random_vec(static_cast<size_t>(N) * P, 4, 1.0f);
        // The factor 4 covers the four gate blocks of an LSTM. One entry is pushed to each of the
        // three lists to match `predictor_n_layers` = 1; more layers need more entries.
        r.w.lstm_wx.push_back(random_vec(4 * static_cast<size_t>(P) * P, 5, 0.1f));
        r.w.lstm_wh.push_back(random_vec(4 * static_cast<size_t>(P) * P, 6, 0.1f));
        r.w.lstm_bias.push_back(random_vec(4 * static_cast<size_t>(P), 7, 0.1f));
        r.w.joint_enc_w = random_vec(static_cast<size_t>(J) * d, 8, 0.05f);
        r.w.joint_enc_b = random_vec(J, 9, 0.1f);
        r.w.joint_pred_w = random_vec(static_cast<size_t>(J) * P, 10, 0.1f);
        r.w.joint_pred_b = random_vec(J, 11, 0.1f);
        r.w.joint_out_w = random_vec(static_cast<size_t>(N) * J, 12, 0.2f);
        r.w.joint_out_b = random_vec(N, 13, 0.1f);
        // Blank is the last class, index 1024. Its bias of 4 stands against at most 0.1 for the
        // other classes.
        r.w.joint_out_b[N - 1] = 4.0f;  // blank wins most frames, as in speech
        r.w.ctc_w = random_vec(static_cast<size_t>(N) * d, 14, 0.05f);
        r.w.ctc_b = random_vec(N, 15, 0.1f);
        r.w.ctc_b[N - 1] = 1.0f;
        r.enc = random_vec(static_cast<size_t>(kGigaamFrames) * d, 16, 1.0f);
        return r;
    }();
    return h;
}

void BM_GigaamRnnt(benchmark::State& state) {
    const GigaamHead& h = gigaam_head();
    std::vector<int32_t> tokens, frames;
    ravlin::gigaam::RnntDecodeStats stats;
    // A failed decode returns at once, so the counters below are not set for it.
    for (auto _ : state)
        if (ravlin::gigaam::decode_rnnt_greedy(h.w, h.hp, h.enc.data(), kGigaamFrames, 10, tokens, frames, kThreads, &stats) !=
            RAVLIN_OK)
            return state.SkipWithError("decode failed");
    state.counters["tokens"] = static_cast<double>(tokens.size());
    state.counters["predictor_steps"] = stats.predictor_steps;
    state.counters["blocks"] = static_cast<double>(stats.blocks.size());
    state.counters["realtime_x"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GigaamRnnt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GigaamCtc(benchmark::State& state) {
    const GigaamHead& h = gigaam_head();
    std::vector<int32_t> tokens, frames;
    for (auto _ : state)
        if (ravlin::gigaam::decode_ctc_greedy(h.w, h.hp, h.enc.data(), kGigaamFrames, tokens, frames, kThreads) != RAVLIN_OK)
            return state.SkipWithError("decode failed");
    state.counters["tokens"] = static_cast<double>(tokens.size());
    state.counters["realtime_x"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GigaamCtc)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CTC head product alone (T x 768 times 768 x 1025) through BLAS, and the
// same product as a ggml F32 matrix multiply on 8 threads.
double head_flops() { return 2.0 * kGigaamFrames * 768.0 * 1025.0; }

void BM_CtcHeadBlas(benchmark::State& state) {
    const GigaamHead& h = gigaam_head();
    std::vector<float> out(static_cast<size_t>(kGigaamFrames) * 1025);
    for (auto _ : state) {
        // Both the output buffer and the weights exist before timing starts, so the loop measures
        // the product with its bias and no allocation.
        ravlin::linear_rows(h.enc.data(), kGigaamFrames, 768, h.w.ctc_w.data(), h.w.ctc_b.data(), 1025, out.data(),
                            static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(out.data());
    }
    // One pass counts 2 x 15000 x 768 x 1025, about 23.6 GFLOP; the bias additions are left out.
    // Prefixes are decimal, so G means 1e9.
    state.counters["FLOP/s"] = benchmark::Counter(head_flops(), benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_CtcHeadBlas)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CtcHeadGgml(benchmark::State& state) {
    const GigaamHead& h = gigaam_head();
    ggml_init_params ip{};
    // The context holds the tensor data as well: 768 inputs and 1025 outputs per frame, then the
    // weights, at 4 bytes a float. The extra 64 MiB leaves room for tensor headers and the graph.
    ip.mem_size = static_cast<size_t>(kGigaamFrames) * (768 + 1025) * 4 + 768 * 1025 * 4 + (64 << 20);
    ggml_context* ctx = ggml_init(ip);
    // ggml puts the row length first, so this is 1025 rows of 768, the same layout as `ctc_w`, and
    // a plain copy is enough.
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 768, 1025);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 768, kGigaamFrames);
    std::memcpy(w->data, h.w.ctc_w.data(), ggml_nbytes(w));
    std::memcpy(x->data, h.enc.data(), ggml_nbytes(x));
    // Both operands must have 768 as their first dimension; the result has 1025 scores for each of
    // the 15000 frames.
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_cplan plan = ggml_graph_plan(gf, 8, nullptr);
    // The caller provides the scratch memory the plan asks for, and it must stay alive until the
    // last compute.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state)
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
    // Releases the tensors and the graph together, so it has to follow the loop.
    ggml_free(ctx);
    state.counters["FLOP/s"] = benchmark::Counter(head_flops(), benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_CtcHeadGgml)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
