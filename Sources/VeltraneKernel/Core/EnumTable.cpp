/*
 * Builds and throws the errors for enumeration values and texts that a table does not list, each
 * with the coding path where it happened.
 */
#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneKernel::detail {

// For value 7 of Mood the message is "cannot encode Mood value 7, which has no raw text".
void enumValueWithoutRawText(const JSONWriter& writer, std::string_view typeName, long long value) {
    std::string description = "cannot encode ";
    description.append(typeName);
    description += " value " + std::to_string(value) + ", which has no raw text";
    throw EncodingError(writer.codingPath(), std::move(description));
}

void unknownRawText(const JSONNode& node, std::string_view typeName, const std::string& text) {
    std::string description = "cannot initialize ";
    description.append(typeName);
    description += " from invalid String value ";
    description += text;
    throw DecodingError::dataCorrupted(node.codingPath(), std::move(description));
}

}  // namespace VeltraneKernel::detail
