/*
 * Folds the query and the candidate texts to one case under a single locale, then looks for the
 * query as a substring. The public forms differ in the second text they pass, author or show name,
 * and in using ICU's default locale or a named one. They share one helper, so their rules cannot
 * drift apart.
 */
#include "VeltraneModels/Library/LibrarySearch.h"

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/ICUText.h"

namespace VeltraneModels::LibrarySearch {

namespace {

bool matchesIn(std::string_view query, std::string_view title, std::optional<std::string_view> other,
               const icu::Locale& locale) {
    const std::string_view trimmed = VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(query);
    if (trimmed.empty()) return true;
    // Needle and texts must be folded under the same locale before they are compared. Folding can
    // change the length (ß becomes ss), which is how "straße" is found in "STRASSE Notes".
    const icu::UnicodeString needle = ICUText::caseFolded(trimmed, locale);
    const auto contains = [&](std::string_view text) { return ICUText::caseFolded(text, locale).indexOf(needle) >= 0; };
    return contains(title) || (other && contains(*other));
}

}  // namespace

bool matches(std::string_view query, std::string_view title, std::optional<std::string_view> author) {
    return matchesIn(query, title, author, icu::Locale::getDefault());
}

bool matches(std::string_view query, std::string_view title, std::optional<std::string_view> author,
             std::string_view locale) {
    return matchesIn(query, title, author, ICUText::localeNamed(locale));
}

bool matchesWithShowName(std::string_view query, std::string_view title, std::string_view showName) {
    return matchesIn(query, title, showName, icu::Locale::getDefault());
}

bool matchesWithShowName(std::string_view query, std::string_view title, std::string_view showName,
                         std::string_view locale) {
    return matchesIn(query, title, showName, ICUText::localeNamed(locale));
}

}  // namespace VeltraneModels::LibrarySearch
