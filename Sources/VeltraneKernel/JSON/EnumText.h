#pragma once
// Enumerations whose cases have text values held in a table, in case order.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace VeltraneKernel {

template <class Enum, std::size_t N>
std::optional<Enum> enumFromText(const std::array<std::string_view, N>& texts, std::string_view text) {
    auto found = std::find(texts.begin(), texts.end(), text);
    if (found == texts.end()) return std::nullopt;
    return static_cast<Enum>(found - texts.begin());
}

}  // namespace VeltraneKernel
