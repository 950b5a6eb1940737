// Standard streams over file descriptors and the running system's name.
#pragma once

#include <string>

#include "app/layers.h"

namespace capture {

class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  size_t read(uint8_t* buf, size_t capacity) override;  // throws CaptureError(-errno)

 private:
  int fd_;
};

class FdWriter : public ByteWriter {
 public:
  // A writer that is not `strict` drops what cannot be written.
  FdWriter(int fd, bool strict) : fd_(fd), strict_(strict) {}
  void write(std::string_view bytes) override;  // throws CaptureError(-errno) when strict

 private:
  int fd_;
  bool strict_;
};

// "linux-" and the major.minor.patch of a kernel release ("6.1.0-18-amd64" -> "linux-6.1.0").
std::string system_name(const std::string& kernel_release);
std::string running_system_name();

}  // namespace capture
