// Parakeet host decoders at the default variant's decoder sizes (predictor
// 640 x 2 layers, joint 640, 1025 tokens, 5 durations, encoder width 1024) with
// random weights. An iteration of `tdt` decodes the frames of the given audio
// seconds (12.5 frames a second); `pred_step` and `joint_step` time one step
// graph. Counters: microseconds per token and per step, and the rate at which a
// step reads its F32 weights next to the machine's copy rate (the practical
// limit of these matrix-vector products). `ctc` decodes the CTC head (1025
// classes) over 1 or 10 minutes: the head's GFLOP/s next to one single-thread
// sgemm of the same shape times the threads (its practical limit), and the
// realtime factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "arch/parakeet/parakeet_decode.h"
#include "base/log.h"
#include "runtime/blas.h"

namespace pk = ravlin::parakeet;

namespace {

// Encoder width, predictor width, predictor layers, joint width, token classes and duration
// classes. kE has to equal the number of entries in hp.durations below.
constexpr int kD = 1024, kH = 640, kL = 2, kJ = 640, kV = 1025, kE = 5;

std::vector<float> random(size_t n, float scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Built once on first use and shared by the TDT, predictor and joint benchmarks. There is no
// fallback: weights that are refused abort the program.
const pk::HostDecoderWeights& weights() {
    static pk::HostDecoderWeights w = [] {
        pk::ParakeetHParams hp;
        hp.head_kind = pk::k_head_tdt;
        hp.d_model = kD;
        hp.predictor_hidden = kH;
        hp.predictor_n_layers = kL;
        hp.predictor_vocab = kV;
        hp.joint_hidden = kJ;
        hp.num_extra_outputs = kE;
        hp.joint_activation = "relu";
        hp.durations = {0, 1, 2, 3, 4};
        hp.max_symbols = 10;
        pk::DecoderTensorData d;
        // Every tensor takes the next seed, so no two repeat the same random sequence. Braced
        // lists are evaluated left to right, which fixes the assignment: the embedding gets 1, the
        // first layer 2 to 4, the second 5 to 7.
        uint32_t seed = 1;
        d.pred_embed = random(size_t{kV} * kH, 1.0f, seed++);
        // Each layer has two matrices and a bias, with four gates of kH rows stacked. The matrices
        // are equally large because the embedding, which feeds the first layer, is as wide as the
        // hidden state.
        for (int l = 0; l < kL; ++l)
            d.lstm.push_back({random(size_t{4} * kH * kH, 0.05f, seed++), random(size_t{4} * kH * kH, 0.05f, seed++),
                              random(size_t{4} * kH, 0.1f, seed++)});
        d.joint_enc_w = random(size_t{kJ} * kD, 0.05f, seed++);
        d.joint_enc_b = random(kJ, 0.1f, seed++);
        d.joint_pred_w = random(size_t{kJ} * kH, 0.05f, seed++);
        d.joint_pred_b = random(kJ, 0.1f, seed++);
        // Tokens and durations share one output layer of 1025 + 5 = 1030 rows.
        d.joint_out_w = random(size_t{kV + kE} * kJ, 0.1f, seed++);
        d.joint_out_b = random(kV + kE, 0.1f, seed++);
        // Extents in ggml order, the input width first and the number of outputs second.
        d.joint_out_ne[0] = kJ;
        d.joint_out_ne[1] = kV + kE;
        pk::HostDecoderWeights out;
        if (pk::build_host_decoder_weights(hp, std::move(d), out) != RAVLIN_OK) std::abort();
        return out;
    }();
    return w;
}

// Bytes per second of a large memcpy: the rate weights can be streamed at.
double copy_rate() {
    // Measured once and cached, so all step benchmarks report the same reference and pay for it at
    // most once.
    static const double rate = [] {
        // Two buffers of 256 MiB each. Both are filled on construction, so their pages are already
        // mapped when the timing starts.
        std::vector<char> a(256 << 20, 1), b(256 << 20);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) std::memcpy(b.data(), a.data(), a.size());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(b.data());
        // Four copies, each counted as a read and a write, move 2,147,483,648 bytes; 0.1 s would
        // give about 21.5 GB/s.
        return 2.0 * 4 * static_cast<double>(a.size()) / s;  // read and write
    }();
    return rate;
}

void BM_Tdt(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // 12.5 frames per second in integers. Multiplying first keeps the half: 10 s give 250 / 2 =
    // 125 frames, 60 s give 750.
    const int T = static_cast<int>(state.range(1) * 25 / 2);
    const auto& w = weights();
    const auto enc = random(static_cast<size_t>(T) * kD, 1.0f, 99);
    size_t tokens = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        std::vector<pk::TdtToken> out;
        const auto t0 = std::chrono::steady_clock::now();
        if (pk::decode_tdt_greedy(w, enc.data(), T, kD, threads, out, nullptr) != RAVLIN_OK) state.SkipWithError("decode");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Weights and input are the same in every iteration, so the last token count stands for
        // all of them in the counters below.
        tokens = out.size();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["us_per_token"] =
        tokens ? 1e6 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(tokens)) : 0.0;
}

