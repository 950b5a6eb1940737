// Movies through FFmpeg: the QuickTime/MPEG-4 demuxer only, fed from memory by
// a custom I/O context, with no protocols and no external data references.
#pragma once

#include "app/layers.h"

namespace capture {

class FfmpegMovieReader : public MovieReader {
 public:
  FfmpegMovieReader();  // silences FFmpeg's own log
  std::unique_ptr<Movie> open(std::span<const uint8_t> data, Container container) override;
};

// EXIF-style orientation (1 to 8) that turns a frame upright, from a display
// matrix (nine 16.16 / 2.30 values); 1 without a matrix.
int matrix_orientation(const int32_t* matrix);

}  // namespace capture
