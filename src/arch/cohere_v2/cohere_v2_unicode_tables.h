// Character tables of the Cohere v2 text functions (generated into
// cohere_v2_unicode_data.cpp). Every table is sorted by code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravlin::cohere_v2::tables {

// Lookups depend on the order by `first`, so ranges must be kept sorted.
struct CatRange {
    uint32_t first, last;
    uint8_t cat;
};
struct CpRange {
    uint32_t first, last;
};
struct CccRange {
    uint32_t first, last, cls;
};
// `packed` = pool offset * 256 + sequence length.
struct Packed {
    // An offset of 5 and a length of 2 pack to 5 * 256 + 2 = 1282. The low byte holds the length,
    // so a sequence has at most 255 entries, and the offset must fit in the upper 24 bits.
    uint32_t cp, packed;
};
// One pair and the character it composes to, in the manner of U+0041 and U+030A giving U+00C5.
struct ComposeTriple {
    uint32_t first, second, composite;
};

// The arrays are declared without a bound, so sizeof cannot give their length here; the matching
// count constant must be used.
extern const CatRange kGraphemeCat[];
extern const size_t kGraphemeCatCount;
extern const uint32_t kInCBLinker[];
extern const size_t kInCBLinkerCount;
extern const CpRange kInCBExtend[];
extern const size_t kInCBExtendCount;
extern const Packed kNfkdIndex[];
extern const size_t kNfkdIndexCount;
extern const uint32_t kNfkdData[];
extern const size_t kNfkdDataCount;
extern const CccRange kCcc[];
extern const size_t kCccCount;
extern const ComposeTriple kCompose[];
extern const size_t kComposeCount;
extern const uint32_t kPySpace[];
extern const size_t kPySpaceCount;
extern const uint32_t kMajorStart[];
extern const size_t kMajorStartCount;
extern const char kMajorClass[];
extern const size_t kMajorClassCount;
extern const CpRange kPyDigit[];
extern const size_t kPyDigitCount;
extern const Packed kFoldIndex[];
extern const size_t kFoldIndexCount;
extern const uint32_t kFoldData[];
extern const size_t kFoldDataCount;

}  // namespace ravlin::cohere_v2::tables
