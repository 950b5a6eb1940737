/*
 * Converts between UTF-8 and code points, looks up character class bits, and maps bytes to
 * printable characters and back. The two lookup tables are function-local statics, built on first
 * use and only read afterwards, which keeps concurrent calls free of locks of their own. Decoding
 * goes through cpt_from_utf8, which reports bad input by throwing; unicode_to_byte turns that into
 * -1.
 */
#include "tokenizer/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "tokenizer/unicode_data.h"

namespace ravlin::unicode {
namespace {

// Spreads the range list into one entry per code point below 0x10000, so the common lookup is a
// plain index and only higher code points pay for a binary search.
struct FlagsTable {
    std::vector<uint16_t> bmp;  // U+0000..U+FFFF, White_Space bit included

    FlagsTable() : bmp(0x10000, 0) {
        const auto& ranges = data::ranges_flags;
        // Stops before the last entry, which only marks where the run before it ends.
        for (size_t i = 0; i + 1 < ranges.size(); ++i) {
            // The cap cuts a run that crosses 0x10000; for runs starting above it, end is not
            // greater than start and the inner loop does nothing.
            const uint32_t end = std::min<uint32_t>(ranges[i + 1].start, 0x10000);
            for (uint32_t cpt = ranges[i].start; cpt < end; ++cpt) bmp[cpt] = ranges[i].flags;
        }
        // Must follow the fill, which assigns and would wipe the bit. The constant list is used
        // because set_whitespace might not be built yet if this runs during static initialisation.
        for (uint32_t cpt : data::whitespace_cpts) {
            if (cpt < 0x10000) bmp[cpt] |= CPT_WHITESPACE;
        }
    }
};

const FlagsTable& flags_table() {
    static const FlagsTable table;
    return table;
}

struct ByteMap {
    std::array<std::string, 256> forward;
    std::unordered_map<uint32_t, uint8_t> backward;

    ByteMap() {
        uint32_t next_extra = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Bytes in these ranges map to the code point of equal value. The other 68 take 0x100
            // upward in byte order: 0x0A becomes U+010A, space U+0120 and 0x7F U+0121. No two
            // bytes share a code point, so the reverse map is complete.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            const uint32_t cpt = printable ? static_cast<uint32_t>(b) : next_extra++;
            forward[b] = cpt_to_utf8(cpt);
            backward.emplace(cpt, static_cast<uint8_t>(b));
        }
    }
};

const ByteMap& byte_map() {
    static const ByteMap map;
    return map;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t len_utf8(char byte) {
    static constexpr size_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // Indexed by the high four bits; the cast keeps a negative char from giving a negative index.
    return lookup[static_cast<unsigned char>(byte) >> 4];
}

// The lead byte carries the top bits and each later byte six more: U+2581 becomes E2 96 81.
std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("ravlin::unicode: codepoint out of range");
    }
    return out;
}

uint32_t cpt_from_utf8(const std::string& text, size_t& offset) {
    if (offset >= text.size()) throw std::invalid_argument("ravlin::unicode: offset past end of text");
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + offset;
    const size_t left = text.size() - offset;
    const unsigned char b = s[0];
    // Needs `extra` continuation bytes after the lead, all within the text.
    auto tail_ok = [&](size_t extra) {
        // `left` includes the lead byte, so it must exceed `extra`. Testing this first keeps the
        // loop inside the text.
        if (left <= extra) return false;
        for (size_t i = 1; i <= extra; ++i) {
            if (!is_continuation(s[i])) return false;
        }
        return true;
    };
    if (b < 0x80) {
        offset += 1;
        return b;
    }
    if (b >= 0xC0 && b <= 0xDF) {
        if (!tail_ok(1)) throw std::invalid_argument("ravlin::unicode: malformed UTF-8 (2-byte)");
        // The offset moves only after the check, so a throw leaves it unchanged. C3 A9 gives (0x03
        // << 6) | 0x29 = 0xE9.
        offset += 2;
        return (uint32_t(b & 0x1F) << 6) | (s[1] & 0x3F);
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (!tail_ok(2)) throw std::invalid_argument("ravlin::unicode: malformed UTF-8 (3-byte)");
        offset += 3;
        return (uint32_t(b & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    }
    if (b >= 0xF0 && b <= 0xF7) {
        if (!tail_ok(3)) throw std::invalid_argument("ravlin::unicode: malformed UTF-8 (4-byte)");
        offset += 4;
        return (uint32_t(b & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) |
               (s[3] & 0x3F);
    }
    // Reached by stray continuation bytes 0x80..0xBF and by 0xF8..0xFF.
    throw std::invalid_argument("ravlin::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> cpts_from_utf8(const std::string& text) {
    std::vector<uint32_t> out;
    // Each code point takes at least one byte, so the byte count is enough room.
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
    return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    if (cpt < 0x10000) return flags_table().bmp[cpt];
    const auto& ranges = data::ranges_flags;
    // Last entry whose start is not above the code point.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cpt,
                               [](uint32_t c, const data::range_flags& r) { return c < r.start; });
    // upper_bound finds the first run starting after cpt, so the one before it contains cpt.
    // Values from 0x110000 up land on the final entry and get 0.
    uint16_t flags = std::prev(it)->flags;
    if (data::set_whitespace.count(cpt)) flags |= CPT_WHITESPACE;
    return flags;
}

uint32_t tolower_ascii(uint32_t cpt) { return (cpt >= 'A' && cpt <= 'Z') ? cpt + 0x20 : cpt; }

std::string byte_to_unicode(uint8_t byte) { return byte_map().forward[byte]; }

int unicode_to_byte(const std::string& text) {
    if (text.empty()) return -1;
    size_t offset = 0;
    uint32_t cpt = 0;
    try {
        cpt = cpt_from_utf8(text, offset);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // Leftover bytes mean more than one character.
    if (offset != text.size()) return -1;
    const auto& back = byte_map().backward;
    auto it = back.find(cpt);
    // A plain space also gives -1, because byte 0x20 is represented by U+0120.
    return it == back.end() ? -1 : it->second;
}

}  // namespace ravlin::unicode
