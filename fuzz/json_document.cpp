// The kit's JSON documents kept as written: a document it accepts reads as a tree,
// and setting a member yields a document that reads back with that member.
#include <cstdint>
#include <optional>
#include <string>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONDocument.h"
#include "VeltraneKernel/Core/VeltraneError.h"

using VeltraneKernel::JSONDocument;
using VeltraneKernel::JSONValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<JSONDocument> doc;
    try {
        doc = JSONDocument::parsing(text);
    } catch (const VeltraneKernel::VeltraneError&) {
        return 0;
    }
    JSONValue tree;
    try {
        tree = doc->value();
    } catch (const VeltraneKernel::VeltraneError&) {
        return 0;  // structurally sound, refused by the strict reader
    }
    // A new member is appended; one of that name already there may be one of several.
    if (!tree.objectValue() || tree["fuzz"]) return 0;
    const JSONValue mark = JSONValue::array({JSONValue(1), JSONValue("fuzz")});
    const JSONDocument edited = doc->settingObjectKey("fuzz", mark);
    const JSONValue again = JSONDocument::parsing(edited.text()).value();
    const JSONValue* member = again["fuzz"];
    if (!member || *member != mark) __builtin_trap();
    // Every other member is kept as it was.
    for (const auto& [key, value] : *tree.objectValue())
        if (!again[key] || *again[key] != value) __builtin_trap();
    return 0;
}
