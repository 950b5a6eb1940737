#pragma once
// Reading loosely typed JSON objects field by field, for records whose lenient readers repair or
// drop what does not fit instead of failing: member lookups that never throw, one loose number rule,
// and the walk over a document that should be an array of such objects. Each record keeps its own
// field rules; these are the parts they share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltraneKernel/JSON/JSONValue.h"

namespace VeltraneKernel::LenientJSON {

// The member, or nullptr when it is missing.
const JSONValue* member(const JSONValue::Object& object, std::string_view key);
// The member's text when it is a JSON string, else nullptr.
const std::string* string(const JSONValue::Object& object, std::string_view key);

// A number from a value that may be missing: a JSON number as it is, a boolean as 1 or 0, a string
// holding one whole number (NumberText::parseWhole: no white space around it, inf, nan and
// hexadecimal accepted); nothing for a missing value, null, an array or an object.
std::optional<double> number(const JSONValue* value);

// Parses a document whose top level must be an array or an object; other text, a bare scalar
// included, throws the parser's DecodingError (data corrupted).
JSONValue parseDocument(std::string_view bytes);
// The elements of an array whose elements are all objects; nullopt for any other value (one element
// that is not an object is enough).
std::optional<std::vector<const JSONValue::Object*>> objectElements(const JSONValue& value);

// The records read from a document that should be an array of objects: `read(object, fallbackID)`
// gives an optional record for each element, where fallbackID is the prefix, "-" and the element's
// position from 0 (positions count every element, dropped ones too). Elements without a record are
// dropped; any other shape of document gives the empty list; only bytes that are not such a document
// throw (parseDocument).
template <class T, class Read>
std::vector<T> decodeObjectArray(std::string_view bytes, std::string_view fallbackIDPrefix, Read&& read) {
    const JSONValue document = parseDocument(bytes);
    std::vector<T> out;
    const auto objects = objectElements(document);
    if (!objects) return out;
    out.reserve(objects->size());
    for (std::size_t i = 0; i < objects->size(); ++i) {
        std::string fallbackID(fallbackIDPrefix);
        fallbackID += '-';
        fallbackID += std::to_string(i);
        if (std::optional<T> value = read(*(*objects)[i], fallbackID)) out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace VeltraneKernel::LenientJSON
