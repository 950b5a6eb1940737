// The Parakeet family: FastConformer encoders with TDT, RNN-T or CTC heads.
// Names shared by every part of the family.
#pragma once

#include <cstdint>

namespace ravlin::parakeet {

// The family's name in messages and the GGUF architecture.
inline constexpr const char* k_tag = "parakeet";
inline constexpr const char* k_default_variant = "tdt-0.6b-v2";

// Output heads (`ParakeetHParams::head_kind`).
inline constexpr int32_t k_head_tdt = 0;
inline constexpr int32_t k_head_rnnt = 1;
inline constexpr int32_t k_head_ctc = 2;

// Attention styles (`ParakeetHParams::att_context_style`), also the streaming kind.
inline constexpr int32_t k_style_regular = 0;
inline constexpr int32_t k_style_chunked_limited = 1;          // streams cache-aware
inline constexpr int32_t k_style_chunked_limited_with_rc = 2;  // streams buffered

// Normalisation inside the convolution module (`ParakeetHParams::conv_norm_type`).
inline constexpr int32_t k_conv_norm_batch = 0;
inline constexpr int32_t k_conv_norm_layer = 1;

// Local attention window that full-attention checkpoints and the offline
// variant of buffered-streaming models run with.
inline constexpr int32_t k_local_attention_context = 256;

}  // namespace ravlin::parakeet