// Times one predictor step at a time, feeding the state forward as a decoder would. The graph is
// built once, before the loop.
void BM_PredStep(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& w = weights();
    pk::PredGraph g;
    pk::build_pred_graph(g, w.predictor, threads);
    pk::LstmState a, b;
    a.reset(kL, kH);
    std::vector<float> embed;
    int32_t token = 0;
    for (auto _ : state) {
        if (!pk::predictor_step_ggml(w.predictor, g, token, a, b, embed)) state.SkipWithError("step");
        // The step reads a and writes b; the swap makes the new state the next input without
        // copying it.
        std::swap(a, b);
        // Walks the ids 0 to 1023 and never reaches the last one, 1024. Since 7 and 1024 share no
        // factor, every id comes up before one repeats: ..., 1015, 1022, 5, ...
        token = (token + 7) % (kV - 1);
    }
    // Two layers of two 4 x 640 x 640 matrices at 4 bytes make 26,214,400 bytes per step. Biases
    // and the embedding row are left out.
    const double bytes = 2.0 * kL * 4.0 * kH * kH * sizeof(float);
    state.counters["weight_GB_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["copy_GB_s"] = copy_rate() / 1e9;
}

void BM_JointStep(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const auto& w = weights();
    // Built for its backend, which the joint graph borrows. It is declared before g, so it is also
    // destroyed after it.
    pk::PredGraph pg;
    pk::build_pred_graph(pg, w.predictor, threads);
    pk::JointGraph g;
    pk::build_joint_graph(g, w.joint, pg.backend);
    // The encoder row has the joint width kJ, not kD: the encoder projection is already applied
    // and lies outside the step. The predictor output is still unprojected.
    const auto row = random(kJ, 1.0f, 5), pred = random(kH, 1.0f, 6);
    std::vector<float> logits;
    for (auto _ : state)
        if (!pk::joint_step(w.joint, g, row.data(), pred.data(), logits)) state.SkipWithError("joint");
    // The predictor projection and the output layer: (409,600 + 659,200) x 4 = 4,275,200 bytes per
    // step.
    const double bytes = (double{kJ} * kH + double{kJ} * (kV + kE)) * sizeof(float);
    state.counters["weight_GB_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["copy_GB_s"] = copy_rate() / 1e9;
}

// Sets the CTC fields directly, without build_host_decoder_weights. The blank is the last class,
// 1024, and is entered in both ctc_blank and blank_id.
const pk::HostDecoderWeights& ctc_weights() {
    static const pk::HostDecoderWeights w = [] {
        pk::HostDecoderWeights out;
        out.head_kind = pk::k_head_ctc;
        out.ctc_n_classes = kV;
        out.ctc_blank = kV - 1;
        out.ctc_d_enc = kD;
        out.ctc_weight = random(size_t{kV} * kD, 0.05f, 7);
        out.ctc_bias = random(kV, 0.1f, 8);
        out.blank_id = kV - 1;
        return out;
    }();
    return w;
}

// GFLOP/s of one single-thread sgemm of T rows through the head.
double head_sgemm_gflops(int T) {
    const auto& w = ctc_weights();
    const auto x = random(static_cast<size_t>(T) * kD, 1.0f, 9);
    std::vector<float> y(static_cast<size_t>(T) * kV);
    // An untimed first call, so that one-time setup and cold caches do not count. The weights are
    // stored one class per row, hence the transposed second operand: T x kD times kD x kV gives T
    // x kV.
    ravlin::blas::sgemm(false, true, T, kV, kD, 1.0f, x.data(), kD, w.ctc_weight.data(), kD, 0.0f, y.data(), kV);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        ravlin::blas::sgemm(false, true, T, kV, kD, 1.0f, x.data(), kD, w.ctc_weight.data(), kD, 0.0f, y.data(),
                            kV);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
    benchmark::DoNotOptimize(y.data());
    // The leading 2.0 makes the whole product floating point. In int arithmetic the 7500 frames of
    // BM_Ctc's longest case would overflow: 7500 x 1025 x 1024 is 7,872,000,000.
    return 2.0 * T * kV * kD / s / 1e9;
}

void BM_Ctc(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    const int T = seconds * 25 / 2;
    const auto& w = ctc_weights();
    const auto enc = random(static_cast<size_t>(T) * kD, 1.0f, 99);
    size_t tokens = 0;
    for (auto _ : state) {
        std::vector<pk::TdtToken> out;
        if (pk::decode_ctc_greedy(w, enc.data(), T, kD, threads, out) != RAVLIN_OK) state.SkipWithError("decode");
        tokens = out.size();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["head_GFLOP_s"] =
        benchmark::Counter(2.0 * T * kV * kD / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    // Runs after the timed loop, so it does not affect the measured time. At most 1024 rows are
    // used, which bounds its buffers for long audio. Multiplying by the thread count assumes
    // perfect scaling, so the figure is a ceiling.
    state.counters["sgemm_limit_GFLOP_s"] = head_sgemm_gflops(std::min(T, 1024)) * threads;
    state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// All combinations of 1 or 8 threads with 60 or 600 s, four runs in total.
BENCHMARK(BM_Ctc)->ArgsProduct({{1, 8}, {60, 600}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tdt)->ArgsProduct({{1, 8}, {10, 60}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JointStep)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Written out instead of BENCHMARK_MAIN so the log callback can be set before any benchmark runs.
// Initialize has to precede the run, because it reads the benchmark options, such as the filter,
// from argv.
int main(int argc, char** argv) {
    ravlin_log_set(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
