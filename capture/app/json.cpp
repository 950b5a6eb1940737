/*
 * Writes Json values as compact text and bytes as Base64. write starts an empty string, and
 * write_to appends to it, calling itself for array elements and object members, so nesting depth
 * is also call depth. Strings and keys go through write_string, which checks UTF-8 while copying.
 * Bad text or a non-finite number throws, and the partial text is discarded with write's local
 * string.
 */
#include "app/json.h"

#include <charconv>
#include <cmath>

#include "app/failure.h"

namespace capture {
namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not well formed.
size_t utf8_sequence(const std::string& s, size_t i) {
  // The index i must be inside the string; the length check further down covers only the bytes
  // after the first.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point for each length, indexed by n. It rejects overlong forms: C0 AF decodes to
  // 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused too.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void write_string(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence(s, i);
      if (n == 0) throw CaptureError(kJsonWriterError);
      // Non-ASCII text is copied as it is, not escaped.
      out.append(s, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <typename T>
void write_number(T v, std::string& out) {
  char buf[64];
  // to_chars ignores the locale and gives the shortest digits that read back to the same double,
  // so 1.0 prints as 1. The longest result fits easily in the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string Json::write() const {
  std::string out;
  write_to(out);
  return out;
}

void Json::write_to(std::string& out) const {
  if (const auto* i = std::get_if<int64_t>(&value_)) {
    write_number(*i, out);
  } else if (const auto* d = std::get_if<double>(&value_)) {
    if (!std::isfinite(*d)) throw CaptureError(kJsonWriterError);
    write_number(*d == 0 ? 0.0 : *d, out);  // no "-0"
  } else if (const auto* s = std::get_if<std::string>(&value_)) {
    write_string(*s, out);
  } else if (const auto* a = std::get_if<Array>(&value_)) {
    out += '[';
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      (*a)[k].write_to(out);
    }
    out += ']';
  } else {
    const auto& o = std::get<Object>(value_);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : o) {
      if (!first) out += ',';
      first = false;
      write_string(key, out);
      out += ':';
      value.write_to(out);
    }
    out += '}';
  }
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact final size: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left, padded with zero bits. The single byte 0x4D gives indexes 19 and
  // 16, so "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace capture
