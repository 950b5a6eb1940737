#include "VeltraneModels/Skips/SkipPresentationAssembler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "VeltraneKernel/Text/NumberText.h"
#include "VeltraneModels/Skips/Ordering.h"

namespace VeltraneModels {

using Action = SkipPlan::Action;
using Interval = SkipPlan::Interval;
using Presentation = EpisodeSkipPresentation;
using Candidate = Presentation::Candidate;
using Chapter = Presentation::Chapter;
using Event = Presentation::Event;
using Region = Presentation::TimelineRegion;
using State = Presentation::State;

namespace {

// Seconds ahead of the position within which a stretch that a session event concerns shows as skipped.
constexpr double eventLead = 0.5;
// Seconds a skip may leave uncovered, in total, for a stretch to count as wholly skipped; also how far
// short of a chapter's end its skip target may land.
constexpr double coverageSlack = 0.5;
// Width, as a fraction of the duration, of the mark of a detected candidate that plays.
constexpr double markWidth = 0.002;

using EventMap = std::unordered_map<std::string_view, const Event*>;

// The plan's intervals with an effective start before `hi` and an end after `lo`. A plan's intervals
// are sorted by effective start and disjoint (one interval is trivially both), so their ends ascend
// too: those ending after lo are a suffix, those starting before hi a prefix, and the stretch is the
// two's overlap.
std::span<const Interval> overlapping(const std::vector<Interval>& intervals, double lo, double hi) {
    const auto first =
        std::partition_point(intervals.begin(), intervals.end(), [&](const Interval& i) { return !(i.end > lo); });
    const auto last = std::partition_point(intervals.begin(), intervals.end(),
                                           [&](const Interval& i) { return i.effectiveStart() < hi; });
    if (first >= last) return {};
    return {first, last};
}

// The last event of the session, scanning back from the latest, that passes `fits`.
template <class Fits>
const Event* lastSessionEvent(const std::vector<const Event*>& sessionEvents, Fits&& fits) {
    for (auto it = sessionEvents.rbegin(); it != sessionEvents.rend(); ++it)
        if (fits(**it)) return *it;
    return nullptr;
}

const Event* entry(const EventMap& events, const std::string& id) {
    const auto it = events.find(id);
    return it == events.end() ? nullptr : it->second;
}

std::optional<Event> copied(const Event* event) {
    return event ? std::optional<Event>(*event) : std::nullopt;
}

const std::optional<Event> noEvent;

void presentCandidate(Candidate& c, const std::vector<Interval>& plan, const EventMap& events,
                      const std::vector<const Event*>& sessionEvents, double position) {
    const std::span<const Interval> slices = overlapping(plan, c.start, c.end);
    c.executableSlices.assign(slices.begin(), slices.end());

    const Interval* chosen = nullptr;
    for (auto it = slices.rbegin(); it != slices.rend() && !chosen; ++it)
        if (it->segmentID == c.id) chosen = &*it;
    for (auto it = slices.begin(); it != slices.end() && !chosen; ++it)
        if (it->action == Action::skip) chosen = &*it;
    if (chosen) {
        c.action = chosen->action;
        c.effectiveStart = chosen->effectiveStart();
        c.target = chosen->target();
        c.planVersion = chosen->planVersion;
        c.winningRuleID = chosen->winningRuleID;
        c.winningRuleName = chosen->winningRuleName;
        if (chosen->decisionReasonCode) c.reasonCode = chosen->decisionReasonCode;
    } else {
        c.action.reset();
        c.effectiveStart.reset();
        c.target.reset();
        c.planVersion.reset();
        c.winningRuleID.reset();
        c.winningRuleName.reset();
    }

    const Event* event = entry(events, c.id);
    if (!event)
        event = lastSessionEvent(sessionEvents, [&](const Event& e) { return e.from < c.end && e.to > c.start; });
    c.event = copied(event);

    const bool eventCounts = event && c.start <= position + eventLead;
    c.state = Candidate::resolve(c.correctedNotAd, c.overriddenThisSession, eventCounts ? c.event : noEvent, c.action);
    if (!eventCounts && !c.correctedNotAd && !c.overriddenThisSession && position >= c.end) c.state = State::played;
}

void presentChapter(Chapter& c, const std::vector<Interval>& plan, const EventMap& events,
                    const std::vector<const Event*>& sessionEvents, double duration, double position) {
    const double s = std::isnan(c.start) || c.start < 0 ? 0 : c.start;
    const double e = duration < c.end ? duration : c.end;
    if (!(s < e)) return;

    const std::span<const Interval> under = overlapping(plan, s, e);
    const bool targetReachesEnd = c.action == Action::skip && c.target.value_or(0) >= e - coverageSlack;
    const bool fullyCovered = targetReachesEnd || SkipPresentationAssembler::wholeCoverage(s, e, under);
    const bool skipFallsInside =
        std::any_of(under.begin(), under.end(), [](const Interval& i) { return i.action == Action::skip; });

    std::vector<std::string> ids = c.underlyingSegmentIDs;
    for (const Interval& i : under) ids.insert(ids.end(), i.underlyingCandidateIDs.begin(), i.underlyingCandidateIDs.end());
    SkipsOrder::sortUniqueCanonically(ids);
    c.candidateIDs = std::move(ids);
    c.skipInside = skipFallsInside && !fullyCovered;

    const Event* event = entry(events, c.id);
    if (!event && fullyCovered)
        event = lastSessionEvent(sessionEvents, [&](const Event& ev) {
            return ev.from <= s + coverageSlack && ev.to >= e - coverageSlack;
        });
    c.event = copied(event);

    const bool eventCounts = event && s <= position + eventLead;
    c.state = Candidate::resolve(false, c.overriddenThisSession, eventCounts ? c.event : noEvent,
                                 fullyCovered ? std::optional<Action>(Action::skip) : c.action);
    if (!eventCounts && position >= e && !c.overriddenThisSession) c.state = State::played;
    if (c.reasonCode == "target_unavailable") c.state = State::checking;
    c.collapsible = fullyCovered && (c.state == State::skipped || c.state == State::willSkip);
}

// Capped at 1, then raised to 0 when below it (-0 included); NaN stays.
double fraction(double value) {
    if (value > 1) return 1;
    if (value < 0 || (value == 0 && std::signbit(value))) return 0;
    return value;
}

bool hasSkipEvidence(const Interval& i, const EventMap& events, double position) {
    if (i.effectiveStart() > position + eventLead) return false;
    if (events.contains(i.segmentID)) return true;
    return std::any_of(events.begin(), events.end(), [&](const auto& entry) {
        return entry.second->from < i.end && entry.second->to > i.effectiveStart();
    });
}

std::optional<State> regionState(const Interval& i, const EventMap& events, double position) {
    switch (i.action) {
        case Action::mute:
            return State::willMute;
        case Action::speedUp:
            return State::willSpeedUp;
        case Action::none:
            if (i.decisionReasonCode == "session_override") return State::playingThisTime;
            return std::nullopt;
        case Action::skip:
            if (hasSkipEvidence(i, events, position)) return State::skipped;
            return i.end <= position ? State::played : State::willSkip;
    }
    return std::nullopt;
}

// The timeline bar: one region per interval that shows, the latest region extended while the next
// interval of the same state starts at or before its end (its ids then become the sorted union), then
// a thin mark for every detected candidate that plays; sorted by start, stably.
std::vector<Region> timeline(const SkipPlan& plan, const std::vector<Candidate>& candidates, const EventMap& events,
                             double duration, double position) {
    std::vector<Region> regions;
    if (!(duration > 0)) return regions;
    bool lastExtended = false;  // the latest region's ids are sorted only once it is closed
    const auto close = [&] {
        if (lastExtended) SkipsOrder::sortUniqueCanonically(regions.back().candidateIDs);
        lastExtended = false;
    };
    for (const Interval& i : plan.intervals()) {
        const double startFraction = fraction(i.effectiveStart() / duration);
        const double endFraction = fraction(i.end / duration);
        if (!(endFraction > startFraction)) continue;
        const std::optional<State> state = regionState(i, events, position);
        if (!state) continue;
        if (!regions.empty() && regions.back().endFraction >= startFraction && regions.back().state == *state) {
            Region& last = regions.back();
            last.endFraction = std::max(last.endFraction, endFraction);
            last.candidateIDs.insert(last.candidateIDs.end(), i.underlyingCandidateIDs.begin(),
                                     i.underlyingCandidateIDs.end());
            lastExtended = true;
            continue;
        }
        if (!regions.empty()) close();
        regions.push_back(Region{"region:" + i.segmentID + ":" + VeltraneKernel::NumberText::description(startFraction),
                                 startFraction, endFraction, *state, i.underlyingCandidateIDs});
    }
    if (!regions.empty()) close();

    for (const Candidate& c : candidates) {
        if (c.state != State::detectedSetToPlay) continue;
        const double startFraction = fraction(c.start / duration);
        regions.push_back(Region{"candidate:" + c.id, startFraction, std::min(startFraction + markWidth, 1.0),
                                 State::detectedSetToPlay, {c.id}});
    }
    std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
        return SkipsOrder::ascending(a.startFraction, b.startFraction);
    });
    return regions;
}

