/*
 * Builds compact JSON text by appending tokens to one string, while a stack of frames records each
 * open object or array. Value tokens pass through beforeValue, which enforces the grammar and adds
 * commas between array elements; key adds those between members. Misuse of the call order throws
 * std::logic_error, whereas data that JSON cannot hold throws EncodingError with a path computed
 * from the frames. In sorted mode members are written as they come, and endObject rearranges their
 * text.
 */
#include "VeltraneKernel/JSON/JSONWriter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "VeltraneKernel/Text/NumberText.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneKernel {

// The path is right only before beforeValue has counted the new value, which is why the tokens run
// their checks first. With [1, 2 written and a third element due, count is 2 and the path ends in
// index 2; once that element is an open array, count is 3 and count - 1 still gives 2.
CodingPath JSONWriter::codingPath() const {
    CodingPath path;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        const Frame& f = frames_[i];
        if (f.isObject) {
            // An enclosing object's member is the one being written; the innermost only once keyed.
            if (f.haveKey || i + 1 < frames_.size()) path.push_back(CodingKey::key(f.key));
        } else {
            // An enclosing array already counted the element being written.
            path.push_back(CodingKey::index(i + 1 < frames_.size() ? f.count - 1 : f.count));
        }
    }
    return path;
}

void JSONWriter::fail(const std::string& description) const { throw EncodingError(codingPath(), description); }

// Claims the slot for one value. At the root it can succeed once; in an object it uses up the
// pending key, so that another key must come before the next value.
void JSONWriter::beforeValue() {
    if (frames_.empty()) {
        if (done_) throw std::logic_error("JSONWriter: a document holds one top-level value");
        done_ = true;
        return;
    }
    Frame& f = frames_.back();
    if (f.isObject) {
        if (!f.haveKey) throw std::logic_error("JSONWriter: object member written without a key");
        // Only the flag is cleared: the key text stays in the frame because codingPath needs it
        // while a nested value is open.
        f.haveKey = false;
    } else if (f.count > 0) {
        out_ += ',';
    }
    ++f.count;
}

JSONWriter& JSONWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JSONWriter& JSONWriter::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
    return *this;
}

JSONWriter& JSONWriter::number(double d) {
    // Must precede beforeValue: the pending key is still set, so the error path includes this
    // member, and nothing has been appended.
    if (!std::isfinite(d)) fail("unable to encode " + NumberText::description(d) + " directly in JSON");
    beforeValue();
    out_ += NumberText::json(d);
    return *this;
}

JSONWriter& JSONWriter::integer(std::int64_t i) {
    beforeValue();
    out_ += std::to_string(i);
    return *this;
}

JSONWriter& JSONWriter::string(std::string_view s) {
    checkUTF8(s);
    beforeValue();
    appendEscaped(s);
    return *this;
}

void JSONWriter::checkUTF8(std::string_view s) const {
    if (!Unicode::isValidUTF8(s)) fail("string is not valid UTF-8");
}

void JSONWriter::appendEscaped(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out_ += '"';
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '/': out_ += options_.escapeSlashes ? "\\/" : "/"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (u < 0x20) {
                    out_ += "\\u00";
                    out_ += hex[u >> 4];
                    out_ += hex[u & 15];
                } else {
                    out_ += c;
                }
        }
    }
    out_ += '"';
}

void JSONWriter::open(bool isObject, char bracket) {
    // The frames count the open brackets, so the 512th nested one is accepted and the 513th
    // refused. This also bounds the recursion of writeValue.
    if (frames_.size() >= static_cast<std::size_t>(JSONValue::maxNestingDepth))
        fail("nesting deeper than " + std::to_string(JSONValue::maxNestingDepth) + " levels");
    beforeValue();
    Frame f;
    f.isObject = isObject;
    // Taken before the bracket is appended, so start is the bracket's own offset and start + 1 is
    // where the members begin.
    f.start = out_.size();
    frames_.push_back(std::move(f));
    out_ += bracket;
}

JSONWriter& JSONWriter::beginObject() {
    open(true, '{');
    return *this;
}

JSONWriter& JSONWriter::beginArray() {
    open(false, '[');
    return *this;
}

JSONWriter& JSONWriter::key(std::string_view k) {
    if (frames_.empty() || !frames_.back().isObject || frames_.back().haveKey)
        throw std::logic_error("JSONWriter: key outside an object or twice in a row");
    // No key is pending yet, so a key that is not UTF-8 is reported with the path of the object,
    // not of a member.
    checkUTF8(k);
    Frame& f = frames_.back();
    // The previous member ends here, before the comma, so that ranges carry no separators. For
    // {"b":1,"a":2} they are 1 to 6 and 7 to 12.
    if (options_.keyOrder == KeyOrder::sorted && !f.members.empty()) f.members.back().second.second = out_.size();
    if (f.count > 0) out_ += ',';
    if (options_.keyOrder == KeyOrder::sorted) f.members.push_back({std::string(k), {out_.size(), 0}});
    f.haveKey = true;
    f.key = std::string(k);
    appendEscaped(k);
    out_ += ':';
    return *this;
}

JSONWriter& JSONWriter::endObject() {
    if (frames_.empty() || !frames_.back().isObject || frames_.back().haveKey)
        throw std::logic_error("JSONWriter: endObject without a matching beginObject");
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // With fewer than two members there is nothing to reorder. The last member has had no later
    // key to close its range, so it is closed here.
    if (options_.keyOrder == KeyOrder::sorted && f.members.size() > 1) {
        f.members.back().second.second = out_.size();
        std::vector<std::pair<std::string, std::string>> members;
        members.reserve(f.members.size());
        // The pieces are copied out first because the text they come from is cut off below. Inner
        // objects were sorted when they closed, which leaves their length unchanged, so the
        // recorded offsets still hold.
        for (const auto& [k, range] : f.members)
            members.push_back({k, out_.substr(range.first, range.second - range.first)});
        // The sort is stable, so members written twice under one key keep their written order;
        // neither is dropped.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out_.resize(f.start + 1);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out_ += ',';
            out_ += members[i].second;
        }
    }
    out_ += '}';
    return *this;
}

JSONWriter& JSONWriter::endArray() {
    if (frames_.empty() || frames_.back().isObject)
        throw std::logic_error("JSONWriter: endArray without a matching beginArray");
    frames_.pop_back();
    out_ += ']';
    return *this;
}

JSONWriter& JSONWriter::value(const JSONValue& v) {
    writeValue(v);
    return *this;
}

void JSONWriter::writeValue(const JSONValue& v) {
    switch (v.kind()) {
        case JSONValue::Kind::null: null(); break;
        case JSONValue::Kind::boolean: boolean(*v.boolValue()); break;
        case JSONValue::Kind::number: number(*v.doubleValue()); break;
        case JSONValue::Kind::string: string(*v.stringValue()); break;
        case JSONValue::Kind::array:
            beginArray();
            for (const JSONValue& e : *v.arrayValue()) writeValue(e);
            endArray();
            break;
        case JSONValue::Kind::object:
            beginObject();
            // The map iterates in key order, so members of a tree come out sorted by key even with
            // KeyOrder::asWritten.
            for (const auto& [k, e] : *v.objectValue()) {
                key(k);
                writeValue(e);
            }
            endObject();
            break;
    }
}

std::string JSONWriter::write(const JSONValue& v, Options options) {
    JSONWriter writer(options);
    writer.value(v);
    return writer.takeText();
}

}  // namespace VeltraneKernel
