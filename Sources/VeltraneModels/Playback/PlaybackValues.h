#pragma once
// What the playback policies share: hashing an enumeration by its raw text, and closed ranges of
// seconds that settings are clamped into.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneModels {

// Base of std::hash for an enumeration that hashes like its raw text:
//   template <> struct std::hash<Mood> : VeltraneModels::RawTextHash<Mood> {};
template <VeltraneKernel::RawTextEnum E>
struct RawTextHash {
    std::size_t operator()(E value) const noexcept {
        return std::hash<std::string_view>{}(VeltraneKernel::rawValue(value));
    }
};

struct ClosedRange {
    double lowerBound;
    double upperBound;

    // Raised to the lower bound, then lowered to the upper one; a NaN stays NaN.
    constexpr double clamped(double value) const { return std::min(std::max(value, lowerBound), upperBound); }

    bool operator==(const ClosedRange&) const = default;
};

}  // namespace VeltraneModels
