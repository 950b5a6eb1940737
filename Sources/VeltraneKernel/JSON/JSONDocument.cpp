/*
 * Checks and edits JSON as text, without building a tree for the parts that stay unchanged. A
 * Scanner walks the bytes and finds where values begin and end; parsing uses it to accept or
 * refuse a whole text, and settingObjectKey uses it to locate the top-level members. An edit
 * splices newly encoded text between two untouched slices and sends the result through parsing
 * again. Strict reading is left to JSONValue::parse, which is applied to member names during an
 * edit and to the whole text in value().
 */
#include "VeltraneKernel/JSON/JSONDocument.h"

#include <optional>
#include <vector>

#include "VeltraneKernel/Core/VeltraneError.h"
#include "VeltraneKernel/JSON/CodingErrors.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneKernel {

namespace {

[[noreturn]] void malformed() {
    throw VeltraneError("json.malformed", "not a valid JSON document", VeltraneError::Severity::error);
}

// Walks UTF-8 text (already checked well-formed) one code point at a time, by byte offset.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // Byte offset of the next unread code point. It moves by whole code points, so slices cut at
    // it never split a character.
    std::size_t position = 0;

    std::optional<char32_t> peek() const {
        auto step = Unicode::next(text_, position);
        if (!step) return std::nullopt;
        return step->codePoint;
    }

    bool atEnd() const { return position >= text_.size(); }

    void advance() {
        auto step = Unicode::next(text_, position);
        if (!step) malformed();
        position = step->next;
    }

    void expect(char32_t c) {
        // At the end of the text peek() is empty and compares unequal to any character, so
        // truncated input fails here too.
        if (peek() != c) malformed();
        advance();
    }

    void skipWhitespace() {
        while (auto c = peek()) {
            if (*c != U' ' && *c != U'\t' && *c != U'\n' && *c != U'\r') break;
            advance();
        }
    }

    // depth is the number of containers entered so far in this call. It starts at 0, so an
    // outermost object or array is checked as level 1.
    void skipValue(int depth = 0) {
        skipWhitespace();
        auto c = peek();
        if (!c) malformed();
        switch (*c) {
            case U'"': skipString(); return;
            case U'{': skipObject(depth + 1); return;
            case U'[': skipArray(depth + 1); return;
            case U't': skipLiteral("true"); return;
            case U'f': skipLiteral("false"); return;
            case U'n': skipLiteral("null"); return;
            default:
                if (*c == U'-' || Unicode::isNumeric(*c)) {
                    skipNumber();
                    return;
                }
                malformed();
        }
    }

    void skipString() {
        expect(U'"');
        while (true) {
            auto c = peek();
            if (!c) malformed();
            advance();
            // The code point after a backslash is passed over unread, so the quote in "a\"b" does
            // not end the string and unknown escapes are accepted.
            if (*c == U'\\') {
                if (atEnd()) malformed();
                advance();
            } else if (*c == U'"') {
                return;
            }
        }
    }

private:
    std::string_view text_;

    void checkDepth(int depth) const {
        if (depth > JSONValue::maxNestingDepth) malformed();
    }

    void skipObject(int depth) {
        checkDepth(depth);
        expect(U'{');
        skipWhitespace();
        if (peek() == U'}') {
            advance();
            return;
        }
        skipWhitespace();
        skipString();
        while (true) {
            skipWhitespace();
            expect(U':');
            skipValue(depth);
            skipWhitespace();
            if (peek() == U',') {
                advance();
                skipWhitespace();
                // A name must follow a comma, so {"a":1,} fails here on the closing brace.
                skipString();
                continue;
            }
            expect(U'}');
            return;
        }
    }

    void skipArray(int depth) {
        checkDepth(depth);
        expect(U'[');
        skipWhitespace();
        if (peek() == U']') {
            advance();
            return;
        }
        while (true) {
            skipValue(depth);
            skipWhitespace();
            if (peek() == U',') {
                advance();
                skipWhitespace();
                continue;
            }
            expect(U']');
            return;
        }
    }

    // Does not look at what follows the word. In truex the x is left for the caller, which finds
    // neither a separator nor the end and refuses the text.
    void skipLiteral(std::string_view word) {
        for (char c : word) expect(static_cast<char32_t>(c));
    }

    // Requires at least one digit, which is what refuses "-", "1." and "1e". Leading zeros pass,
    // as does any character Unicode::isNumeric accepts.
    void skipDigits() {
        auto c = peek();
        if (!c || !Unicode::isNumeric(*c)) malformed();
        while ((c = peek()) && Unicode::isNumeric(*c)) advance();
    }

