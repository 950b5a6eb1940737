#pragma once
// Text operations the transcript model needs, over UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace VeltraneModels::TranscriptText {

// Without leading and trailing white space and line breaks (space separators, tab, U+000A-U+000D,
// U+0085, U+2028, U+2029).
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// Full Unicode case mapping, independent of the user's locale.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

}  // namespace VeltraneModels::TranscriptText
