/*
 * Pins down the Unicode helpers used by the tokenizer: the generated class table, the flag lookup,
 * UTF-8 decoding and encoding, the byte-to-character map and ASCII lowercasing. The table is
 * checked row by row first, then through flags_from_cpt over the whole code space, so a bad row
 * and a bad lookup fail in different tests. Decoding goes through a caller-owned offset that
 * advances past the bytes consumed, and bad input is reported as std::invalid_argument with exact
 * message texts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer/unicode.h"
#include "tokenizer/unicode_data.h"

namespace u = ravlin::unicode;

namespace {

// Decodes one code point from offset 0 and returns the error text, or "" when decoding succeeds.
// Another exception type is not caught and fails the calling test.
std::string throw_text(const std::string& bytes) {
    try {
        size_t off = 0;
        u::cpt_from_utf8(bytes, off);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A row covers the code points from its start up to the next row's start. Starts must rise
// strictly and neighbours must differ in flags, so equal runs are already merged; the last row, at
// 0x110000, closes the range.
TEST(UnicodeTable, ShapeAndTellingRows) {
    const auto& r = u::data::ranges_flags;
    ASSERT_EQ(r.size(), 2273u);
    EXPECT_EQ(r.front().start, 0u);
    EXPECT_EQ(r.back().start, 0x110000u);
    EXPECT_EQ(r.back().flags, 0);
    for (size_t i = 1; i < r.size(); ++i) {
        ASSERT_LT(r[i - 1].start, r[i].start) << i;
        ASSERT_NE(r[i - 1].flags, r[i].flags) << i;
    }
    const std::vector<std::pair<uint32_t, uint16_t>> telling = {
        {0x0000, 0x080}, {0x0020, 0x008}, {0x0021, 0x020}, {0x0024, 0x040},  {0x0030, 0x002},    {0x0041, 0x004},
        {0x00A0, 0x008}, {0x0300, 0x010}, {0x0378, 0x001}, {0xE0100, 0x010}, {0x10FFFE, 0x001}, {0x110000, 0},
    };
    for (auto [start, bits] : telling) {
        // Looks for a row starting exactly here, so a value inside a run would not be found.
        auto it = std::find_if(r.begin(), r.end(), [&](const auto& e) { return e.start == start; });
        ASSERT_NE(it, r.end()) << std::hex << start;
        EXPECT_EQ(it->flags, bits) << std::hex << start;
    }
    EXPECT_EQ(u::data::set_whitespace.size(), 25u);
}

TEST(UnicodeTable, EveryCodePointHasExactlyOneClass) {
    size_t whitespace = 0;
    for (uint32_t cpt = 0; cpt <= 0x10FFFF; ++cpt) {
        const uint16_t f = u::flags_from_cpt(cpt);
        // The low byte holds exactly one class bit, and 0x100 may be set beside it: U+0020 gives
        // 0x108, whose low byte 0x08 has one bit. Its table row holds only 0x008.
        ASSERT_EQ(std::popcount(static_cast<unsigned>(f & 0xFF)), 1) << std::hex << cpt;
        ASSERT_EQ(f & ~0x1FF, 0);
        whitespace += (f & u::CPT_WHITESPACE) != 0;
    }
    EXPECT_EQ(whitespace, 25u);
}

TEST(UnicodeFlags, KnownCodePoints) {
    // 0x10FFFF falls inside the row that starts at 0x10FFFE, while values from 0x110000 up give 0
    // instead of failing.
    const std::vector<std::pair<uint32_t, uint16_t>> cases = {
        {0x0020, 0x108}, {0x00A0, 0x108},  {0x3000, 0x108}, {0x0009, 0x180},  {0x0085, 0x180},
        {0x2028, 0x108}, {0x1F600, 0x040}, {0x110000, 0},   {0xFFFFFFFF, 0},  {'A', 0x004},
        {'7', 0x002},    {0x0301, 0x010},  {0x00E9, 0x004}, {0x1D7CE, 0x002}, {0x10FFFF, 0x001},
        {0xD800, 0x080}, {0xE000, 0x080},  {0x20AC, 0x040}, {0x2003, 0x108},  {0xE0001, 0x080},
    };
    for (auto [cpt, bits] : cases) EXPECT_EQ(u::flags_from_cpt(cpt), bits) << std::hex << cpt;
}

TEST(Utf8, LeadByteLengths) {
    // The length comes from the lead byte alone and does not prove validity: 0x80 gives 1 and 0xFF
    // gives 4, yet the decoder rejects both.
    const std::vector<std::pair<unsigned char, size_t>> cases = {
        {0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xFF, 4},
    };
    for (auto [b, n] : cases) EXPECT_EQ(u::len_utf8(static_cast<char>(b)), n) << int(b);
}

TEST(Utf8, EncodeDecodeRoundTrip) {
    // Most pairs sit where the encoded length changes, such as 0x7FF (two bytes) and 0x800
    // (three). The surrogate 0xD800 round-trips too, although standard UTF-8 forbids it.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')},   {0x41, "A"},          {0x7F, "\x7F"},          {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},            {0x800, "\xE0\xA0\x80"}, {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [cpt, bytes] : cases) {
        EXPECT_EQ(u::cpt_to_utf8(cpt), bytes) << std::hex << cpt;
        size_t off = 0;
        EXPECT_EQ(u::cpt_from_utf8(bytes, off), cpt);
        EXPECT_EQ(off, bytes.size());
    }
    EXPECT_EQ(u::cpts_from_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_TRUE(u::cpts_from_utf8("").empty());
    // Overlong forms are accepted as they decode.
    size_t off = 0;
    EXPECT_EQ(u::cpt_from_utf8(std::string("\xC0\x80", 2), off), 0u);
    // Past U+10FFFF a 4-byte form still decodes, but does not encode.
    off = 0;
    // The bits are 4 << 18 | 0x10 << 12 = 0x110000.
    EXPECT_EQ(u::cpt_from_utf8("\xF4\x90\x80\x80", off), 0x110000u);
    EXPECT_THROW(u::cpt_to_utf8(0x110000), std::invalid_argument);
    try {
        u::cpt_to_utf8(0x110000);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ravlin::unicode: codepoint out of range");
    }
}

TEST(Utf8, MalformedInputNeverReadsPastTheEnd) {
    const std::string two = "ravlin::unicode: malformed UTF-8 (2-byte)";
    const std::string three = "ravlin::unicode: malformed UTF-8 (3-byte)";
    const std::string four = "ravlin::unicode: malformed UTF-8 (4-byte)";
    const std::string lead = "ravlin::unicode: malformed UTF-8 lead byte";
    // The message names the length promised by the lead byte, whether the sequence is cut short or
    // a later byte is not a continuation byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC3\x28", two},   {"\xC3", two},          {"\x80", lead},         {"\xBF", lead},
        {"\xE2\x82", three}, {"\xE2\x28\xA1", three}, {"\xF0\x9F\x98", four}, {"\xF0\x9F\x98\x41", four},
        {"\xF8\x88\x80\x80\x80", lead}, {"\xFF", lead},
    };
    for (const auto& [bytes, msg] : cases) {
        // Copy into an exact-size buffer so a read past the end shows under a sanitizer.
        const std::string exact(bytes.data(), bytes.size());
        EXPECT_EQ(throw_text(exact), msg) << testing::PrintToString(bytes);
        // Valid text before the bad bytes does not rescue the call: it throws and returns no
        // partial result.
        EXPECT_THROW(u::cpts_from_utf8("ok" + exact), std::invalid_argument);
    }
    // An offset equal to the size is an error here, whereas cpts_from_utf8 accepts an empty
    // string.
    size_t off = 1;
    EXPECT_THROW(u::cpt_from_utf8("a", off), std::invalid_argument);
}

TEST(ByteMap, BothDirections) {
    EXPECT_EQ(u::byte_to_unicode(0x20), "\xC4\xA0");  // U+0120
    EXPECT_EQ(u::byte_to_unicode(0x0A), "\xC4\x8A");  // U+010A
    EXPECT_EQ(u::byte_to_unicode(0x00), "\xC4\x80");  // U+0100
    // Bytes without a character of their own are numbered from U+0100 in byte order. 0x00-0x20
    // (33) and 0x7F-0xA0 (34) come before 0xAD, giving 0x100 + 67 = 0x143.
    EXPECT_EQ(u::byte_to_unicode(0xAD), "\xC5\x83");  // U+0143, the last extra
    EXPECT_EQ(u::byte_to_unicode('A'), "A");
    EXPECT_EQ(u::byte_to_unicode(0xE9), "\xC3\xA9");
    // The counter is an int because a uint8_t would wrap before 256 and never end the loop.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(u::unicode_to_byte(u::byte_to_unicode(static_cast<uint8_t>(b))), b);
    // Text that is not exactly one mapped character gives -1, even malformed UTF-8, with no
    // exception. U+0144 is one past the last extra.
    const std::vector<std::pair<std::string, int>> back = {
        {"\xC4\xA0", 32}, {"A", 65}, {"AB", -1}, {"\xC5\x84", -1}, {"", -1}, {"\xC4", -1}, {"\x80", -1},
        {"\xE2\x86\x92", -1},
    };
    for (const auto& [text, b] : back) EXPECT_EQ(u::unicode_to_byte(text), b) << testing::PrintToString(text);
}

TEST(Unicode, TolowerAsciiOnly) {
    // '@' and '[' border A-Z. U+00C0 and U+0130 have lowercase forms in Unicode but must come back
    // unchanged.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {'A', 'a'}, {'Z', 'z'}, {'a', 'a'}, {'@', '@'}, {'[', '['}, {0xC0, 0xC0}, {0x130, 0x130},
    };
    for (auto [in, out] : cases) EXPECT_EQ(u::tolower_ascii(in), out);
}
