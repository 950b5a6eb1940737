#pragma once
// Whether playback resumes when an audio interruption ends: only after brief ones (a call the person
// answered may last longer), always, or never, as the person chose.

#include <optional>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

// Read strictly: a text naming no mode fails.
enum class InterruptionResumeMode { shortOnly, always, never };
inline constexpr auto interruptionResumeModeTexts = VeltraneKernel::enumTable<InterruptionResumeMode>(
    "InterruptionResumeMode", {{InterruptionResumeMode::shortOnly, "shortOnly"},
                               {InterruptionResumeMode::always, "always"},
                               {InterruptionResumeMode::never, "never"}});
constexpr decltype(interruptionResumeModeTexts)& rawTextTable(InterruptionResumeMode) {
    return interruptionResumeModeTexts;
}
inline constexpr auto allInterruptionResumeModes = interruptionResumeModeTexts.cases();

// Fixed English texts, not looked up.
std::string_view title(InterruptionResumeMode mode);
std::string_view subtitle(InterruptionResumeMode mode);

namespace InterruptionResumePolicy {

inline constexpr InterruptionResumeMode defaultMode = InterruptionResumeMode::shortOnly;
inline constexpr double defaultMaxSeconds = 20;
inline constexpr double answeredCallMaxSeconds = 600;

// False unless the platform says resume and something was playing. Then always: true; never: false;
// shortOnly: true for a measured interruption of at most `maxSeconds`, or of at most
// max(600, maxSeconds) when it was a call the person answered.
bool shouldResume(InterruptionResumeMode mode, double maxSeconds, bool systemSaysResume, bool wasPlaying,
                  std::optional<double> elapsed, bool answeredCall);

}  // namespace InterruptionResumePolicy

struct InterruptionResumeSettings {
    static constexpr std::string_view preferenceKey = "interruptionResume";

    InterruptionResumeMode mode;
    double maxSeconds;

    // A negative or NaN maxSeconds becomes 0.
    InterruptionResumeSettings(InterruptionResumeMode mode, double maxSeconds)
        : mode(mode), maxSeconds(maxSeconds >= 0 ? maxSeconds : 0) {}
    // shortOnly, 20 s.
    static InterruptionResumeSettings defaults() {
        return {InterruptionResumePolicy::defaultMode, InterruptionResumePolicy::defaultMaxSeconds};
    }

    bool operator==(const InterruptionResumeSettings&) const = default;

    // Both keys required, the mode naming a mode; the number read is used as it stands.
    static InterruptionResumeSettings decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::InterruptionResumeMode>
    : VeltraneModels::RawTextHash<VeltraneModels::InterruptionResumeMode> {};
