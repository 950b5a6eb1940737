/*
 * Checks the Unicode functions against fixed texts, mostly in tables of input and expected result.
 * Texts are given as raw bytes where the encoding itself matters, and as code point escapes
 * elsewhere. Both the ASCII shortcuts and the paths through ICU are reached.
 */
#include "VeltraneKernel/Text/Unicode.h"

#include <gtest/gtest.h>

namespace U = VeltraneKernel::Unicode;

TEST(Unicode, Validation) {
    // The last text is U+FFFF, a noncharacter that is still well-formed UTF-8.
    for (std::string_view good : {"", "abc", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"})
        EXPECT_TRUE(U::isValidUTF8(good)) << good;
    // In order: a byte that UTF-8 does not use, an overlong "/", the surrogate U+D800, U+110000, a
    // sequence cut short, and a stray continuation byte.
    for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "a\x80"})
        EXPECT_FALSE(U::isValidUTF8(bad));
}

TEST(Unicode, CharacterClasses) {
    // Beside the digit 7: an Arabic-Indic digit, a Roman numeral and the fraction one half, which
    // cover different numeric types.
    for (char32_t c : {U'7', U'\u0663', U'\u2160', U'\u00BD'}) EXPECT_TRUE(U::isNumeric(c));
    for (char32_t c : {U'a', U'.', U' '}) EXPECT_FALSE(U::isNumeric(c));
    for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u2003'}) EXPECT_TRUE(U::isSpaceSeparatorOrTab(c));
    for (char32_t c : {U'\n', U'\r', U'x'}) EXPECT_FALSE(U::isSpaceSeparatorOrTab(c));
}

TEST(Unicode, TrimAndLowercase) {
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines(" \t\r\n EN_us \u00A0\u2028"), "EN_us");
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines("a b"), "a b");
    // Nothing is left to keep, so the result is empty.
    EXPECT_EQ(U::trimmingWhitespaceAndNewlines(" \n "), "");
    // Blanks only: line breaks stay, wide spaces go.
    EXPECT_EQ(U::trimmingBlanks(" \t\u3000code\n\u00A0 "), "code\n");
    EXPECT_EQ(U::trimmingBlanks(" \t "), "");
    EXPECT_EQ(U::lowercased("EN_US"), "en_us");
    // Ä is not ASCII, so the whole text, "SSE" included, is mapped by ICU.
    EXPECT_EQ(U::lowercased("\xC3\x84SSE"), "\xC3\xA4sse");
    EXPECT_EQ(U::lowercased("I"), "i");  // not the Turkish dotless form
}

TEST(Unicode, CanonicalEquivalence) {
    // The first text holds é as one code point, the second as "e" followed by the combining acute
    // accent U+0301.
    EXPECT_TRUE(U::canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(U::canonicallyEqual("cafe", "caf\xC3\xA9"));
    EXPECT_FALSE(U::canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility, not canonical
}

TEST(Unicode, Uppercase) {
    struct Case {
        const char* text;
        const char* upper;
    } cases[] = {
        {"stra\u00DFe", "STRASSE"},
        {"i", "I"},  // not the Turkish dotted form
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"\uFB01", "FI"},
        {"ABC-123", "ABC-123"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(U::uppercased(c.text), c.upper) << c.text;
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the \xFF escape.
    EXPECT_EQ(U::uppercased("a\xFF" "b"), "A\uFFFDB");
}

TEST(Unicode, CharacterCountStopsAtTheLimit) {
    // The less obvious counts: a carriage return and line feed form one character, four regional
    // indicators pair up into two flags, and a zero-width joiner binds two emoji into one, which
    // with "!" makes 2.
    struct Case {
        std::string text;
        std::size_t stopAt;
        std::size_t count;
    } cases[] = {
        {"", 10, 0},
        {"abc", 10, 3},
        {"abc", 2, 2},
        {"abc", 0, 0},
        {"e\u0301", 10, 1},
        {"\r\n", 10, 1},
        {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 10, 2},
        {"\U0001F469\u200D\U0001F4BB!", 10, 2},
        {std::string(5000, 'x'), 2049, 2049},
    };
    for (const Case& c : cases) EXPECT_EQ(U::characterCount(c.text, c.stopAt), c.count) << c.text;
    // Uses the default limit, which does not cut the count short.
    EXPECT_EQ(U::characterCount("a\u0308o\u0308"), 2u);
}

TEST(Unicode, CanonicalOrderComparesComposedCodePoints) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    } cases[] = {
        {"caf\u00E9", "cafe\u0301", std::strong_ordering::equal},
        {"e\u0301", "f", std::strong_ordering::greater},  // composes to U+00E9, after "f"
        {"Z", "a", std::strong_ordering::less},
        {"a", "ab", std::strong_ordering::less},
        {"\uFF5E", "\U0001F600", std::strong_ordering::less},  // UTF-16 units would say greater
        {"\uAC00", "\u1100\u1161", std::strong_ordering::equal},
        {"\u212B", "\u00C5", std::strong_ordering::equal},  // the Angstrom sign is canonically Å
        {"\uFB01", "fi", std::strong_ordering::greater},  // compatibility forms stay apart
        {"", "", std::strong_ordering::equal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(U::canonicalOrder(c.a, c.b), c.order) << c.a << " / " << c.b;
        // Swapping the arguments must reverse the order: 0 <=> less is greater, and equal stays
        // equal.
        EXPECT_EQ(U::canonicalOrder(c.b, c.a), 0 <=> c.order) << c.b << " / " << c.a;
    }
    EXPECT_EQ(U::canonicallyComposed("cafe\u0301"), "caf\u00E9");
}
