/*
 * Reads loosely typed JSON documents, giving absent results for missing or unsuitable values
 * instead of throwing; only parseDocument throws. The pointers handed out refer into the caller's
 * tree and last only as long as the values they point to.
 */
#include "VeltraneKernel/JSON/LenientJSON.h"

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/Text/NumberText.h"

namespace VeltraneKernel::LenientJSON {

const JSONValue* member(const JSONValue::Object& object, std::string_view key) {
    auto it = object.find(key);
    // A member holding null yields a pointer to a null value, so it can be told from a missing
    // one.
    return it == object.end() ? nullptr : &it->second;
}

const std::string* string(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* value = member(object, key);
    return value ? value->stringValue() : nullptr;
}

std::optional<double> number(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    if (auto d = value->doubleValue()) return *d;
    // Booleans count as numbers here, true as 1 and false as 0, unlike in doubleValue.
    if (auto b = value->boolValue()) return *b ? 1.0 : 0.0;
    if (const std::string* text = value->stringValue()) return NumberText::parseWhole(*text);
    return std::nullopt;
}

JSONValue parseDocument(std::string_view bytes) {
    JSONValue document = JSONValue::parse(bytes);
    // The parser also accepts a bare scalar such as 5, which is refused here with an empty path.
    if (document.kind() != JSONValue::Kind::array && document.kind() != JSONValue::Kind::object)
        throw DecodingError::dataCorrupted({}, "JSON text did not start with array or object");
    return document;
}

std::optional<std::vector<const JSONValue::Object*>> objectElements(const JSONValue& value) {
    const JSONValue::Array* array = value.arrayValue();
    if (array == nullptr) return std::nullopt;
    std::vector<const JSONValue::Object*> objects;
    objects.reserve(array->size());
    for (const JSONValue& element : *array) {
        const JSONValue::Object* object = element.objectValue();
        // One element that is not an object rejects the whole array, while an empty array gives an
        // empty list.
        if (object == nullptr) return std::nullopt;
        objects.push_back(object);
    }
    return objects;
}

}  // namespace VeltraneKernel::LenientJSON
