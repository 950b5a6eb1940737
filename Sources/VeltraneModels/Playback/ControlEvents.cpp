/*
 * Guesses a command's source from the audio route, spots telling patterns in successive commands,
 * and picks the symbol of an activity row. The detector carries one previous command and a run
 * count between calls, so commands must be fed in time order.
 */
#include "VeltraneModels/Playback/ControlEvents.h"

namespace VeltraneModels {

// Matching is exact and case-sensitive; watch and siri are not inferred from a route.
ControlSource inferredControlSource(std::string_view route) {
    if (route == "carplay") return ControlSource::carplay;
    if (route == "bluetooth") return ControlSource::bluetooth;
    if (route == "headphones") return ControlSource::headphones;
    if (route == "speaker" || route == "airplay") return ControlSource::lockScreen;
    return ControlSource::unknown;
}

ControlBurstDetector::Observation ControlBurstDetector::observe(ControlCommand command, double at, bool isPlaying) {
    const ControlCommand resolved = effective(command, isPlaying);
    // Compares commands as received: two toggles 0.3 s apart resolve to pause and then play, yet
    // count as a double press.
    const bool again = last_ && last_->command == command;
    const double since = last_ ? at - last_->at : 0;
    // A different command or a gap over 2 s restarts the run at 1.
    run_ = again && since <= repeatWindow ? run_ + 1 : 1;

    ControlInference inferred = ControlInference::none;
    if (resolved == ControlCommand::pause && !isPlaying) {
        inferred = ControlInference::pauseWhilePaused;
    } else if (resolved == ControlCommand::play && isPlaying) {
        inferred = ControlInference::playWhilePlaying;
    } else if (again && since <= doublePressWindow) {
        inferred = ControlInference::doublePress;
    } else if (resolved == ControlCommand::play && last_ && last_->effective == ControlCommand::pause &&
               since <= pausePlayWindow) {
        inferred = ControlInference::pausePlayBurst;
    }
    // Stored last, since the checks above need the previous command.
    last_ = Last{command, resolved, at};
    return {inferred, run_};
}

std::string_view symbol(const ActivityEvent& event) {
    if (event.kind == ActivityEvent::Kind::control && event.facts) {
        const auto& facts = *event.facts;
        const auto source = facts.find("control.source");
        if (source != facts.end() && source->second == "carplay") return "car.fill";
        // Keys sort by text: the first at or after the prefix tells whether any begins with it.
        constexpr std::string_view carPrefix = "carplay.";
        const auto first = facts.lower_bound(std::string(carPrefix));
        if (first != facts.end() && std::string_view(first->first).starts_with(carPrefix)) return "car.fill";
    }
    return ActivityEvent::symbol(event.kind);
}

}  // namespace VeltraneModels
