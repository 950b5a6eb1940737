/*
 * Converts between UTF-8 and ICU's UTF-16 strings, picks locales and folds texts. Both foldings go
 * through `normalized`, so that equal letters have equal code points whichever way they were
 * written.
 */
#include "VeltraneModels/Library/ICUText.h"

#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace VeltraneModels::ICUText {

// The length is narrowed to int32_t, so a text must stay below 2^31 bytes.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::Locale localeNamed(std::string_view identifier) {
    const std::string id(identifier);
    // A '-' without '@' is tried as a BCP 47 tag; if ICU rejects it, the ICU form below takes
    // over.
    if (id.find('-') != std::string::npos && id.find('@') == std::string::npos) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale tagged = icu::Locale::forLanguageTag(id, status);
        if (U_SUCCESS(status)) return tagged;
    }
    return icu::Locale::createCanonical(id.c_str());
}

namespace {

icu::UnicodeString normalized(const icu::UnicodeString& text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    // If ICU fails, the text goes on unnormalized instead of being lost.
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = form->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

}  // namespace

std::string foldingCaseAndDiacritics(std::string_view text) {
    const icu::UnicodeString decomposed = normalized(unicode(text), false);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // "É" is by now "E" and U+0301; the mark is dropped and folding makes "e".
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
    }
    kept.foldCase(U_FOLD_CASE_DEFAULT);
    return utf8(normalized(kept, true));
}

icu::UnicodeString caseFolded(std::string_view text, const icu::Locale& locale) {
    const char* language = locale.getLanguage();
    const bool turkic = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
    // Composing first turns "I" with a combining dot into "İ", which the Turkic rules fold to
    // plain "i".
    icu::UnicodeString folded = normalized(unicode(text), true);
    folded.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return folded;
}

}  // namespace VeltraneModels::ICUText
