#include "VeltraneModels/Transcripts/TranscriptText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "VeltraneKernel/Unicode.h"

namespace VeltraneModels::TranscriptText {

namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return VeltraneKernel::Unicode::isSpaceSeparatorOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = text.size(), end = 0, at = 0;
    while (at < text.size()) {
        auto step = VeltraneKernel::Unicode::next(text, at);
        if (!step) {  // an ill-formed byte is kept as text
            begin = std::min(begin, at);
            end = at + 1;
            ++at;
            continue;
        }
        if (!isWhitespaceOrNewline(step->codePoint)) {
            begin = std::min(begin, at);
            end = step->next;
        }
        at = step->next;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString string = unicode(text);
    if (U_FAILURE(status) || !characters) return static_cast<std::size_t>(string.countChar32());
    characters->setText(string);
    std::size_t count = 0;
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string lowercased(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

std::string uppercased(std::string_view text) { return utf8(unicode(text).toUpper(icu::Locale::getRoot())); }

}  // namespace VeltraneModels::TranscriptText