std::string cacheKey(const SkipPresentationAssembler::Input& input) {
    return input.episodeID + ":" + std::to_string(input.plan.version) + ":" + input.sessionID;
}

bool sameChapterIDs(const std::vector<Chapter>& a, const std::vector<Chapter>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Chapter& x, const Chapter& y) { return x.id == y.id; });
}

}  // namespace

SkipPresentationAssembler::SkipPresentationAssembler(std::shared_ptr<const VeltraneKernel::Clock> clock)
    : clock_(std::move(clock)) {}

EpisodeSkipPresentation SkipPresentationAssembler::assemble(const Input& input) {
    const std::string key = cacheKey(input);

    std::vector<double> boundaries;
    boundaries.reserve(input.candidates.size() + input.chapters.size());
    for (const Candidate& c : input.candidates) boundaries.push_back(c.end);
    for (const Chapter& c : input.chapters) boundaries.push_back(c.end);
    std::sort(boundaries.begin(), boundaries.end(), SkipsOrder::ascending);
    const double position = input.playbackPosition;
    const auto playedBoundaryIndex = static_cast<std::int64_t>(
        std::partition_point(boundaries.begin(), boundaries.end(), [&](double b) { return b <= position; }) -
        boundaries.begin());

    // Read before the lock: the clock may be the caller's own.
    const VeltraneKernel::Date now = clock_->now();
    std::lock_guard guard(lock_);
    if (const auto stored = cache_.find(key); stored != cache_.end()) {
        const Presentation& p = stored->second;
        if (p.events == input.events && sameChapterIDs(p.chapters, input.chapters) &&
            p.playedBoundaryIndex == playedBoundaryIndex)
            return p;
    }

    std::vector<const Event*> sessionEvents;
    EventMap events;
    for (const Event& e : input.events)
        if (e.sessionID == input.sessionID) {
            sessionEvents.push_back(&e);
            events[e.candidateID] = &e;
        }

    const std::vector<Interval>& plan = input.plan.intervals();
    std::vector<Candidate> candidates = input.candidates;
    for (Candidate& c : candidates) presentCandidate(c, plan, events, sessionEvents, position);
    std::vector<Chapter> chapters = input.chapters;
    for (Chapter& c : chapters) presentChapter(c, plan, events, sessionEvents, input.duration, position);

    std::vector<Region> regions = timeline(input.plan, candidates, events, input.duration, position);

    // Duplicate ids keep their first record in the maps.
    std::map<std::string, Chapter> chapterByID;
    for (const Chapter& c : chapters) chapterByID.emplace(c.id, c);
    std::map<std::string, Candidate> candidateByID;
    for (const Candidate& c : candidates) candidateByID.emplace(c.id, c);

    std::int64_t plannedSkipCount = 0;
    std::int64_t skippedCount = 0;
    double plannedSeconds = 0;
    for (const Region& r : regions) {
        if (r.state == State::willSkip) {
            ++plannedSkipCount;
            plannedSeconds += (r.endFraction - r.startFraction) * input.duration;
        } else if (r.state == State::skipped) {
            ++skippedCount;
        }
    }
    const bool hasCollapsibleChapters =
        std::any_of(chapters.begin(), chapters.end(), [](const Chapter& c) { return c.collapsible; });
    const auto candidateCount = static_cast<std::int64_t>(candidates.size());

    Presentation built{input.episodeID,
                       input.sessionID,
                       input.plan,
                       input.plan.version,
                       std::move(chapters),
                       std::move(chapterByID),
                       std::move(candidates),
                       std::move(candidateByID),
                       std::move(regions),
                       input.events,
                       input.duration,
                       now,
                       position,
                       std::move(boundaries),
                       playedBoundaryIndex,
                       Presentation::Status::ready,
                       hasCollapsibleChapters,
                       plannedSkipCount,
                       skippedCount,
                       candidateCount,
                       plannedSeconds};
    return cache_.insert_or_assign(key, std::move(built)).first->second;
}

bool SkipPresentationAssembler::wholeCoverage(double start, double end, std::span<const Interval> intervals) {
    if (!std::isfinite(start) || !std::isfinite(end) || end <= start) return false;
    std::vector<std::pair<double, double>> pieces;
    for (const Interval& i : intervals)
        if (i.action == Action::skip && i.end > start && i.effectiveStart() < end)
            pieces.emplace_back(std::max(start, i.effectiveStart()), std::min(i.end, end));
    if (pieces.empty()) return false;
    std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    double cursor = start;
    double uncovered = 0;
    for (const auto& [lo, hi] : pieces) {
        if (cursor < lo) {
            uncovered += lo - cursor;
            if (uncovered > coverageSlack) return false;
        }
        cursor = std::max(cursor, hi);
    }
    if (cursor < end) uncovered += end - cursor;
    return uncovered <= coverageSlack;
}

}  // namespace VeltraneModels
