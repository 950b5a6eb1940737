/*
 * Implements the error record and the document position it can carry, with their text forms, JSON
 * forms and hashes. A position is a list of steps, each a key or an index, and its text, JSON and
 * hash are built from those of its steps. An error adds its code, message and severity, and builds
 * its what() text from the same description.
 */
#include "VeltraneKernel/Core/VeltraneError.h"

namespace VeltraneKernel {

std::optional<std::int64_t> PathComponent::indexValue() const {
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
    return std::nullopt;
}

std::string PathComponent::description() const {
    if (const auto* k = keyValue()) return *k;
    std::string out = "[";
    // The variant holds either a string or an integer, so a component without a key has an index
    // to dereference.
    out += std::to_string(*indexValue());
    out += ']';
    return out;
}

PathComponent PathComponent::decode(const JSONNode& node) {
    // A key takes precedence: when it is present, index is not read.
    if (auto k = node.memberIfPresent("key")) return key(k->string());
    return index(node.decode<std::int64_t>("index"));
}

void PathComponent::encode(JSONWriter& writer) const {
    writer.beginObject();
    if (const auto* k = keyValue())
        writer.field("key", *k);
    else
        writer.field("index", *indexValue());
    writer.endObject();
}

DocumentPosition DocumentPosition::appending(PathComponent component) const {
    // Works on a copy, so one parent position can be extended to several children.
    DocumentPosition out = *this;
    out.path.push_back(std::move(component));
    return out;
}

std::string DocumentPosition::description() const {
    if (path.empty()) return "$";
    std::string out;
    for (const auto& c : path) {
        // A dot goes before a key only when text precedes it, and never before an index: a, b, 0
        // gives a.b[0], and 0, a gives [0].a.
        if (c.isKey() && !out.empty()) out += '.';
        out += c.description();
    }
    return out;
}

DocumentPosition DocumentPosition::decode(const JSONNode& node) {
    return DocumentPosition{node.decode<std::vector<PathComponent>>("path")};
}

void DocumentPosition::encode(JSONWriter& writer) const {
    writer.beginObject().field("path", path).endObject();
}

std::string_view VeltraneError::rawValue(Severity severity) { return severityTexts.rawValue(severity); }

std::optional<VeltraneError::Severity> VeltraneError::severityFromRawValue(std::string_view rawValue) {
    return severityTexts.fromRawValue(rawValue);
}

VeltraneError::VeltraneError(std::string code, std::string message, Severity severity,
                             std::optional<DocumentPosition> position)
    : code(std::move(code)), message(std::move(message)), severity(severity), position(std::move(position)) {}

std::string VeltraneError::description() const {
    std::string out = std::string(rawValue(severity)) + " [" + code + "] " + message;
    if (position) out += " at " + position->description();
    return out;
}

const char* VeltraneError::what() const noexcept {
    try {
        // Rebuilt on each call because the fields are public and may have changed. The returned
        // pointer refers to what_, so a later call can invalidate it.
        what_ = description();
    } catch (...) {
        // Building the text can throw on allocation, and an exception leaving a noexcept function
        // would end the program.
        return "VeltraneError";
    }
    return what_.c_str();
}

bool VeltraneError::operator==(const VeltraneError& other) const {
    // what_ is left out, since otherwise calling what() on one of two equal errors would make them
    // differ.
    return code == other.code && message == other.message && severity == other.severity &&
           position == other.position;
}

VeltraneError VeltraneError::decode(const JSONNode& node) {
    // Decoding into locals fixes the order in which members are read, since the evaluation order
    // of constructor arguments is unspecified. With several bad members, the first in this order
    // is reported.
    std::string code = node.decode<std::string>("code");
    std::string message = node.decode<std::string>("message");
    Severity severity = node.decode<Severity>("severity");
    return VeltraneError(std::move(code), std::move(message), severity,
                         node.decodeIfPresent<DocumentPosition>("position"));
}

void VeltraneError::encode(JSONWriter& writer) const {
    writer.beginObject()
        .field("code", code)
        .field("message", message)
        .field("severity", severity)
        .field("position", position)
        .endObject();
}

}  // namespace VeltraneKernel

std::size_t std::hash<VeltraneKernel::PathComponent>::operator()(const VeltraneKernel::PathComponent& c) const noexcept {
    // Key hashes are made odd and index hashes even, so a key and an index never share a hash.
    if (const auto* k = c.keyValue()) return std::hash<std::string>{}(*k) * 2 + 1;
    return std::hash<std::int64_t>{}(*c.indexValue()) * 2;
}

std::size_t std::hash<VeltraneKernel::DocumentPosition>::operator()(
    const VeltraneKernel::DocumentPosition& p) const noexcept {
    std::size_t h = p.path.size();
    // Multiplication binds before the exclusive or, so each step is mixed into a scaled running
    // value and the order of steps matters. An empty path hashes to 0, its length.
    for (const auto& c : p.path) h = h * 1000003u ^ std::hash<VeltraneKernel::PathComponent>{}(c);
    return h;
}
