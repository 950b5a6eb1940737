// Character-class tables generated from the Unicode 15.1 character database
// (tools/unicode/regen.sh writes unicode_data.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace ravlin::unicode::data {

// One run of code points sharing the same class bits: from `start` up to the
// next entry's start. The last entry is (0x110000, 0).
struct range_flags {
    uint32_t start;
    uint16_t flags;
};

inline constexpr size_t range_count = 2273;

extern const std::array<range_flags, range_count> ranges_flags;

// The White_Space code points, as a constant list (safe to read at any time)
// and as a hash set built during static initialisation.
inline constexpr size_t whitespace_count = 25;
extern const std::array<uint32_t, whitespace_count> whitespace_cpts;
extern const std::unordered_set<uint32_t> set_whitespace;

}  // namespace ravlin::unicode::data
