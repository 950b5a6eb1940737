/*
 * Converts between bytes and padded Base64 text with libsodium, sizing each output buffer up front
 * and trimming it afterwards.
 */
#include "VeltraneKernel/Text/Base64.h"

#include <sodium.h>

namespace VeltraneKernel::Base64 {

std::string encoded(ByteView bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    static const unsigned char none = 0;
    // An empty view may carry a null pointer, so the encoder gets a real address with length 0.
    sodium_bin2base64(out.data(), out.size(), bytes.empty() ? &none : bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating zero the encoder writes
    return out;
}

std::optional<Bytes> decoded(std::string_view text) {
    if (text.empty()) return Bytes{};
    if (text.size() % 4 != 0) return std::nullopt;
    // Room for the unpadded case: "Zg==" reserves 3 bytes and is cut to 1 below.
    Bytes out(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace VeltraneKernel::Base64
