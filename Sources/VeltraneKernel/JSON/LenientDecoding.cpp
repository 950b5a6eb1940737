/*
 * Removes one object member from a JSON tree by its coding path, and turns exceptions into
 * one-line messages. The removal works on a copy, so the caller's tree is unchanged whether or not
 * it succeeds.
 */
#include "VeltraneKernel/JSON/LenientDecoding.h"

namespace VeltraneKernel::LenientDecoding {

namespace {
// Removes the member the path names from value; false (value untouched) when it cannot be removed.
bool removeIn(JSONValue& value, CodingPath::const_iterator head, CodingPath::const_iterator end) {
    // Rejects the empty path, and must come first because the iterator may not be advanced past
    // the end.
    if (head == end) return false;
    auto tail = std::next(head);
    if (JSONValue::Array* a = value.arrayValue()) {
        // An element itself is never removed: the path must go on into it.
        if (!head->intValue || *head->intValue < 0 || *head->intValue >= static_cast<std::int64_t>(a->size()) ||
            tail == end)
            return false;
        return removeIn((*a)[static_cast<std::size_t>(*head->intValue)], tail, end);
    }
    if (JSONValue::Object* o = value.objectValue()) {
        auto it = o->find(head->stringValue);
        if (it == o->end()) return false;
        // Erasing happens only at the last key, after each earlier step has matched, so a false
        // result means nothing was changed.
        if (tail != end) return removeIn(it->second, tail, end);
        o->erase(it);
        return true;
    }
    return false;
}
}  // namespace

std::optional<JSONValue> removing(const CodingPath& path, const std::optional<JSONValue>& value) {
    if (!value) return std::nullopt;
    JSONValue copy = *value;
    if (!removeIn(copy, path.begin(), path.end())) return std::nullopt;
    return copy;
}

std::string describe(const std::exception& error) {
    const auto* decoding = dynamic_cast<const DecodingError*>(&error);
    if (decoding == nullptr) return error.what();
    std::string label = codingPathLabel(decoding->codingPath());
    if (decoding->kind() == DecodingError::Kind::keyNotFound) {
        std::string key = decoding->missingKey() ? decoding->missingKey()->stringValue : std::string();
        // The label names the object that lacks the key, so the two are joined: items.0 and id
        // give items.0.id, while at the root id stands alone.
        if (!label.empty() && !key.empty()) label += '.';
        return label + key + ": required field missing";
    }
    return label.empty() ? decoding->debugDescription() : label + ": " + decoding->debugDescription();
}

}  // namespace VeltraneKernel::LenientDecoding
