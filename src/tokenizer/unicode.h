// Code points, character classes, the GPT-2 byte map and the pre-tokenizers
// that cut text into pieces before BPE. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ravlin::unicode {

// Class bits returned by flags_from_cpt. Exactly one of the bits 0x001..0x080 is
// set for every code point up to U+10FFFF; CPT_WHITESPACE comes on top.
enum : uint16_t {
    CPT_UNASSIGNED = 0x001,   // Cn
    CPT_NUMBER = 0x002,       // Nd, Nl, No
    CPT_LETTER = 0x004,       // Lu, Ll, Lt, Lm, Lo
    CPT_SEPARATOR = 0x008,    // Zs, Zl, Zp
    CPT_MARK = 0x010,         // Mn, Mc, Me
    CPT_PUNCTUATION = 0x020,  // Pc, Pd, Ps, Pe, Pi, Pf, Po
    CPT_SYMBOL = 0x040,       // Sm, Sc, Sk, So
    CPT_OTHER = 0x080,        // Cc, Cf, Cs, Co
    CPT_WHITESPACE = 0x100,   // White_Space property
};

// Sequence length implied by a lead byte (1..4); bytes below 0xC0 give 1.
size_t len_utf8(char byte);

// Standard UTF-8 of a code point (surrogates encoded as any other value).
// Throws std::invalid_argument above U+10FFFF.
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the code point at `offset` and advances past it. Throws
// std::invalid_argument for a malformed or truncated sequence, and for an
// offset at or past the end. Overlong forms and surrogates are accepted.
uint32_t cpt_from_utf8(const std::string& text, size_t& offset);

// All code points of `text`; errors of cpt_from_utf8 propagate.
std::vector<uint32_t> cpts_from_utf8(const std::string& text);

uint16_t flags_from_cpt(uint32_t cpt);

// 'A'..'Z' lowered; every other value unchanged.
uint32_t tolower_ascii(uint32_t cpt);

// GPT-2 byte map: a byte's printable stand-in character, and back (-1 when the
// text is not exactly one such character).
std::string byte_to_unicode(uint8_t byte);
int unicode_to_byte(const std::string& text);

// Pre-tokenizers. The first four return GPT-2 byte-mapped pieces, the last plain
// UTF-8. Malformed UTF-8 throws std::invalid_argument.
std::vector<std::string> pretokenize_qwen2(const std::string& text);
std::vector<std::string> pretokenize_granite(const std::string& text);
std::vector<std::string> pretokenize_tekken(const std::string& text);
std::vector<std::string> pretokenize_gpt2(const std::string& text);
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string& text);

}  // namespace ravlin::unicode
