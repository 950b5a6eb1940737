#pragma once
// How often the now-playing picture in the car is replaced: the update mode and interval chosen from
// a rule, the person's setting or a baseline rule, and for each candidate frame whether to publish it
// now and, if not, how long to wait before asking again. Pure functions of what the caller passes
// (seconds since the last publish, the episode's duration and the playback rate).

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

enum class CarPlayArtworkUpdates { smart, chapters, never, interval };
inline constexpr auto carPlayArtworkUpdatesTexts = VeltraneKernel::enumTable<CarPlayArtworkUpdates>(
    "CarPlayArtworkUpdates", {{CarPlayArtworkUpdates::smart, "smart"},
                              {CarPlayArtworkUpdates::chapters, "chapters"},
                              {CarPlayArtworkUpdates::never, "never"},
                              {CarPlayArtworkUpdates::interval, "interval"}});
constexpr decltype(carPlayArtworkUpdatesTexts)& rawTextTable(CarPlayArtworkUpdates) {
    return carPlayArtworkUpdatesTexts;
}

// The person's choice: automatic, or one mode pinned.
enum class CarPlayArtworkUpdatesDefault { automatic, smart, chapters, never, interval };
inline constexpr auto carPlayArtworkUpdatesDefaultTexts = VeltraneKernel::enumTable<CarPlayArtworkUpdatesDefault>(
    "CarPlayArtworkUpdatesDefault", {{CarPlayArtworkUpdatesDefault::automatic, "automatic"},
                                     {CarPlayArtworkUpdatesDefault::smart, "smart"},
                                     {CarPlayArtworkUpdatesDefault::chapters, "chapters"},
                                     {CarPlayArtworkUpdatesDefault::never, "never"},
                                     {CarPlayArtworkUpdatesDefault::interval, "interval"}});
constexpr decltype(carPlayArtworkUpdatesDefaultTexts)& rawTextTable(CarPlayArtworkUpdatesDefault) {
    return carPlayArtworkUpdatesDefaultTexts;
}
inline constexpr auto allCarPlayArtworkUpdatesDefaults = carPlayArtworkUpdatesDefaultTexts.cases();

// "Automatic", "Smart", "Chapter changes only", "Never", "On a timer" (fixed English).
std::string_view title(CarPlayArtworkUpdatesDefault choice);
// The mode the choice pins; none for automatic.
std::optional<CarPlayArtworkUpdates> pinned(CarPlayArtworkUpdatesDefault choice);

struct CarPlayArtworkCadence {
    CarPlayArtworkUpdates mode;
    double seconds;  // the interval of interval mode

    // Seconds clamped (CarPlayArtworkCadencePolicy::clampedInterval).
    CarPlayArtworkCadence(CarPlayArtworkUpdates mode, double seconds);
    // None when the text is absent or names no mode; else the mode with the seconds (60 when
    // absent), clamped.
    static std::optional<CarPlayArtworkCadence> fromRaw(std::optional<std::string_view> raw,
                                                        std::optional<double> seconds);
    // smart, 60 s.
    static CarPlayArtworkCadence smart();

    bool operator==(const CarPlayArtworkCadence&) const = default;

    // Both keys required, the mode naming a mode; the seconds read are not clamped.
    static CarPlayArtworkCadence decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct CarPlayArtworkSettings {
    static constexpr std::string_view preferenceKey = "carPlayArtworkUpdates";

    CarPlayArtworkUpdatesDefault updates;
    double seconds;

    // Seconds clamped.
    CarPlayArtworkSettings(CarPlayArtworkUpdatesDefault updates, double seconds);
    // automatic, 60 s.
    static CarPlayArtworkSettings defaults();

    // None for automatic; else the pinned mode with the clamped seconds.
    std::optional<CarPlayArtworkCadence> pinned() const;

    bool operator==(const CarPlayArtworkSettings&) const = default;

    // Lenient: "updates" missing, null, not text or naming no choice reads as automatic; "seconds"
    // missing, null or not a number as 60; the seconds are then clamped. Only a value that is not an
    // object fails (type mismatch).
    static CarPlayArtworkSettings decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

namespace CarPlayArtworkCadencePolicy {

// A candidate picture: where playback is (fraction of the episode, 0 to 1), the chapter the picture
// belongs to and its detail line.
struct Frame {
    double fraction;
    std::optional<std::string> chapterID = std::nullopt;
    std::optional<std::string> detail = std::nullopt;
    bool operator==(const Frame&) const = default;
};

inline constexpr double defaultIntervalSeconds = 60;
inline constexpr ClosedRange intervalRange{10, 3600};
inline constexpr double smartMinimumFloor = 60;  // lowest smart floor, seconds
inline constexpr double smartFloorScale = 60;    // seconds per doubling of the length
inline constexpr double smartLengthUnit = 300;   // episode length unit, seconds
inline constexpr double smartMinimumStep = 0.01;  // lowest progress step (fraction)
inline constexpr double smartStepSlope = 0.01;    // progress step per doubling of time
inline constexpr double smartJump = 0.1;          // unexplained fraction change that is a seek
inline constexpr double eventFloor = 5;           // least seconds between publishes for events
inline constexpr double assumedDuration = 3600;   // for a duration that is not finite and above 0
// The cadence when nothing else decides: smart, 60 s.
CarPlayArtworkCadence fallback();

// Infinite or NaN: 60; otherwise at least 10, then at most 3600.
double clampedInterval(double seconds);

// First of: the rule's choice as it is, the setting's pinned cadence, the baseline's choice as it is,
// the fallback.
CarPlayArtworkCadence resolve(const std::optional<CarPlayArtworkCadence>& ruleChoice,
                              const CarPlayArtworkSettings& setting,
                              const std::optional<CarPlayArtworkCadence>& baselineChoice);

// Seconds that must pass before a plain progress update: max(60, 60 × log2(D / 300 + 1)).
double smartFloor(double duration);
// The fraction change a progress update needs after s seconds: max(0.01, 0.01 × log2(max(s, 0) / 60
// + 1)); 0.01 for an s that is not finite.
double smartThreshold(double secondsSinceLast);

// Whether to publish `next` now, `last` being the frame published `secondsSinceLast` ago. Identical
// frames never are.
bool shouldPublish(const CarPlayArtworkCadence& cadence, const Frame& last, const Frame& next, double secondsSinceLast,
                   double duration, double rate);
// For a frame turned down: the seconds to wait before asking again (at least 0.5), or none when only
// further progress or a change of detail can make it publishable.
std::optional<double> retryDelay(const CarPlayArtworkCadence& cadence, const Frame& last, const Frame& next,
                                 double secondsSinceLast, double duration, double rate);

}  // namespace CarPlayArtworkCadencePolicy

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::CarPlayArtworkUpdates> : VeltraneModels::RawTextHash<VeltraneModels::CarPlayArtworkUpdates> {
};
template <>
struct std::hash<VeltraneModels::CarPlayArtworkUpdatesDefault>
    : VeltraneModels::RawTextHash<VeltraneModels::CarPlayArtworkUpdatesDefault> {};
