/*
 * Checks digests, MACs, signatures and hexadecimal conversion against published vectors, then
 * probes edge cases such as empty input, wrong lengths and malformed text. Vectors are kept as
 * hexadecimal literals and turned into bytes by the local hex helper, so the vector tests also
 * depend on bytesFromHex working. Randomly generated keys have no fixed expected value and are
 * tested through the relations between private key, public key and signature.
 */
#include "VeltraneKernel/Hashing/Hashing.h"

#include <gtest/gtest.h>

using namespace VeltraneKernel;

namespace {
// Dereferences the optional without a check, so it may be given only valid hexadecimal literals.
Bytes hex(std::string_view text) { return *bytesFromHex(text); }
// The parentheses matter: Bytes{n, byte} would build a two-element list instead of n copies.
Bytes repeated(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }
}  // namespace

TEST(SHA256, KnownDigests) {
    EXPECT_EQ(SHA256::hex(bytesOf("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SHA256::hex(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(SHA256::hash(bytesOf("abc")).size(), 32u);
    const SHA256::Digest d = SHA256::digest(bytesOf("abc"));
    // The fixed-size digest and the vector form must agree on the same input.
    EXPECT_EQ(hexString(d), SHA256::hex(bytesOf("abc")));
    // The size and alphabet are checked for empty, ASCII and multi-byte UTF-8 input.
    for (std::string_view text : {"", "x", "caf\xC3\xA9"}) {
        std::string h = SHA256::hex(bytesOf(text));
        EXPECT_EQ(h.size(), 64u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(StableID, FirstHalfOfTheDigestOfTheBytesAsGiven) {
    EXPECT_EQ(StableID::digest("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(StableID::digest(""), SHA256::hex(bytesOf("")).substr(0, 32));
    // Composed and decomposed spellings of the same text hash differently.
    EXPECT_NE(StableID::digest("caf\xC3\xA9"), StableID::digest("cafe\xCC\x81"));
}

TEST(HMACSHA256, RFC4231Vectors) {
    Bytes key4;
    // Builds the 25-byte key 0x01 to 0x19.
    for (std::uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
    // The keys are 4, 20, 25 and 131 bytes long. The 131-byte ones exceed SHA-256's 64-byte block,
    // so HMAC hashes them down before use, a separate path from the shorter keys.
    struct Case {
        Bytes key, data;
        const char* mac;
    } cases[] = {
        {repeated(0x0b, 20), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, [] { auto v = bytesOf("what do ya want for nothing?"); return Bytes(v.begin(), v.end()); }(),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated(0xaa, 131), [] { auto v = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"); return Bytes(v.begin(), v.end()); }(),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated(0xaa, 131),
         [] {
             auto v = bytesOf("This is a test using a larger than block-size key and a larger than block-size data. "
                              "The key needs to be hashed before being used by the HMAC algorithm.");
             // bytesOf gives only a view, so the bytes are copied into a vector that the case can
             // own.
             return Bytes(v.begin(), v.end());
         }(),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HMACSHA256::hex(c.data, c.key), c.mac);
        EXPECT_EQ(HMACSHA256::authenticate(c.data, c.key), hex(c.mac));
    }
    // An empty key and an empty message are accepted and still give a full-length MAC.
    EXPECT_EQ(HMACSHA256::authenticate(Bytes{}, Bytes{}).size(), 32u);
}

TEST(HMACSHA256, EqualComparesLengthAndEveryByte) {
    Bytes a(32, 7), b(32, 7);
    EXPECT_TRUE(HMACSHA256::equal(a, b));
    EXPECT_FALSE(HMACSHA256::equal(Bytes(31, 7), a));
    EXPECT_TRUE(HMACSHA256::equal(Bytes{}, Bytes{}));
    // Only the last byte differs, which catches a comparison that stops short of the end.
    b.back() = 8;
    EXPECT_FALSE(HMACSHA256::equal(a, b));
}

TEST(Ed25519, RFC8032Vectors) {
    // The fields are hexadecimal text; the first message is the empty one.
    struct Case {
        const char *secret, *publicKey, *message, *signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ed25519::publicKey(hex(c.secret)), hex(c.publicKey));
        // Ed25519 signatures are deterministic, so the exact bytes can be compared. The returned
        // optional equals a plain Bytes only when it holds a value.
        EXPECT_EQ(Ed25519::sign(hex(c.message), hex(c.secret)), hex(c.signature));
        EXPECT_TRUE(Ed25519::verify(hex(c.signature), hex(c.message), hex(c.publicKey)));
    }
}

TEST(Ed25519, SignVerifyAndLengthChecks) {
    auto pair = Ed25519::generate();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->privateKey.size(), Ed25519::privateKeyBytes);
    EXPECT_EQ(Ed25519::publicKey(pair->privateKey), pair->publicKey);
    Bytes message{1, 2, 3};
    auto signature = Ed25519::sign(message, pair->privateKey);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), Ed25519::signatureBytes);
    EXPECT_TRUE(Ed25519::verify(*signature, message, pair->publicKey));
    Bytes changed = message;
    // Flips a single bit of the message, turning 1 into 0, which must invalidate the signature.
    changed[0] ^= 1;
    EXPECT_FALSE(Ed25519::verify(*signature, changed, pair->publicKey));

    // Key and signature are each cut by one byte, so both are refused by the length check before
    // libsodium is called.
    EXPECT_FALSE(Ed25519::verify(*signature, message, Bytes(pair->publicKey.begin(), pair->publicKey.end() - 1)));
    EXPECT_FALSE(Ed25519::verify(Bytes(signature->begin(), signature->end() - 1), message, pair->publicKey));
    // Only the 32-byte seed is accepted as a private key; 64 bytes, the size of libsodium's
    // expanded form, gives nullopt.
    EXPECT_FALSE(Ed25519::sign(message, Bytes(64, 1)));
    EXPECT_FALSE(Ed25519::publicKey(Bytes(31, 1)));
    // This key has the right length, so the refusal has to come from libsodium's own verification.
    EXPECT_FALSE(Ed25519::verify(*signature, message, Bytes(32, 0)));  // small-order key refused
    EXPECT_TRUE(Ed25519::isAvailable());
    // Two random 32-byte seeds coincide with negligible probability, so equality would mean that
    // the generator repeats itself.
    EXPECT_NE(Ed25519::generate()->privateKey, pair->privateKey);
}

TEST(Hex, ParseAndFormat) {
    EXPECT_EQ(hexString(Bytes{10}), "0a");
    EXPECT_EQ(hexString(Bytes{0, 255, 16}), "00ff10");
    EXPECT_EQ(HMACSHA256::hex(Bytes{}, Bytes{}).size(), 64u);
    // nullopt marks text that must be refused. "abc" fails on its odd length. The others have even
    // length and fail on a character: "0x0x" loses its prefix once and then stops at the second x,
    // and "+a" shows that signs are not accepted as some number parsers would.
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"0x0aFF", Bytes{10, 255}}, {"0x", Bytes{}},       {"", Bytes{}},          {"abc", std::nullopt},
        {"0X0a", std::nullopt},    {"zz", std::nullopt}, {"+a", std::nullopt},   {"0x0x", std::nullopt},
        {"00ff", Bytes{0, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(bytesFromHex(c.text), c.bytes) << c.text;
}
