// Reader of legacy whisper.cpp model files (magic 0x67676d6c). The parse reads
// headers and names only and records where each tensor's bytes lie; the data is
// streamed later, straight into backend tensors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "ravlin.h"

namespace ravlin::bin_loader {

constexpr uint32_t kLegacyMagic = 0x67676d6c;

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t ttype = 0;
    int32_t n_dims = 0;
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t mel_bands = 0;
    int32_t mel_bins = 0;
    std::vector<float> mel_filters;
    std::vector<std::string> vocab;
    std::vector<BinTensorEntry> tensors;

    WhisperBinModel() = default;
    WhisperBinModel(WhisperBinModel&&) noexcept = default;
    WhisperBinModel& operator=(WhisperBinModel&&) noexcept = default;
    WhisperBinModel(const WhisperBinModel&) = delete;
    WhisperBinModel& operator=(const WhisperBinModel&) = delete;
};

struct BinStreamSlot {
    ggml_tensor* dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
    ggml_type type = GGML_TYPE_COUNT;  // the type in the file, when dst was retyped since
};

// Byte size of a tensor's data, or 0 when the extents do not fill whole blocks
// or the size does not fit (the file is trusted for nothing).
uint64_t legacy_tensor_nbytes(int32_t ttype, const std::array<int64_t, 4>& ne);

ravlin_status parse_whisper_bin(const char* path, WhisperBinModel& out);
ravlin_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots,
                                          const char* label);

}  // namespace ravlin::bin_loader
