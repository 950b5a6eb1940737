// Still images: PNG through libpng, JPEG through TurboJPEG, recognized by their bytes.
#pragma once

#include "app/layers.h"

namespace capture {

// What the file's own structure says, read without decoding any pixels.
struct StillHeader {
  enum class Format { Png, Jpeg } format = Format::Png;
  uint32_t width = 0;   // as stored
  uint32_t height = 0;
  size_t count = 1;     // images in the file (an animated PNG counts its frames)
  int orientation = 1;  // EXIF orientation
};

// Header of PNG bytes: signature, IHDR, acTL before the first IDAT, eXIf. None when malformed.
std::optional<StillHeader> png_header(std::span<const uint8_t> data);

// Sizes after scaling a width x height image so that its longer side is at most `side`.
std::pair<int, int> thumbnail_size(int width, int height, int side);

class ImageDecoder : public StillDecoder {
 public:
  std::unique_ptr<StillSource> open(std::span<const uint8_t> data) override;
};

}  // namespace capture
