#pragma once
// The small values a style block is made of: lengths (points or a token resolved later), insets,
// size constraints, font and motion settings. Every field of the records may be absent; `merging`
// takes the overlay's field where it has one, else the base's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneKernel {

// Turns length token names into points; implemented by the caller.
class LengthResolving {
public:
    virtual ~LengthResolving() = default;
    virtual std::optional<double> pointsForToken(std::string_view name) const = 0;
};

// A length in points or the name of a token. JSON: a bare number or a bare string.
struct Length {
    std::variant<double, std::string> value;

    Length(double points) : value(points) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Length(I points) : value(static_cast<double>(points)) {}
    Length(std::string token) : value(std::move(token)) {}
    Length(const char* token) : value(std::string(token)) {}

    static Length points(double points) { return Length(points); }
    static Length token(std::string name) { return Length(std::move(name)); }

    bool operator==(const Length&) const = default;

    const double* pointsValue() const { return std::get_if<double>(&value); }
    const std::string* tokenName() const { return std::get_if<std::string>(&value); }

    // Points as they are; a token through the resolver, or `fallback` when it does not know the name.
    double resolved(const LengthResolving& resolver, double fallback) const;
    // Points held within lo...hi (NaN gives lo); a token unchanged.
    Length clamped(double lo, double hi) const;

    // A "." with at least one character on each side of the first one.
    static bool isWellFormedTokenName(std::string_view text);

    static Length decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

struct Edges {
    enum class Edge { top, bottom, leading, trailing };
    // Every side in order: edgeTexts.cases().
    static constexpr auto edgeTexts = enumTable<Edge>(
        "Edge",
        {{Edge::top, "top"}, {Edge::bottom, "bottom"}, {Edge::leading, "leading"}, {Edge::trailing, "trailing"}});
    friend constexpr decltype(edgeTexts)& rawTextTable(Edge) { return edgeTexts; }

    std::optional<Length> all{};
    std::optional<Length> horizontal{};
    std::optional<Length> vertical{};
    std::optional<Length> top{};
    std::optional<Length> bottom{};
    std::optional<Length> leading{};
    std::optional<Length> trailing{};

    bool operator==(const Edges&) const = default;

    // The most specific length set for the side: the side itself, then its axis, then `all`.
    std::optional<Length> length(Edge edge) const;
    Edges merging(const Edges& overlay) const;
    // Every points length held within lo...hi; tokens unchanged.
    Edges clamped(double lo, double hi) const;

    static Edges decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

struct SizeSpec {
    enum class Fill { hug, fill, remaining };
    static constexpr auto fillTexts =
        enumTable<Fill>("Fill", {{Fill::hug, "hug"}, {Fill::fill, "fill"}, {Fill::remaining, "remaining"}});
    friend constexpr decltype(fillTexts)& rawTextTable(Fill) { return fillTexts; }

    std::optional<Length> width{};
    std::optional<Length> height{};
    std::optional<Length> minWidth{};
    std::optional<Length> maxWidth{};
    std::optional<Length> minHeight{};
    std::optional<Length> maxHeight{};
    std::optional<double> aspect{};
    std::optional<Fill> fill{};

    bool operator==(const SizeSpec&) const = default;

    Fill resolvedFill() const { return fill.value_or(Fill::hug); }
    SizeSpec merging(const SizeSpec& overlay) const;
    // The six lengths' points held within lo...hi; tokens, `aspect` and `fill` unchanged.
    SizeSpec clamped(double lo, double hi) const;

    static SizeSpec decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

struct FontSpec {
    std::optional<std::int64_t> step{};
    std::optional<std::string> weight{};
    std::optional<std::string> design{};
    std::optional<std::string> family{};
    std::optional<bool> mono{};
    std::optional<double> tracking{};
    std::optional<bool> uppercase{};

    bool operator==(const FontSpec&) const = default;

    FontSpec merging(const FontSpec& overlay) const;

    static FontSpec decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

struct MotionSpec {
    enum class Curve { linear, easeIn, easeOut, easeInOut, spring };
    static constexpr auto curveTexts = enumTable<Curve>("Curve", {{Curve::linear, "linear"},
                                                                  {Curve::easeIn, "easeIn"},
                                                                  {Curve::easeOut, "easeOut"},
                                                                  {Curve::easeInOut, "easeInOut"},
                                                                  {Curve::spring, "spring"}});
    friend constexpr decltype(curveTexts)& rawTextTable(Curve) { return curveTexts; }

    std::optional<std::string> token{};
    std::optional<double> duration{};
    std::optional<Curve> curve{};
    std::optional<double> response{};
    std::optional<double> damping{};

    // The token comes last among the arguments, although it is the first field.
    MotionSpec(std::optional<double> duration = std::nullopt, std::optional<Curve> curve = std::nullopt,
               std::optional<double> response = std::nullopt, std::optional<double> damping = std::nullopt,
               std::optional<std::string> token = std::nullopt)
        : token(std::move(token)), duration(duration), curve(curve), response(response), damping(damping) {}

    bool operator==(const MotionSpec&) const = default;

    MotionSpec merging(const MotionSpec& overlay) const;

    static MotionSpec decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
