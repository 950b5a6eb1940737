#pragma once
// SHA-256 digests (Nettle), stable identifiers from text, HMAC-SHA256 with a comparison that does
// not stop at the first difference, Ed25519 with raw 32-byte keys (libsodium), and hexadecimal text
// of bytes.
// Pure functions, safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace VeltraneKernel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The UTF-8 bytes of a text, as they are.
inline ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal, two characters per byte, no separator or prefix.
std::string hexString(ByteView bytes);
// Bytes from hexadecimal text with an optional "0x" prefix; nullopt for an odd length or a bad pair.
std::optional<Bytes> bytesFromHex(std::string_view hex);

// Fills the buffer from the operating system's secure random generator.
void secureRandomBytes(void* buffer, std::size_t size);

namespace SHA256 {
using Digest = std::array<std::uint8_t, 32>;
// Without allocating, for hot loops.
Digest digest(ByteView bytes);
Bytes hash(ByteView bytes);
std::string hex(ByteView bytes);
}  // namespace SHA256

namespace StableID {
// The first 32 hexadecimal digits of the SHA-256 of the text's UTF-8 bytes (no normalization).
std::string digest(std::string_view text);
}  // namespace StableID

namespace HMACSHA256 {
// Keys of any length, as they are.
Bytes authenticate(ByteView message, ByteView key);
std::string hex(ByteView message, ByteView key);
// Same length and same bytes, compared without stopping early.
bool equal(ByteView a, ByteView b);
}  // namespace HMACSHA256

namespace Ed25519 {
inline constexpr std::size_t publicKeyBytes = 32;
inline constexpr std::size_t privateKeyBytes = 32;  // the secret seed, not the expanded form
inline constexpr std::size_t signatureBytes = 64;

struct KeyPair {
    Bytes privateKey;
    Bytes publicKey;
};

inline bool isAvailable() { return true; }
bool verify(ByteView signature, ByteView of, ByteView publicKey);
std::optional<Bytes> sign(ByteView message, ByteView privateKey);
std::optional<Bytes> publicKey(ByteView forPrivateKey);
std::optional<KeyPair> generate();
}  // namespace Ed25519

}  // namespace VeltraneKernel
