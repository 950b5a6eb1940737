// JSON text for the batch lines of ravlin-cli.
#pragma once

#include <string>

namespace ravlin_cli {

// `text` escaped for use inside a JSON string: \t \n \r \" \\ by name, other bytes below
// 0x20 as \u00XX, and every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// ill-formed subpart), so strict JSON readers accept the line. Null gives "".
std::string json_escape(const char* text);

}  // namespace ravlin_cli
