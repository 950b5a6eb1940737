/*
 * Finds the EXIF orientation in JPEG or TIFF bytes and rearranges pixels to match it.
 * jpeg_orientation walks the marker segments to the first Exif one and hands its payload to
 * tiff_orientation, which scans one directory for tag 0x0112. Missing or malformed structures end
 * in 1, which apply_orientation treats as no change. For other values it looks up a source pixel
 * for each output pixel.
 */
#include "platform/orientation.h"

#include <cstring>

namespace capture {
namespace {

class TiffReader {
 public:
  explicit TiffReader(std::span<const uint8_t> d) : d_(d) {}
  bool little = true;
  bool u16(size_t at, uint32_t& v) const {
    // Checked by subtraction, so that an offset near the top of size_t can't wrap past the test.
    if (at > d_.size() || d_.size() - at < 2) return false;
    v = little ? uint32_t(d_[at]) | uint32_t(d_[at + 1]) << 8
               : uint32_t(d_[at]) << 8 | uint32_t(d_[at + 1]);
    return true;
  }
  bool u32(size_t at, uint32_t& v) const {
    uint32_t a, b;
    if (!u16(at, a) || !u16(at + 2, b)) return false;
    v = little ? a | b << 16 : a << 16 | b;
    return true;
  }
  size_t size() const { return d_.size(); }
  uint8_t at(size_t i) const { return d_[i]; }

 private:
  std::span<const uint8_t> d_;
};

}  // namespace

int tiff_orientation(std::span<const uint8_t> tiff) {
  TiffReader r(tiff);
  if (r.size() < 8) return 1;
  if (r.at(0) == 'I' && r.at(1) == 'I') {
    r.little = true;
  } else if (r.at(0) == 'M' && r.at(1) == 'M') {
    r.little = false;
  } else {
    return 1;
  }
  uint32_t magic, ifd, entries;
  if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, entries)) return 1;
  for (uint32_t k = 0; k < entries; ++k) {
    // A two-byte entry count precedes the 12-byte entries, so with ifd 8 the second entry starts
    // at 8 + 2 + 12 = 22.
    const size_t entry = size_t(ifd) + 2 + size_t(k) * 12;
    uint32_t tag, type, count, value;
    if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, count) ||
        !r.u16(entry + 8, value)) {
      return 1;
    }
    if (tag != 0x0112) continue;
    // Type 3 is a 16-bit SHORT; a single one sits in the first two bytes of the four-byte value
    // field, hence the u16 read above.
    if (type != 3 || count != 1 || value < 1 || value > 8) return 1;
    return int(value);
  }
  return 1;
}

int jpeg_orientation(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return 1;
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] != 0xFF) return 1;
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone without a length field, so just their two bytes are skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // scan data or end: no more headers
    // The length counts its own two bytes but not the marker, so the payload has length - 2 bytes
    // and the next marker is at i + 2 + length.
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (length < 2 || i + 2 + length > jpeg.size()) return 1;
    const auto segment = jpeg.subspan(i + 4, length - 2);
    static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && segment.size() >= 6 && std::memcmp(segment.data(), kExif, 6) == 0) {
      return tiff_orientation(segment.subspan(6));
    }
    i += 2 + length;
  }
  return 1;
}

Image apply_orientation(const Image& image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int W = image.width;
  const int H = image.height;
  Image out = swaps_sides(orientation) ? Image(H, W) : Image(W, H);
  for (int y = 0; y < out.height; ++y) {
    uint8_t* dst = out.row(y);
    for (int x = 0; x < out.width; ++x) {
      // (sx, sy) is the stored pixel that lands on (x, y). A 4x3 image with orientation 6 becomes
      // 3x4, and its top left pixel comes from (0, 2), the stored bottom left.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = W - 1 - x; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        case 8: sx = W - 1 - y; sy = x; break;
      }
      std::memcpy(dst + size_t(x) * Image::kBytesPerPixel,
                  image.row(sy) + size_t(sx) * Image::kBytesPerPixel, Image::kBytesPerPixel);
    }
  }
  return out;
}

}  // namespace capture
