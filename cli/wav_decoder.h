// The slice of dr_wav that the WAV reader uses, behind a small wrapper so that only
// wav_decoder.cpp includes the miniaudio header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ravlin_cli {

class WavDecoder {
public:
    WavDecoder();
    ~WavDecoder();
    WavDecoder(const WavDecoder&) = delete;
    WavDecoder& operator=(const WavDecoder&) = delete;

    // Opens the file and reads its header; false when it is missing or not a readable WAV.
    bool open(const char* path);
    void close();

    uint32_t sample_rate() const;
    uint32_t channels() const;
    // Frames the header announces. dr_wav trims its own count to the bytes present; for
    // plain sample formats this is the data chunk's declared size instead, so a truncated
    // file is seen as one.
    uint64_t announced_frames() const;
    // Frames the decoder will deliver at most: its count, trimmed to the bytes present.
    uint64_t decodable_frames() const;

    // Reads up to `frames` interleaved float frames; returns the number read.
    uint64_t read_f32(uint64_t frames, float* out);

    struct State;

private:
    std::unique_ptr<State> state_;
    bool open_ = false;
};

}  // namespace ravlin_cli
