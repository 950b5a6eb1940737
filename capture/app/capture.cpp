/*
 * Takes a run from its arguments to printed lines and an exit status. run checks the arguments
 * before it reads any input, buffers the whole input, then chooses the still or the video path by
 * the type word. Both paths check the size the source reports before they ask for pixels, and pass
 * images to per_image to be cropped and printed. A broken rule throws, and run turns that into one
 * failure line and status 2; lines printed for earlier frames stay in the output.
 */
#include "app/capture.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <new>

#include "app/failure.h"
#include "app/frame.h"

namespace capture {
namespace {

// Built once on the first call and kept for the life of the process. With it the decimal separator
// is a point whatever locale the process has set.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

bool in_unit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

bool size_in_limits(double width, double height) {
  return width > 0 && width <= double(kMaxSide) && height > 0 && height <= double(kMaxSide) &&
         width * height <= double(kMaxPixels);
}

constexpr double kSumLimit = 1.000001;

// One image: crop, recognize, print. Temporaries die before the next image.
void per_image(Services& services, const Image& image, double seconds, const Crop& crop,
               const std::string& locale) {
  const Image cut = cropped(services.graphics, image, crop);
  output(services, cut, seconds, locale);
}

void run_still(Services& services, std::span<const uint8_t> data, const Crop& crop,
               const std::string& locale) {
  const auto source = services.stills.open(data);
  check(source != nullptr);
  check(source->count() == 1);
  const auto props = source->properties(0);
  check(props.has_value());
  check(props->pixel_width.has_value() && props->pixel_height.has_value());
  const int64_t w = *props->pixel_width;
  const int64_t h = *props->pixel_height;
  // The sides are tested before the product, so w * h is at most 16384 * 16384 and cannot
  // overflow.
  check(w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide && w * h <= kMaxPixels);
  const auto image = source->thumbnail(0, kMaxImageSide);
  check(image.has_value());
  per_image(services, *image, 0, crop, locale);
}

void run_video(Services& services, std::span<const uint8_t> data, Container container,
               const Crop& crop, const std::string& locale) {
  const auto movie = services.movies.open(data, container);
  check(movie != nullptr);
  const double duration = movie->duration();
  const bool is_protected = movie->has_protected_content();
  // An unknown duration arrives as NaN from the FFmpeg reader and fails here, before frame_count
  // converts it to an integer.
  check(std::isfinite(duration) && duration > 0 && duration <= kMaxDuration && !is_protected);
  check(movie->video_track_count() > 0);
  const FrameSize size = movie->natural_size(0);
  check(size_in_limits(size.width, size.height));
  const auto generator = movie->frame_generator(0, kMaxImageSide, kMaxImageSide);
  check(generator != nullptr);
  const int64_t count = frame_count(duration);
  for (int64_t i = 0; i < count; ++i) {
    // Whole units keep the half-second steps exact: i = 3 asks for 900 / 600, the 1.5 seconds
    // passed on below.
    const Image frame = generator->frame_at(i * (kFrameTimescale / 2), kFrameTimescale);
    per_image(services, frame, double(i) * 0.5, crop, locale);
  }
}

}  // namespace

std::optional<double> parse_number(const std::string& item) {
  if (item.empty()) return std::nullopt;
  switch (item.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return std::nullopt;
    default:
      break;
  }
  // strtod would skip leading white space, hence the switch above. It also reads "inf", "nan" and
  // "1e999" as numbers; in_unit turns those away later.
  char* end = nullptr;
  const double v = strtod_l(item.c_str(), &end, c_locale());
  if (end != item.c_str() + item.size()) return std::nullopt;
  return v;
}

Crop parse_arguments(std::span<const std::string> args) {
  check(args.size() == 7);
  double v[4];
  for (int k = 0; k < 4; ++k) {
    const auto n = parse_number(args[3 + k]);
    check(n.has_value());
    v[k] = *n;
  }
  const Crop crop{v[0], v[1], v[2], v[3]};
  check(in_unit(crop.x));
  check(in_unit(crop.y));
  check(in_unit(crop.w));
  check(in_unit(crop.h));
  check(crop.w >= 0.1);
  check(crop.h >= 0.1);
  check(crop.x + crop.w <= kSumLimit);
  check(crop.y + crop.h <= kSumLimit);
  return crop;
}

std::vector<uint8_t> read_input(ByteReader& input, size_t limit, size_t chunk) {
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> block(chunk);
  for (;;) {
    const size_t n = input.read(block.data(), block.size());
    if (n == 0) break;
    // The subtraction form cannot wrap around. With limit 10, 8 bytes held and 3 read, 8 <= 7 is
    // false and the run fails before the buffer grows.
    check(n <= limit && buffer.size() <= limit - n);
    buffer.insert(buffer.end(), block.begin(), block.begin() + ptrdiff_t(n));
  }
  check(!buffer.empty());
  return buffer;
}

int64_t frame_count(double duration) {
  // Rounds up to cover a last partial half second: 2.2 seconds gives 5 frames, at 0 to 2.0. The
  // cap is applied before the cast, so a huge value is not converted.
  const double n = std::ceil(duration * 2);
  return n >= double(kMaxFrames) ? kMaxFrames : int64_t(n);
}

std::string failure_line(int64_t code) {
  return "capture-decode-or-locale-failed:" + std::to_string(code) + "\n";
}

int run(std::span<const std::string> args, Services& services) {
  try {
    const Crop crop = parse_arguments(args);
    const std::vector<uint8_t> data = read_input(services.input);
    const std::string& type = args[1];
    const std::string& locale = args[2];
    if (type == "png" || type == "jpg" || type == "jpeg") {
      run_still(services, data, crop, locale);
    } else if (type == "mov") {
      run_video(services, data, Container::QuickTime, crop, locale);
    } else if (type == "mp4") {
      run_video(services, data, Container::Mpeg4, crop, locale);
    } else {
      check(false);
    }
    return 0;
  } catch (const CaptureError& e) {
    // CaptureError and bad_alloc both derive from std::exception, so the general handler must stay
    // last or their own codes would be lost.
    services.error.write(failure_line(e.code()));
  } catch (const std::bad_alloc&) {
    services.error.write(failure_line(-12));  // out of memory (-ENOMEM)
  } catch (const std::exception&) {
    services.error.write(failure_line(kCheckFailed));
  }
  return 2;
}

}  // namespace capture
