#pragma once
// Decodes a record from a JSON tree, and when a member has the wrong type or corrupted data,
// removes that object member and tries again, up to a given number of removals. Array elements are
// never removed.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel::LenientDecoding {

template <class T>
struct Outcome {
    T value;
    // The dotted path of each removed member, in removal order (items.3.title).
    std::vector<std::string> dropped;
};

// A copy of the value without the object member the path names; nullopt when that member cannot be
// removed (the path is empty, runs through a missing member or ends at an array element).
std::optional<JSONValue> removing(const CodingPath& path, const std::optional<JSONValue>& value);

// One line for any error: "items.2.title: required field missing", "title: expected to decode …".
std::string describe(const std::exception& error);

// Raises the decoder's or the encoder's error unchanged when the record cannot be repaired within
// maxDrops removals.
template <class T>
Outcome<T> decode(const JSONValue& json, const JSONDecoder& decoder, std::int64_t maxDrops) {
    JSONValue current = json;
    std::vector<std::string> dropped;
    while (true) {
        std::string text = JSONWriter::write(current);
        try {
            return Outcome<T>{decoder.decode<T>(text), std::move(dropped)};
        } catch (const DecodingError& error) {
            if (static_cast<std::int64_t>(dropped.size()) >= maxDrops) throw;
            if (error.kind() != DecodingError::Kind::typeMismatch && error.kind() != DecodingError::Kind::dataCorrupted)
                throw;
            if (error.codingPath().empty()) throw;
            std::optional<JSONValue> reduced = removing(error.codingPath(), current);
            if (!reduced) throw;
            dropped.push_back(codingPathLabel(error.codingPath()));
            current = std::move(*reduced);
        }
    }
}

}  // namespace VeltraneKernel::LenientDecoding
