// Diarization: speaker segments from per-frame, per-speaker probabilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/session.h"
#include "ravlin.h"

namespace ravlin {

// Builds speaker segments incrementally: every run of frames above 0.5 becomes
// one segment [start, end) in ms, speakers numbered from 1 in column order.
class DiarizeSegmentBuilder {
public:
    void reset();
    // Appends a frame-major block of n_frames x n_speakers values. 0, or 8 with an
    // error naming `tag` when the block is malformed: a value count that is not
    // frames x speakers, a speaker count that differs from the first block's, or
    // a first block without a positive, finite frame duration.
    ravlin_status push(const float* probs, size_t n_values, int32_t n_frames, int32_t n_speakers, double frame_ms,
                       const char* tag = "diarize");
    int64_t end_ms() const;
    // Ends every open segment at end_ms(); returns the speaker count.
    int32_t close();
    // Appends all segments so far, speaker by speaker; open ones end at end_ms().
    void snapshot(std::vector<SpeakerSegmentEntry>& out) const;

    int32_t n_speakers = 0;
    double frame_ms = 0.0;
    int64_t frames = 0;
    std::vector<int64_t> open_start;  // per speaker: start frame of the open segment, or -1
    std::vector<std::vector<SpeakerSegmentEntry>> closed;
};

// A fresh builder over one whole matrix, closed, its snapshot appended to `out`.
ravlin_status probs_to_segments(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                double frame_ms, std::vector<SpeakerSegmentEntry>& out, const char* tag = "diarize");

}  // namespace ravlin
