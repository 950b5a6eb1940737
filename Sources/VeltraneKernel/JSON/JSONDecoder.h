#pragma once
// Strict typed reading from a JSON tree with coding paths: a missing key, a wrong JSON type or a
// null where a value is required fails with a DecodingError naming where it happened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONDateForm.h"
#include "VeltraneKernel/JSON/JSONValue.h"

namespace VeltraneKernel {

class Clock;

// Settings a decoder hands to every value it reads.
struct DecodingContext {
    // The clock for values that default to the current time when the data leaves them out.
    const Clock* clock = nullptr;
    // How Date values are read; a node without a context reads the default form.
    JSONDateForm dateForm = JSONDateForm::secondsSinceReferenceDate;
};

// A value inside a tree being decoded, with its coding path. Refers to the tree: keep the tree alive.
class JSONNode {
public:
    explicit JSONNode(const JSONValue& value, CodingPath path = {}, const DecodingContext* context = nullptr)
        : value_(&value), path_(std::move(path)), context_(context) {}

    const JSONValue& json() const { return *value_; }
    const CodingPath& codingPath() const { return path_; }
    const DecodingContext* context() const { return context_; }
    bool isNull() const { return value_->isNull(); }

    // Single values: null fails with value-not-found, another JSON type with type-mismatch.
    bool boolean() const;
    double number() const;
    // An integral number that fits; otherwise data corrupted.
    std::int64_t integer() const;
    std::string string() const;

    // Objects.
    const JSONValue::Object& object() const;
    // Whether the member is present (null included).
    bool contains(std::string_view key) const;
    // The member; key-not-found when missing.
    JSONNode member(std::string_view key) const;
    // The member, or nullopt when missing or null.
    std::optional<JSONNode> memberIfPresent(std::string_view key) const;
    template <class T>
    T decode(std::string_view key) const;
    // Missing or null reads as nullopt; a present value of the wrong type fails.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const;

    // Arrays.
    std::vector<JSONNode> elements() const;

    // This value as T through JSONCoding<T>.
    template <class T>
    T as() const;

private:
    const JSONValue* value_;
    CodingPath path_;
    const DecodingContext* context_;

    [[noreturn]] void mismatch(const char* expected) const;
};

class JSONDecoder {
public:
    DecodingContext context;

    // Reads the text strictly (JSONValue::parse), then decodes T from the root.
    template <class T>
    T decode(std::string_view text) const;
    template <class T>
    T decodeValue(const JSONValue& root) const;
};

}  // namespace VeltraneKernel

#include "VeltraneKernel/JSON/JSONCoding.h"
