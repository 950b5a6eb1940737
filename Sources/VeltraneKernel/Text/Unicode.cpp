/*
 * Decodes, classifies, trims, case-maps, counts and compares UTF-8 text. The scanning functions
 * walk the bytes through next, one code point at a time, and treat an ill-formed sequence
 * explicitly. Case mapping, counting and normalizing go through ICU instead: the text becomes a
 * UTF-16 icu::UnicodeString, is worked on there, and is turned back into UTF-8 where text is
 * returned. No state is kept between calls.
 */
#include "VeltraneKernel/Text/Unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace VeltraneKernel::Unicode {

std::optional<Step> next(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return std::nullopt;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT sets c negative on an ill-formed sequence, so U+0000 still counts as a code point.
    if (c < 0) return std::nullopt;
    return Step{static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

bool isValidUTF8(std::string_view text) {
    // Empty text is valid, since the loop does not run. Each step moves past at least one byte, so
    // the loop ends.
    for (std::size_t i = 0; i < text.size();) {
        auto step = next(text, i);
        if (!step) return false;
        i = step->next;
    }
    return true;
}

bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isSpaceSeparatorOrTab(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // U+0085 has the category of a control character, so the separator test below would miss it.
    if (c == 0x85) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

namespace {

// The text without the leading and trailing code points that `trimmed` names.
template <class Trimmed>
std::string_view trimming(std::string_view text, Trimmed trimmed) {
    // begin is where the first kept code point starts, end is just past the last kept one. For " a
    // b " they finish as 1 and 4, which gives "a b".
    std::size_t begin = 0, end = 0, i = 0;
    bool sawContent = false;
    while (i < text.size()) {
        auto step = next(text, i);
        // An ill-formed byte counts as one byte of content: it is kept, and stepping over it keeps
        // the scan moving.
        std::size_t after = step ? step->next : i + 1;
        if (!step || !trimmed(step->codePoint)) {
            if (!sawContent) begin = i;
            sawContent = true;
            // Moves with each kept code point, so blanks between two of them stay in the result.
            end = after;
        }
        i = after;
    }
    // The result points into the caller's bytes, which must outlive it. Text made up wholly of
    // trimmed code points gives an empty view.
    return sawContent ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimming(text, isWhitespaceOrNewline);
}

std::string_view trimmingBlanks(std::string_view text) { return trimming(text, isSpaceSeparatorOrTab); }

namespace {

// fromUTF8 puts U+FFFD in place of ill-formed sequences, so the functions that convert through
// here need no validity check first.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// ASCII text maps within ASCII under the full mappings too; it skips the round trip through ICU.
bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Shifts the 26 letters that start at `from` to those that start at `to`: with 'A' and 'a', 'C'
// becomes 'c'. Other bytes stay.
std::string asciiMapped(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    return out;
}

}  // namespace

std::string lowercased(std::string_view text) {
    if (isASCII(text)) return asciiMapped(text, 'A', 'a');
    // The root locale keeps "I" mapping to "i" under a Turkish user setting as well.
    return utf8(unicode(text).toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
    if (isASCII(text)) return asciiMapped(text, 'a', 'A');
    // The result can be longer than the input, as with "ß" to "SS".
    return utf8(unicode(text).toUpper(icu::Locale::getRoot()));
}

std::size_t characterCount(std::string_view text, std::size_t stopAt) {
    if (text.empty() || stopAt == 0) return 0;
    const icu::UnicodeString string = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator, code points stand in for characters, under the same limit. "e" +
    // U+0301 then counts as 2 rather than 1.
    if (U_FAILURE(status) || !characters) {
        const auto points = static_cast<std::size_t>(string.countChar32());
        return points < stopAt ? points : stopAt;
    }
    // The iterator refers to `string` instead of copying it, so `string` is declared first and
    // stays unchanged while the iterator lives.
    characters->setText(string);
    std::size_t count = 0;
    // From the start, each next() reaches the end of one character, so the number of boundaries
    // reached is the count.
    characters->first();
    while (count < stopAt && characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return false;
    // ICU calls do nothing once status holds a failure, so the single check at the end covers both
    // normalizations.
    icu::UnicodeString na = nfd->normalize(unicode(a), status);
    icu::UnicodeString nb = nfd->normalize(unicode(b), status);
    return U_SUCCESS(status) && na == nb;
}

std::string canonicallyComposed(std::string_view text) {
    // ASCII text is its own composed form.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString string = unicode(text);
    // On failure the text comes back uncomposed, though still with ill-formed bytes replaced by
    // U+FFFD.
    if (U_FAILURE(status)) return utf8(string);
    icu::UnicodeString composed = nfc->normalize(string, status);
    return U_SUCCESS(status) ? utf8(composed) : utf8(string);
}

std::strong_ordering canonicalOrder(std::string_view a, std::string_view b) {
    if (a == b) return std::strong_ordering::equal;
    // UTF-8 bytes order as their code points do.
    return canonicallyComposed(a) <=> canonicallyComposed(b);
}

}  // namespace VeltraneKernel::Unicode
