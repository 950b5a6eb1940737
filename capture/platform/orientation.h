// Image orientation: EXIF orientation values, where files record them, and
// turning an image upright.
#pragma once

#include <cstdint>
#include <span>

#include "app/image.h"

namespace capture {

// EXIF orientation (1 to 8) in a TIFF structure; 1 when absent or malformed.
int tiff_orientation(std::span<const uint8_t> tiff);

// EXIF orientation of a JPEG file (its first Exif APP1 segment); 1 when absent.
int jpeg_orientation(std::span<const uint8_t> jpeg);

// True for orientations 5 to 8, which swap width and height.
inline bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// `image` turned upright from the given EXIF orientation.
Image apply_orientation(const Image& image, int orientation);

}  // namespace capture
