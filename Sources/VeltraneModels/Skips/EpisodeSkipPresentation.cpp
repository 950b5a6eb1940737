/*
 * Holds the values behind an episode's list of skips and chapters: a recorded skip event with its
 * JSON form, candidates whose display state is worked out once at construction, and chapters that
 * can hand their choice and rule to ChapterSkipPrecedence. From the chapters, visibleChapters
 * builds the rows to show, folding neighbouring collapsible chapters into one disclosure row. It
 * changes nothing in the presentation, so the caller passes in the current chapter and the opened
 * runs on each call, and the disclosure identifiers it returns are what the caller hands back to
 * open them.
 */
#include "VeltraneModels/Skips/EpisodeSkipPresentation.h"

#include <cstddef>
#include <utility>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using Action = SkipPlan::Action;
using Event = EpisodeSkipPresentation::Event;
using Candidate = EpisodeSkipPresentation::Candidate;
using Chapter = EpisodeSkipPresentation::Chapter;
using State = EpisodeSkipPresentation::State;
using VisibleChapter = EpisodeSkipPresentation::VisibleChapter;

Event::Event(std::string candidateID, std::string source, std::optional<std::string> ruleID, double from, double to,
             std::string sessionID, Date occurredAt, std::optional<std::string> derivation,
             std::vector<std::string> underlyingSegmentIDs)
    : candidateID(std::move(candidateID)),
      source(std::move(source)),
      derivation(std::move(derivation)),
      underlyingSegmentIDs(std::move(underlyingSegmentIDs)),
      ruleID(std::move(ruleID)),
      from(from),
      to(to),
      sessionID(std::move(sessionID)),
      occurredAt(occurredAt) {}

// Arguments are matched to the constructor by position, and from and to are both doubles, so
// swapping them would still compile. Just ruleID and derivation may be absent; the segment list is
// read as a required field, even when it has no entries.
Event Event::decode(const JSONNode& node) {
    return Event(node.decode<std::string>("candidateID"), node.decode<std::string>("source"),
                 node.decodeIfPresent<std::string>("ruleID"), node.decode<double>("from"), node.decode<double>("to"),
                 node.decode<std::string>("sessionID"), node.decode<Date>("occurredAt"),
                 node.decodeIfPresent<std::string>("derivation"),
                 node.decode<std::vector<std::string>>("underlyingSegmentIDs"));
}

// The keys must stay the same as those in decode. Their order differs from the constructor's,
// which does no harm because decode finds fields by key.
void Event::encode(JSONWriter& w) const {
    w.beginObject()
        .field("candidateID", candidateID)
        .field("source", source)
        .field("derivation", derivation)
        .field("underlyingSegmentIDs", underlyingSegmentIDs)
        .field("ruleID", ruleID)
        .field("from", from)
        .field("to", to)
        .field("sessionID", sessionID)
        .field("occurredAt", occurredAt)
        .endObject();
}

// The state is derived from this->event, since the parameter of the same name has been moved from
// by then. Members are initialised in declaration order, so event has to be declared before state.
// The state is not recomputed here if a field is changed later.
Candidate::Candidate(std::string id, double start, double end, std::string kind, std::string source,
                     std::optional<std::string> origin, std::optional<std::string> algorithmSource,
                     std::optional<std::string> derivation, std::optional<std::string> trustStatus,
                     std::optional<std::string> placedBy, std::optional<std::string> audioIdentity,
                     std::vector<std::string> underlyingSegmentIDs, std::optional<double> confidence, bool markedByUser,
                     bool correctedNotAd, std::optional<Action> action, std::optional<std::string> winningRuleID,
                     std::optional<std::string> winningRuleName, std::optional<std::string> reasonCode,
                     std::optional<Event> event, bool overriddenThisSession)
    : id(std::move(id)),
      start(start),
      end(end),
      kind(std::move(kind)),
      source(std::move(source)),
      origin(std::move(origin)),
      algorithmSource(std::move(algorithmSource)),
      derivation(std::move(derivation)),
      trustStatus(std::move(trustStatus)),
      placedBy(std::move(placedBy)),
      audioIdentity(std::move(audioIdentity)),
      underlyingSegmentIDs(std::move(underlyingSegmentIDs)),
      confidence(confidence),
      markedByUser(markedByUser),
      correctedNotAd(correctedNotAd),
      action(action),
      winningRuleID(std::move(winningRuleID)),
      winningRuleName(std::move(winningRuleName)),
      reasonCode(std::move(reasonCode)),
      event(std::move(event)),
      overriddenThisSession(overriddenThisSession),
      state(resolve(correctedNotAd, overriddenThisSession, this->event, action)) {}

