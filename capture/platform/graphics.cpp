/*
 * Scales, crops and JPEG-encodes four-byte RGB images, with libswscale resampling and TurboJPEG
 * encoding. Drawing goes through scale_image into convert_pixels, which also takes source pixels
 * in other formats. Cropping is a plain row copy that uses neither library. Failures come back as
 * an empty optional, and the deleters release the library handles on every path.
 */
#include "platform/graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

#include "app/capture.h"

namespace capture {
namespace {

bool drawable(int width, int height) {
  // The area is computed in int64_t so that it can't overflow int before the comparison.
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         int64_t(width) * height <= kMaxPixels;
}

struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::optional<Image> convert_pixels(const uint8_t* const planes[4], const int strides[4],
                                    int src_width, int src_height, int av_format, int width,
                                    int height) {
  if (!drawable(src_width, src_height) || !drawable(width, height)) return std::nullopt;
  // Area averaging is chosen only when neither side grows; 100x100 to 50x200 uses bicubic for both
  // directions.
  const bool shrinking = width <= src_width && height <= src_height;
  std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(
      src_width, src_height, AVPixelFormat(av_format), width, height, AV_PIX_FMT_RGB0,
      (shrinking ? SWS_AREA : SWS_BICUBIC) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
      nullptr, nullptr));
  if (!sws) return std::nullopt;
  Image out(width, height);
  uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {int(out.stride()), 0, 0, 0};
  // sws_scale returns the number of rows written, so anything but the full height is an incomplete
  // image.
  if (sws_scale(sws.get(), planes, strides, 0, src_height, dst, dst_stride) != height) {
    return std::nullopt;
  }
  return out;
}

std::optional<Image> scale_image(const Image& image, int width, int height) {
  if (width == image.width && height == image.height && drawable(width, height)) return image;
  const uint8_t* planes[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {int(image.stride()), 0, 0, 0};
  return convert_pixels(planes, strides, image.width, image.height, AV_PIX_FMT_RGB0, width,
                        height);
}

std::optional<Image> SwsGraphics::cut(const Image& image, const PixelRect& rect) {
  // Clips the rectangle to the image: x = -10 with width 50 gives left 0 and right 40, a cut 40
  // pixels wide.
  const int64_t left = std::max<int64_t>(rect.x, 0);
  const int64_t top = std::max<int64_t>(rect.y, 0);
  const int64_t right = std::min<int64_t>(rect.x + rect.width, image.width);
  const int64_t bottom = std::min<int64_t>(rect.y + rect.height, image.height);
  if (right <= left || bottom <= top) return std::nullopt;
  Image out(int(right - left), int(bottom - top));
  for (int y = 0; y < out.height; ++y) {
    std::memcpy(out.row(y), image.row(int(top) + y) + left * Image::kBytesPerPixel, out.stride());
  }
  return out;
}

std::optional<Image> SwsGraphics::draw(const Image& image, int width, int height) {
  return scale_image(image, width, height);
}

std::optional<std::vector<uint8_t>> SwsGraphics::encode_jpeg(const Image& image, double quality) {
  if (!drawable(image.width, image.height)) return std::nullopt;
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A quality of 0.8 becomes 80; results outside TurboJPEG's range of 1 to 100 are clamped.
  const int q = std::clamp(int(std::lround(quality * 100)), 1, 100);
  const int rc = tjCompress2(tj.get(), image.pixels.data(), image.width, int(image.stride()),
                             image.height, TJPF_RGBX, &jpeg, &size, TJSAMP_420, q, 0);
  std::optional<std::vector<uint8_t>> out;
  if (rc == 0 && jpeg != nullptr) out.emplace(jpeg, jpeg + size);
  // TurboJPEG allocated this buffer itself, as jpeg started out null, so it is copied out first
  // and then released with tjFree, after a failed call too.
  tjFree(jpeg);
  return out;
}

}  // namespace capture
