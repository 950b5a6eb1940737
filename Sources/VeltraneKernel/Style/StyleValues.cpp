/*
 * Reads, writes, merges, clamps and looks up the values of a style block. A Length holds either
 * points or a token name, and its methods branch on which one is there. The records hand JSON and
 * merging to the StyleFields templates, while clamping runs here over a list of their length
 * fields. Tokens pass through clamping untouched, so a bound on a token has to be applied after
 * resolved() has turned it into points.
 */
#include "VeltraneKernel/Style/StyleValues.h"

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

namespace {
void clampLength(std::optional<Length>& length, double lo, double hi) {
    // An absent length stays absent, so clamping never sets a field that the record left open.
    if (length) length = length->clamped(lo, hi);
}
}  // namespace

// ---- Length ------------------------------------------------------------------------------------------

double Length::resolved(const LengthResolving& resolver, double fallback) const {
    if (const double* points = pointsValue()) return *points;
    // Without points the variant holds the string, so tokenName() is not null here.
    return resolver.pointsForToken(*tokenName()).value_or(fallback);
}

Length Length::clamped(double lo, double hi) const {
    if (const double* points = pointsValue()) return Length(StyleFields::clamp(*points, lo, hi));
    return *this;
}

bool Length::isWellFormedTokenName(std::string_view text) {
    std::size_t dot = text.find('.');
    // Only the first dot counts: "a.." passes (dot 1, 2 < 3), while "a." fails (2 < 2) and ".b.c"
    // fails because its dot is at 0.
    return dot != std::string_view::npos && dot > 0 && dot + 1 < text.size();
}

Length Length::decode(const JSONNode& node) {
    // The number is tried first; any node that is not a number goes to string(), which reports the
    // type mismatch for the rest.
    if (auto number = node.json().doubleValue()) return Length(*number);
    return Length(node.string());
}

void Length::encode(JSONWriter& writer) const {
    if (const double* points = pointsValue())
        writer.number(*points);
    else
        writer.string(*tokenName());
}

// ---- Edges -------------------------------------------------------------------------------------------

std::optional<Length> Edges::length(Edge edge) const {
    const std::optional<Length>& side = edge == Edge::top       ? top
                                        : edge == Edge::bottom  ? bottom
                                        : edge == Edge::leading ? leading
                                                                : trailing;
    // Leading and trailing share the horizontal axis, so a lone `vertical` gives them nothing and
    // the lookup goes on to `all`.
    const std::optional<Length>& axis = (edge == Edge::top || edge == Edge::bottom) ? vertical : horizontal;
    if (side) return side;
    if (axis) return axis;
    return all;
}

Edges Edges::merging(const Edges& overlay) const { return StyleFields::merging(*this, overlay); }

Edges Edges::clamped(double lo, double hi) const {
    Edges out = *this;
    // Pointers let the loop change the copy in place. A length field added to Edges must be listed
    // here too, or it goes unclamped.
    for (auto* side : {&out.all, &out.horizontal, &out.vertical, &out.top, &out.bottom, &out.leading, &out.trailing})
        clampLength(*side, lo, hi);
    return out;
}

Edges Edges::decode(const JSONNode& node) { return StyleFields::decode<Edges>(node); }
void Edges::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// ---- SizeSpec ----------------------------------------------------------------------------------------

SizeSpec SizeSpec::merging(const SizeSpec& overlay) const { return StyleFields::merging(*this, overlay); }

SizeSpec SizeSpec::clamped(double lo, double hi) const {
    SizeSpec out = *this;
    // `aspect` is a plain number, not a Length, and is left out. Minimum and maximum are clamped
    // separately, so their order is not checked.
    for (auto* length : {&out.width, &out.height, &out.minWidth, &out.maxWidth, &out.minHeight, &out.maxHeight})
        clampLength(*length, lo, hi);
    return out;
}

SizeSpec SizeSpec::decode(const JSONNode& node) { return StyleFields::decode<SizeSpec>(node); }
void SizeSpec::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

// ---- FontSpec and MotionSpec -------------------------------------------------------------------------

FontSpec FontSpec::merging(const FontSpec& overlay) const { return StyleFields::merging(*this, overlay); }
FontSpec FontSpec::decode(const JSONNode& node) { return StyleFields::decode<FontSpec>(node); }
void FontSpec::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

MotionSpec MotionSpec::merging(const MotionSpec& overlay) const { return StyleFields::merging(*this, overlay); }
MotionSpec MotionSpec::decode(const JSONNode& node) { return StyleFields::decode<MotionSpec>(node); }
void MotionSpec::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

}  // namespace VeltraneKernel
