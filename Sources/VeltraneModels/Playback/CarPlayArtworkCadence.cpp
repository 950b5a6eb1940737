/*
 * Decides which update cadence applies to the CarPlay artwork and whether a new frame is due under
 * it. resolve picks the cadence, shouldPublish weighs the last frame against the next, and
 * retryDelay gives the wait for a frame that was held back. Both use the same comparison, so they
 * agree on what changed. No state is kept here: the caller brings the last frame and the time
 * since it.
 */
#include "VeltraneModels/Playback/CarPlayArtworkCadence.h"

#include <cmath>

#include "VeltraneKernel/JSON/LenientJSON.h"

namespace VeltraneModels {

std::string_view title(CarPlayArtworkUpdatesDefault choice) {
    switch (choice) {
        case CarPlayArtworkUpdatesDefault::automatic: return "Automatic";
        case CarPlayArtworkUpdatesDefault::smart: return "Smart";
        case CarPlayArtworkUpdatesDefault::chapters: return "Chapter changes only";
        case CarPlayArtworkUpdatesDefault::never: return "Never";
        case CarPlayArtworkUpdatesDefault::interval: return "On a timer";
    }
    // Reached only by a value outside the enumerators; with no default above, a compiler can point
    // out a choice that lacks a title.
    return {};
}

std::optional<CarPlayArtworkUpdates> pinned(CarPlayArtworkUpdatesDefault choice) {
    switch (choice) {
        // No pin, so resolve goes on to the baseline and then the fallback.
        case CarPlayArtworkUpdatesDefault::automatic: return std::nullopt;
        case CarPlayArtworkUpdatesDefault::smart: return CarPlayArtworkUpdates::smart;
        case CarPlayArtworkUpdatesDefault::chapters: return CarPlayArtworkUpdates::chapters;
        case CarPlayArtworkUpdatesDefault::never: return CarPlayArtworkUpdates::never;
        case CarPlayArtworkUpdatesDefault::interval: return CarPlayArtworkUpdates::interval;
    }
    return std::nullopt;
}

namespace Policy = CarPlayArtworkCadencePolicy;

// ---- cadence and settings -----------------------------------------------------------------------------

CarPlayArtworkCadence::CarPlayArtworkCadence(CarPlayArtworkUpdates mode, double seconds)
    : mode(mode), seconds(Policy::clampedInterval(seconds)) {}

// An absent or unknown mode gives no cadence, whatever the seconds say. With a known mode, absent
// seconds take the default and given ones are clamped by the constructor.
std::optional<CarPlayArtworkCadence> CarPlayArtworkCadence::fromRaw(std::optional<std::string_view> raw,
                                                                     std::optional<double> seconds) {
    if (!raw) return std::nullopt;
    const auto mode = carPlayArtworkUpdatesTexts.fromRawValue(*raw);
    if (!mode) return std::nullopt;
    return CarPlayArtworkCadence(*mode, seconds.value_or(Policy::defaultIntervalSeconds));
}

CarPlayArtworkCadence CarPlayArtworkCadence::smart() {
    return {CarPlayArtworkUpdates::smart, Policy::defaultIntervalSeconds};
}

CarPlayArtworkCadence CarPlayArtworkCadence::decode(const VeltraneKernel::JSONNode& node) {
    CarPlayArtworkCadence cadence(node.decode<CarPlayArtworkUpdates>("mode"), Policy::defaultIntervalSeconds);
    // Assigned after construction, past the constructor's clamp: the value read is kept as it
    // stands.
    cadence.seconds = node.decode<double>("seconds");
    return cadence;
}

void CarPlayArtworkCadence::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject().field("mode", mode).field("seconds", seconds).endObject();
}

CarPlayArtworkSettings::CarPlayArtworkSettings(CarPlayArtworkUpdatesDefault updates, double seconds)
    : updates(updates), seconds(Policy::clampedInterval(seconds)) {}

CarPlayArtworkSettings CarPlayArtworkSettings::defaults() {
    return {CarPlayArtworkUpdatesDefault::automatic, Policy::defaultIntervalSeconds};
}

std::optional<CarPlayArtworkCadence> CarPlayArtworkSettings::pinned() const {
    // Qualified because this member hides the free function of the same name.
    if (const auto mode = VeltraneModels::pinned(updates)) return CarPlayArtworkCadence(*mode, seconds);
    return std::nullopt;
}

// More forgiving than the cadence's decode: a missing or unknown choice stays automatic, seconds
// that yield no number keep the default, and the constructor clamps the result.
CarPlayArtworkSettings CarPlayArtworkSettings::decode(const VeltraneKernel::JSONNode& node) {
    const auto& object = node.object();
    auto updates = CarPlayArtworkUpdatesDefault::automatic;
    if (const std::string* text = VeltraneKernel::LenientJSON::string(object, "updates"))
        updates = carPlayArtworkUpdatesDefaultTexts.fromRawValue(*text).value_or(updates);
    double seconds = Policy::defaultIntervalSeconds;
    if (const VeltraneKernel::JSONValue* value = VeltraneKernel::LenientJSON::member(object, "seconds"))
        seconds = value->doubleValue().value_or(seconds);
    return {updates, seconds};
}

void CarPlayArtworkSettings::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject().field("updates", updates).field("seconds", seconds).endObject();
}

// ---- policy ---------------------------------------------------------------------------------------------

