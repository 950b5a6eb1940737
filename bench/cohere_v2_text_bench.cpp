// Host-side cost of Cohere v2 word timing for one 30-second piece: the word to CTC
// label mapping of its transcript, and the forced alignment with boundary placement
// (CTC head of 1025 classes at 8 mel frames per CTC frame). Figures are per second
// of audio ("per_audio_s", seconds of work); "x_realtime" is how many seconds of audio
// one second of work covers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2_align.h"
#include "arch/cohere_v2/cohere_v2_text.h"
#include "fixtures/cohere_v2_fixture.h"

namespace {

using namespace ravlin::cohere_v2;

constexpr double kPieceSeconds = 30.0;
constexpr int32_t kMelFrames = 3000, kSub = 8, kClasses = 1025, kBlank = 1024;
constexpr int32_t kCtcFrames = kMelFrames / kSub;

// 75 words of two to five letters, as a 30-second transcript would hold.
std::string transcript(std::mt19937& rng) {
    std::string text;
    for (int w = 0; w < 75; ++w) {
        if (w) text += ' ';
        const int len = 2 + static_cast<int>(rng() % 4);
        for (int i = 0; i < len; ++i) text += static_cast<char>('a' + rng() % 26);
        if (rng() % 8 == 0) text += ',';
    }
    return text;
}

// The tiny fixture vocabulary plus every letter pair, merged.
TextProcessor processor() {
    ravlin::fixtures::CohereV2Vocab v = ravlin::fixtures::cohere_v2_tiny_vocab();
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            if (v.id(std::string(1, a) + b) < 0) v.add_merge(std::string(1, a), std::string(1, b));
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::cohere_v2_text_keys(w, v);
    TextProcessor tp;
    if (tp.load(w.gguf()) != 0) std::abort();
    return tp;
}

void per_audio_second(benchmark::State& state) {
    state.counters["per_audio_s"] = benchmark::Counter(
        kPieceSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(kPieceSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MapToCtcLabels(benchmark::State& state) {
    const TextProcessor tp = processor();
    std::mt19937 rng(7);
    const std::string text = transcript(rng);
    std::vector<CtcWord> words;
    bool outside = false;
    for (auto _ : state) {
        tp.map_to_ctc_labels(text, "en", words, outside);
        benchmark::DoNotOptimize(words.data());
    }
    per_audio_second(state);
}
BENCHMARK(BM_MapToCtcLabels)->Unit(benchmark::kMicrosecond);

void BM_AlignRow(benchmark::State& state) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    // 75 words of three labels, planted along the frames with blanks between.
    std::vector<CtcWord> words(75);
    std::vector<float> ctc(static_cast<size_t>(kCtcFrames) * kClasses);
    for (float& x : ctc) x = noise(rng);
    int32_t t = 2;
    for (auto& w : words) {
        w.text.assign(1, 'w');
        for (int k = 0; k < 3; ++k) {
            const auto label = static_cast<int32_t>(rng() % kBlank);
            w.labels.push_back(label);
            ctc[static_cast<size_t>(t) * kClasses + label] += 12.0f;
            t += 1;
        }
        t += 2;
    }
    std::vector<float> boundary(2 * static_cast<size_t>(kMelFrames));
    for (float& x : boundary) x = noise(rng);
    const AlignParams params{kSub, 50, 0.02, 2};
    for (auto _ : state) {
        const AlignOutput out =
            align_row(words, false, ctc.data(), kCtcFrames, kClasses, kBlank, boundary.data(), kMelFrames, params);
        if (!out.error.empty()) state.SkipWithError(out.error.c_str());
        benchmark::DoNotOptimize(out.words.data());
    }
    per_audio_second(state);
}
BENCHMARK(BM_AlignRow)->Unit(benchmark::kMillisecond);

// The frame statistics alone: one exp per logit, the floor of the alignment's cost.
void BM_LogSoftmaxStats(benchmark::State& state) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<float> ctc(static_cast<size_t>(kCtcFrames) * kClasses);
    for (float& x : ctc) x = noise(rng);
    for (auto _ : state) {
        float acc = 0;
        for (int32_t f = 0; f < kCtcFrames; ++f) acc += log_softmax_stats(ctc.data() + f * kClasses, kClasses).lse;
        benchmark::DoNotOptimize(acc);
    }
    per_audio_second(state);
    state.counters["exp_per_s"] = benchmark::Counter(static_cast<double>(ctc.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LogSoftmaxStats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
