#pragma once
// The text of a JSON document kept exactly as written. Setting a top-level member changes only that
// member's value text (or appends the member); whitespace, member order, number spellings, escapes and
// every other member stay byte for byte. An immutable value: edits return a new document.

#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONValue.h"

namespace VeltraneKernel {

class JSONDocument {
public:
    // Checks the text structurally (one JSON value surrounded by whitespace, nesting at most
    // JSONValue::maxNestingDepth deep, UTF-8). Throws VeltraneError "json.malformed".
    static JSONDocument parsing(std::string text);

    const std::string& text() const { return text_; }

    // The whole tree, read strictly. Throws VeltraneError "json.malformed" when refused.
    JSONValue value() const;

    // A new document whose first top-level member with this name (compared after escape decoding,
    // under canonical equivalence) holds the value, appended after the last member when there is none.
    // Throws VeltraneError "json.notAnObject", "json.malformed" or "json.encodeFailed".
    JSONDocument settingObjectKey(std::string_view name, const JSONValue& value) const;

    bool operator==(const JSONDocument&) const = default;

private:
    explicit JSONDocument(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace VeltraneKernel