// The order of the tests is the precedence. A correction beats all else, and an override this
// session beats a recorded event: a candidate with an event, an override and action skip gives
// playingThisTime, and without the override it gives skipped. The planned action counts only when
// none of these applies.
State Candidate::resolve(bool correctedNotAd, bool overriddenThisSession, const std::optional<Event>& event,
                         std::optional<Action> action) {
    if (correctedNotAd) return State::notAd;
    if (overriddenThisSession) return State::playingThisTime;
    if (event) return State::skipped;
    if (!action) return State::detectedSetToPlay;
    switch (*action) {
        case Action::skip:
            return State::willSkip;
        case Action::mute:
            return State::willMute;
        case Action::speedUp:
            return State::willSpeedUp;
        // An explicit none ends in the same state as an absent action.
        case Action::none:
            break;
    }
    return State::detectedSetToPlay;
}

Chapter::Chapter(std::string id, std::int64_t originalIndex, double start, double end, std::string source,
                 bool markedByUser, std::optional<std::string> derivation, std::vector<std::string> underlyingSegmentIDs,
                 std::optional<Action> action, std::optional<double> target, std::optional<std::string> winningRuleID,
                 std::optional<std::string> winningRuleName, std::optional<std::string> reasonCode,
                 bool overriddenThisSession)
    : id(std::move(id)),
      originalIndex(originalIndex),
      start(start),
      end(end),
      source(std::move(source)),
      derivation(std::move(derivation)),
      underlyingSegmentIDs(std::move(underlyingSegmentIDs)),
      markedByUser(markedByUser),
      action(action),
      target(target),
      winningRuleID(std::move(winningRuleID)),
      winningRuleName(std::move(winningRuleName)),
      reasonCode(std::move(reasonCode)),
      overriddenThisSession(overriddenThisSession) {}

// Works from the user's override and the rule's own fields, not from action or the winning rule
// fields. The constructor has no parameters for these four, so they have to be set on the chapter
// separately to affect the result. The strings are copied into resolve, leaving the chapter
// unchanged.
ChapterSkipPrecedence::Resolution Chapter::skipResolution() const {
    return ChapterSkipPrecedence::resolve(userOverride, ruleAction, ruleID, ruleName);
}

// The reference points into this row, so it must not be kept after the row is destroyed or
// reassigned.
const std::string& VisibleChapter::id() const {
    if (const Chapter* chapter = std::get_if<Chapter>(&row)) return chapter->id;
    return std::get<Disclosure>(row).id;
}

std::vector<VisibleChapter> EpisodeSkipPresentation::visibleChapters(
    const std::optional<std::string>& currentID, bool defaultShown,
    const std::set<std::string, std::less<>>& expandedRunIDs) const {
    std::vector<VisibleChapter> rows;
    if (chapters.empty()) return rows;
    const std::string& firstID = chapters.front().id;
    // The first and the current chapter stay visible even if collapsible. An absent currentID
    // equals no chapter's identifier, so it exempts none.
    const auto folds = [&](const Chapter& c) { return c.collapsible && c.id != currentID && c.id != firstID; };

    // Each pass handles one plain chapter or one whole run. For A, B, C, D with B and C
    // collapsible and A current, the rows are A, the disclosure for B to C, then D; B and C follow
    // the disclosure if it is open.
    for (std::size_t i = 0; i < chapters.size();) {
        if (!folds(chapters[i])) {
            rows.push_back(VisibleChapter{chapters[i]});
            ++i;
            continue;
        }
        // One past the run's last chapter. The run holds at least chapter i, so end - 1 is valid
        // below, and a single foldable chapter gets a disclosure too.
        std::size_t end = i + 1;
        while (end < chapters.size() && folds(chapters[end])) ++end;

        // The identifier names the run's first and last chapters, so it changes when the run's
        // ends do. If C becomes current inside a run B to D, the run splits into "skip-run:B:B"
        // and "skip-run:D:D", and an entry for "skip-run:B:D" no longer opens either.
        VisibleChapter::Disclosure run{"skip-run:" + chapters[i].id + ":" + chapters[end - 1].id, {}, {}, false};
        for (std::size_t k = i; k < end; ++k) {
            run.chapterIDs.push_back(chapters[k].id);
            run.originalIndices.push_back(chapters[k].originalIndex);
        }
        // With defaultShown every run is open, and the set cannot close one.
        run.expanded = defaultShown || expandedRunIDs.contains(run.id);
        // Copied first because run is moved into the row on the next line.
        const bool open = run.expanded;
        rows.push_back(VisibleChapter{std::move(run)});
        if (open)
            for (std::size_t k = i; k < end; ++k) rows.push_back(VisibleChapter{chapters[k]});
        i = end;
    }
    return rows;
}

}  // namespace VeltraneModels
