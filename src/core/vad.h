// Voice activity: parameter resolution and speech segmentation.
#pragma once

#include <cstdint>
#include <vector>

#include "core/roles.h"
#include "ravlin.h"

namespace ravlin {

struct VadSegmentParams {
    double threshold = 0.5;
    double neg_threshold = 0.35;
    int32_t min_speech_ms = 250;
    int32_t min_silence_ms = 100;
    int32_t speech_pad_ms = 30;
    int32_t max_speech_ms = 0;
    int32_t min_silence_at_max_speech_ms = 98;  // shortest pause remembered as a cut point
};

// Null: defaults. 14 below 40 bytes; 1 for a threshold outside [0, 1], a
// non-finite or too high negative threshold, or a negative duration.
ravlin_status resolve_vad_params(const ravlin_vad_params* params, VadSegmentParams& out);

// Speech segments (in samples at 16 kHz) from per-frame probabilities.
void vad_probs_to_segments(const float* probs, int64_t n_frames, int64_t total_samples, int32_t frame_samples,
                           const VadSegmentParams& params, std::vector<VadSegmentEntry>& out);

}  // namespace ravlin
