// Unicode text functions of the Cohere v2 family, over compiled tables (grapheme
// cluster data of Unicode 16.0; normalization, case folding, categories and digits
// of Unicode 15.1). Nothing comes from the platform's locale or Unicode libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravlin::cohere_v2 {

// The word-start mark U+2581 in UTF-8.
inline constexpr char kWordStartUtf8[] = "\xE2\x96\x81";
inline constexpr size_t kWordStartLen = 3;

// One transcript word: its decoded text and the CTC label ids of its normalized form.
struct CtcWord {
    std::string text;
    std::vector<int32_t> labels;
};

// Decodes one code point at `pos` and advances past it. A fault (stray continuation
// byte, lead byte 0xF8..0xFF, cut, overlong, surrogate or out-of-range sequence) gives
// U+FFFD and advances by one byte.
uint32_t utf8_next(const char* s, size_t n, size_t& pos);
// True when the whole range decodes without a fault.
bool utf8_valid(const char* s, size_t n);

std::vector<uint32_t> to_cps(const std::string& text);
// Encodes without checks: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4.
std::string from_cps(const std::vector<uint32_t>& cps);
void append_utf8(std::string& out, uint32_t cp);

// Byte offsets of the extended grapheme cluster boundaries: 0, every later cluster
// start, and `n` (just 0 for an empty text).
std::vector<size_t> grapheme_bounds(const char* s, size_t n);

void casefold_append(std::vector<uint32_t>& out, uint32_t cp);
std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t>& cps);

// Leading and trailing whitespace (the 29 code points of str.isspace) removed.
std::string py_strip(const std::string& text);

// The CTC form of one word: NFKC, case folding, punctuation, symbols and controls
// dropped, single spaces (none at all in no-space mode: `use_language` false, or the
// language "ja" or "zh").
std::string normalize_ctc_text(const std::string& text, bool use_language, const std::string& language);

// True when more than half of the letters are Han, kana or halfwidth katakana.
bool is_chinese_or_japanese_script(const std::string& text);

bool is_py_space(uint32_t cp);
// First letter of the general category (C, L, M, N, P, S or Z); unassigned is C.
char major_class(uint32_t cp);
bool is_py_digit(uint32_t cp);

namespace detail {

std::vector<size_t> grapheme_boundaries(const std::string& text);
std::string nfkc(const std::string& text);
std::string casefold(const std::string& text);

}  // namespace detail

}  // namespace ravlin::cohere_v2
