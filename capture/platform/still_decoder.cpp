/*
 * Recognizes PNG and JPEG bytes, reads their headers without decoding pixels and makes upright
 * thumbnails on request. ImageDecoder::open picks the header parser by the leading bytes and wraps
 * the result in a FileSource. Its thumbnail method works out a target size in stored orientation,
 * decodes and scales to that size, and turns the image last. The source keeps only a view of the
 * data, so the caller's bytes must outlive it.
 */
#include "platform/still_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <png.h>
#include <turbojpeg.h>

#include "app/capture.h"
#include "platform/graphics.h"
#include "platform/orientation.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace capture {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Checks the unsigned header values before thumbnail casts them to int and sizes buffers from
// them.
bool within_limits(uint32_t width, uint32_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         int64_t(width) * height <= kMaxPixels;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// Stored-orientation size to decode to, so that the upright result fits `side`.
std::pair<int, int> stored_target(const StillHeader& h, int side) {
  // When the orientation swaps sides, the size is worked out on the upright shape and swapped
  // back. A stored 4000x3000 image with orientation 6 and side 1000 is 3000x4000 upright and fits
  // as 750x1000, so 1000x750 is returned.
  if (swaps_sides(h.orientation)) {
    const auto [w, hh] = thumbnail_size(int(h.height), int(h.width), side);
    return {hh, w};
  }
  return thumbnail_size(int(h.width), int(h.height), side);
}

std::optional<Image> decode_png(std::span<const uint8_t> data, const StillHeader& h,
                                int tw, int th) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  // The buffer below is sized from libpng's numbers but the stride and source size from the
  // header, so the two must agree.
  if (image.width != h.width || image.height != h.height) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGB;  // transparent parts composed over black
  const png_color black = {0, 0, 0};
  std::vector<uint8_t> rgb(size_t(PNG_IMAGE_SIZE(image)));
  const bool ok = png_image_finish_read(&image, &black, rgb.data(), 0, nullptr) != 0 &&
                  !(image.warning_or_error & PNG_IMAGE_ERROR);
  png_image_free(&image);
  if (!ok) return std::nullopt;
  const uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {int(h.width) * 3, 0, 0, 0};
  return convert_pixels(planes, strides, int(h.width), int(h.height), AV_PIX_FMT_RGB24, tw, th);
}

// Adobe-style (inverted) CMYK to RGB.
void cmyk_to_rgbx(std::vector<uint8_t>& px) {
  // In inverted CMYK 255 means no ink, so each colour is scaled by k: 200 with k = 128 gives 200 *
  // 128 / 255 = 100. The fourth byte becomes RGBX padding.
  for (size_t i = 0; i + 4 <= px.size(); i += 4) {
    const unsigned k = px[i + 3];
    for (int c = 0; c < 3; ++c) px[i + c] = uint8_t(px[i + c] * k / 255);
    px[i + 3] = 0;
  }
}

std::optional<Image> decode_jpeg(std::span<const uint8_t> data, const StillHeader& h, int tw,
                                 int th) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      uint32_t(width) != h.width || uint32_t(height) != h.height) {
    return std::nullopt;
  }
  // The smallest DCT scaling that still covers the target size.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  int dw = width, dh = height;
  for (int k = 0; factors != nullptr && k < count; ++k) {
    const tjscalingfactor f = factors[k];
    if (f.num > f.denom) continue;
    const int sw = TJSCALED(width, f), sh = TJSCALED(height, f);
    // For a 4000x3000 image and a 900x675 target, 1/4 gives 1000x750 and qualifies, while 1/8
    // gives 500x375 and is too small. With no match the full size stays.
    if (sw >= tw && sh >= th && int64_t(sw) * sh < int64_t(dw) * dh) {
      dw = sw;
      dh = sh;
    }
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  Image decoded(dw, dh);
  // STOPONWARNING makes damaged data that would only raise a warning fail the decode, and
  // LIMITSCANS bounds the work on progressive files with very many scans.
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;
  if (tjDecompress2(tj.get(), data.data(), data.size(), decoded.pixels.data(), dw,
                    int(decoded.stride()), dh, cmyk ? TJPF_CMYK : TJPF_RGBX, flags) != 0) {
    return std::nullopt;
  }
  if (cmyk) cmyk_to_rgbx(decoded.pixels);
  // DCT scaling offers only fixed steps, so a last resampling brings the image to the exact
  // target.
  return scale_image(decoded, tw, th);
}

