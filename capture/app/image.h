// The image record passed between the layers: 8-bit RGB, four bytes per pixel
// (the fourth ignored), rows packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capture {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  static constexpr int kBytesPerPixel = 4;

  Image() = default;
  Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * kBytesPerPixel) {}

  size_t stride() const { return size_t(width) * kBytesPerPixel; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};

}  // namespace capture
