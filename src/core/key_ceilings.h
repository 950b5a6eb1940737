// Ceilings of the sizes speech-model files declare, past the largest published
// models of the families with margin (encoders of up to 42 blocks of 1024,
// decoders of up to 32, 128 mel bins, vocabularies of tens of thousands of
// tokens): the bound a declared key read gives a size that no tensor of the
// file bounds first. `lo` is 0 where a family refuses a smaller value in words
// of its own, else the least value its graphs take.
#pragma once

#include <cstdint>
#include <string>

#include "core/gguf_keys.h"

namespace ravlin::ceiling {

constexpr Bounds layers(int64_t lo = 0) { return {lo, 256, "the layer ceiling"}; }
constexpr Bounds width(int64_t lo = 0) { return {lo, 16384, "the width ceiling"}; }
constexpr Bounds heads(int64_t lo = 0) { return {lo, 256, "the head ceiling"}; }
constexpr Bounds ff_width(int64_t lo = 0) { return {lo, 65536, "the feed-forward ceiling"}; }
constexpr Bounds kernel(int64_t lo = 0) { return {lo, 1023, "the kernel ceiling"}; }
constexpr Bounds subsampling(int64_t lo = 0) { return {lo, 64, "the subsampling ceiling"}; }
constexpr Bounds positions(int64_t lo = 0) { return {lo, 1 << 20, "the position ceiling"}; }
constexpr Bounds vocabulary(int64_t lo = 0) { return {lo, 1 << 20, "the vocabulary ceiling"}; }
// A token id the family checks against its vocabulary once that is known; -1 is no id.
constexpr Bounds token_id(int64_t lo = -1) { return {lo, (1 << 20) - 1, "the vocabulary ceiling"}; }

constexpr Bounds speakers(int64_t lo = 1) { return {lo, 64, "the speaker ceiling"}; }
// Chunk, cache and FIFO sizes of a stream, in encoder frames.
constexpr Bounds stream_frames(int64_t lo = 0) { return {lo, 1 << 16, "the stream ceiling"}; }
// Lists of names or ids besides the vocabulary itself (languages, prompt tokens).
constexpr Length list() { return {0, 1 << 16, "the list ceiling"}; }

// Front end: the log-mel front end builds nothing larger.
constexpr Bounds mel_bins(int64_t lo = 0) { return {lo, 1024, "the mel-bin ceiling"}; }
constexpr Bounds sample_rate(int64_t lo = 0) { return {lo, 384000, "the sample-rate ceiling"}; }
// Families whose networks were trained at 16 kHz alone.
constexpr Bounds sample_rate_16k() { return {16000, 16000, "the only sample rate"}; }
// FFT, window and hop lengths in samples.
constexpr Bounds frontend_samples(int64_t lo = 0) { return {lo, 65536, "the front-end ceiling"}; }

// Factors in [0, 1] (dither, pre-emphasis, thresholds), epsilons, rotary bases
// and frequency edges in Hz.
constexpr FloatRange unit() { return closed(0.0, 1.0); }
constexpr FloatRange epsilon() { return positive(1.0); }
constexpr FloatRange rope_base() { return positive(1.0e9); }
constexpr FloatRange hertz() { return closed(-1.0e6, 1.0e6); }

// The log-mel keys "stt.frontend." num_mels, sample_rate, n_fft, win_length,
// hop_length, window, normalize, dither and pre_emphasis, in this order, into
// the record's fields of those names, every size at least 1; the reader's
// prefix is put back after them.
template <typename HParams>
KeyReader& log_mel_keys(KeyReader& r, const std::string& prefix_after, HParams& hp) {
    return r.prefix("stt.frontend.")
        .u32("num_mels", mel_bins(1), hp.num_mels)
        .u32("sample_rate", sample_rate(1), hp.sample_rate)
        .u32("n_fft", frontend_samples(1), hp.n_fft)
        .u32("win_length", frontend_samples(1), hp.win_length)
        .u32("hop_length", frontend_samples(1), hp.hop_length)
        .str("window", k_any, hp.window)
        .str("normalize", k_any, hp.normalize)
        .f32("dither", unit(), hp.dither)
        .f32("pre_emphasis", unit(), hp.pre_emphasis)
        .prefix(prefix_after);
}

}  // namespace ravlin::ceiling
