#pragma once
// For tests: the decoding error a read throws, as a test failure when it throws none; the keys of a
// written object.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

template <class Read>
DecodingError decodingFailure(Read&& read, std::string_view input) {
    try {
        read();
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "read without error: " << input;
    return DecodingError::dataCorrupted({}, "");
}

template <class T>
DecodingError decodeFailure(std::string_view text) {
    return decodingFailure([&] { JSONDecoder().decode<T>(text); }, text);
}

// Expects reading the text as T to fail with `kind` at the coding path labelled `path`.
template <class T>
void expectDecodeFailure(std::string_view text, DecodingError::Kind kind, std::string_view path) {
    const DecodingError e = decodeFailure<T>(text);
    EXPECT_EQ(e.kind(), kind) << text;
    EXPECT_EQ(codingPathLabel(e.codingPath()), path) << text;
}

// The member names of the JSON object a text holds (empty for any other value).
inline std::set<std::string> objectKeys(std::string_view json) {
    std::set<std::string> keys;
    const JSONValue value = JSONValue::parse(json);
    if (const JSONValue::Object* object = value.objectValue())
        for (const auto& [key, member] : *object) keys.insert(key);
    return keys;
}

}  // namespace VeltraneKernel
