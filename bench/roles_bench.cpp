// Post-processing of the role interfaces over one hour of audio: speech segments
// from voice-activity probabilities, and speaker segments built from diarization
// blocks in one go and feed by feed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/diarize.h"
#include "core/vad.h"

namespace {

constexpr int64_t k_vad_frames = 3600 * 16000 / 512;  // one hour of 512-sample frames
constexpr int32_t k_diar_frames = 3600 * 1000 / 80;   // one hour of 80 ms frames
constexpr int32_t k_speakers = 4;

// Speech and pauses of a few seconds each.
std::vector<float> vad_probs() {
    std::vector<float> p(static_cast<size_t>(k_vad_frames));
    for (size_t i = 0; i < p.size(); ++i) p[i] = 0.5f + 0.49f * static_cast<float>(std::sin(double(i) * 0.013));
    return p;
}

// Speakers taking turns with some overlap.
std::vector<float> diar_probs(int32_t frames, int32_t offset) {
    std::vector<float> p(static_cast<size_t>(frames) * k_speakers);
    for (int32_t f = 0; f < frames; ++f)
        for (int32_t s = 0; s < k_speakers; ++s)
            p[size_t(f) * k_speakers + size_t(s)] = ((f + offset) / 50 + s) % k_speakers == 0 ? 0.9f : 0.1f;
    return p;
}

void BM_VadSegmentsOneHour(benchmark::State& state) {
    const std::vector<float> probs = vad_probs();
    ravlin::VadSegmentParams params;
    params.max_speech_ms = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        std::vector<ravlin::VadSegmentEntry> out;
        ravlin::vad_probs_to_segments(probs.data(), k_vad_frames, k_vad_frames * 512, 512, params, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_VadSegmentsOneHour)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_DiarizeSegmentsOneHour(benchmark::State& state) {
    const std::vector<float> probs = diar_probs(k_diar_frames, 0);
    for (auto _ : state) {
        std::vector<ravlin::SpeakerSegmentEntry> out;
        ravlin::probs_to_segments(probs, k_diar_frames, k_speakers, 80.0, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DiarizeSegmentsOneHour)->Unit(benchmark::kMillisecond);

// One streaming feed of `range` frames (plus its full snapshot) late in an hour-long stream.
void BM_DiarizeFeedAfterAnHour(benchmark::State& state) {
    const int32_t frames = static_cast<int32_t>(state.range(0));
    const std::vector<float> history = diar_probs(k_diar_frames, 0);
    const std::vector<float> block = diar_probs(frames, 7);
    ravlin::DiarizeSegmentBuilder b;
    b.push(history.data(), history.size(), k_diar_frames, k_speakers, 80.0);
    for (auto _ : state) {
        b.push(block.data(), block.size(), frames, k_speakers, 80.0);
        std::vector<ravlin::SpeakerSegmentEntry> snap;
        b.snapshot(snap);
        benchmark::DoNotOptimize(snap.data());
    }
}
BENCHMARK(BM_DiarizeFeedAfterAnHour)->Arg(2)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
