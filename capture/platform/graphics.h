// Bitmaps over libswscale and JPEG encoding over TurboJPEG.
#pragma once

#include "app/layers.h"

namespace capture {

// Pixels of any FFmpeg pixel format (`av_format`, one to four planes) converted to
// an image of width x height (stretched); none when the scaler refuses.
std::optional<Image> convert_pixels(const uint8_t* const planes[4], const int strides[4],
                                    int src_width, int src_height, int av_format, int width,
                                    int height);

// `image` scaled to width x height (stretched).
std::optional<Image> scale_image(const Image& image, int width, int height);

class SwsGraphics : public Graphics {
 public:
  std::optional<Image> cut(const Image& image, const PixelRect& rect) override;
  std::optional<Image> draw(const Image& image, int width, int height) override;
  std::optional<std::vector<uint8_t>> encode_jpeg(const Image& image, double quality) override;
};

}  // namespace capture
