#pragma once
// The few Unicode operations the kit needs, over UTF-8 text.

#include <compare>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace VeltraneKernel::Unicode {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

// The code point starting at `offset` and the offset just past it; nullopt at the end or on an
// ill-formed sequence.
struct Step {
    char32_t codePoint;
    std::size_t next;
};
std::optional<Step> next(std::string_view text, std::size_t offset);

// Whether the code point has a numeric type (decimal, digit or numeric), not only 0 to 9.
bool isNumeric(char32_t c);

// Unicode space separators (U+0020, U+00A0, U+2000…) and the tab; line breaks are not.
bool isSpaceSeparatorOrTab(char32_t c);

// Space separators, line and paragraph separators, U+0009 to U+000D and U+0085: white space and
// line breaks.
bool isWhitespaceOrNewline(char32_t c);

// The text without leading and trailing white space and line breaks.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
// The text without leading and trailing space separators and tabs (line breaks stay).
std::string_view trimmingBlanks(std::string_view text);

// Full Unicode lower-casing, independent of the user's locale ("ÄSSE" gives "ässe", "İ" gives "i̇").
// Ill-formed UTF-8 is replaced by U+FFFD.
std::string lowercased(std::string_view text);
// Full Unicode upper-casing, independent of the user's locale ("straße" gives "STRASSE", "i" gives
// "I"). Ill-formed UTF-8 is replaced by U+FFFD.
std::string uppercased(std::string_view text);

// User-perceived characters (extended grapheme clusters). Counting stops at `stopAt`, so a long text
// costs only as much as the limit a caller checks against: the result is min(count, stopAt).
std::size_t characterCount(std::string_view text, std::size_t stopAt = std::numeric_limits<std::size_t>::max());

// Canonical equivalence: equal after canonical normalization.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The canonically composed form (NFC). Ill-formed UTF-8 is replaced by U+FFFD.
std::string canonicallyComposed(std::string_view text);

// Orders texts by the code points of their canonically composed forms, independent of any locale:
// canonically equal texts compare equal, "e" + U+0301 sorts as "é" (after "z"), and U+FF5E sorts
// before U+1F600 (code points, not UTF-16 units).
std::strong_ordering canonicalOrder(std::string_view a, std::string_view b);

}  // namespace VeltraneKernel::Unicode
