#include "VeltraneKernel/Text/Unicode.h"

#include <gtest/gtest.h>

namespace U = VeltraneKernel::Unicode;

TEST(Unicode, Validation) {
    for (std::string_view good : {"", "abc", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"})
        EXPECT_TRUE(U::isValidUTF8(good)) << good;
    for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "a\x80"})
        EXPECT_FALSE(U::isValidUTF8(bad));
}

TEST(Unicode, CharacterClasses) {
    for (char32_t c : {U'7', U'\u0663', U'\u2160', U'\u00BD'}) EXPECT_TRUE(U::isNumeric(c));
    for (char32_t c : {U'a', U'.', U' '}) EXPECT_FALSE(U::isNumeric(c));
    for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u2003'}) EXPECT_TRUE(U::isSpaceSeparatorOrTab(c));
    for (char32_t c : {U'\n', U'\r', U'x'}) EXPECT_FALSE(U::isSpaceSeparatorOrTab(c));
}

TEST(Unicode, TrimAndLowercase) {
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines(" \t\r\n EN_us \u00A0\u2028"), "EN_us");
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines("a b"), "a b");
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines(" \n "), "");
    EXPECT_EQ(U::lowercased("EN_US"), "en_us");
    EXPECT_EQ(U::lowercased("\xC3\x84SSE"), "\xC3\xA4sse");
    EXPECT_EQ(U::lowercased("I"), "i");  // not the Turkish dotless form
}

TEST(Unicode, CanonicalEquivalence) {
    EXPECT_TRUE(U::canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(U::canonicallyEqual("cafe", "caf\xC3\xA9"));
    EXPECT_FALSE(U::canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility, not canonical
}
