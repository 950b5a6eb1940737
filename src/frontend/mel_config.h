// The `stt.frontend.*` keys of a model file and the log-mel settings they give:
// every log-mel family reads its front-end through here, then checks what it supports.
#pragma once

#include <cstdint>
#include <string>

#include "core/gguf_keys.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

struct FrontendKeys {
    std::string type;  // "stt.frontend.type"
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "slaney";
    int32_t chunk_length = 0;   // 0: absent
    int32_t n_samples = 0;      // 0: absent
    int32_t nb_max_frames = 0;  // 0: absent
};

// Reads the keys through `r`: type, num_mels, sample_rate, n_fft, win_length,
// hop_length, window and normalize are required, the rest optional (absent
// gives the default), every one within its declared rule. An optional count
// or float of another type is refused as "<tag>: KV <key> has wrong type",
// sizes that are not positive as "<tag>: frontend dimensions must be positive".
// The reader's prefix is put back after the keys.
void read_frontend_keys(KeyReader& r, FrontendKeys& out);
// The same with a reader of its own tagged `tag`: 0, or 4 after the message.
ravlin_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& out);

// The log-mel settings of the keys: sizes, pre-emphasis, filterbank edges, pad
// mode and window. The normalisation is the family's to map.
MelConfig mel_config_of(const FrontendKeys& keys);

// Both at once.
ravlin_status read_mel_config(const gguf_context* ctx, const char* tag, FrontendKeys& keys, MelConfig& out);

}  // namespace ravlin
