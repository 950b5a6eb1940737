/*
 * Counts user-perceived characters and upper-cases text by converting UTF-8 to ICU's UTF-16
 * strings, always under the root locale so that results do not vary with device settings.
 */
#include "VeltraneModels/Transcripts/TranscriptText.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace VeltraneModels::TranscriptText {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString string = unicode(text);
    // Without a break iterator the count falls back to code points, so a letter followed by a
    // combining accent counts as two instead of one.
    if (U_FAILURE(status) || !characters) return static_cast<std::size_t>(string.countChar32());
    characters->setText(string);
    std::size_t count = 0;
    characters->first();
    while (characters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

// The result can be longer than the input: the German sharp s becomes SS.
std::string uppercased(std::string_view text) { return utf8(unicode(text).toUpper(icu::Locale::getRoot())); }

}  // namespace VeltraneModels::TranscriptText
