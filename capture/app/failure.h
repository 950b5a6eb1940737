// Failures of a capture run: one value with a numeric code.
#pragma once

#include <cstdint>
#include <exception>

namespace capture {

// Code of the program's own checks.
inline constexpr int64_t kCheckFailed = 1;

// A failed run. Code 1 is one of the program's checks; any other code is the
// code of the operation that failed (never 0 or 1, see platform_code).
class CaptureError : public std::exception {
 public:
  explicit CaptureError(int64_t code) noexcept : code_(code) {}
  int64_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "capture failed"; }

 private:
  int64_t code_;
};

// Raises the check failure (code 1) when `ok` is false.
inline void check(bool ok) {
  if (!ok) throw CaptureError(kCheckFailed);
}

// Code of a failed operation, moved off 0 and 1 so that it cannot be taken
// for success or for the program's own checks.
inline int64_t platform_code(int64_t code) noexcept {
  if (code == 0 || code == 1) return 1000 + code;
  return code;
}

// Codes of the layers that have no codes of their own.
inline constexpr int64_t kRecognizerDataError = 1101;  // language data cannot be loaded
inline constexpr int64_t kRecognizerRunError = 1102;   // recognition failed
inline constexpr int64_t kJsonWriterError = 1201;      // text is not UTF-8 or a number not finite

}  // namespace capture
