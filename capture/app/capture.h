// The capture run: arguments, standard input, still image or sampled video
// frames, and the failure report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/layers.h"

namespace capture {

// The crop rectangle: fractions of the image's width (x, w) and height (y, h),
// top-left corner (x, y) measured from the left and top edges.
struct Crop {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Limits of a run.
inline constexpr size_t kInputLimit = 268'435'456;  // bytes of standard input
inline constexpr size_t kReadChunk = 1'048'576;
inline constexpr int64_t kMaxSide = 16'384;
inline constexpr int64_t kMaxPixels = 16'000'000;
inline constexpr int kMaxImageSide = 1600;      // decoded still, extracted frame, cropped image
inline constexpr double kMaxDuration = 300;     // seconds of video
inline constexpr int64_t kMaxFrames = 600;
inline constexpr int32_t kFrameTimescale = 600;  // units per second of frame requests

// Parses a whole item as a C-locale strtod number; none on any leading white
// space, trailing character or empty item.
std::optional<double> parse_number(const std::string& item);

// Checks the command line (seven items) and returns the crop; throws CaptureError(1).
Crop parse_arguments(std::span<const std::string> args);

// Reads all of `input` in chunks of `chunk` bytes; fails when the total would
// exceed `limit` or is empty.
std::vector<uint8_t> read_input(ByteReader& input, size_t limit = kInputLimit,
                                size_t chunk = kReadChunk);

// Number of frames sampled from a video of `duration` seconds.
int64_t frame_count(double duration);

// The whole run; returns the exit status (0, or 2 after writing the failure line).
int run(std::span<const std::string> args, Services& services);

// The failure line for a code.
std::string failure_line(int64_t code);

}  // namespace capture
