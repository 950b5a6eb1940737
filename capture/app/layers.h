// The services a capture run needs from the system: byte streams, still-image
// decoding, movie reading, bitmap drawing and JPEG encoding, text recognition.
// Every operation that fails throws CaptureError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/image.h"

namespace capture {

// Standard input. read() returns the number of bytes placed in `buf`, 0 at end of input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual size_t read(uint8_t* buf, size_t capacity) = 0;
};

// Standard output or error: each write reaches the file before it returns.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual void write(std::string_view bytes) = 0;
};

// ---- still images ------------------------------------------------------------

// Properties of one stored image, before any orientation is applied.
struct StillProperties {
  std::optional<int64_t> pixel_width;
  std::optional<int64_t> pixel_height;
};

// An opened still-image file.
class StillSource {
 public:
  virtual ~StillSource() = default;
  virtual size_t count() = 0;
  virtual std::optional<StillProperties> properties(size_t index) = 0;
  // The image decoded upright (the file's orientation applied), scaled down so that its
  // longer side is at most `max_pixel_size`, aspect ratio kept, never enlarged.
  virtual std::optional<Image> thumbnail(size_t index, int max_pixel_size) = 0;
};

class StillDecoder {
 public:
  virtual ~StillDecoder() = default;
  // Recognizes the format from the bytes; null when they cannot be opened.
  virtual std::unique_ptr<StillSource> open(std::span<const uint8_t> data) = 0;
};

// ---- movies ------------------------------------------------------------------

enum class Container { QuickTime, Mpeg4 };

struct FrameSize {
  double width = 0;
  double height = 0;
};

// Frames of one video track, upright and fitted within the generator's maximum size.
class FrameGenerator {
 public:
  virtual ~FrameGenerator() = default;
  // The frame shown at exactly value / timescale seconds. Times are asked in increasing order.
  virtual Image frame_at(int64_t value, int32_t timescale) = 0;
};

// A movie read only from memory, following no reference to other media.
class Movie {
 public:
  virtual ~Movie() = default;
  virtual double duration() = 0;
  virtual bool has_protected_content() = 0;
  virtual size_t video_track_count() = 0;
  // Natural size of a video track, before its rotation.
  virtual FrameSize natural_size(size_t track) = 0;
  virtual std::unique_ptr<FrameGenerator> frame_generator(size_t track, int max_width,
                                                          int max_height) = 0;
};

class MovieReader {
 public:
  virtual ~MovieReader() = default;
  // `data` outlives the movie.
  virtual std::unique_ptr<Movie> open(std::span<const uint8_t> data, Container container) = 0;
};

// ---- bitmaps -----------------------------------------------------------------

// A rectangle in whole pixels, top-left origin.
struct PixelRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
};

class Graphics {
 public:
  virtual ~Graphics() = default;
  // The part of `image` inside `rect` (the part outside the image dropped); none when empty.
  virtual std::optional<Image> cut(const Image& image, const PixelRect& rect) = 0;
  // A new bitmap of the given size with `image` drawn stretched to fill it.
  virtual std::optional<Image> draw(const Image& image, int width, int height) = 0;
  // One JPEG image; quality from 0 to 1.
  virtual std::optional<std::vector<uint8_t>> encode_jpeg(const Image& image, double quality) = 0;
};

// ---- text recognition --------------------------------------------------------

enum class RecognitionLevel { Fast, Accurate };

// A rectangle as fractions of the image, bottom-left origin.
struct NormalizedRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct TextCandidate {
  std::string text;    // UTF-8
  float confidence = 0;  // 0 to 1
};

struct TextObservation {
  std::optional<TextCandidate> best;
  NormalizedRect box;
};

struct RecognitionRequest {
  RecognitionLevel level = RecognitionLevel::Fast;
  std::string language;              // an entry of supported_languages(level)
  float minimum_text_height = 0;     // fraction of the image height
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Name and revision that open the "engine" value ("tesseract", 1).
  virtual std::string name() const = 0;
  virtual int revision() const = 0;
  // Language identifiers of a level, in a stable order.
  virtual std::vector<std::string> supported_languages(RecognitionLevel level) = 0;
  virtual std::vector<TextObservation> recognize(const Image& image,
                                                 const RecognitionRequest& request) = 0;
};

// Everything a run uses.
struct Services {
  ByteReader& input;
  ByteWriter& output;
  ByteWriter& error;
  StillDecoder& stills;
  MovieReader& movies;
  Graphics& graphics;
  TextRecognizer& recognizer;
  std::string system;  // "linux-6.1.0": the running system and its version
};

}  // namespace capture
