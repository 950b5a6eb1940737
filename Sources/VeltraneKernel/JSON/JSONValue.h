#pragma once
// An in-memory JSON tree: null, boolean, number (always a double), string, array or object.
// A plain value: copies are independent.

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace VeltraneKernel {

class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    // Member order is not kept; keys are unique.
    using Object = std::map<std::string, JSONValue, std::less<>>;

    enum class Kind { null, boolean, number, string, array, object };

    // Deepest nesting of arrays and objects that reading and writing accept.
    static constexpr int maxNestingDepth = 512;

    JSONValue() noexcept : storage_(nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(nullptr) {}
    JSONValue(bool b) noexcept : storage_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    JSONValue(I i) noexcept : storage_(static_cast<double>(i)) {}
    JSONValue(double d) noexcept : storage_(d) {}
    JSONValue(float f) noexcept : storage_(static_cast<double>(f)) {}
    JSONValue(const char* s) : storage_(std::string(s)) {}
    JSONValue(std::string s) : storage_(std::move(s)) {}
    JSONValue(std::string_view s) : storage_(std::string(s)) {}
    JSONValue(Array a) : storage_(std::move(a)) {}
    JSONValue(Object o) : storage_(std::move(o)) {}

    // An array of the given elements, in order.
    static JSONValue array(std::initializer_list<JSONValue> elements);
    // An object of the given members; when a key occurs more than once the later pair wins.
    static JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Each accessor yields absent (nullopt or nullptr) when the value is not of the named kind.
    std::optional<bool> boolValue() const;
    std::optional<double> doubleValue() const;
    // The integer equal to an integral number in [-2^63, 2^63); absent otherwise.
    std::optional<std::int64_t> intValue() const;
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
    const Object* objectValue() const { return std::get_if<Object>(&storage_); }
    std::string* stringValue() { return std::get_if<std::string>(&storage_); }
    Array* arrayValue() { return std::get_if<Array>(&storage_); }
    Object* objectValue() { return std::get_if<Object>(&storage_); }

    // Member of an object; nullptr when not an object or no such member.
    const JSONValue* operator[](std::string_view key) const;
    // Element of an array; nullptr when not an array or the index is negative or past the end.
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    const JSONValue* operator[](I index) const {
        const Array* a = arrayValue();
        if (a == nullptr || std::cmp_less(index, 0) || std::cmp_greater_equal(index, a->size())) return nullptr;
        return &(*a)[static_cast<std::size_t>(index)];
    }
    const JSONValue* operator[](const char* key) const { return (*this)[std::string_view(key)]; }

    // Objects merge member by member; any other combination takes the overlay whole.
    static std::optional<JSONValue> deepMerge(const std::optional<JSONValue>& base,
                                              const std::optional<JSONValue>& overlay);

    // Numbers compare as doubles (NaN never equals itself); objects by key set and values.
    bool operator==(const JSONValue& other) const { return storage_ == other.storage_; }

    // Reads one JSON document (strict RFC 8259). Throws DecodingError (data corrupted) on malformed
    // text, invalid UTF-8, numbers beyond the double range or nesting deeper than maxNestingDepth.
    static JSONValue parse(std::string_view text);

    // A readable rendering for messages, e.g. object(["a": number(nan)]).
    std::string debugDescription() const;

private:
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> storage_;
};

}  // namespace VeltraneKernel
