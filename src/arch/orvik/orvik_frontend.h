// Host front end of an orvik stream: per frame, mel_frames_per_frame log-mel
// vectors and one log energy.
#pragma once

#include <vector>

#include "arch/orvik/orvik_hparams.h"

namespace ravlin::orvik {

// Buffers of one stream's front end, sized for its model.
struct FrontendBuffers {
    void resize(const HParams& hp);

    std::vector<double> re, im;       // transform output, n_fft each
    std::vector<double> scratch;      // transform scratch
    std::vector<double> windowed;     // n_fft
    std::vector<double> power;        // n_bins
    std::vector<float> frame_audio;   // context_samples + frame_samples
};

// Features of one frame of frame_samples samples: writes frame_mel_size values
// to `mel` (mel frame m at m * num_mels), advances `audio_context`
// (context_samples floats: the last samples before this frame) and returns
// the frame's log energy.
float frame_features(const HParams& hp, const HostTables& tables, const float* samples, float* audio_context,
                     FrontendBuffers& buf, float* mel);

}  // namespace ravlin::orvik
