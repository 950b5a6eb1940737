/*
 * Turns a C string into text that can stand between the quotes of a JSON string. One pass over the
 * bytes sends ASCII to an escaping callback, copies well-formed multi-byte UTF-8 unchanged and
 * puts U+FFFD in place of the rest. The pass relies on the sequence check reporting either a
 * length or a consumed count of at least 1, since that is what moves it forward.
 */
#include "json.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ravlin_cli {
namespace {

constexpr const char* k_replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i..n), or 0; `consumed` gets the length
// of the maximal ill-formed subpart when the sequence is not well-formed.
size_t utf8_sequence(const unsigned char* s, size_t i, size_t n, size_t& consumed) {
    const unsigned char b = s[i];
    size_t len = 0;
    // Bounds for the second byte only; later bytes use 0x80..0xBF. The narrowed cases reject
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= n) break;
        const unsigned char c = s[i + k];
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) break;
    }
    if (k == len) return len;
    // k is at least 1 here, so the caller advances. For E2 82 41, k stops at 2: one replacement is
    // written and 0x41 is then read as a plain 'A'.
    consumed = k;
    return 0;
}

template <typename Emit>
void walk_utf8(const char* text, size_t n, Emit emit_ascii, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            emit_ascii(static_cast<char>(s[i]), out);
            ++i;
            continue;
        }
        size_t consumed = 0;
        const size_t len = utf8_sequence(s, i, n, consumed);
        if (len) {
            out.append(text + i, len);
            i += len;
        } else {
            out += k_replacement;
            i += consumed;
        }
    }
}

}  // namespace

std::string json_escape(const char* text) {
    std::string out;
    if (!text) return out;
    walk_utf8(
        text, std::strlen(text),
        [](char c, std::string& o) {
            switch (c) {
                case '\t': o += "\\t"; return;
                case '\n': o += "\\n"; return;
                case '\r': o += "\\r"; return;
                case '"': o += "\\\""; return;
                case '\\': o += "\\\\"; return;
                default: break;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                o += buf;
            } else {
                o += c;
            }
        },
        out);
    return out;
}

}  // namespace ravlin_cli
