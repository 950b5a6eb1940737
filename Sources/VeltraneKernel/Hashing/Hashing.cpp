/*
 * Wraps Nettle for SHA-256 and libsodium for HMAC, Ed25519 and random bytes, and converts bytes to
 * and from hexadecimal text. The functions that call libsodium's operations go through
 * ensureSodium first. Signing and public key derivation expand the 32-byte seed into a temporary
 * SigningKey, and generate builds on secureRandomBytes and publicKey. Ed25519 inputs have their
 * lengths checked before their pointers reach the C functions, which take fixed-size keys and
 * signatures without a length.
 */
#include "VeltraneKernel/Hashing/Hashing.h"

#include <nettle/sha2.h>
#include <sodium.h>

#include <stdexcept>

namespace VeltraneKernel {

namespace {

// The local static runs sodium_init once, even when several threads arrive together. sodium_init
// returns 1 when the library was already initialized, hence the test for >= 0. A failure is
// remembered, so later calls throw as well.
void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialized");
}

constexpr char hexDigits[] = "0123456789abcdef";

// libsodium wants a valid pointer even for empty input.
const unsigned char* data(ByteView bytes) {
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 64-byte signing key libsodium works with, from the 32-byte seed.
struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    // Reads 32 bytes from the seed without checking, so callers must verify the length first.
    explicit SigningKey(ByteView seed) { crypto_sign_seed_keypair(publicKey, secretKey, seed.data()); }
    // sodium_memzero is used because a plain memset just before the object dies could be optimized
    // away.
    ~SigningKey() { sodium_memzero(secretKey, sizeof secretKey); }
};

}  // namespace

std::string hexString(ByteView bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first: 10 is 0x0a, giving '0' and then 'a'.
        out[2 * i] = hexDigits[bytes[i] >> 4];
        out[2 * i + 1] = hexDigits[bytes[i] & 15];
    }
    return out;
}

std::optional<Bytes> bytesFromHex(std::string_view hex) {
    // Only a lower-case "0x" is removed. "0x" alone therefore yields empty bytes, while "0X0a"
    // keeps its X and fails as a bad pair.
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

void secureRandomBytes(void* buffer, std::size_t size) {
    ensureSodium();
    randombytes_buf(buffer, size);
}

// Nettle's SHA-256 uses the processor's SHA instructions where it has them (several times faster
// than libsodium's portable code on short texts such as URLs).
SHA256::Digest SHA256::digest(ByteView bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), data(bytes));
    Digest out;
    sha256_digest(&context, SHA256_DIGEST_SIZE, out.data());
    return out;
}

Bytes SHA256::hash(ByteView bytes) {
    const Digest d = digest(bytes);
    return Bytes(d.begin(), d.end());
}

std::string SHA256::hex(ByteView bytes) { return hexString(hash(bytes)); }

// 32 digits stand for the first 16 bytes, or 128 bits, of the digest.
std::string StableID::digest(std::string_view text) { return SHA256::hex(bytesOf(text)).substr(0, 32); }

Bytes HMACSHA256::authenticate(ByteView message, ByteView key) {
    ensureSodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, data(key), key.size());
    crypto_auth_hmacsha256_update(&state, data(message), message.size());
    Bytes out(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state is derived from the key, so it is wiped before returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

std::string HMACSHA256::hex(ByteView message, ByteView key) { return hexString(authenticate(message, key)); }

bool HMACSHA256::equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Differing bits are collected with OR, so once non-zero it stays so: 7 against 8 leaves 15.
    // volatile forces a read and a write on each pass, which keeps the loop from being shortened.
    volatile std::uint8_t accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i) accumulator = accumulator | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return accumulator == 0;
}

bool Ed25519::verify(ByteView signature, ByteView of, ByteView publicKey) {
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    ensureSodium();
    return crypto_sign_verify_detached(signature.data(), data(of), of.size(), publicKey.data()) == 0;
}

std::optional<Bytes> Ed25519::sign(ByteView message, ByteView privateKey) {
    if (privateKey.size() != privateKeyBytes) return std::nullopt;
    ensureSodium();
    // Holds the expanded secret for this call only; its destructor wipes it on both return paths.
    SigningKey key(privateKey);
    Bytes signature(signatureBytes);
    unsigned long long length = 0;
    if (crypto_sign_detached(signature.data(), &length, data(message), message.size(), key.secretKey) != 0 ||
        length != signatureBytes)
        return std::nullopt;
    return signature;
}

std::optional<Bytes> Ed25519::publicKey(ByteView forPrivateKey) {
    if (forPrivateKey.size() != privateKeyBytes) return std::nullopt;
    ensureSodium();
    SigningKey key(forPrivateKey);
    return Bytes(key.publicKey, key.publicKey + publicKeyBytes);
}

std::optional<Ed25519::KeyPair> Ed25519::generate() {
    // The random seed itself is the private key, and the public key is computed from it.
    Bytes seed(privateKeyBytes);
    secureRandomBytes(seed.data(), seed.size());
    std::optional<Bytes> pub = publicKey(seed);
    if (!pub) return std::nullopt;
    return KeyPair{std::move(seed), std::move(*pub)};
}

}  // namespace VeltraneKernel