    void skipNumber() {
        if (peek() == U'-') advance();
        skipDigits();
        if (peek() == U'.') {
            advance();
            skipDigits();
        }
        if (peek() == U'e' || peek() == U'E') {
            advance();
            if (peek() == U'+' || peek() == U'-') advance();
            skipDigits();
        }
    }
};

// key is the name after escape decoding. The offsets are bytes into the scanned text, with
// valueEnd just past the value, so whitespace on either side is excluded.
struct Member {
    std::string key;
    std::size_t valueBegin;
    std::size_t valueEnd;
};

// Lists members in text order, repeated names included. It stops at the closing brace without
// looking beyond it, because the text has already passed parsing.
std::vector<Member> topLevelObjectMembers(std::string_view text) {
    Scanner s(text);
    s.skipWhitespace();
    if (s.peek() != U'{')
        throw VeltraneError("json.notAnObject", "top-level value is not an object", VeltraneError::Severity::error);
    s.advance();
    s.skipWhitespace();
    std::vector<Member> members;
    if (s.peek() == U'}') return members;
    while (true) {
        s.skipWhitespace();
        std::size_t nameBegin = s.position;
        s.skipString();
        std::string key;
        try {
            JSONValue name = JSONValue::parse(text.substr(nameBegin, s.position - nameBegin));
            if (!name.stringValue()) malformed();
            key = *name.stringValue();
        } catch (const DecodingError&) {
            malformed();
        }
        s.skipWhitespace();
        if (s.peek() != U':') malformed();
        s.advance();
        s.skipWhitespace();
        std::size_t valueBegin = s.position;
        s.skipValue();
        members.push_back(Member{std::move(key), valueBegin, s.position});
        s.skipWhitespace();
        auto c = s.peek();
        if (c == U',') {
            s.advance();
            continue;
        }
        if (c == U'}') return members;
        malformed();
    }
}

std::string encodeCompact(const JSONValue& value) {
    try {
        return JSONWriter::write(value);
    } catch (const EncodingError&) {
        throw VeltraneError("json.encodeFailed", "could not encode " + value.debugDescription() + " as JSON",
                            VeltraneError::Severity::error);
    }
}

// Encodes the name as a JSON string and strips the outer quotes: q"k becomes q\"k. A name that
// cannot be encoded comes back raw, and the scan of the edited text then refuses it if it is not
// valid UTF-8.
std::string escapeKey(std::string_view name) {
    try {
        std::string quoted = encodeCompact(JSONValue(name));
        return quoted.substr(1, quoted.size() - 2);
    } catch (const VeltraneError&) {
        return std::string(name);
    }
}

}  // namespace

JSONDocument JSONDocument::parsing(std::string text) {
    // Must come before the scan, since Scanner relies on well-formed UTF-8.
    if (!Unicode::isValidUTF8(text)) malformed();
    Scanner s(text);
    s.skipValue();
    s.skipWhitespace();
    if (!s.atEnd()) malformed();
    return JSONDocument(std::move(text));
}

JSONValue JSONDocument::value() const {
    try {
        return JSONValue::parse(text_);
    } catch (const DecodingError&) {
        malformed();
    }
}

JSONDocument JSONDocument::settingObjectKey(std::string_view name, const JSONValue& value) const {
    // Runs before the value is encoded, so a top-level value that is not an object is reported
    // even when the new value could not be encoded either.
    std::vector<Member> members = topLevelObjectMembers(text_);
    std::string encoded = encodeCompact(value);
    std::string edited;
    for (const Member& m : members) {
        if (Unicode::canonicallyEqual(m.key, name)) {
            // In { "a" : 1 } the value of a occupies bytes 8 to 9; setting it to true replaces
            // that one byte and keeps the spaces around it.
            edited = text_.substr(0, m.valueBegin) + encoded + text_.substr(m.valueEnd);
            return parsing(std::move(edited));
        }
    }
    std::string insertion = members.empty() ? "\"" : ",\"";
    insertion += escapeKey(name);
    insertion += "\":";
    insertion += encoded;
    std::size_t at;
    if (!members.empty()) {
        // Inserting right after the last value leaves any whitespace before the closing brace
        // behind the new member.
        at = members.back().valueEnd;
    } else {
        // With no members, only whitespace can precede the root brace, so the first one found is
        // the right one.
        at = text_.find('{');
        if (at == std::string::npos) malformed();
        ++at;
    }
    edited = text_.substr(0, at) + insertion + text_.substr(at);
    // The scan covers the finished text, so a value that would push nesting past the limit is
    // refused instead of stored.
    return parsing(std::move(edited));
}

}  // namespace VeltraneKernel
