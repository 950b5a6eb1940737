/*
 * Builds a text's comparison key, composing it when a non-ASCII byte occurs and otherwise
 * returning a plain copy.
 */
#include "VeltraneModels/Statistics/TextOrder.h"

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels::TextOrder {

std::string key(std::string_view text) {
    // ASCII is already composed.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return VeltraneKernel::Unicode::canonicallyComposed(text);
    return std::string(text);
}

}  // namespace VeltraneModels::TextOrder
