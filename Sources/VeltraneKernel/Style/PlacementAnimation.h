#pragma once
// An animation of a placed element: a kind, and a duration, delay, repeat mode, auto-reverse flag and
// trigger that may each be absent; the resolved values fill absent fields with per-kind defaults.

#include <cstdint>
#include <optional>
#include <variant>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Style/BindableNumber.h"

namespace VeltraneKernel {

struct PlacementAnimation {
    enum class Kind { pulse, spin, bounce, fade, zoom, wiggle, breathe };
    static constexpr auto kindTexts = enumTable<Kind>("Kind", {{Kind::pulse, "pulse"},
                                                               {Kind::spin, "spin"},
                                                               {Kind::bounce, "bounce"},
                                                               {Kind::fade, "fade"},
                                                               {Kind::zoom, "zoom"},
                                                               {Kind::wiggle, "wiggle"},
                                                               {Kind::breathe, "breathe"}});
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    enum class Trigger { appear, always, whilePlaying, onChange };
    static constexpr auto triggerTexts = enumTable<Trigger>("Trigger", {{Trigger::appear, "appear"},
                                                                        {Trigger::always, "always"},
                                                                        {Trigger::whilePlaying, "whilePlaying"},
                                                                        {Trigger::onChange, "onChange"}});
    friend constexpr decltype(triggerTexts)& rawTextTable(Trigger) { return triggerTexts; }

    // Whether an effect with this trigger runs: `whilePlaying` follows playback, the others always run.
    static bool isActive(Trigger trigger, bool isPlaying) { return trigger != Trigger::whilePlaying || isPlaying; }

    // A count of runs (unbounded, 0 and below kept) or no end. JSON: the integer, or "forever".
    struct RepeatMode {
        struct Forever {
            bool operator==(const Forever&) const = default;
        };
        std::variant<std::int64_t, Forever> value;

        static RepeatMode count(std::int64_t n) { return RepeatMode{n}; }
        static RepeatMode forever() { return RepeatMode{Forever{}}; }
        bool isForever() const { return std::holds_alternative<Forever>(value); }
        const std::int64_t* countValue() const { return std::get_if<std::int64_t>(&value); }

        bool operator==(const RepeatMode&) const = default;

        // Another text than "forever" fails as data corrupted with a fixed message; a value that is no
        // text fails as the integer read fails.
        static RepeatMode decode(const JSONNode& node);
        void encode(JSONWriter& writer) const;
    };

    // The run length used when `duration` is absent.
    static double defaultDuration(Kind kind);
    // Lower bound of a resolved duration.
    static constexpr double minimumDuration = 0.05;

    Kind kind = Kind::pulse;
    std::optional<BindableNumber> duration{};
    std::optional<double> delay{};
    std::optional<RepeatMode> repeatMode{};
    std::optional<bool> autoreverse{};
    std::optional<Trigger> trigger{};

    bool operator==(const PlacementAnimation&) const = default;

    Trigger resolvedTrigger() const { return trigger.value_or(Trigger::appear); }
    // The duration evaluated without a previous value (or the kind's default), at least 0.05.
    double resolvedDuration(const SignalSource* signals = nullptr) const;
    // Absent: forever for `always` and `whilePlaying`, one run otherwise.
    RepeatMode resolvedRepeat() const;
    // Absent: false for `spin`, true for every other kind.
    bool resolvedAutoreverse() const { return autoreverse.value_or(kind != Kind::spin); }
    // Under reduced motion only fades run.
    bool isAllowed(bool reduceMotion) const { return !reduceMotion || kind == Kind::fade; }

    PlacementAnimation merging(const PlacementAnimation& overlay) const;
    static std::optional<PlacementAnimation> resolve(const std::optional<PlacementAnimation>& base,
                                                     const std::optional<PlacementAnimation>& overlay);

    // "kind" required; "duration", "delay", "trigger", "autoreverse" and "repeat" may be missing or null.
    static PlacementAnimation decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel
