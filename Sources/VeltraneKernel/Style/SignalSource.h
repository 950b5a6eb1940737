#pragma once
// Live values that style numbers follow, and the names of the signals the kit knows.

#include <array>
#include <optional>
#include <string_view>

namespace VeltraneKernel {

namespace SignalName {
inline constexpr std::string_view timePhase = "time.phase";
inline constexpr std::string_view audioLevel = "audio.level";
inline constexpr std::string_view audioPeak = "audio.peak";
inline constexpr std::string_view audioBass = "audio.bass";
inline constexpr std::string_view audioMid = "audio.mid";
inline constexpr std::string_view audioTreble = "audio.treble";
inline constexpr std::string_view audioBeat = "audio.beat";
inline constexpr std::string_view audioBand0 = "audio.band0";
inline constexpr std::string_view audioBand1 = "audio.band1";
inline constexpr std::string_view audioBand2 = "audio.band2";
inline constexpr std::string_view audioBand3 = "audio.band3";
inline constexpr std::string_view audioBand4 = "audio.band4";
inline constexpr std::array<std::string_view, 5> audioBands{audioBand0, audioBand1, audioBand2, audioBand3, audioBand4};
inline constexpr std::string_view playerProgress = "player.progress";
}  // namespace SignalName

// Implemented by the caller. Evaluation asks only for values; whoever drives the refresh loop uses
// the interval and the subscription calls.
class SignalSource {
public:
    virtual ~SignalSource() = default;

    // The current value of the named signal, or nullopt when the source has none. Any name may be asked.
    virtual std::optional<double> signalValue(std::string_view name) const = 0;
    // Seconds between refreshes the source asks of its consumer.
    virtual double refreshInterval() const { return 1.0 / 60.0; }
    virtual void subscribe() {}
    virtual void unsubscribe() {}
};

}  // namespace VeltraneKernel
