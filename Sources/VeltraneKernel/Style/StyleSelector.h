#pragma once
// What a stylesheet rule selects and when: the element being styled (StyleContext), a condition on
// width, colour scheme, dynamic type and idiom, and the parsed selector text.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneKernel {

enum class DynamicTypeBand { standard, large, accessibility };
inline constexpr auto dynamicTypeBandTexts =
    enumTable<DynamicTypeBand>("DynamicTypeBand", {{DynamicTypeBand::standard, "standard"},
                                                   {DynamicTypeBand::large, "large"},
                                                   {DynamicTypeBand::accessibility, "accessibility"}});
constexpr decltype(dynamicTypeBandTexts)& rawTextTable(DynamicTypeBand) { return dynamicTypeBandTexts; }

enum class ColorSchemeValue { light, dark };
inline constexpr auto colorSchemeValueTexts = enumTable<ColorSchemeValue>(
    "ColorSchemeValue", {{ColorSchemeValue::light, "light"}, {ColorSchemeValue::dark, "dark"}});
constexpr decltype(colorSchemeValueTexts)& rawTextTable(ColorSchemeValue) { return colorSchemeValueTexts; }

enum class IdiomClass { compact, regular };
inline constexpr auto idiomClassTexts =
    enumTable<IdiomClass>("IdiomClass", {{IdiomClass::compact, "compact"}, {IdiomClass::regular, "regular"}});
constexpr decltype(idiomClassTexts)& rawTextTable(IdiomClass) { return idiomClassTexts; }

// One element at resolution time. Equality compares the width as a number (NaN never equal).
struct StyleContext {
    // Widths from here up are `regular`.
    static constexpr double regularWidth = 700;

    std::string id;
    std::optional<std::string> part{};
    std::optional<std::string> placementID{};
    std::optional<std::string> canvas{};
    std::optional<std::string> area{};
    std::optional<std::string> scope{};
    std::set<std::string, std::less<>> states{};
    double width = 0;
    DynamicTypeBand dynamicType = DynamicTypeBand::standard;
    ColorSchemeValue colorScheme = ColorSchemeValue::light;

    bool operator==(const StyleContext&) const = default;

    // `compact` below 700 and for a width that is not a number.
    IdiomClass idiomClass() const { return width >= regularWidth ? IdiomClass::regular : IdiomClass::compact; }
};

struct StyleCondition {
    std::optional<double> minWidth{};  // inclusive
    std::optional<double> maxWidth{};  // exclusive
    std::optional<ColorSchemeValue> colorScheme{};
    std::optional<DynamicTypeBand> dynamicType{};
    std::optional<IdiomClass> idiomClass{};

    bool operator==(const StyleCondition&) const = default;

    // No present field fails; a comparison with a width or bound that is not a number does not fail.
    bool matches(const StyleContext& context) const;

    static StyleCondition decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

// A parsed selector: space-separated tokens naming an element ("id", "id/part", "id/*"), a placement
// ("#p"), a canvas ("canvas:k"), an area ("area:s"), a scope ("scope:settings" or "scope:onboarding"),
// states (":s", or after a colon of another token) or anything ("*").
struct Selector {
    std::optional<std::string> id{};
    std::optional<std::string> part{};
    bool partIsWildcard = false;
    std::optional<std::string> placementID{};
    std::optional<std::string> canvas{};
    std::optional<std::string> area{};
    std::optional<std::string> scope{};
    std::set<std::string, std::less<>> states{};
    bool isWildcard = false;

    bool operator==(const Selector&) const = default;

    // nullopt when the text is not a valid selector.
    static std::optional<Selector> parse(std::string_view text);

    bool matches(const StyleContext& context) const;
    // The scope is `scope`, or the id begins with `scope` and ".".
    bool explicitlyTargets(std::string_view scope) const;
    // The id without a "settings." or "onboarding." prefix.
    std::optional<std::string> catalogID() const;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::StyleContext> {
    // Over every field in order; -0 hashes as 0 and every NaN alike.
    std::size_t operator()(const VeltraneKernel::StyleContext& context) const noexcept;
};
