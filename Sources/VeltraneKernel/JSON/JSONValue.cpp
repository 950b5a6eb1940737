/*
 * Holds the JSON tree's accessors, merging, strict parser and message rendering. Parsing feeds
 * nlohmann's event parser into a TreeBuilder, which keeps a stack of unfinished containers and
 * hands each finished one to its parent until the root is left. A handler that refuses input
 * records a DecodingError and returns false, which stops the parser, and parse then throws that
 * error. Numbers are stored as double, so integer reads are derived from the double.
 */
#include "VeltraneKernel/JSON/JSONValue.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/Text/NumberText.h"

namespace VeltraneKernel {

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string, JSONValue>> members) {
    Object object;
    // Assigning means that when a name is repeated, the last value wins.
    for (const auto& [key, value] : members) object.insert_or_assign(key, value);
    return JSONValue(std::move(object));
}

// Kinds are not converted into one another: the number 1 gives nullopt here, not true.
std::optional<bool> JSONValue::boolValue() const {
    if (const bool* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    if (const double* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    const double* d = std::get_if<double>(&storage_);
    if (d == nullptr || !std::isfinite(*d)) return std::nullopt;
    // Rounding tests for a whole number: 1.5 rounds to 2, differs and gives nullopt. The range
    // test must precede the cast, because converting an out-of-range double to an integer is
    // undefined behaviour.
    double rounded = std::round(*d);
    // -2^63 is exact as a double; 2^63 is the first value out of range.
    if (rounded != *d || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

// Gives nullptr both for a missing key and for a value that is not an object; a member holding
// null gives a pointer to that null. The pointer refers into this value's own storage.
const JSONValue* JSONValue::operator[](std::string_view key) const {
    const Object* o = objectValue();
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

// Objects merge member by member; any other overlay, arrays and JSON null included, replaces the
// base whole. Only an absent overlay keeps the base. Base {"a":{"x":1},"b":2} with overlay
// {"a":{"y":3},"b":null} gives {"a":{"x":1,"y":3},"b":null}.
std::optional<JSONValue> JSONValue::deepMerge(const std::optional<JSONValue>& base,
                                              const std::optional<JSONValue>& overlay) {
    if (!overlay) return base;
    if (base && base->objectValue() && overlay->objectValue()) {
        Object merged = *base->objectValue();
        for (const auto& [key, value] : *overlay->objectValue()) {
            auto it = merged.find(key);
            std::optional<JSONValue> baseMember;
            if (it != merged.end()) baseMember = it->second;
            // The dereference always finds a value, because the overlay passed down is present and
            // a present overlay never yields nullopt.
            merged.insert_or_assign(key, *deepMerge(baseMember, value));
        }
        return JSONValue(std::move(merged));
    }
    return overlay;
}

// ---- reading ---------------------------------------------------------------------------------------

namespace {

using nlohmann::json;

// Builds a JSONValue straight from the parser's events, refusing over-deep nesting and
// numbers beyond the double range with the coding path of the offending value.
class TreeBuilder {
public:
    // A container still being filled. key is the name most recently read and has meaning only when
    // the container is an object.
    struct Frame {
        std::variant<JSONValue::Array, JSONValue::Object> container;
        std::string key;
    };

    // Set once the outermost value is complete; until then finished values go into the frames.
    std::optional<JSONValue> root;
    std::optional<DecodingError> failure;

    bool null() { return put(JSONValue()); }
    bool boolean(bool b) { return put(JSONValue(b)); }
    // Integers beyond 2^53 may lose precision here: 9007199254740993 is stored as
    // 9007199254740992.
    bool number_integer(json::number_integer_t i) { return put(JSONValue(static_cast<double>(i))); }
    bool number_unsigned(json::number_unsigned_t u) { return put(JSONValue(static_cast<double>(u))); }
    bool number_float(json::number_float_t d, const json::string_t& text) {
        if (!std::isfinite(d)) {
            failure = DecodingError::dataCorrupted(currentPath(), "number " + text + " is not representable as a double");
            return false;
        }
        return put(JSONValue(d));
    }
    bool string(json::string_t& s) { return put(JSONValue(std::move(s))); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JSONValue::Object{}); }
    bool key(json::string_t& k) {
        // The name waits in the frame until its value arrives, which may be only after a whole
        // nested container has been read.
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JSONValue::Array{}); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string message = ex.what();
        // Drops the library's bracketed exception tag, keeping the text after the first "] ".
        if (auto pos = message.find("] "); pos != std::string::npos) message = message.substr(pos + 2);
        // An out-of-range number (406) is reported where it stands; syntax errors at the root.
        failure = DecodingError::dataCorrupted(ex.id == 406 ? currentPath() : CodingPath{},
                                               "the given data was not valid JSON: " + message);
        return false;
    }

private:
    std::vector<Frame> stack_;

    // An element is appended only when complete, so an array's current size is the index of the
    // one being read. In {"a":[1,1e999]} the array holds one element when the number fails, giving
    // the path a, then index 1.
    CodingPath currentPath() const {
        CodingPath path;
        for (const auto& frame : stack_) {
            if (const auto* a = std::get_if<JSONValue::Array>(&frame.container))
                path.push_back(CodingKey::index(static_cast<std::int64_t>(a->size())));
            else
                path.push_back(CodingKey::key(frame.key));
        }
        return path;
    }

    bool put(JSONValue value) {
        if (stack_.empty()) {
            root = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (auto* a = std::get_if<JSONValue::Array>(&top.container))
            a->push_back(std::move(value));
        else
            std::get<JSONValue::Object>(top.container).insert_or_assign(top.key, std::move(value));
        return true;
    }

    bool open(std::variant<JSONValue::Array, JSONValue::Object> container) {
        // Checked before pushing, so exactly maxNestingDepth containers may be open at once, the
        // same limit the text scan in JSONDocument applies. The path names the container being
        // refused.
        if (stack_.size() >= static_cast<std::size_t>(JSONValue::maxNestingDepth)) {
            failure = DecodingError::dataCorrupted(
                currentPath(), "nesting deeper than " + std::to_string(JSONValue::maxNestingDepth) + " levels");
            return false;
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        Frame frame = std::move(stack_.back());
        // The frame must be off the stack before put runs, since put adds to the top frame;
        // otherwise the container would be added to itself instead of its parent.
        stack_.pop_back();
        return std::visit([this](auto&& c) { return put(JSONValue(std::move(c))); }, std::move(frame.container));
    }
};

}  // namespace

JSONValue JSONValue::parse(std::string_view text) {
    TreeBuilder builder;
    // The last two arguments make the parser require the end of input after the value and refuse
    // comments.
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    // Both tests matter: in "1 x" the root is already set when the trailing text makes the parse
    // fail.
    if (!ok || !builder.root) {
        if (builder.failure) throw *builder.failure;
        throw DecodingError::dataCorrupted({}, "the given data was not valid JSON");
    }
    return std::move(*builder.root);
}

// ---- rendering for messages ---------------------------------------------------------------------------

namespace {
// Produces message text, not JSON: strings and keys are not escaped. {"a":[true,null]} becomes
// object(["a": array([bool(true), null])]).
void render(const JSONValue& v, std::string& out, int depth = 0) {
    // Trees built in code do not pass through the parser's depth check, so recursion is bounded
    // here as well.
    if (depth > JSONValue::maxNestingDepth) {
        out += "...";
        return;
    }
    switch (v.kind()) {
        case JSONValue::Kind::null: out += "null"; break;
        case JSONValue::Kind::boolean: out += *v.boolValue() ? "bool(true)" : "bool(false)"; break;
        case JSONValue::Kind::number: out += "number(" + NumberText::description(*v.doubleValue()) + ")"; break;
        case JSONValue::Kind::string: out += "string(\"" + *v.stringValue() + "\")"; break;
        case JSONValue::Kind::array: {
            out += "array([";
            bool first = true;
            for (const auto& e : *v.arrayValue()) {
                if (!first) out += ", ";
                first = false;
                render(e, out, depth + 1);
            }
            out += "])";
            break;
        }
        case JSONValue::Kind::object: {
            out += "object([";
            bool first = true;
            for (const auto& [k, e] : *v.objectValue()) {
                if (!first) out += ", ";
                first = false;
                out += "\"" + k + "\": ";
                render(e, out, depth + 1);
            }
            // An empty object is shown as object([:]), which tells it apart from an empty array.
            if (v.objectValue()->empty()) out += ":";
            out += "])";
            break;
        }
    }
}
}  // namespace

std::string JSONValue::debugDescription() const {
    std::string out;
    render(*this, out);
    return out;
}

}  // namespace VeltraneKernel