std::optional<StillHeader> jpeg_header(std::span<const uint8_t> data) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), data.size(), &width, &height, &subsamp,
                          &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  StillHeader h;
  h.format = StillHeader::Format::Jpeg;
  h.width = uint32_t(width);
  h.height = uint32_t(height);
  h.orientation = jpeg_orientation(data);
  return h;
}

class FileSource : public StillSource {
 public:
  FileSource(std::span<const uint8_t> data, StillHeader header) : data_(data), header_(header) {}

  size_t count() override { return header_.count; }

  std::optional<StillProperties> properties(size_t index) override {
    if (index >= header_.count) return std::nullopt;
    return StillProperties{header_.width, header_.height};
  }

  std::optional<Image> thumbnail(size_t index, int max_pixel_size) override {
    // Only index 0 yields pixels, although for an animated PNG count and properties cover the
    // other frames as well.
    if (index != 0 || max_pixel_size < 1 || !within_limits(header_.width, header_.height)) {
      return std::nullopt;
    }
    const auto [tw, th] = stored_target(header_, max_pixel_size);
    auto image = header_.format == StillHeader::Format::Png ? decode_png(data_, header_, tw, th)
                                                            : decode_jpeg(data_, header_, tw, th);
    if (!image) return std::nullopt;
    return apply_orientation(*image, header_.orientation);
  }

 private:
  std::span<const uint8_t> data_;
  StillHeader header_;
};

}  // namespace

std::pair<int, int> thumbnail_size(int width, int height, int side) {
  const int longer = std::max(width, height);
  // Images that already fit are never enlarged.
  if (longer <= side) return {width, height};
  const double s = double(side) / double(longer);
  // The lower bound keeps thin images from rounding to nothing: 5000x2 at side 100 has s = 0.02
  // and gives 100x1. side must be at least 1 for the clamp range to be valid.
  return {std::clamp(int(std::lround(width * s)), 1, side),
          std::clamp(int(std::lround(height * s)), 1, side)};
}

std::optional<StillHeader> png_header(std::span<const uint8_t> data) {
  // Eight signature bytes plus a whole IHDR chunk of 4 + 4 + 13 + 4 = 25 bytes, which keeps the
  // fixed offsets below in bounds.
  if (data.size() < 8 + 25 || std::memcmp(data.data(), kPngSignature, 8) != 0) return std::nullopt;
  const uint8_t* p = data.data();
  if (be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
  StillHeader h;
  h.format = StillHeader::Format::Png;
  h.width = be32(p + 16);
  h.height = be32(p + 20);
  bool seen_data = false;
  size_t i = 8;
  // Chunk walk: length, type, data, CRC. A truncated tail ends the walk; the decoder judges it.
  while (data.size() - i >= 12) {
    const uint32_t length = be32(p + i);
    const uint8_t* type = p + i + 4;
    // The 12 bytes are the length, type and CRC fields. Comparing by subtraction keeps a huge
    // length from wrapping, and i never passes the end of the data.
    if (length > data.size() - i - 12) break;
    const auto body = data.subspan(i + 8, length);
    if (std::memcmp(type, "IDAT", 4) == 0) {
      seen_data = true;
    } else if (std::memcmp(type, "acTL", 4) == 0 && !seen_data && length >= 8) {
      // acTL begins with its frame count; a zero leaves count at 1.
      const uint32_t frames = be32(body.data());
      if (frames > 0) h.count = frames;
    } else if (std::memcmp(type, "eXIf", 4) == 0) {
      h.orientation = tiff_orientation(body);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    i += 12 + size_t(length);
  }
  return h;
}

std::unique_ptr<StillSource> ImageDecoder::open(std::span<const uint8_t> data) {
  std::optional<StillHeader> header;
  if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) {
    header = png_header(data);
  } else if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    header = jpeg_header(data);
  }
  // Unrecognized bytes and a header that failed to parse both end here.
  if (!header) return nullptr;
  return std::make_unique<FileSource>(data, *header);
}

}  // namespace capture
