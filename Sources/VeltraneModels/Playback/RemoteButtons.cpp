/*
 * Builds button profiles from media-kind defaults and overrides, and turns presses into moves with
 * them. A press picks the single or double action and a hold takes its own; both then go through
 * perform, where an action becomes a target. The gesture keeps two separate memories, the pending
 * press for double presses and the last raw delivery for duplicates, and press never consults the
 * second. Chapter lookups are binary searches, so press and hold sort the starts first. The
 * playback trail stands apart and shares no state with the gesture.
 */
#include "VeltraneModels/Playback/RemoteButtons.h"

#include <algorithm>
#include <cmath>

namespace VeltraneModels {

// ---- commands and profiles ----------------------------------------------------------------------------

std::string RemoteCommandSet::description() const {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string text = "skip=";
    text += flag(skipIntervals);
    text += " track=";
    text += flag(track);
    text += " seek=";
    text += flag(seek);
    return text;
}

RemoteButtonsProfile RemoteButtonsProfile::defaults(MediaKind kind) {
    using A = RemotePressAction;
    // The values are positional, so they must follow the field order of the struct; the last two
    // are the seconds back and forward.
    RemoteButtonsProfile profile{A::skip, A::chapter, A::skip, false, defaultDoubleWindow, defaultRestartAfter, 15, 30};
    switch (kind) {
        case MediaKind::music:
            profile.single = A::track;
            profile.double_ = A::track;
            break;
        case MediaKind::audiobook:
            profile.single = A::chapter;
            profile.backSeconds = 30;
            break;
        case MediaKind::podcast:
        case MediaKind::other: break;
    }
    return profile;
}

RemoteButtonsProfile RemoteButtonsProfile::overriding(const RemoteButtonsOverride& override) const {
    RemoteButtonsProfile profile = *this;
    // An absent text and a text naming no action both come out empty, so either way the base
    // profile's value stays.
    auto action = [](const std::optional<std::string>& text) -> std::optional<RemotePressAction> {
        if (!text) return std::nullopt;
        return remotePressActionTexts.fromRawValue(*text);
    };
    // Refusing none here means that an override cannot turn a single press into a button that does
    // nothing.
    if (auto a = action(override.single); a && *a != RemotePressAction::none) profile.single = *a;
    if (auto a = action(override.double_)) profile.double_ = *a;
    if (override.doubleWindow) profile.doubleWindow = doubleWindowRange.clamped(*override.doubleWindow);
    // The test for above 0 is false for NaN, which therefore becomes 0; clamped alone would let it
    // through. 45 becomes 30.
    if (override.restartAfter)
        profile.restartAfter = restartAfterRange.clamped(*override.restartAfter > 0 ? *override.restartAfter : 0);
    if (override.backSeconds) profile.backSeconds = skipSecondsRange.clamped(*override.backSeconds);
    if (override.forwardSeconds) profile.forwardSeconds = skipSecondsRange.clamped(*override.forwardSeconds);
    // The action and its switch change together, so a hold of none also withdraws the offer.
    if (auto a = action(override.hold)) {
        profile.hold = *a;
        profile.holdEnabled = *a != RemotePressAction::none;
    }
    return profile;
}

RemoteCommandSet RemoteButtonsProfile::commandSet() const {
    // Both conditions count, because a decoded profile can have the switch on while its action is
    // none.
    return {showsSkipIntervals(), true, holdEnabled && hold != RemotePressAction::none};
}

bool RemoteButtonsProfile::inAppTransportChangesTrack(MediaKind kind, const RemoteButtonsProfile& effective) {
    return kind == MediaKind::music && effective.single == RemotePressAction::track;
}

RemoteButtonsProfile RemoteButtonsProfile::decode(const VeltraneKernel::JSONNode& node) {
    // Braced initializers run left to right, so the keys are read in field order.
    return {node.decode<RemotePressAction>("single"),
            node.decode<RemotePressAction>("double"),
            node.decodeIfPresent<RemotePressAction>("hold").value_or(RemotePressAction::skip),
            node.decodeIfPresent<bool>("holdEnabled").value_or(false),
            node.decode<double>("doubleWindow"),
            node.decode<double>("restartAfter"),
            node.decode<double>("backSeconds"),
            node.decode<double>("forwardSeconds")};
}

void RemoteButtonsProfile::encode(VeltraneKernel::JSONWriter& writer) const {
    writer.beginObject()
        .field("single", single)
        .field("double", double_)
        .field("hold", hold)
        .field("holdEnabled", holdEnabled)
        .field("doubleWindow", doubleWindow)
        .field("restartAfter", restartAfter)
        .field("backSeconds", backSeconds)
        .field("forwardSeconds", forwardSeconds)
        .endObject();
}

// ---- gesture --------------------------------------------------------------------------------------------

namespace {

// A chapter start must lie this far past the reference position to count as the next one.
constexpr double nextChapterMargin = 0.5;

// At least 0 (NaN gives 0), and at most a duration above 0.
double clampedTarget(double target, double duration) {
    // A target of 1020 with a duration of 1000 gives 1000; with a duration of 0 it stays 1020.
    double t = target > 0 ? target : 0;
    if (duration > 0 && t > duration) t = duration;
    return t;
}

// What an action does. `reference` is where chapters are looked up from; skips and the restart
// check use `position`. `starts` is sorted ascending.
RemoteTrackMove perform(RemotePressAction action, bool next, double reference, double position, double duration,
                        const std::vector<double>& starts, const RemoteButtonsProfile& profile) {
    // Also the fallback when a chapter lookup finds nothing, so it starts from the position and is
    // not marked as a chapter seek.
    auto skip = [&] {
        const double target = next ? position + profile.forwardSeconds : position - profile.backSeconds;
        return RemoteTrackMove::seek(clampedTarget(target, duration), false);
    };
    switch (action) {
        case RemotePressAction::skip: return skip();
        case RemotePressAction::chapter: {
            if (next) {
                // From 299.6 the search is for a start above 300.1, so a chapter at 300 is passed
                // over for the one at 600; from 299.4 it finds 300.
                const auto after = std::upper_bound(starts.begin(), starts.end(), reference + nextChapterMargin);
                if (after == starts.end()) return skip();
                return RemoteTrackMove::seek(*after, true);
            }
            auto current = std::upper_bound(starts.begin(), starts.end(), reference);
            if (current == starts.begin()) return skip();
            --current;  // the last start at or before the reference
            const double start = *current;
            // With a limit of 3, a reference of 305 returns to the start at 300, while 303 is not
            // past the limit and goes on to the previous chapter.
            if (reference - start > profile.restartAfter) return RemoteTrackMove::seek(start, true);
            // Steps over equal starts: with 0, 300, 300, 600 and a reference of 302 it finds the
            // first 300, so the entry before it is 0. With nothing earlier, the chapter's own
            // start is the target.
            const auto previous = std::lower_bound(starts.begin(), current, start);
            return RemoteTrackMove::seek(previous == starts.begin() ? start : *(previous - 1), true);
        }
        case RemotePressAction::track:
            if (next) return RemoteTrackMove::item(true);
            // Decided by the position at this press, even for a double press; exactly at the limit
            // still goes to the previous item.
            return position > profile.restartAfter ? RemoteTrackMove::restart() : RemoteTrackMove::item(false);
        case RemotePressAction::none: return RemoteTrackMove::nothing();
    }
    return RemoteTrackMove::nothing();
}

// The starts in ascending order, NaN dropped (it has no place in an order).
std::vector<double> sortedStarts(const std::vector<double>& chapterStarts) {
    std::vector<double> starts;
    starts.reserve(chapterStarts.size());
    for (double s : chapterStarts)
        if (!std::isnan(s)) starts.push_back(s);
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace

RemoteTrackMove RemoteTrackGesture::press(bool next, double now, double position, double duration,
                                          const std::vector<double>& chapterStarts,
                                          const RemoteButtonsProfile& profile) {
    const std::vector<double> starts = sortedStarts(chapterStarts);
    // An empty lastNext_ equals neither direction, so the other two members count only while a
    // press is pending. The window is inclusive.
    if (lastNext_ == next && now - lastAt_ <= profile.doubleWindow && profile.double_ != RemotePressAction::none) {
        // Cleared so that a third quick press begins a new gesture instead of pairing with the
        // second.
        lastNext_.reset();
        // The first press may already have moved playback, so chapters are looked up from where it
        // happened; skips still start from the current position.
        return perform(profile.double_, next, lastOrigin_, position, duration, starts, profile);
    }
    lastNext_ = next;
    lastAt_ = now;
    lastOrigin_ = position;
    return perform(profile.single, next, position, position, duration, starts, profile);
}

RemoteTrackMove RemoteTrackGesture::hold(bool next, double position, double duration,
                                         const std::vector<double>& chapterStarts,
                                         const RemoteButtonsProfile& profile) {
    lastNext_.reset();
    return perform(profile.hold, next, position, position, duration, sortedStarts(chapterStarts), profile);
}

bool RemoteTrackGesture::isDuplicate(bool next, double now) {
    // A gap of exactly 0.25 s is a new press. The first delivery has no button to match, whatever
    // its time.
    const bool duplicate = rawNext_ == next && now - rawAt_ < duplicateWindow;
    rawNext_ = next;
    rawAt_ = now;
    return duplicate;
}

void RemoteTrackGesture::reset() {
    // The stored times may stay, since they are read only together with a matching direction.
    lastNext_.reset();
    rawNext_.reset();
}

// ---- trail ----------------------------------------------------------------------------------------------

void PlaybackTrail::visited(const EpisodeID& id) {
    // Only neighbouring repeats are dropped: A, B, A keeps all three entries.
    if (!ids_.empty() && ids_.back() == id) return;
    ids_.push_back(id);
    if (ids_.size() > limit) ids_.erase(ids_.begin(), ids_.end() - static_cast<std::ptrdiff_t>(limit));
}

std::optional<EpisodeID> PlaybackTrail::stepBack(const EpisodeID& from) {
    while (!ids_.empty() && ids_.back() == from) ids_.pop_back();
    if (ids_.empty()) return std::nullopt;
    // Moved out first, because pop_back destroys the element.
    EpisodeID last = std::move(ids_.back());
    ids_.pop_back();
    return last;
}

}  // namespace VeltraneModels
