#pragma once
// Resuming an episode when the car's audio comes back after playback through CarPlay stopped for an
// interruption or because the car's output went away. The player hands every audio event with the
// time on its own monotonic scale (seconds) to the tracker, which answers what to do; the settings
// hold the switch and the window within which a resume is still wanted. The tracker is one caller's
// mutable value (no lock).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Playback/AudioType.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

struct CarAudioResumeSettings {
    static constexpr double defaultWindowSeconds = 1800;
    static constexpr double defaultWindowMinutes = 30;
    static constexpr ClosedRange windowRange{60, 14400};

    bool enabled;
    double windowSeconds;

    // The window clamped (clampedWindow).
    CarAudioResumeSettings(bool enabled, double windowSeconds)
        : enabled(enabled), windowSeconds(clampedWindow(windowSeconds)) {}
    // From a rule: on only when the rule says true; the window from minutes (30 when absent), clamped.
    static CarAudioResumeSettings fromRule(std::optional<bool> ruleEnabled, std::optional<double> windowMinutes);

    // On, 1800 s.
    static CarAudioResumeSettings shippedDefault() { return {true, defaultWindowSeconds}; }
    // Off, 1800 s.
    static CarAudioResumeSettings off() { return {false, defaultWindowSeconds}; }

    // Infinite or NaN: 1800; otherwise at most 14400, then at least 60.
    static double clampedWindow(double seconds);

    bool operator==(const CarAudioResumeSettings&) const = default;

    // Both keys required with their types; the window read is used as it stands (no clamp).
    static CarAudioResumeSettings decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

class CarAudioResumeTracker {
public:
    // A CarPlay disconnection this recent (seconds) explains a lost car output: no resume is armed.
    static constexpr double disconnectGrace = 15;
    // How long an open interruption stays armed before a car route signal may probe a resume.
    static constexpr double probeGrace = 5;

    enum class Mechanism { interruption, outputLost };
    static constexpr auto mechanismTexts = VeltraneKernel::enumTable<Mechanism>(
        "Mechanism", {{Mechanism::interruption, "interruption"}, {Mechanism::outputLost, "outputLost"}});
    friend constexpr decltype(mechanismTexts)& rawTextTable(Mechanism) { return mechanismTexts; }

    // A pending resume.
    struct Armed {
        double at;               // when it was armed
        Mechanism mechanism;     // how playback stopped
        bool interruptionOpen;   // an interruption began and has not ended
        bool carOutputPresent;   // the car's output was current at the last event that told
        double windowSeconds;    // the settings' window when armed; expiry uses this copy
        bool operator==(const Armed&) const = default;
    };

    // The events, one type each.
    struct InterruptionBegan {
        bool wasPlaying;
        PlaybackRoute route;
        bool callActive;
    };
    struct InterruptionEnded {
        PlaybackRoute route;
        bool callActive;
    };
    struct OutputLost {
        PlaybackRoute previous;
        PlaybackRoute current;
        bool wasPlaying;
    };
    struct RouteChanged {
        PlaybackRoute current;
    };
    struct CarRouteSignal {
        PlaybackRoute current;
    };
    struct UserPlay {};
    struct UserPause {};
    struct ItemChanged {};
    struct CarPlayDisconnected {};
    using Event = std::variant<InterruptionBegan, InterruptionEnded, OutputLost, RouteChanged, CarRouteSignal,
                               UserPlay, UserPause, ItemChanged, CarPlayDisconnected>;

    // The answer to one event: armed (with the mechanism), waiting or disarmed (with a fixed reason),
    // resume or probe (with the pending record as it stood), or none.
    class Decision {
    public:
        enum class Kind { armed, waiting, disarmed, resume, probe, none };

        static Decision armed(Mechanism mechanism) { return Decision(Kind::armed, mechanism, {}, {}); }
        static Decision waiting(std::string reason) { return Decision(Kind::waiting, {}, std::move(reason), {}); }
        static Decision disarmed(std::string reason) { return Decision(Kind::disarmed, {}, std::move(reason), {}); }
        static Decision resume(Armed record) { return Decision(Kind::resume, {}, {}, record); }
        static Decision probe(Armed record) { return Decision(Kind::probe, {}, {}, record); }
        static Decision none() { return Decision(Kind::none, {}, {}, {}); }

        Kind kind() const { return kind_; }
        // For armed.
        std::optional<Mechanism> mechanism() const { return mechanism_; }
        // For waiting and disarmed; empty otherwise.
        const std::string& reason() const { return reason_; }
        // For resume and probe.
        const std::optional<Armed>& record() const { return record_; }

        bool operator==(const Decision&) const = default;

    private:
        Decision(Kind kind, std::optional<Mechanism> mechanism, std::string reason, std::optional<Armed> record)
            : kind_(kind), mechanism_(mechanism), reason_(std::move(reason)), record_(record) {}
        Kind kind_;
        std::optional<Mechanism> mechanism_;
        std::string reason_;
        std::optional<Armed> record_;
    };

    // Nothing armed, no disconnection seen.
    CarAudioResumeTracker() = default;

    const std::optional<Armed>& armed() const { return armed_; }
    // The time of the last CarPlay disconnection handled inside the window; never cleared.
    std::optional<double> disconnectedAt() const { return disconnectedAt_; }

    // Brings back a pending resume the caller kept.
    void restore(const Armed& record) { armed_ = record; }

    // First expiry: a pending resume older than its window (strictly) is dropped, and every event
    // but interruptionBegan and outputLost then answers disarmed("window expired") with no other
    // effect. Then the event itself updates the state and gives the decision.
    Decision handle(const Event& event, double now, const CarAudioResumeSettings& settings);

    bool operator==(const CarAudioResumeTracker&) const = default;

private:
    std::optional<Armed> armed_;
    std::optional<double> disconnectedAt_;

    Decision clear(std::string_view reason);
    Decision resumeNow();
    Decision afterRouteChange();
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::CarAudioResumeTracker::Mechanism>
    : VeltraneModels::RawTextHash<VeltraneModels::CarAudioResumeTracker::Mechanism> {};
