/*
 * Collects combined values in a byte buffer and hashes them in one pass on finalize, so the order
 * of the combine calls affects the result. finalize leaves the buffer alone: more input may
 * follow, and the next result covers all of it.
 */
#include "VeltraneKernel/Hashing/KeyedHasher.h"

#include <sodium.h>

#include <array>
#include <bit>

namespace VeltraneKernel {

namespace {
const std::array<std::uint8_t, crypto_shorthash_KEYBYTES>& processKey() {
    // Drawn on first use and then constant, since a changing key would make equal inputs hash
    // differently.
    static const auto key = [] {
        std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k{};
        secureRandomBytes(k.data(), k.size());
        return k;
    }();
    return key;
}
}  // namespace

void KeyedHasher::combine(ByteView bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void KeyedHasher::combine(std::string_view text) {
    combine(bytesOf(text));
    bytes_.push_back(0xFF);  // never part of UTF-8
}

void KeyedHasher::combine(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Equal doubles with different bits, such as 0.0 and -0.0, hash differently.
void KeyedHasher::combine(double value) { combine(std::bit_cast<std::uint64_t>(value)); }

std::int64_t KeyedHasher::finalize() const {
    std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), bytes_.data(), bytes_.size(), processKey().data());
    std::uint64_t value = 0;
    // Assembled by shifts, so the machine's byte order does not matter.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    return static_cast<std::int64_t>(value);
}

}  // namespace VeltraneKernel
