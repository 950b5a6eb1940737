#pragma once
// The decoration of a placed element: shadow, glow, border, background, clip, ripple and inset, every
// field optional. Records carry colours, materials and lengths as written; the resolved values give
// the drawing side its defaults and bounds.

#include <cstdint>
#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Style/BindableNumber.h"
#include "VeltraneKernel/Style/PlacementAnimation.h"

namespace VeltraneKernel {

struct PlacementDecoration {
    struct Shadow {
        std::optional<std::string> color{};
        std::optional<BindableNumber> radius{};
        std::optional<BindableNumber> x{};
        std::optional<BindableNumber> y{};
        std::optional<BindableNumber> opacity{};

        bool operator==(const Shadow&) const = default;
        Shadow merging(const Shadow& overlay) const;
        static Shadow decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    struct Glow {
        std::optional<std::string> color{};
        std::optional<BindableNumber> radius{};
        std::optional<BindableNumber> intensity{};

        bool operator==(const Glow&) const = default;
        // 0.6 when absent; within 0...1, NaN gives 0.
        double resolvedIntensity(const SignalSource* signals = nullptr) const;
        Glow merging(const Glow& overlay) const;
        static Glow decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    struct Border {
        enum class Style { solid, dashed, dotted };
        static constexpr auto styleTexts =
            enumTable<Style>("Style", {{Style::solid, "solid"}, {Style::dashed, "dashed"}, {Style::dotted, "dotted"}});
        friend constexpr decltype(styleTexts)& rawTextTable(Style) { return styleTexts; }

        std::optional<std::string> color{};
        std::optional<BindableNumber> width{};
        std::optional<double> cornerRadius{};
        std::optional<Style> style{};

        bool operator==(const Border&) const = default;
        // 1 when absent; at least 0, NaN gives 0.
        double resolvedWidth(const SignalSource* signals = nullptr) const;
        Style resolvedStyle() const { return style.value_or(Style::solid); }
        Border merging(const Border& overlay) const;
        static Border decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    struct Background {
        struct Gradient {
            std::string from;
            std::string to;
            std::optional<double> angle{};

            bool operator==(const Gradient&) const = default;
            Gradient merging(const Gradient& overlay) const;
            // "from" and "to" required.
            static Gradient decode(const JSONNode& node);
            void encode(JSONWriter& writer) const;
        };

        std::optional<std::string> color{};
        std::optional<Gradient> gradient{};
        std::optional<std::string> material{};
        std::optional<double> cornerRadius{};
        std::optional<double> padding{};

        bool operator==(const Background&) const = default;
        Background merging(const Background& overlay) const;
        static Background decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    struct Clip {
        enum class Shape { none, rounded, circle, capsule };
        static constexpr auto shapeTexts = enumTable<Shape>("Shape", {{Shape::none, "none"},
                                                                      {Shape::rounded, "rounded"},
                                                                      {Shape::circle, "circle"},
                                                                      {Shape::capsule, "capsule"}});
        friend constexpr decltype(shapeTexts)& rawTextTable(Shape) { return shapeTexts; }

        std::optional<Shape> shape{};
        std::optional<double> cornerRadius{};

        bool operator==(const Clip&) const = default;
        Shape resolvedShape() const { return shape.value_or(Shape::none); }
        Clip merging(const Clip& overlay) const;
        static Clip decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    struct Ripple {
        enum class Shape { follow, circle, rounded, capsule };
        static constexpr auto shapeTexts = enumTable<Shape>("Shape", {{Shape::follow, "follow"},
                                                                      {Shape::circle, "circle"},
                                                                      {Shape::rounded, "rounded"},
                                                                      {Shape::capsule, "capsule"}});
        friend constexpr decltype(shapeTexts)& rawTextTable(Shape) { return shapeTexts; }
        using Trigger = PlacementAnimation::Trigger;

        std::optional<std::int64_t> count{};
        std::optional<double> spacing{};
        std::optional<std::string> color{};
        std::optional<BindableNumber> width{};
        std::optional<double> duration{};
        std::optional<BindableNumber> emitRate{};
        std::optional<double> fade{};
        std::optional<Shape> shape{};
        std::optional<Trigger> trigger{};

        bool operator==(const Ripple&) const = default;

        // 3 when absent; within 1...8.
        std::int64_t resolvedCount() const;
        // 18 when absent; at least 2, NaN gives 2.
        double resolvedSpacing() const;
        // 1.4 when absent; at least 0.2, NaN gives 0.2.
        double resolvedDuration() const;
        // 1 when absent; within 0...1, NaN gives 0.
        double resolvedFade() const;
        Shape resolvedShape() const { return shape.value_or(Shape::follow); }
        // The trigger; absent: `whilePlaying` for an emit rate bound to a signal other than the phase,
        // else `always`.
        Trigger resolvedTrigger() const;
        bool emits(bool isPlaying) const { return PlacementAnimation::isActive(resolvedTrigger(), isPlaying); }
        // 2 when absent; at least 0.5, NaN gives 0.5.
        double resolvedWidth(const SignalSource* signals = nullptr) const;
        // 0.6 when absent; at least 0, NaN gives 0.
        double resolvedEmitRate(const SignalSource* signals = nullptr) const;

        Ripple merging(const Ripple& overlay) const;
        static Ripple decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    std::optional<Shadow> shadow{};
    std::optional<Glow> glow{};
    std::optional<Border> border{};
    std::optional<Background> background{};
    std::optional<Clip> clip{};
    std::optional<Ripple> ripple{};
    std::optional<double> inset{};

    bool operator==(const PlacementDecoration&) const = default;

    // A shadow, glow, border, background or ripple (even empty), a visible clip shape, or a non-zero inset.
    bool isEffective() const;
    // One of the shadow's, glow's or border's numbers is bound.
    bool hasBinding() const;
    // One of those numbers moves now (see BindableNumber::needsClock); the ripple answers `emits`.
    bool needsClock(bool isPlaying) const;

    PlacementDecoration merging(const PlacementDecoration& overlay) const;
    static std::optional<PlacementDecoration> resolve(const std::optional<PlacementDecoration>& base,
                                                      const std::optional<PlacementDecoration>& overlay);

    static PlacementDecoration decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
