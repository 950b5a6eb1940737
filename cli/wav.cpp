/*
 * Loads a 16000 Hz WAV file into one mono float vector, or words the reason for refusing it. The
 * loader opens the file through WavDecoder, checks rate, channel count and announced length in
 * that order, and then decodes block by block. The frames decoded are measured against the
 * announced length, so a truncated recording fails rather than coming back short. The text helpers
 * serve the messages.
 */
#include "wav.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "wav_decoder.h"

namespace ravlin_cli {
namespace {

// Floats decoded per read call, over all channels: bounds the interleaved scratch buffer.
constexpr uint64_t k_chunk_floats = 1u << 20;

bool decode_all(WavDecoder& wav, std::vector<float>& samples, std::string& error) {
    const uint64_t frames = wav.announced_frames();
    const uint32_t channels = wav.channels();
    // The header alone never sizes the buffer: a file whose data is shorter than it claims
    // reserves only what its bytes can hold, and decoding grows the buffer in bounded steps.
    samples.reserve(static_cast<size_t>(std::min(frames, wav.decodable_frames())));

    // For five channels this is 1048576 / 5 = 209715 frames per read. The floor of 1 keeps the
    // request above zero should the channels outnumber the floats of a block.
    const uint64_t chunk_frames = std::max<uint64_t>(1, k_chunk_floats / channels);
    std::vector<float> interleaved;
    if (channels > 1) interleaved.resize(static_cast<size_t>(chunk_frames * channels));
    const float inv = 1.0f / static_cast<float>(channels);

    uint64_t done = 0;
    while (done < frames) {
        const uint64_t want = std::min(chunk_frames, frames - done);
        uint64_t got = 0;
        if (channels == 1) {
            samples.resize(static_cast<size_t>(done + want));
            got = wav.read_f32(want, samples.data() + done);
            // Drops the slots the read did not fill, so the vector ends at the last decoded frame.
            samples.resize(static_cast<size_t>(done + got));
        } else {
            got = wav.read_f32(want, interleaved.data());
            for (uint64_t f = 0; f < got; ++f) {
                const float* frame = interleaved.data() + f * channels;
                float sum = 0.0f;
                for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
                samples.push_back(sum * inv);
            }
        }
        // A read of zero frames means the data ended early. Without this exit the loop would not
        // finish, as done stops growing.
        if (got == 0) break;
        done += got;
    }
    if (done < frames) {
        error = "WAV decode short read: expected " + format_size_t(static_cast<size_t>(frames)) + " frames, got " +
                format_size_t(static_cast<size_t>(done));
        return false;
    }
    return true;
}

}  // namespace

std::string format_size_t(size_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zu", value);
    return buf;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool load_wav_mono_16k(const std::string& path, std::vector<float>& samples, std::string& error) {
    samples.clear();
    error.clear();
    WavDecoder wav;
    if (!wav.open(path.c_str())) {
        error = "could not open WAV file '" + path + "'";
        return false;
    }
    if (wav.sample_rate() != 16000) {
        const std::string quoted = shell_quote(path);
        error = "WAV sample rate is " + std::to_string(wav.sample_rate()) +
                " Hz; ravlin v1 only accepts 16000 Hz. Resample first, e.g.:\n  sox " + quoted +
                " -r 16000 -c 1 out.wav\n  ffmpeg -i " + quoted + " -ar 16000 -ac 1 out.wav";
        return false;
    }
    // decode_all divides by the channel count, so zero must be refused before it runs.
    if (wav.channels() == 0) {
        error = "WAV file reports 0 channels";
        return false;
    }
    const uint64_t frames = wav.announced_frames();
    if (frames == 0) {
        error = "WAV file is empty";
        return false;
    }
    if (frames > k_max_wav_frames) {
        error = "WAV file is implausibly long (" + std::to_string(frames) + " frames); refusing to load";
        return false;
    }
    bool ok = false;
    try {
        ok = decode_all(wav, samples, error);
    } catch (const std::bad_alloc&) {
        // ok is still false here, so the cleanup below covers this failure too.
        error = "out of memory loading WAV file (" + std::to_string(frames) + " frames)";
    }
    wav.close();
    // Swapping with an empty vector gives the memory back, while clear() would keep the capacity.
    if (!ok) std::vector<float>().swap(samples);
    return ok;
}

}  // namespace ravlin_cli