namespace CarPlayArtworkCadencePolicy {

namespace {

// Keeps the division and logarithm below on a finite positive length: zero, negative, infinite and
// NaN durations take the assumed one.
double usableDuration(double duration) {
    return std::isfinite(duration) && duration > 0 ? duration : assumedDuration;
}

// Every delay is at least half a second (NaN included).
double delay(double seconds) { return seconds > 0.5 ? seconds : 0.5; }

// What the two frames and the time between them say.
struct Comparison {
    bool identical;
    bool chapterChanged;
    bool detailChanged;
    bool jump;  // a change of fraction that playback does not explain
};

Comparison compare(const Frame& last, const Frame& next, double secondsSinceLast, double duration, double rate) {
    Comparison c{};
    // Optionals compare equal when both are absent or both hold the same text.
    c.chapterChanged = last.chapterID != next.chapterID;
    c.detailChanged = last.detail != next.detail;
    c.identical = last.fraction == next.fraction && !c.chapterChanged && !c.detailChanged;
    const double elapsed = secondsSinceLast > 0 ? secondsSinceLast : 0;
    const double r = std::isfinite(rate) && rate > 0 ? rate : 0;
    // At rate 0 playback explains nothing, also over an infinite time.
    const double explained = r == 0 ? 0 : elapsed * r / usableDuration(duration);
    // Sets the movement against what playing explains: 36 s at rate 1 in a duration of 3600
    // explain 0.01, so going from 0.20 to 0.21 leaves nothing, while going to 0.50 leaves 0.29.
    // The absolute value lets a move backwards count too.
    c.jump = std::fabs((next.fraction - last.fraction) - explained) >= smartJump;
    return c;
}

}  // namespace

CarPlayArtworkCadence fallback() { return CarPlayArtworkCadence::smart(); }

double clampedInterval(double seconds) {
    // Tested first, since clamping would turn an infinity into an end of the range instead of the
    // default.
    if (!std::isfinite(seconds)) return defaultIntervalSeconds;
    return intervalRange.clamped(seconds);
}

CarPlayArtworkCadence resolve(const std::optional<CarPlayArtworkCadence>& ruleChoice,
                              const CarPlayArtworkSettings& setting,
                              const std::optional<CarPlayArtworkCadence>& baselineChoice) {
    if (ruleChoice) return *ruleChoice;
    if (auto pinned = setting.pinned()) return *pinned;
    if (baselineChoice) return *baselineChoice;
    return fallback();
}

double smartFloor(double duration) {
    // The +1 keeps the logarithm from going negative. A duration of one smartLengthUnit gives
    // log2(2) = 1 times the scale, three units give log2(4) = 2 times.
    return std::max(smartMinimumFloor, smartFloorScale * std::log2(usableDuration(duration) / smartLengthUnit + 1));
}

double smartThreshold(double secondsSinceLast) {
    if (!std::isfinite(secondsSinceLast)) return smartMinimumStep;
    // 60 s give one smartStepSlope and 180 s give two; at 0 s the logarithm is 0 and the minimum
    // step decides.
    return std::max(smartMinimumStep, smartStepSlope * std::log2(std::max(secondsSinceLast, 0.0) / 60 + 1));
}

bool shouldPublish(const CarPlayArtworkCadence& cadence, const Frame& last, const Frame& next, double secondsSinceLast,
                   double duration, double rate) {
    const Comparison c = compare(last, next, secondsSinceLast, duration, rate);
    // Comes before the mode, so an interval that has run out does not publish an unchanged frame
    // again.
    if (c.identical) return false;
    switch (cadence.mode) {
        case CarPlayArtworkUpdates::never: return false;
        case CarPlayArtworkUpdates::interval: return secondsSinceLast >= cadence.seconds;
        case CarPlayArtworkUpdates::chapters: return c.chapterChanged && secondsSinceLast >= eventFloor;
        case CarPlayArtworkUpdates::smart:
            // A jump or a new chapter needs only eventFloor, not the floor based on length. If it
            // comes too early, the ordinary checks below still apply.
            if ((c.jump || c.chapterChanged) && secondsSinceLast >= eventFloor) return true;
            if (secondsSinceLast < smartFloor(duration)) return false;
            if (std::fabs(next.fraction - last.fraction) >= smartThreshold(secondsSinceLast)) return true;
            return c.detailChanged;
    }
    return false;
}

// Does not test whether the frame is due now; nullopt means that time alone will not make it due.
// With an interval of 30 s, 12 s elapsed give 18, and 29.8 s leave about 0.2, which delay raises
// to 0.5.
std::optional<double> retryDelay(const CarPlayArtworkCadence& cadence, const Frame& last, const Frame& next,
                                 double secondsSinceLast, double duration, double rate) {
    const Comparison c = compare(last, next, secondsSinceLast, duration, rate);
    if (c.identical) return std::nullopt;
    switch (cadence.mode) {
        case CarPlayArtworkUpdates::never: return std::nullopt;
        case CarPlayArtworkUpdates::interval: return delay(cadence.seconds - secondsSinceLast);
        case CarPlayArtworkUpdates::chapters:
            if (!c.chapterChanged) return std::nullopt;
            return delay(eventFloor - secondsSinceLast);
        case CarPlayArtworkUpdates::smart: {
            if (c.chapterChanged || c.jump) return delay(eventFloor - secondsSinceLast);
            const double floor = smartFloor(duration);
            if (secondsSinceLast < floor) return delay(floor - secondsSinceLast);
            // Past the floor, what is missing is movement or a new detail, not time.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace CarPlayArtworkCadencePolicy

}  // namespace VeltraneModels
