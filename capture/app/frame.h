// The per-image step: crop, text recognition and one JSON line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture.h"
#include "app/layers.h"

namespace capture {

inline constexpr size_t kMaxLines = 500;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr int kThumbnailSide = 640;
inline constexpr size_t kThumbnailBytes = 384'000;  // encoded JPEG must be smaller
inline constexpr double kThumbnailQuality = 0.6;
inline constexpr float kMinimumTextHeight = 0.009f;

// The crop rectangle in whole pixels for an image of width x height.
PixelRect crop_rect(const Crop& crop, int width, int height);

// The crop of `image`, scaled down to at most 1600 pixels on its longer side.
Image cropped(Graphics& graphics, const Image& image, const Crop& crop);

// Language part and candidate derived from a locale.
std::string language_part(std::string_view locale);
std::string language_candidate(std::string_view locale, std::string_view part);

// The recognition language chosen from a recognizer's list.
std::optional<std::string> select_language(const std::vector<std::string>& supported,
                                           std::string_view candidate, std::string_view part);

// Recognizes `image`, makes its thumbnail and returns the frame's JSON text
// (without the line feed).
std::string frame_json(Services& services, const Image& image, double seconds,
                       const std::string& locale);

// frame_json followed by the writes to standard output.
void output(Services& services, const Image& image, double seconds, const std::string& locale);

}  // namespace capture
