/*
 * Connects C++ types to JSON through JSONCoding<T>, whose specialization is picked at compile time
 * for both directions. Writing runs from encodeText through encode to JSONCoding<T>::encode, and
 * containers recurse into their element type. Reading parses the text into a JSONValue tree, wraps
 * its root in a JSONNode and runs through as<T> to JSONCoding<T>::decode. The template members of
 * JSONWriter, JSONNode and JSONDecoder are defined at the end, so code that instantiates them
 * needs this header.
 */
#pragma once
// How typed values are read and written as JSON. A record type either has members
//   static T decode(const JSONNode&);  void encode(JSONWriter&) const;
// or a specialization of JSONCoding<T>; an enumeration coded by raw texts has its table
// (Core/EnumTable.h).

#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneKernel {

// Must throw: the integer decoder goes straight on to a cast that is meant only for values that
// fit.
[[noreturn]] void integerOutOfRange(const JSONNode& node, std::int64_t value);

// The general case hands over to the type's own members, and a type without them fails to compile
// when used. Enable is the slot through which a specialization can select a whole family of types,
// as the integer one does.
template <class T, class Enable = void>
struct JSONCoding {
    static T decode(const JSONNode& node) { return T::decode(node); }
    static void encode(const T& value, JSONWriter& writer) { value.encode(writer); }
};

template <>
struct JSONCoding<bool> {
    static bool decode(const JSONNode& node) { return node.boolean(); }
    static void encode(bool value, JSONWriter& writer) { writer.boolean(value); }
};

template <>
struct JSONCoding<double> {
    static double decode(const JSONNode& node) { return node.number(); }
    static void encode(double value, JSONWriter& writer) { writer.number(value); }
};

template <>
struct JSONCoding<float> {
    static float decode(const JSONNode& node) { return static_cast<float>(node.number()); }
    static void encode(float value, JSONWriter& writer) { writer.number(value); }
};

// Integers: written exactly; read from an integral number that fits the type, else data corrupted.
template <class T>
struct JSONCoding<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const JSONNode& node) {
        std::int64_t i = node.integer();
        // in_range compares by value whatever the signedness, so for std::uint8_t both 256 and -1
        // are refused instead of wrapping.
        if (!std::in_range<T>(i)) integerOutOfRange(node, i);
        return static_cast<T>(i);
    }
    static void encode(T value, JSONWriter& writer) {
        if constexpr (std::is_signed_v<T>) {
            writer.integer(value);
        } else if (std::in_range<std::int64_t>(value)) {
            writer.integer(static_cast<std::int64_t>(value));
        } else {
            // Above the std::int64_t maximum the value goes through double, which may round:
            // 18446744073709551615 is written as 18446744073709551616.
            writer.number(static_cast<double>(value));
        }
    }
};

template <>
struct JSONCoding<std::string> {
    static std::string decode(const JSONNode& node) { return node.string(); }
    static void encode(const std::string& value, JSONWriter& writer) { writer.string(value); }
};

template <>
struct JSONCoding<JSONValue> {
    static JSONValue decode(const JSONNode& node) { return node.json(); }
    static void encode(const JSONValue& value, JSONWriter& writer) { writer.value(value); }
};

// null reads as absent; absent writes null (record fields leave absent members out instead).
template <class T>
struct JSONCoding<std::optional<T>> {
    static std::optional<T> decode(const JSONNode& node) {
        // Tested before T is consulted, so even std::optional<JSONValue> reads null as absent
        // rather than as a null value.
        if (node.isNull()) return std::nullopt;
        return JSONCoding<T>::decode(node);
    }
    static void encode(const std::optional<T>& value, JSONWriter& writer) {
        if (value)
            JSONCoding<T>::encode(*value, writer);
        else
            writer.null();
    }
};

template <class T>
struct JSONCoding<std::vector<T>> {
    static std::vector<T> decode(const JSONNode& node) {
        std::vector<T> out;
        // Elements keep their order, and an exception from one of them abandons the whole vector.
        for (const JSONNode& element : node.elements()) out.push_back(JSONCoding<T>::decode(element));
        return out;
    }
    static void encode(const std::vector<T>& value, JSONWriter& writer) {
        writer.beginArray();
        for (const T& element : value) JSONCoding<T>::encode(element, writer);
        writer.endArray();
    }
};

template <class T, class Compare>
struct JSONCoding<std::map<std::string, T, Compare>> {
    static std::map<std::string, T, Compare> decode(const JSONNode& node) {
        std::map<std::string, T, Compare> out;
        // The value is fetched again through member, the same route as record fields, so that it
        // arrives as a JSONNode. emplace keeps the first entry if Compare treats two names as
        // equal.
        for (const auto& [key, value] : node.object()) out.emplace(key, node.member(key).template as<T>());
        return out;
    }
    static void encode(const std::map<std::string, T, Compare>& value, JSONWriter& writer) {
        writer.beginObject();
        // Fields are handed over in the order of Compare, not in the order of insertion. An
        // element that is an empty optional leaves out its key as well.
        for (const auto& [key, element] : value) writer.field(key, element);
        writer.endObject();
    }
};

// ---- template members of the writer and the reader ---------------------------------------------------

template <class T>
JSONWriter& JSONWriter::encode(const T& v) {
    JSONCoding<T>::encode(v, *this);
    return *this;
}

template <class T>
JSONWriter& JSONWriter::field(std::string_view k, const T& v) {
    key(k);
    return encode(v);
}

// Lets string literals be fields; the general template would deduce a char array, for which there
// is no coding.
inline JSONWriter& JSONWriter::field(std::string_view k, const char* v) {
    key(k);
    return string(v);
}

template <class T>
JSONWriter& JSONWriter::field(std::string_view k, const std::optional<T>& v) {
    // Chosen over the general overload because it is more specialized. The key is written only
    // together with a value, so an absent member leaves nothing behind.
    if (v) field(k, *v);
    return *this;
}

template <class T>
std::string JSONWriter::encodeText(const T& v, Options options) {
    JSONWriter writer(options);
    writer.encode(v);
    return writer.takeText();
}

template <class T>
T JSONNode::as() const {
    return JSONCoding<T>::decode(*this);
}

template <class T>
T JSONNode::decode(std::string_view key) const {
    return member(key).template as<T>();
}

template <class T>
std::optional<T> JSONNode::decodeIfPresent(std::string_view key) const {
    // A missing member gives nullopt, but one that is present with the wrong type still throws.
    std::optional<JSONNode> m = memberIfPresent(key);
    if (!m) return std::nullopt;
    return m->template as<T>();
}

template <class T>
T JSONDecoder::decode(std::string_view text) const {
    // The tree lives only until this call returns, so T must own its data and not point into it.
    JSONValue root = JSONValue::parse(text);
    return decodeValue<T>(root);
}

template <class T>
T JSONDecoder::decodeValue(const JSONValue& root) const {
    // The root starts with an empty coding path. The node is given a pointer to this decoder's
    // context, so it must not outlive the decoder.
    return JSONNode(root, {}, &context).template as<T>();
}

}  // namespace VeltraneKernel
