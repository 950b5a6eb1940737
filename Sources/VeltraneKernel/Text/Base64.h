#pragma once
// Base64 text of bytes in the original alphabet ("+", "/") with "=" padding (RFC 4648 section 4).
// Reading is strict: padding is required and no other character (white space included) is accepted.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Hashing/Hashing.h"

namespace VeltraneKernel::Base64 {

std::string encoded(ByteView bytes);
// nullopt for text that is not such base64.
std::optional<Bytes> decoded(std::string_view text);

}  // namespace VeltraneKernel::Base64
