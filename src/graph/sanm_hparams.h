// Hyper-parameters of a SANM encoder as model files store them under a family
// prefix ("<prefix>encoder.*"), with the checks every SANM family applies.
#pragma once

#include <cstdint>
#include <string>

#include "ravlin.h"

namespace ravlin {
class KeyReader;
}

namespace ravlin::sanm {

struct SanmEncoderHParams {
    int32_t n_blocks = 0;   // blocks including the first (input) block
    int32_t tp_blocks = 0;  // blocks of the second stack
    int32_t d_model = 0;
    int32_t d_input = 0;    // width of one stacked feature frame
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;  // FSMN kernel length
    int32_t sanm_shift = 0;   // stored only: the FSMN window is centred
    std::string attention_type;
    bool normalize_before = true;  // stored only
};

// Reads the ten keys "encoder.*" under the reader's prefix, in order:
// n_blocks, tp_blocks, d_model, d_input, n_heads, d_ff, kernel_size,
// sanm_shift, attention_type (required) and normalize_before (optional, true).
// Sizes are bounded by ceilings only; what the checks below refuse is left to
// them. The reader's status tells the outcome.
void read_sanm_encoder_keys(KeyReader& r, SanmEncoderHParams& out);

// n_blocks >= 2, tp_blocks >= 0, positive widths and heads, a positive odd
// kernel; then d_model divisible by n_heads. 0, or 4 with the message.
ravlin_status check_sanm_encoder(const SanmEncoderHParams& hp, const char* family);

// d_input = num_mels x lfr_m. 0, or 4 with the message.
ravlin_status check_sanm_input_width(const SanmEncoderHParams& hp, int32_t num_mels, int32_t lfr_m,
                                     const char* family);

}  // namespace ravlin::sanm
