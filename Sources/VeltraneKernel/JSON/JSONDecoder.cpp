/*
 * Turns reads of a JSON tree into either a typed value or a DecodingError that carries the coding
 * path. The value readers ask the JSONValue for one kind and go to mismatch when it holds another.
 * Navigation builds child nodes that point into the same tree, pass on the same context and extend
 * a copy of the parent's path, so a failure in a child names its full position.
 */
#include "VeltraneKernel/JSON/JSONDecoder.h"

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/NumberText.h"

namespace VeltraneKernel {

namespace {
const char* kindName(JSONValue::Kind kind) {
    switch (kind) {
        case JSONValue::Kind::null: return "null";
        case JSONValue::Kind::boolean: return "a boolean";
        case JSONValue::Kind::number: return "a number";
        case JSONValue::Kind::string: return "a string";
        case JSONValue::Kind::array: return "an array";
        case JSONValue::Kind::object: return "an object";
    }
    return "a value";
}
}  // namespace

// Tests null first, so a null gives value-not-found and other kinds give type-mismatch. It does
// not return, which is why the readers have no return after calling it.
void JSONNode::mismatch(const char* expected) const {
    if (isNull())
        throw DecodingError::valueNotFound(path_, std::string("expected ") + expected + " value but found null instead");
    throw DecodingError::typeMismatch(
        path_, std::string("expected to decode ") + expected + " but found " + kindName(value_->kind()) + " instead");
}

bool JSONNode::boolean() const {
    if (auto b = value_->boolValue()) return *b;
    mismatch("Bool");
}

double JSONNode::number() const {
    if (auto d = value_->doubleValue()) return *d;
    mismatch("Double");
}

std::int64_t JSONNode::integer() const {
    auto d = value_->doubleValue();
    // Kind is checked before range: the string "1" is a type mismatch, while 1.5 or 2^63 is a
    // number that intValue refuses and ends as corrupted data.
    if (!d) mismatch("Int");
    if (auto i = value_->intValue()) return *i;
    throw DecodingError::dataCorrupted(path_, "parsed JSON number <" + NumberText::description(*d) +
                                                  "> does not fit in Int");
}

std::string JSONNode::string() const {
    if (const std::string* s = value_->stringValue()) return *s;
    mismatch("String");
}

const JSONValue::Object& JSONNode::object() const {
    if (const JSONValue::Object* o = value_->objectValue()) return *o;
    mismatch("Dictionary");
}

// A value that is not an object throws here instead of answering false.
bool JSONNode::contains(std::string_view key) const { return object().find(key) != object().end(); }

JSONNode JSONNode::member(std::string_view key) const {
    const JSONValue::Object& o = object();
    auto it = o.find(key);
    if (it == o.end())
        throw DecodingError::keyNotFound(CodingKey::key(std::string(key)), path_,
                                         "no value associated with key \"" + std::string(key) + "\"");
    CodingPath path = path_;
    path.push_back(CodingKey::key(std::string(key)));
    return JSONNode(it->second, std::move(path), context_);
}

// Still throws when this value is not an object. A null member gives nullopt here, whereas
// member() returns a node for it.
std::optional<JSONNode> JSONNode::memberIfPresent(std::string_view key) const {
    const JSONValue::Object& o = object();
    auto it = o.find(key);
    if (it == o.end() || it->second.isNull()) return std::nullopt;
    CodingPath path = path_;
    path.push_back(CodingKey::key(std::string(key)));
    return JSONNode(it->second, std::move(path), context_);
}

std::vector<JSONNode> JSONNode::elements() const {
    const JSONValue::Array* a = value_->arrayValue();
    if (a == nullptr) mismatch("Array");
    std::vector<JSONNode> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        CodingPath path = path_;
        // The position becomes the last path step, so the third element under key a has the path
        // a, then index 2.
        path.push_back(CodingKey::index(static_cast<std::int64_t>(i)));
        out.emplace_back((*a)[i], std::move(path), context_);
    }
    return out;
}

void integerOutOfRange(const JSONNode& node, std::int64_t value) {
    throw DecodingError::dataCorrupted(node.codingPath(),
                                       "parsed JSON number <" + std::to_string(value) + "> does not fit the integer type");
}

}  // namespace VeltraneKernel
