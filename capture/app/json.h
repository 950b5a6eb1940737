// A small JSON value and its compact writer: object members in ascending key
// order, no spaces, "/" written as "\/".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace capture {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json>;  // sorted by key bytes

  Json(int64_t v) : value_(v) {}
  Json(int v) : value_(int64_t(v)) {}
  Json(double v) : value_(v) {}
  Json(std::string v) : value_(std::move(v)) {}
  Json(const char* v) : value_(std::string(v)) {}
  Json(Array v) : value_(std::move(v)) {}
  Json(Object v) : value_(std::move(v)) {}

  // Compact text. Throws CaptureError(kJsonWriterError) for text that is not
  // UTF-8 or a number that is not finite.
  std::string write() const;

 private:
  void write_to(std::string& out) const;
  std::variant<int64_t, double, std::string, Array, Object> value_;
};

// Base64 of RFC 4648 section 4, padded, no line breaks.
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace capture
