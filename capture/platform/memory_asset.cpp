/*
 * Serves byte ranges of a movie held in memory as views into the caller's buffer, which must
 * outlive the asset and the returned spans.
 */
#include "platform/memory_asset.h"

#include <algorithm>

namespace capture {

MemoryAsset::MemoryAsset(std::span<const uint8_t> data, Container container)
    : data_(data), type_(container == Container::QuickTime ? "video/quicktime" : "video/mp4") {}

MemoryAsset::ContentInformation MemoryAsset::content_information() const {
  return {type_, length(), true};
}

std::optional<std::span<const uint8_t>> MemoryAsset::respond(int64_t offset, int64_t length,
                                                             bool to_end) const {
  const int64_t size = this->length();
  if (offset < 0 || offset > size) return std::nullopt;
  // Limiting length to the bytes left before adding avoids overflow: size 100, offset 90, length
  // 50 gives end 100. A negative length gives an empty span.
  const int64_t end = to_end ? size : offset + std::min(size - offset, std::max<int64_t>(length, 0));
  return data_.subspan(size_t(offset), size_t(end - offset));
}

}  // namespace capture
