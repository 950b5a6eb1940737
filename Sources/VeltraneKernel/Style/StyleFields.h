/*
 * Generates the JSON reader and writer, the merge and the presence test for style records from one
 * compile-time tuple per record. Each generic function passes Table<Record>::fields to std::apply
 * and folds over the entries, reaching members through pointers-to-member. overlay and
 * overlayValue call each other, so a merge descends through nested records until it meets plain
 * values. A type joins in by specialising Table, and that specialisation has to be visible before
 * the first place that asks whether the type is Tabled. The functions hold no state between calls.
 */
#pragma once
// Inside the styling code only: each style record lists its fields once, as (JSON key, member) in the
// order they are read and written, and decoding, encoding, merging and the any-field test run over
// that list.
//
// Merging takes the overlay's value where it has one; where both sides hold a record that has a field
// list, the two merge by these same rules; JSON values merge deeply; anything else (bindable numbers,
// lengths, texts, numbers) is taken whole.

#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Style/StyleResolver.h"

namespace VeltraneKernel::StyleFields {

template <class Record, class T>
struct Field {
    // Owns nothing, so the text must outlive the entry; the lists below pass string literals,
    // which last for the whole program.
    std::string_view key;
    T Record::*member;
};

// Declared but not defined: a type without a specialisation makes Tabled false instead of breaking
// the build. A member added to a record but not to its list still compiles, yet is neither read,
// written nor merged here.
template <class Record>
struct Table;

template <class T>
concept Tabled = requires {
    Table<T>::fields;
};

// True for a bare std::optional only; a const one or a reference to one gives false, so callers
// strip qualifiers first.
template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

// ---- decoding and encoding -----------------------------------------------------------------------------

template <class Record, class T>
void decodeField(const JSONNode& node, Record& record, const Field<Record, T>& field) {
    // The member's type decides whether its key is required. An optional member stays empty when
    // the key is missing or null, as in "when":null; any other goes through decode, which fails
    // with keyNotFound when the key is missing.
    if constexpr (isOptional<T>)
        record.*field.member = node.decodeIfPresent<typename T::value_type>(field.key);
    else
        record.*field.member = node.decode<T>(field.key);
}

// A JSON object read key by key in list order; the first member that fails fails the record.
template <Tabled Record>
Record decode(const JSONNode& node) {
    // Called for its check alone, with the result dropped. It runs before the field reads, so a
    // non-object such as [] fails with a typeMismatch at the record's own path.
    node.object();
    Record record{};
    // The comma fold runs left to right, so of two bad members the one earlier in the list gives
    // the error. Keys outside the list are not looked up, so an extra "author" is ignored.
    std::apply([&](const auto&... field) { (decodeField(node, record, field), ...); }, Table<Record>::fields);
    return record;
}

// The present fields in list order; absent ones are left out.
template <Tabled Record>
void encode(const Record& record, JSONWriter& writer) {
    writer.beginObject();
    // Output order comes from the list, not from the input: a stylesheet read as rules, version,
    // id is written as id, version, rules. Empty members are handed over too, and the writer drops
    // them.
    std::apply([&](const auto&... field) { (writer.field(field.key, record.*field.member), ...); },
               Table<Record>::fields);
    writer.endObject();
}

// ---- merging -------------------------------------------------------------------------------------------

template <Tabled Record>
void overlay(Record& base, const Record& over);

// Merges one member. Padding {all: 4} under {top: 8} becomes {all: 4, top: 8}, because Edges has a
// list of its own, whereas a lineLimit of 2 under 3 simply becomes 3.
template <class T>
void overlayValue(T& base, const T& over) {
    if constexpr (isOptional<T>) {
        using V = typename T::value_type;
        // Since null decodes as absent, a higher layer can replace a value but cannot remove it.
        if (!over) return;
        if (base) {
            // if constexpr is required: for a type without a list, the call to overlay would not
            // compile even in a branch that is not taken.
            if constexpr (Tabled<V>) {
                overlay(*base, *over);
                return;
            } else if constexpr (std::is_same_v<V, JSONValue>) {
                // For example {"a":1,"b":{"c":1}} under {"b":{"d":2}} gives
                // {"a":1,"b":{"c":1,"d":2}}.
                base = JSONValue::deepMerge(base, over);
                return;
            }
        }
        base = over;
    } else {
        // A member that is not optional has no absent state, so the overlay replaces it even with
        // a default. Overlaying one Stylesheet on another would take the second's id, version and
        // rules outright.
        base = over;
    }
}

// Merges `over` into `base` in place.
template <Tabled Record>
void overlay(Record& base, const Record& over) {
    // No field's result depends on another's, so list order matters for JSON but not for merging.
    std::apply([&](const auto&... field) { (overlayValue(base.*field.member, over.*field.member), ...); },
               Table<Record>::fields);
}

template <Tabled Record>
Record merging(const Record& base, const Record& over) {
    Record merged = base;
    overlay(merged, over);
    return merged;
}

// Both absent: absent; one present: that one; both: the base merged with the overlay.
template <Tabled Record>
std::optional<Record> resolve(const std::optional<Record>& base, const std::optional<Record>& over) {
    std::optional<Record> merged = base;
    // The optional branch of overlayValue covers all four present-or-absent combinations, so none
    // is tested here.
    overlayValue(merged, over);
    return merged;
}

// Any field present (one that is always there counts).
template <Tabled Record>
bool anyFieldPresent(const Record& record) {
    // The fold over || stops at the first true and gives false for an empty list. It does not look
    // deeper: a nested record that is present but has nothing set still counts.
    return std::apply(
        [&](const auto&... field) {
            return (... || [&] {
                // decltype yields a const reference here, which isOptional does not match; without
                // the stripping each member would count as present.
                if constexpr (isOptional<std::remove_cvref_t<decltype(record.*field.member)>>)
                    return (record.*field.member).has_value();
                else
                    return true;
            }());
        },
        Table<Record>::fields);
}

// ---- bounds --------------------------------------------------------------------------------------------

// x when lo <= x, else lo (so NaN gives lo).
inline double atLeast(double x, double lo) { return lo <= x ? x : lo; }
// atLeast, then y when y < hi, else hi.
inline double clamp(double x, double lo, double hi) {
    // Raising to lo comes first, so a NaN has become lo before the upper test: clamp(NaN, 0, 1)
    // gives 0 and clamp(3, 0, 1) gives 1. If lo exceeds hi, the result is hi.
    double y = atLeast(x, lo);
    return y < hi ? y : hi;
}
// The lower bound is tested first, so with lo above hi a small x gives lo, unlike the double
// version. Three plain int arguments are ambiguous between the two overloads; pass std::int64_t
// values or doubles.
inline std::int64_t clamp(std::int64_t x, std::int64_t lo, std::int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

// ---- bindable numbers of a record ---------------------------------------------------------------------

template <class T>
const T* pointer(const std::optional<T>& value) {
    // Points into the optional itself, so the result is good only while that optional lives and
    // keeps its value.
    return value ? &*value : nullptr;
}

// Accepts what pointer() returns: a null entry stands for an absent number and is passed over, and
// an empty span gives false.
inline bool anyBound(std::span<const BindableNumber* const> numbers) {
    for (const BindableNumber* number : numbers)
        if (number != nullptr && number->isBound()) return true;
    return false;
}

// ---- the field lists -----------------------------------------------------------------------------------

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
    return {key, member};
}

template <>
struct Table<Edges> {
    static constexpr std::tuple fields{field("all", &Edges::all),           field("horizontal", &Edges::horizontal),
                                       field("vertical", &Edges::vertical), field("top", &Edges::top),
                                       field("bottom", &Edges::bottom),     field("leading", &Edges::leading),
                                       field("trailing", &Edges::trailing)};
};

template <>
struct Table<SizeSpec> {
    static constexpr std::tuple fields{
        field("width", &SizeSpec::width),         field("height", &SizeSpec::height),
        field("minWidth", &SizeSpec::minWidth),   field("maxWidth", &SizeSpec::maxWidth),
        field("minHeight", &SizeSpec::minHeight), field("maxHeight", &SizeSpec::maxHeight),
        field("aspect", &SizeSpec::aspect),       field("fill", &SizeSpec::fill)};
};

template <>
struct Table<FontSpec> {
    static constexpr std::tuple fields{field("step", &FontSpec::step),          field("weight", &FontSpec::weight),
                                       field("design", &FontSpec::design),      field("family", &FontSpec::family),
                                       field("mono", &FontSpec::mono),          field("tracking", &FontSpec::tracking),
                                       field("uppercase", &FontSpec::uppercase)};
};

template <>
struct Table<MotionSpec> {
    static constexpr std::tuple fields{field("token", &MotionSpec::token), field("duration", &MotionSpec::duration),
                                       field("curve", &MotionSpec::curve), field("response", &MotionSpec::response),
                                       field("damping", &MotionSpec::damping)};
};

// JSON order, which puts the trigger before the repeat mode.
template <>
struct Table<PlacementAnimation> {
    // "repeat" is the one key in these lists that differs from its member's name. Existing
    // documents depend on the key, so renaming the member must leave it as it is.
    static constexpr std::tuple fields{field("kind", &PlacementAnimation::kind),
                                       field("duration", &PlacementAnimation::duration),
                                       field("delay", &PlacementAnimation::delay),
                                       field("trigger", &PlacementAnimation::trigger),
                                       field("autoreverse", &PlacementAnimation::autoreverse),
                                       field("repeat", &PlacementAnimation::repeatMode)};
};

using Decoration = PlacementDecoration;

template <>
struct Table<Decoration::Shadow> {
    // Nested types have their own lists so that overlayValue can descend into them where they sit
    // in an optional. Without one, an overlay naming only the radius would replace the whole
    // shadow.
    static constexpr std::tuple fields{field("color", &Decoration::Shadow::color),
                                       field("radius", &Decoration::Shadow::radius), field("x", &Decoration::Shadow::x),
                                       field("y", &Decoration::Shadow::y),
                                       field("opacity", &Decoration::Shadow::opacity)};
};

template <>
struct Table<Decoration::Glow> {
    static constexpr std::tuple fields{field("color", &Decoration::Glow::color),
                                       field("radius", &Decoration::Glow::radius),
                                       field("intensity", &Decoration::Glow::intensity)};
};

template <>
struct Table<Decoration::Border> {
    static constexpr std::tuple fields{
        field("color", &Decoration::Border::color), field("width", &Decoration::Border::width),
        field("cornerRadius", &Decoration::Border::cornerRadius), field("style", &Decoration::Border::style)};
};

template <>
struct Table<Decoration::Background::Gradient> {
    static constexpr std::tuple fields{field("from", &Decoration::Background::Gradient::from),
                                       field("to", &Decoration::Background::Gradient::to),
                                       field("angle", &Decoration::Background::Gradient::angle)};
};

template <>
struct Table<Decoration::Background> {
    static constexpr std::tuple fields{field("color", &Decoration::Background::color),
                                       field("gradient", &Decoration::Background::gradient),
                                       field("material", &Decoration::Background::material),
                                       field("cornerRadius", &Decoration::Background::cornerRadius),
                                       field("padding", &Decoration::Background::padding)};
};

template <>
struct Table<Decoration::Clip> {
    static constexpr std::tuple fields{field("shape", &Decoration::Clip::shape),
                                       field("cornerRadius", &Decoration::Clip::cornerRadius)};
};

template <>
struct Table<Decoration::Ripple> {
    static constexpr std::tuple fields{
        field("count", &Decoration::Ripple::count),       field("spacing", &Decoration::Ripple::spacing),
        field("color", &Decoration::Ripple::color),       field("width", &Decoration::Ripple::width),
        field("duration", &Decoration::Ripple::duration), field("emitRate", &Decoration::Ripple::emitRate),
        field("fade", &Decoration::Ripple::fade),         field("shape", &Decoration::Ripple::shape),
        field("trigger", &Decoration::Ripple::trigger)};
};

template <>
struct Table<Decoration> {
    static constexpr std::tuple fields{
        field("shadow", &Decoration::shadow), field("glow", &Decoration::glow),
        field("border", &Decoration::border), field("background", &Decoration::background),
        field("clip", &Decoration::clip),     field("ripple", &Decoration::ripple),
        field("inset", &Decoration::inset)};
};

template <>
struct Table<PlacementTransform> {
    static constexpr std::tuple fields{field("rotate", &PlacementTransform::rotate),
                                       field("scale", &PlacementTransform::scale),
                                       field("scaleX", &PlacementTransform::scaleX),
                                       field("scaleY", &PlacementTransform::scaleY),
                                       field("flipH", &PlacementTransform::flipH),
                                       field("flipV", &PlacementTransform::flipV),
                                       field("translateX", &PlacementTransform::translateX),
                                       field("translateY", &PlacementTransform::translateY),
                                       field("skewX", &PlacementTransform::skewX),
                                       field("skewY", &PlacementTransform::skewY),
                                       field("opacity", &PlacementTransform::opacity),
                                       field("anchor", &PlacementTransform::anchor),
                                       field("blur", &PlacementTransform::blur),
                                       field("zIndex", &PlacementTransform::zIndex)};
};

template <>
struct Table<StyleBlock> {
    // The resolver stacks rules through this list, so a later rule could not override a member
    // left out of it.
    static constexpr std::tuple fields{
        field("padding", &StyleBlock::padding),           field("size", &StyleBlock::size),
        field("spacing", &StyleBlock::spacing),           field("lineLimit", &StyleBlock::lineLimit),
        field("opacity", &StyleBlock::opacity),           field("font", &StyleBlock::font),
        field("foreground", &StyleBlock::foreground),     field("alignment", &StyleBlock::alignment),
        field("cornerRadius", &StyleBlock::cornerRadius), field("hidden", &StyleBlock::hidden),
        field("display", &StyleBlock::display),           field("motion", &StyleBlock::motion),
        field("decoration", &StyleBlock::decoration),     field("transform", &StyleBlock::transform),
        field("animation", &StyleBlock::animation),       field("decor", &StyleBlock::decor)};
};

template <>
struct Table<StyleCondition> {
    static constexpr std::tuple fields{
        field("minWidth", &StyleCondition::minWidth), field("maxWidth", &StyleCondition::maxWidth),
        field("colorScheme", &StyleCondition::colorScheme), field("dynamicType", &StyleCondition::dynamicType),
        field("idiomClass", &StyleCondition::idiomClass)};
};

template <>
struct Table<StyleRule> {
    // select and style are plain members, so a rule without either fails with keyNotFound at the
    // rule's path, such as rules.0; when is optional.
    static constexpr std::tuple fields{field("select", &StyleRule::select), field("when", &StyleRule::when),
                                       field("style", &StyleRule::style)};
};

template <>
struct Table<Stylesheet> {
    // All three are plain members and so required: the default version of 1 does not stand in for
    // a missing key.
    static constexpr std::tuple fields{field("id", &Stylesheet::id), field("version", &Stylesheet::version),
                                       field("rules", &Stylesheet::rules)};
};

}  // namespace VeltraneKernel::StyleFields
