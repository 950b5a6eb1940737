#pragma once
// Text operations of the transcript model beyond the kit's own Unicode helpers, over UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace VeltraneModels::TranscriptText {

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// Full Unicode upper-casing, independent of the user's locale.
std::string uppercased(std::string_view text);

}  // namespace VeltraneModels::TranscriptText
