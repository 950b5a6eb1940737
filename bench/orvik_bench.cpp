// orvik host front end at the benchmark size (160-sample frames, 400-point
// transform, 40 mels): frames per second and realtime factor of one stream's
// features, and the 400-point double transform against the float one the
// log-mel front end uses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "arch/orvik/orvik_frontend.h"
#include "fixtures/orvik_fixture.h"
#include "frontend/fft.h"

namespace {

using namespace ravlin;

struct Model {
    orvik::HParams hp;
    orvik::HostTables tables;
};

const Model& bench_model() {
    static const Model m = [] {
        Model r;
        const std::string path = (std::filesystem::temp_directory_path() / "orvik_bench_frontend.gguf").string();
        fixtures::OrvikFixture f;
        f.geometry = fixtures::OrvikGeometry::bench();
        f.write_file(path);
        gguf_init_params gp{true, nullptr};
        gguf_context* g = gguf_init_from_file(path.c_str(), gp);
        if (!g || orvik::read_hparams(g, r.hp) != RAVLIN_OK ||
            orvik::read_host_tables(g, path.c_str(), r.hp, r.tables) != RAVLIN_OK)
            r.hp.frame_samples = 0;
        if (g) gguf_free(g);
        std::filesystem::remove(path);
        return r;
    }();
    return m;
}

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
    const int frames = 1000;
    const std::vector<float> audio = noise(static_cast<size_t>(frames) * m.hp.frame_samples);
    orvik::FrontendBuffers buf;
    buf.resize(m.hp);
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
    const double n = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    // Audio seconds per compute second.
    state.counters["realtime_x"] = benchmark::Counter(n * m.hp.frame_samples / 16000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrvikHostFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transform400_Double(benchmark::State& state) {
    const Model& m = bench_model();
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
    for (int i = 0; i < 400; ++i) {
        cos_t[i] = static_cast<float>(std::cos(2.0 * M_PI * i / 400));
        sin_t[i] = static_cast<float>(std::sin(2.0 * M_PI * i / 400));
    }
    const std::vector<float> x = noise(400);
    std::vector<float> in(800), out(3200);
    for (auto _ : state) {
        std::copy(x.begin(), x.end(), in.begin());
        mixed_radix_fft_f32(in.data(), 400, cos_t.data(), sin_t.data(), 400, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Transform400_Float);

}  // namespace

BENCHMARK_MAIN();
