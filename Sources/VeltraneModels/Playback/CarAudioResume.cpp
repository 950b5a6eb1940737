/*
 * Decides, event by event, whether audio that stopped while playing through CarPlay should start
 * again. The tracker holds at most one armed record: an interruption or a lost output creates it,
 * and later events update it, spend it on a resume or a probe, or drop it. The caller supplies the
 * time, so all instants must come from one clock that counts seconds. The settings part turns rule
 * values and JSON into the switch and the window used when arming.
 */
#include "VeltraneModels/Playback/CarAudioResume.h"

#include <cmath>
#include <type_traits>

namespace VeltraneModels {

namespace {
constexpr bool isCar(PlaybackRoute route) { return route == PlaybackRoute::carplay; }
}  // namespace

double CarAudioResumeSettings::clampedWindow(double seconds) {
    // Infinity gets the default window too, not the upper bound, and NaN never reaches the
    // comparisons below.
    if (!std::isfinite(seconds)) return defaultWindowSeconds;
    return std::max(std::min(seconds, windowRange.upperBound), windowRange.lowerBound);
}

CarAudioResumeSettings CarAudioResumeSettings::fromRule(std::optional<bool> ruleEnabled,
                                                        std::optional<double> windowMinutes) {
    // Rules give minutes: 2.5 becomes 150 seconds. Without a switch from the rule the feature is
    // off.
    return {ruleEnabled.value_or(false), windowMinutes ? *windowMinutes * 60 : defaultWindowSeconds};
}

CarAudioResumeSettings CarAudioResumeSettings::decode(const VeltraneKernel::JSONNode& node) {
    CarAudioResumeSettings settings(node.decode<bool>("enabled"), defaultWindowSeconds);
    settings.windowSeconds = node.decode<double>("windowSeconds");
    return settings;
}

void CarAudioResumeSettings::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject().field("enabled", enabled).field("windowSeconds", windowSeconds).endObject();
}

using Decision = CarAudioResumeTracker::Decision;

Decision CarAudioResumeTracker::clear(std::string_view reason) {
    armed_.reset();
    return Decision::disarmed(std::string(reason));
}

// Needs an armed record. It is copied out before the reset destroys it, and as it is then spent,
// one arming gives at most one resume.
Decision CarAudioResumeTracker::resumeNow() {
    Armed record = *armed_;
    armed_.reset();
    record.interruptionOpen = false;
    record.carOutputPresent = true;
    return Decision::resume(record);
}

// routeChanged, once the car flag is updated; also carRouteSignal without an open interruption.
Decision CarAudioResumeTracker::afterRouteChange() {
    // Checked first, so a car output that is back does not resume playback during an interruption.
    if (armed_->interruptionOpen) return Decision::waiting("interruption still open");
    if (armed_->carOutputPresent) return resumeNow();
    return Decision::waiting("output is not CarPlay");
}

Decision CarAudioResumeTracker::handle(const Event& event, double now, const CarAudioResumeSettings& settings) {
    // The window stored at arming counts, so a later settings change does not move it. An age
    // equal to the window is still in time: with a window of 600, 600 passes and 601 expires.
    if (armed_ && now - armed_->at > armed_->windowSeconds) {
        armed_.reset();
        // These two events can arm anew, so they go on as if nothing had been armed.
        if (!std::holds_alternative<InterruptionBegan>(event) && !std::holds_alternative<OutputLost>(event))
            return Decision::disarmed("window expired");
    }

    auto arm = [&](Mechanism mechanism, bool interruptionOpen, bool carOutputPresent) {
        armed_ = Armed{now, mechanism, interruptionOpen, carOutputPresent, settings.windowSeconds};
        return Decision::armed(mechanism);
    };

    return std::visit(
        [&](const auto& e) -> Decision {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InterruptionBegan>) {
                if (e.callActive) return armed_ ? clear("a phone call") : Decision::none();
                if (armed_) {
                    // The record keeps its time and mechanism, so a further interruption does not
                    // prolong the window.
                    armed_->interruptionOpen = true;
                    return Decision::waiting("interruption began while armed");
                }
                if (settings.enabled && e.wasPlaying && isCar(e.route)) return arm(Mechanism::interruption, true, true);
                return Decision::none();
            } else if constexpr (std::is_same_v<E, InterruptionEnded>) {
                if (!armed_) return Decision::none();
                if (e.callActive) return clear("a phone call");
                armed_->interruptionOpen = false;
                armed_->carOutputPresent = isCar(e.route);
                if (isCar(e.route)) return resumeNow();
                return Decision::waiting("output is not CarPlay");
            } else if constexpr (std::is_same_v<E, OutputLost>) {
                if (!isCar(e.previous)) return armed_ ? clear("left the car's output") : Decision::none();
                if (armed_) {
                    armed_->carOutputPresent = isCar(e.current);
                    return Decision::waiting("car output went away while armed");
                }
                if (!settings.enabled || !e.wasPlaying) return Decision::none();
                // An output lost within disconnectGrace of a CarPlay disconnect, limit included,
                // does not arm even though audio was playing.
                if (disconnectedAt_ && now - *disconnectedAt_ <= disconnectGrace)
                    return Decision::disarmed("CarPlay disconnected just before");
                return arm(Mechanism::outputLost, false, isCar(e.current));
            } else if constexpr (std::is_same_v<E, RouteChanged> || std::is_same_v<E, CarRouteSignal>) {
                if (!armed_) return Decision::none();
                armed_->carOutputPresent = isCar(e.current);
                if constexpr (std::is_same_v<E, CarRouteSignal>) {
                    if (armed_->interruptionOpen) {
                        // Only a record armed by an interruption is probed, and only once
                        // probeGrace has passed since arming. It is handed over with
                        // interruptionOpen still true, unlike in resumeNow, and is spent, so a
                        // second signal finds nothing armed.
                        if (armed_->mechanism == Mechanism::interruption && now - armed_->at >= probeGrace) {
                            const Armed record = *armed_;
                            armed_.reset();
                            return Decision::probe(record);
                        }
                        return Decision::waiting("interruption still open");
                    }
                }
                return afterRouteChange();
            } else if constexpr (std::is_same_v<E, UserPlay>) {
                return armed_ ? clear("played") : Decision::none();
            } else if constexpr (std::is_same_v<E, UserPause>) {
                return armed_ ? clear("paused by the person") : Decision::none();
            } else if constexpr (std::is_same_v<E, ItemChanged>) {
                return armed_ ? clear("item changed") : Decision::none();
            } else {
                static_assert(std::is_same_v<E, CarPlayDisconnected>);
                // Outlives this event, because an output loss that follows shortly must not arm.
                disconnectedAt_ = now;
                return armed_ ? clear("CarPlay disconnected") : Decision::none();
            }
        },
        event);
}

}  // namespace VeltraneModels
