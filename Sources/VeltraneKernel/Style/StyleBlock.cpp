/*
 * Combines, bounds and inspects style blocks. Merging, resolving and JSON go through the
 * StyleFields templates and apply no limits, so clamped() is a separate step for the finished
 * result. The queries tell whether a block does anything and which length tokens it refers to, and
 * emergency() supplies a fixed fallback.
 */
#include "VeltraneKernel/Style/StyleBlock.h"

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

using StyleFields::anyFieldPresent;

StyleBlock StyleBlock::merging(const StyleBlock& overlay) const { return StyleFields::merging(*this, overlay); }

std::optional<StyleBlock> StyleBlock::resolve(const std::optional<StyleBlock>& base,
                                              const std::optional<StyleBlock>& overlay) {
    return StyleFields::resolve(base, overlay);
}

StyleBlock StyleBlock::clamped() const {
    StyleBlock out = *this;
    // Clamping a Length bounds points and leaves a token as it is, so a token's eventual size is
    // not limited here.
    if (out.padding) out.padding = out.padding->clamped(0, 200);
    if (out.size) out.size = out.size->clamped(0, 4096);
    if (out.spacing) out.spacing = out.spacing->clamped(0, 200);
    if (out.lineLimit) out.lineLimit = StyleFields::clamp(*out.lineLimit, std::int64_t{1}, 20);
    // For a bound opacity this bounds its min and max: a range of -0.5 to 2 becomes 0 to 1, and
    // the binding stays.
    if (out.opacity) out.opacity = out.opacity->clamped(0, 1);
    // Both the font and its step must be present; a font without a step keeps it absent instead of
    // gaining a 0.
    if (out.font && out.font->step) out.font->step = StyleFields::clamp(*out.font->step, std::int64_t{-3}, 4);
    if (out.cornerRadius) out.cornerRadius = out.cornerRadius->clamped(0, 4096);
    if (out.motion && out.motion->duration) out.motion->duration = StyleFields::clamp(*out.motion->duration, 0, 3);
    return out;
}

bool StyleBlock::isEffective() const {
    // A nested record that is present but empty does not count. Decoration and transform apply
    // their own tests, so a transform with just an anchor does not count either.
    return (padding && anyFieldPresent(*padding)) || (size && anyFieldPresent(*size)) || spacing || lineLimit ||
           opacity || (font && anyFieldPresent(*font)) || foreground || alignment || cornerRadius ||
           hidden.value_or(false) || display || (motion && anyFieldPresent(*motion)) ||
           (decoration && decoration->isEffective()) || (transform && transform->isEffective()) || animation || decor;
}

std::vector<std::string> StyleBlock::tokenNames() const {
    std::vector<std::string> names;
    auto add = [&](const std::optional<Length>& length) {
        // Lengths in points add nothing. A token used twice is listed twice, since no duplicates
        // are removed.
        if (length && length->tokenName()) names.push_back(*length->tokenName());
    };
    if (padding) {
        for (const auto* side : {&padding->all, &padding->horizontal, &padding->vertical, &padding->top,
                                 &padding->bottom, &padding->leading, &padding->trailing})
            add(*side);
    }
    if (size) {
        for (const auto* length :
             {&size->width, &size->height, &size->minWidth, &size->maxWidth, &size->minHeight, &size->maxHeight})
            add(*length);
    }
    add(spacing);
    add(cornerRadius);
    return names;
}

const StyleBlock& StyleBlock::emergency() {
    // A function-local static is initialised once, even with concurrent first calls, so the
    // returned reference stays valid and has the same address on later calls.
    static const StyleBlock block = [] {
        StyleBlock b;
        b.padding = Edges{.all = Length(8)};
        b.size = SizeSpec{.minWidth = Length(44), .minHeight = Length(44)};
        b.font = FontSpec{.step = 0};
        return b;
    }();
    return block;
}

StyleBlock StyleBlock::decode(const JSONNode& node) { return StyleFields::decode<StyleBlock>(node); }
void StyleBlock::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

}  // namespace VeltraneKernel
