#pragma once
// A style number that is a constant or follows a named signal through a range, an easing curve, an
// inversion and optional smoothing. JSON: a bare number, or {"bind", "min", "max", "curve",
// "smoothing", "invert"}.

#include <concepts>
#include <optional>
#include <span>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Style/SignalSource.h"

namespace VeltraneKernel {

struct BindableNumber {
    enum class Curve { linear, ease, exp };
    static constexpr auto curveTexts =
        enumTable<Curve>("Curve", {{Curve::linear, "linear"}, {Curve::ease, "ease"}, {Curve::exp, "exp"}});
    friend constexpr decltype(curveTexts)& rawTextTable(Curve) { return curveTexts; }

    double constant = 0;
    std::optional<std::string> bind{};
    std::optional<double> min{};
    std::optional<double> max{};
    std::optional<Curve> curve{};
    std::optional<double> smoothing{};
    std::optional<bool> invert{};

    // An unbound constant.
    BindableNumber(double value) : constant(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) BindableNumber(I value) : constant(static_cast<double>(value)) {}
    // Bound to a signal; the constant is `min`.
    BindableNumber(std::string bind, double min, double max, std::optional<Curve> curve = std::nullopt,
                   std::optional<double> smoothing = std::nullopt, std::optional<bool> invert = std::nullopt)
        : constant(min),
          bind(std::move(bind)),
          min(min),
          max(max),
          curve(curve),
          smoothing(smoothing),
          invert(invert) {}

    bool operator==(const BindableNumber&) const = default;

    bool isBound() const { return bind.has_value(); }
    // Bound to the one signal that moves while playback is paused.
    bool changesWhilePaused() const { return bind && *bind == SignalName::timePhase; }

    // Whether one of the numbers is bound and moves now: while playing, or always when bound to the
    // phase signal. Absent elements are passed over.
    static bool needsClock(std::span<const std::optional<BindableNumber>> numbers, bool isPlaying);
    static bool needsClock(std::span<const BindableNumber* const> numbers, bool isPlaying);

    // The number now: the constant when unbound; `min` (0 when absent) without a signal value; else
    // the signal value clamped to 0...1, inverted, eased, mapped onto min...max and, with a previous
    // value and a positive smoothing, moved only part of the way from it.
    double value(const SignalSource* signals = nullptr, std::optional<double> previous = std::nullopt) const;

    // A copy with the constant, and `min` and `max` where present, held within lo...hi (NaN gives lo).
    BindableNumber clamped(double lo, double hi) const;

    static BindableNumber decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
