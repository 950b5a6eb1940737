#pragma once
// The style of one interface element: everything a stylesheet rule can set. Rules carry one block
// each; the resolver merges the blocks of the matching rules in order and bounds the result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/Style/BindableNumber.h"
#include "VeltraneKernel/Style/PlacementAnimation.h"
#include "VeltraneKernel/Style/PlacementDecoration.h"
#include "VeltraneKernel/Style/PlacementTransform.h"
#include "VeltraneKernel/Style/StyleValues.h"

namespace VeltraneKernel {

struct StyleBlock {
    std::optional<Edges> padding{};
    std::optional<SizeSpec> size{};
    std::optional<Length> spacing{};
    std::optional<std::int64_t> lineLimit{};
    std::optional<BindableNumber> opacity{};
    std::optional<FontSpec> font{};
    std::optional<std::string> foreground{};
    std::optional<std::string> alignment{};
    std::optional<Length> cornerRadius{};
    std::optional<bool> hidden{};
    std::optional<std::string> display{};
    std::optional<MotionSpec> motion{};
    std::optional<PlacementDecoration> decoration{};
    std::optional<PlacementTransform> transform{};
    std::optional<PlacementAnimation> animation{};
    // Free-form JSON for the renderer, merged member by member at every depth.
    std::optional<JSONValue> decor{};

    bool operator==(const StyleBlock&) const = default;

    // Field by field the overlay's value where it has one; records inside merge by their own
    // `merging`, `decor` deeply.
    StyleBlock merging(const StyleBlock& overlay) const;
    static std::optional<StyleBlock> resolve(const std::optional<StyleBlock>& base,
                                             const std::optional<StyleBlock>& overlay);

    // Padding and spacing within 0...200, sizes and the corner radius within 0...4096 (points only),
    // line limit 1...20, opacity 0...1, font step -3...4, motion duration 0...3.
    StyleBlock clamped() const;
    // Whether the block sets anything that has an effect.
    bool isEffective() const;
    // Every length token: padding sides, size lengths, spacing, corner radius, in that order.
    std::vector<std::string> tokenNames() const;

    // The fallback block: padding 8, minimum size 44 by 44, font step 0. Built once.
    static const StyleBlock& emergency();

    static StyleBlock decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
