/*
 * Declares a plain aggregate in which an absent field stays distinct from an explicit zero or
 * false through merging and encoding. A transform is read from JSON, laid over another with
 * merging or resolve, and then asked whether it has an effect, follows a signal or needs the
 * clock. None of these calls modifies an existing transform; merging and resolve return new
 * values.
 */
#pragma once
// The transform of a placed element: rotation, scales, flips, translation, skew, opacity, anchor, blur
// and stacking order, every field optional and carried as written (no bounds).

#include <optional>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Style/BindableNumber.h"

namespace VeltraneKernel {

struct PlacementTransform {
    enum class Anchor {
        center,
        top,
        bottom,
        leading,
        trailing,
        topLeading,
        topTrailing,
        bottomLeading,
        bottomTrailing
    };
    // Pairs each enumerator with its JSON text. Matching is case-sensitive: "topLeading" reads,
    // "TopLeading" fails as corrupted data.
    static constexpr auto anchorTexts = enumTable<Anchor>("Anchor", {{Anchor::center, "center"},
                                                                     {Anchor::top, "top"},
                                                                     {Anchor::bottom, "bottom"},
                                                                     {Anchor::leading, "leading"},
                                                                     {Anchor::trailing, "trailing"},
                                                                     {Anchor::topLeading, "topLeading"},
                                                                     {Anchor::topTrailing, "topTrailing"},
                                                                     {Anchor::bottomLeading, "bottomLeading"},
                                                                     {Anchor::bottomTrailing, "bottomTrailing"}});
    // Found by argument-dependent lookup from an Anchor value; the unnamed parameter serves just
    // to pick this overload.
    friend constexpr decltype(anchorTexts)& rawTextTable(Anchor) { return anchorTexts; }

    std::optional<BindableNumber> rotate{};
    std::optional<BindableNumber> scale{};
    std::optional<BindableNumber> scaleX{};
    std::optional<BindableNumber> scaleY{};
    std::optional<bool> flipH{};
    std::optional<bool> flipV{};
    std::optional<BindableNumber> translateX{};
    std::optional<BindableNumber> translateY{};
    std::optional<BindableNumber> skewX{};
    std::optional<BindableNumber> skewY{};
    std::optional<BindableNumber> opacity{};
    std::optional<Anchor> anchor{};
    std::optional<BindableNumber> blur{};
    // A plain double, so unlike the numbers above it cannot follow a signal.
    std::optional<double> zIndex{};

    // Compares presence as well as value: an absent flipH and flipH false are unequal, though
    // neither has an effect.
    bool operator==(const PlacementTransform&) const = default;

    // Any of the ten numbers present (whatever its value), a flip that is true, or a z-index; an
    // anchor alone changes nothing.
    bool isEffective() const;
    bool hasBinding() const;
    bool needsClock(bool isPlaying) const;

    PlacementTransform merging(const PlacementTransform& overlay) const;
    // With both sides absent the result is absent, with one present it is that side unchanged, and
    // with both it is base.merging(overlay).
    static std::optional<PlacementTransform> resolve(const std::optional<PlacementTransform>& base,
                                                     const std::optional<PlacementTransform>& overlay);

    static PlacementTransform decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
