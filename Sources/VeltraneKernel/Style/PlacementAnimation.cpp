/*
 * Reads and writes placement animations and fills in what a style leaves open. resolvedDuration
 * and resolvedRepeat choose between the stored value and a default that depends on the kind or the
 * trigger. Merging, resolving and the JSON form of the whole animation are handed to StyleFields,
 * while RepeatMode has its own form, a count or the text "forever".
 */
#include "VeltraneKernel/Style/PlacementAnimation.h"

#include "VeltraneKernel/Style/StyleFields.h"

namespace VeltraneKernel {

PlacementAnimation::RepeatMode PlacementAnimation::RepeatMode::decode(const JSONNode& node) {
    // Strings are handled first, so a numeral in a string, such as "3", is refused as corrupt data
    // and not read as a count.
    if (const std::string* text = node.json().stringValue()) {
        if (*text == "forever") return forever();
        throw DecodingError::dataCorrupted(node.codingPath(),
                                           "repeat must be an Int or \"forever\", got '" + *text + "'");
    }
    return count(node.integer());
}

void PlacementAnimation::RepeatMode::encode(JSONWriter& writer) const {
    // A null result means there is no count, which is written as "forever".
    if (const std::int64_t* n = countValue())
        writer.integer(*n);
    else
        writer.string("forever");
}

double PlacementAnimation::defaultDuration(Kind kind) {
    switch (kind) {
        case Kind::pulse: return 0.9;
        case Kind::spin: return 1.2;
        case Kind::bounce: return 0.6;
        case Kind::fade: return 1.2;
        case Kind::zoom: return 1.0;
        case Kind::wiggle: return 0.4;
        case Kind::breathe: return 2.0;
    }
    // Reached only by a kind value outside the enumerators above.
    return 1.0;
}

double PlacementAnimation::resolvedDuration(const SignalSource* signals) const {
    // No previous value is passed, so smoothing has no effect on a duration; a bound one without a
    // signal gives its min.
    double seconds = duration ? duration->value(signals) : defaultDuration(kind);
    // The lower bound applies to defaults and signal-driven durations alike.
    return StyleFields::atLeast(seconds, minimumDuration);
}

PlacementAnimation::RepeatMode PlacementAnimation::resolvedRepeat() const {
    if (repeatMode) return *repeatMode;
    // Without an explicit repeat, an animation triggered by a lasting state loops, and one with
    // another trigger runs once.
    bool continuous = trigger == Trigger::always || trigger == Trigger::whilePlaying;
    return continuous ? RepeatMode::forever() : RepeatMode::count(1);
}

PlacementAnimation PlacementAnimation::merging(const PlacementAnimation& overlay) const {
    return StyleFields::merging(*this, overlay);
}

std::optional<PlacementAnimation> PlacementAnimation::resolve(const std::optional<PlacementAnimation>& base,
                                                              const std::optional<PlacementAnimation>& overlay) {
    return StyleFields::resolve(base, overlay);
}

PlacementAnimation PlacementAnimation::decode(const JSONNode& node) {
    return StyleFields::decode<PlacementAnimation>(node);
}
void PlacementAnimation::encode(JSONWriter& writer) const { StyleFields::encode(*this, writer); }

}  // namespace VeltraneKernel
