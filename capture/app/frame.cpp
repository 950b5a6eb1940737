/*
 * Turns one decoded image into one JSON line. cropped runs first, cutting the crop in whole pixels
 * and limiting its longer side; output then passes the result to frame_json, which chooses a
 * language, recognizes the text, makes the thumbnail and builds the object. The language goes from
 * language_part through language_candidate to select_language. The text is complete before output
 * writes, so an image that fails a check leaves no partial line.
 */
#include "app/frame.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/failure.h"
#include "app/json.h"

namespace capture {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which bytes of non-ASCII text can be where char is
  // signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Size scaled by min(side / longer, 1), each side truncated, at least 1.
std::pair<int, int> fitted(int width, int height, int side) {
  // For 2560 x 1001 and side 640 the scale is 0.25, giving 640 x 250. For 2560 x 3 the height
  // truncates to 0 and is raised to 1.
  const double s = std::min(double(side) / double(std::max(width, height)), 1.0);
  return {std::max(1, int(double(width) * s)), std::max(1, int(double(height) * s))};
}

const char* level_name(RecognitionLevel level) {
  return level == RecognitionLevel::Fast ? "fast" : "accurate";
}

}  // namespace

PixelRect crop_rect(const Crop& crop, int width, int height) {
  const double min_x = crop.x * width;
  const double min_y = crop.y * height;
  const double max_x = min_x + crop.w * width;
  const double max_y = min_y + crop.h * height;
  const auto left = int64_t(std::floor(min_x));
  const auto top = int64_t(std::floor(min_y));
  return {left, top, int64_t(std::ceil(max_x)) - left, int64_t(std::ceil(max_y)) - top};
}

Image cropped(Graphics& graphics, const Image& image, const Crop& crop) {
  const int64_t w = image.width;
  const int64_t h = image.height;
  // Tests the decoded image itself; the checks in capture.cpp looked at the size the source
  // reported.
  check(w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide && w * h <= kMaxPixels);
  const auto cut = graphics.cut(image, crop_rect(crop, image.width, image.height));
  check(cut.has_value() && cut->width > 0 && cut->height > 0);
  const auto [nw, nh] = fitted(cut->width, cut->height, kMaxImageSide);
  auto drawn = graphics.draw(*cut, nw, nh);
  check(drawn.has_value());
  return std::move(*drawn);
}

// Returns the first non-empty piece between hyphens: "en-US" gives "en" and "-fr" gives "fr". A
// locale with no such piece, such as "--", comes back whole.
std::string language_part(std::string_view locale) {
  size_t start = 0;
  while (start <= locale.size()) {
    const size_t end = std::min(locale.find('-', start), locale.size());
    if (end > start) return std::string(locale.substr(start, end - start));
    start = end + 1;
  }
  return std::string(locale);
}

std::string language_candidate(std::string_view locale, std::string_view part) {
  // Only Chinese is rewritten, to a script name: "zh-TW" becomes "zh-Hant" and "zh-CN" becomes
  // "zh-Hans". The test is case-sensitive, so a part "ZH" leaves the locale unchanged.
  if (part != "zh") return std::string(locale);
  const std::string l = lower(locale);
  const bool hant = l.find("hant") != std::string::npos || ends_with(l, "-tw") ||
                    ends_with(l, "-hk") || ends_with(l, "-mo");
  return hant ? "zh-Hant" : "zh-Hans";
}

std::optional<std::string> select_language(const std::vector<std::string>& supported,
                                           std::string_view candidate, std::string_view part) {
  // A full match anywhere in the list wins over an earlier loose one, hence two passes. With
  // "en-US" listed and "en-GB" wanted, the second pass returns "en-US". Chinese needs the script
  // prefix there, so simplified is not swapped for traditional. The result keeps the list's own
  // spelling.
  const std::string wanted = lower(candidate);
  for (const auto& entry : supported) {
    if (lower(entry) == wanted) return entry;
  }
  for (const auto& entry : supported) {
    if (part == "zh" ? lower(entry).starts_with(wanted) : language_part(entry) == part) {
      return entry;
    }
  }
  return std::nullopt;
}

std::string frame_json(Services& services, const Image& image, double seconds,
                       const std::string& locale) {
  TextRecognizer& recognizer = services.recognizer;
  const std::string part = language_part(locale);
  const std::string candidate = language_candidate(locale, part);

  RecognitionRequest request;
  request.level = RecognitionLevel::Fast;
  request.minimum_text_height = kMinimumTextHeight;
  // The accurate level is tried only when the fast one lacks the language. The level that matched
  // stays in the request and is named in the engine string.
  auto selected = select_language(recognizer.supported_languages(request.level), candidate, part);
  if (!selected) {
    request.level = RecognitionLevel::Accurate;
    selected = select_language(recognizer.supported_languages(request.level), candidate, part);
  }
  check(selected.has_value());
  request.language = *selected;

  Json::Array lines;
  for (const TextObservation& obs : recognizer.recognize(image, request)) {
    if (!obs.best) continue;
    // Too many lines or an overlong one fails the run rather than being cut. Observations without
    // text were skipped above and do not count.
    check(lines.size() < kMaxLines);
    check(obs.best->text.size() <= kMaxLineBytes);
    const NormalizedRect& b = obs.box;
    // Boxes come with a bottom-left origin and are printed from the top: y 0.7 with height 0.1
    // becomes 0.2.
    lines.emplace_back(Json::Object{
        {"bbox", Json::Array{b.x, 1 - (b.y + b.height), b.width, b.height}},
        {"confidence", double(obs.best->confidence)},
        {"text", obs.best->text},
    });
  }

  const auto [tw, th] = fitted(image.width, image.height, kThumbnailSide);
  const auto thumb = services.graphics.draw(image, tw, th);
  check(thumb.has_value());
  const auto jpeg = services.graphics.encode_jpeg(*thumb, kThumbnailQuality);
  check(jpeg.has_value() && jpeg->size() < kThumbnailBytes);

  const std::string engine = recognizer.name() + "-" + std::to_string(recognizer.revision()) +
                             "-" + level_name(request.level) + "/" + services.system + "/" +
                             request.language;
  const Json frame = Json::Object{
      {"engine", engine},
      {"height", image.height},
      {"lines", std::move(lines)},
      {"orientation", 1},
      {"thumbnail", base64(*jpeg)},
      {"timeMs", int64_t(std::llround(seconds * 1000))},
      {"width", image.width},
  };
  return frame.write();
}

void output(Services& services, const Image& image, double seconds, const std::string& locale) {
  const std::string text = frame_json(services, image, seconds, locale);
  services.output.write(text);
  services.output.write("\n");
}

}  // namespace capture
