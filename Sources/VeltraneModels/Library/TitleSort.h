#pragma once
// Titles in the order a library list shows them: a leading English article ("The", "A", "An")
// ignored, letter case and accents ignored, runs of digits by their numeric value, under a locale's
// collation. Safe from any thread: each locale's collator is made once and each thread compares with
// its own copy.

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace VeltraneModels::TitleSort {

// Each with its trailing blank.
inline constexpr std::array<std::string_view, 3> articles{"the ", "a ", "an "};

// The trimmed title without a leading article (any letter case) and the blanks after it, unless
// nothing is left; letter case kept ("The Daily" gives "Daily", "The" and "Another" stay).
std::string key(std::string_view title);

// The keys compared by an ICU collator of the locale ("en-US", "fr_FR") at primary strength with
// numeric collation: "Episode 9" < "Episode 10", "Édition" == "edition".
std::weak_ordering compare(std::string_view a, std::string_view b, std::string_view locale);
bool isOrderedBefore(std::string_view a, std::string_view b, std::string_view locale);

}  // namespace VeltraneModels::TitleSort
