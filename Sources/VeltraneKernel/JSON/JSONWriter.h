#pragma once
// Compact JSON text with exact control: members in the order written (or sorted by key),
// "/" escaped or not, numbers that read back as the same double, optional fields left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONDateForm.h"
#include "VeltraneKernel/JSON/JSONValue.h"

namespace VeltraneKernel {

struct JSONWriterOptions {
    enum class KeyOrder { asWritten, sorted };
    // Order of object members: as written, or sorted by key (code point order).
    KeyOrder keyOrder = KeyOrder::asWritten;
    // Write "/" as "\/" inside strings.
    bool escapeSlashes = true;
    // How Date values are written.
    JSONDateForm dateForm = JSONDateForm::secondsSinceReferenceDate;
};

class JSONWriter {
public:
    using Options = JSONWriterOptions;
    using KeyOrder = JSONWriterOptions::KeyOrder;

    JSONWriter() = default;
    explicit JSONWriter(Options options) : options_(options) {}

    const Options& options() const { return options_; }

    // Tokens. A failure (non-finite number, text that is not UTF-8, nesting deeper than
    // JSONValue::maxNestingDepth) throws EncodingError with the coding path of the value.
    JSONWriter& null();
    JSONWriter& boolean(bool b);
    JSONWriter& number(double d);
    // Exact decimal digits, also past 2^53.
    JSONWriter& integer(std::int64_t i);
    JSONWriter& string(std::string_view s);
    JSONWriter& beginObject();
    JSONWriter& key(std::string_view k);
    JSONWriter& endObject();
    JSONWriter& beginArray();
    JSONWriter& endArray();
    JSONWriter& value(const JSONValue& v);

    // A typed value written through JSONCoding<T> (include "VeltraneKernel/JSON/JSONCoding.h").
    template <class T>
    JSONWriter& encode(const T& v);
    // One object member; an absent optional leaves the member out (never written as null).
    template <class T>
    JSONWriter& field(std::string_view k, const T& v);
    template <class T>
    JSONWriter& field(std::string_view k, const std::optional<T>& v);
    JSONWriter& field(std::string_view k, const char* v);

    // The text written so far (a whole document once every object and array is closed).
    const std::string& text() const { return out_; }
    std::string takeText() { return std::move(out_); }

    // Where the next value goes, from the root.
    CodingPath codingPath() const;

    // Whole documents in one call.
    static std::string write(const JSONValue& v, Options options = {});
    template <class T>
    static std::string encodeText(const T& v, Options options = {});

private:
    struct Frame {
        bool isObject = false;
        std::int64_t count = 0;
        bool haveKey = false;
        std::string key;
        std::size_t start = 0;  // offset of the opening bracket
        // For sorted objects: each member's key and text range.
        std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> members;
    };

    Options options_;
    std::string out_;
    std::vector<Frame> frames_;
    bool done_ = false;

    void beforeValue();
    void checkUTF8(std::string_view s) const;
    void appendEscaped(std::string_view s);
    void open(bool isObject, char bracket);
    void writeValue(const JSONValue& v);
    [[noreturn]] void fail(const std::string& description) const;
};

}  // namespace VeltraneKernel

#include "VeltraneKernel/JSON/JSONCoding.h"
