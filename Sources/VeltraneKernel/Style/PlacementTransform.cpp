/*
 * Answers the transform's queries by gathering its ten bindable numbers into one array of pointers
 * and scanning that array. Merging, resolving and JSON work go to the StyleFields templates, so
 * those rules are not spelled out per field here. The pointers refer into the transform itself,
 * and each query uses them before it returns.
 */
#include "VeltraneKernel/Style/PlacementTransform.h"

#include <array>

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

namespace {
// rotate, scale, scaleX, scaleY, translateX, translateY, skewX, skewY, opacity, blur.
std::array<const BindableNumber*, 10> numbersOf(const PlacementTransform& t) {
    using StyleFields::pointer;
    // An absent field fills its slot with null, so the array stays ten long and a reader has to
    // test each pointer.
    return {pointer(t.rotate),     pointer(t.scale), pointer(t.scaleX), pointer(t.scaleY),  pointer(t.translateX),
            pointer(t.translateY), pointer(t.skewX), pointer(t.skewY),  pointer(t.opacity), pointer(t.blur)};
}
}  // namespace

bool PlacementTransform::isEffective() const {
    for (const BindableNumber* number : numbersOf(*this))
        if (number != nullptr) return true;
    // An absent flip and an explicit false count alike here, while a zIndex of 0 still counts
    // because presence alone is tested.
    return flipH.value_or(false) || flipV.value_or(false) || zIndex.has_value();
}

bool PlacementTransform::hasBinding() const {
    auto numbers = numbersOf(*this);
    return StyleFields::anyBound(numbers);
}

bool PlacementTransform::needsClock(bool isPlaying) const {
    auto numbers = numbersOf(*this);
    return BindableNumber::needsClock(std::span<const BindableNumber* const>(numbers), isPlaying);
}

PlacementTransform PlacementTransform::merging(const PlacementTransform& overlay) const {
    return StyleFields::merging(*this, overlay);
}

std::optional<PlacementTransform> PlacementTransform::resolve(const std::optional<PlacementTransform>& base,
                                                              const std::optional<PlacementTransform>& overlay) {
    return StyleFields::resolve(base, overlay);
}

PlacementTransform PlacementTransform::decode(const JSONNode& node) {
    return StyleFields::decode<PlacementTransform>(node);
}
void PlacementTransform::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

}  // namespace VeltraneKernel
