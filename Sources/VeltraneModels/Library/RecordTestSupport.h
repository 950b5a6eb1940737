#pragma once
// For the library's record tests: a JSON object's text with one member set, or removed.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneModels {

// The object `json` with member `key` set to `value`, or without it when `value` is absent.
inline std::string withMember(std::string_view json, const char* key, std::optional<VeltraneKernel::JSONValue> value) {
    VeltraneKernel::JSONValue object = VeltraneKernel::JSONValue::parse(json);
    if (value)
        (*object.objectValue())[key] = std::move(*value);
    else
        object.objectValue()->erase(key);
    return VeltraneKernel::JSONWriter::write(object);
}

}  // namespace VeltraneModels
