// Log-mel frames of audio that arrives piece by piece. A frame is added once
// its whole window has arrived, computed from two hops before the first new
// frame: frames from index 2 of a buffer on do not depend on where the buffer
// starts, so with a per-frame normalisation the frames equal those of the
// whole recording.
#pragma once

#include <cstdint>
#include <vector>

#include "frontend/mel.h"
#include "ravlin.h"

namespace ravlin::mel_stream {

// Frames of `samples` received that can be final: samples / hop when the audio
// has ended, otherwise those whose window [f hop - n_fft/2, f hop + n_fft/2)
// lies inside the samples (and never more than samples / hop).
int64_t complete_frames(int64_t samples, int32_t hop, int32_t n_fft, bool ended);

// First sample the frames from `have` on are computed from: hop x (have - 2), at least 0.
int64_t first_needed_sample(int64_t have, int32_t hop);

// Appends frames [have, target) frame-major (n_bins values a frame) to
// `frames`, computed from the held samples `pcm` (absolute samples
// [pcm_first, pcm_first + size)) on up to `threads` threads (one for fewer than
// 64 new frames). 1 when a needed sample is no longer held or the front end
// gives too few frames, else the front end's status.
ravlin_status append_frames(const MelFrontend& fe, const std::vector<float>& pcm, int64_t pcm_first, int64_t have,
                            int64_t target, int threads, std::vector<float>& scratch, std::vector<float>& frames);

// Drops the rows of `width` values before absolute row `keep` from the front of
// `rows`, whose first row is absolute row `first`.
void drop_before(std::vector<float>& rows, int64_t& first, int64_t keep, int64_t width);

}  // namespace ravlin::mel_stream
