// The in-memory source of a movie: answers content-information and byte-range
// requests from the bytes read on standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/layers.h"

namespace capture {

class MemoryAsset {
 public:
  MemoryAsset(std::span<const uint8_t> data, Container container);

  struct ContentInformation {
    std::string type;  // "video/quicktime" or "video/mp4"
    int64_t length = 0;
    bool byte_range_access = true;
  };
  ContentInformation content_information() const;

  // Bytes [offset, end) for a request of `length` bytes (or all to the end);
  // none when the offset is negative or past the end.
  std::optional<std::span<const uint8_t>> respond(int64_t offset, int64_t length,
                                                  bool to_end) const;

  int64_t length() const { return int64_t(data_.size()); }

 private:
  std::span<const uint8_t> data_;
  std::string type_;
};

}  // namespace capture
