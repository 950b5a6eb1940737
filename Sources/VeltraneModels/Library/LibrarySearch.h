#pragma once
// Whether a library item matches the text typed into a search field: the trimmed query contained in
// the title, or else in the author or show name, without regard to letter case under a locale's
// case rules (Turkic ones for Turkish and Azerbaijani); accents count. Pure; safe from any thread.

#include <optional>
#include <string_view>

namespace VeltraneModels::LibrarySearch {

// An empty or blank query matches everything; an absent author never matches. The forms without a
// locale use the process's default locale (ICU's default, taken from the process locale).
bool matches(std::string_view query, std::string_view title, std::optional<std::string_view> author);
bool matches(std::string_view query, std::string_view title, std::optional<std::string_view> author,
             std::string_view locale);
bool matchesWithShowName(std::string_view query, std::string_view title, std::string_view showName);
bool matchesWithShowName(std::string_view query, std::string_view title, std::string_view showName,
                         std::string_view locale);

}  // namespace VeltraneModels::LibrarySearch
