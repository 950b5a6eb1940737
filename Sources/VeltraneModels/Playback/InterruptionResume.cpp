/*
 * Answers whether to resume after an interruption, and supplies the texts and the JSON form of the
 * choice behind that answer. The decision is a pure function that takes mode and limit as plain
 * arguments, so it applies whatever limit the settings hold, including a negative one read from
 * JSON.
 */
#include "VeltraneModels/Playback/InterruptionResume.h"

#include <algorithm>

namespace VeltraneModels {

std::string_view title(InterruptionResumeMode mode) {
    switch (mode) {
        case InterruptionResumeMode::shortOnly: return "Only if brief";
        case InterruptionResumeMode::always: return "Always";
        case InterruptionResumeMode::never: return "Never";
    }
    // Reached just for a value outside the enumeration.
    return {};
}

std::string_view subtitle(InterruptionResumeMode mode) {
    switch (mode) {
        case InterruptionResumeMode::shortOnly:
            return "Resumes after a short interruption \u2014 a declined call, a dismissed alarm \u2014 and after a "
                   "call you answered, up to 10 minutes. Never after a call that rang out unanswered.";
        case InterruptionResumeMode::always:
            return "Resumes whenever iOS allows it and something was playing before \u2014 even after a call that "
                   "rang out unanswered.";
        case InterruptionResumeMode::never: return "Never resumes automatically. The next tap on play is yours.";
    }
    return {};
}

bool InterruptionResumePolicy::shouldResume(InterruptionResumeMode mode, double maxSeconds, bool systemSaysResume,
                                            bool wasPlaying, std::optional<double> elapsed, bool answeredCall) {
    // Comes before the mode, so even `always` cannot override it.
    if (!systemSaysResume || !wasPlaying) return false;
    switch (mode) {
        case InterruptionResumeMode::always: return true;
        case InterruptionResumeMode::never: return false;
        case InterruptionResumeMode::shortOnly:
            if (!elapsed) return false;
            if (*elapsed <= maxSeconds) return true;
            // Reached when the limit is already exceeded: with a limit of 20, an answered call of
            // 300 s resumes and one of 600.5 s does not.
            return answeredCall && *elapsed <= std::max(answeredCallMaxSeconds, maxSeconds);
    }
    return false;
}

InterruptionResumeSettings InterruptionResumeSettings::decode(const VeltraneKernel::JSONNode& node) {
    // The constructor would raise a negative limit to 0, so the number is assigned afterwards: a
    // stored -5 stays -5.
    InterruptionResumeSettings settings(node.decode<InterruptionResumeMode>("mode"), 0);
    settings.maxSeconds = node.decode<double>("maxSeconds");
    return settings;
}

void InterruptionResumeSettings::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject().field("mode", mode).field("maxSeconds", maxSeconds).endObject();
}

}  // namespace VeltraneModels
