#pragma once
// Sort keys for the statistics' one text order: texts compare by the code points of their
// canonically composed forms, whatever the locale (Unicode::canonicalOrder). A key is made once per
// text, and keys compare as plain byte strings (UTF-8 bytes order as their code points do).

#include <string>
#include <string_view>

namespace VeltraneModels::TextOrder {

std::string key(std::string_view text);

}  // namespace VeltraneModels::TextOrder
