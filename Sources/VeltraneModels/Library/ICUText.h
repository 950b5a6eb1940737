#pragma once
// The bridge between the library's UTF-8 texts and ICU: conversions, locales named by identifier,
// and the text foldings the library's matching and sorting share. Pure functions, safe from any
// thread.

#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace VeltraneModels::ICUText {

icu::UnicodeString unicode(std::string_view text);
std::string utf8(const icu::UnicodeString& text);

// An ICU ("en_US", "ja_JP@calendar=japanese") or BCP 47 ("en-US") locale identifier.
icu::Locale localeNamed(std::string_view identifier);

// Letter case and diacritics folded away, no locale: decomposed, nonspacing marks dropped, case
// folded, composed again ("Édition", "ÉDITION" and "edition" fold alike).
std::string foldingCaseAndDiacritics(std::string_view text);

// The composed text, case folded with the default rules, or the Turkic ones for Turkish and
// Azerbaijani locales ("I" folds to dotless "ı" there).
icu::UnicodeString caseFolded(std::string_view text, const icu::Locale& locale);

}  // namespace VeltraneModels::ICUText
