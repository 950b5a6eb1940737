// dr_wav's decoder from the miniaudio header; devices, encoders, other formats and
// the engine layers are compiled out.
#define MA_NO_DEVICE_IO
#define MA_NO_THREADING
#define MA_NO_ENCODING
#define MA_NO_FLAC
#define MA_NO_MP3
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_RUNTIME_LINKING
#define MINIAUDIO_IMPLEMENTATION
#include "miniaudio.h"

#include "wav_chunks.h"
#include "wav_decoder.h"

namespace ravlin_cli {

struct WavDecoder::State {
    ma_dr_wav wav{};
    bool data_declared = false;
    uint64_t declared_data_bytes = 0;
};

namespace {

// Sees every chunk header before dr_wav reads it; keeps the declared size of "data".
ma_uint64 note_chunk(void* user, ma_dr_wav_read_proc, ma_dr_wav_seek_proc, void*, const ma_dr_wav_chunk_header* header,
                     ma_dr_wav_container container, const ma_dr_wav_fmt*) {
    auto* state = static_cast<WavDecoder::State*>(user);
    const bool riff = container == ma_dr_wav_container_riff || container == ma_dr_wav_container_rifx;
    if (riff && !state->data_declared && ma_dr_wav_fourcc_equal(header->id.fourcc, "data")) {
        state->data_declared = true;
        state->declared_data_bytes = header->sizeInBytes;
    }
    return 0;
}

bool is_plain_format(ma_uint16 tag) {
    return tag == MA_DR_WAVE_FORMAT_PCM || tag == MA_DR_WAVE_FORMAT_IEEE_FLOAT || tag == MA_DR_WAVE_FORMAT_ALAW ||
           tag == MA_DR_WAVE_FORMAT_MULAW;
}

// Bytes of one frame in a plain sample format.
uint64_t plain_frame_bytes(const ma_dr_wav& w) {
    return (w.bitsPerSample & 7) == 0 ? uint64_t{w.bitsPerSample} * w.channels / 8 : uint64_t{w.fmt.blockAlign};
}

}  // namespace

WavDecoder::WavDecoder() : state_(std::make_unique<State>()) {}
WavDecoder::~WavDecoder() { close(); }

bool WavDecoder::open(const char* path) {
    close();
    state_->data_declared = false;
    state_->declared_data_bytes = 0;
    if (!wav_chunks_sound(path)) return false;
    open_ = ma_dr_wav_init_file_ex(&state_->wav, path, note_chunk, state_.get(), 0, nullptr) == MA_TRUE;
    return open_;
}

void WavDecoder::close() {
    if (open_) ma_dr_wav_uninit(&state_->wav);
    open_ = false;
}

uint32_t WavDecoder::sample_rate() const { return state_->wav.sampleRate; }
uint32_t WavDecoder::channels() const { return state_->wav.channels; }

uint64_t WavDecoder::announced_frames() const {
    const ma_dr_wav& w = state_->wav;
    // 0 and 0xFFFFFFFF mean "unknown size" to writers that stream; dr_wav then measures.
    const uint64_t declared = state_->declared_data_bytes;
    if (!state_->data_declared || declared == 0 || declared == 0xFFFFFFFFu || !is_plain_format(w.translatedFormatTag))
        return w.totalPCMFrameCount;
    const uint64_t bytes_per_frame = plain_frame_bytes(w);
    return bytes_per_frame ? declared / bytes_per_frame : w.totalPCMFrameCount;
}

uint64_t WavDecoder::decodable_frames() const {
    // dr_wav has already trimmed the data size to the bytes in the file.
    const ma_dr_wav& w = state_->wav;
    uint64_t present;
    if (is_plain_format(w.translatedFormatTag)) {
        const uint64_t bytes_per_frame = plain_frame_bytes(w);
        present = bytes_per_frame ? w.dataChunkDataSize / bytes_per_frame : 0;
    } else {
        // Compressed formats hold fewer frames per byte than their bits per sample say.
        const uint64_t bits = uint64_t{w.channels} * (w.bitsPerSample ? w.bitsPerSample : 1);
        present = w.dataChunkDataSize * 8 / bits + 8;
    }
    return present < w.totalPCMFrameCount ? present : w.totalPCMFrameCount;
}

uint64_t WavDecoder::read_f32(uint64_t frames, float* out) {
    return ma_dr_wav_read_pcm_frames_f32(&state_->wav, frames, out);
}

}  // namespace ravlin_cli
