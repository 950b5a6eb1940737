#pragma once
// One episode's skips for one listening session, as a user interface shows them: the executable
// plan, the chapters and the detected candidate stretches with what playback does or did with each,
// a timeline of regions, the session's skip events and a few counts. SkipPresentationAssembler fills
// it; the nested Candidate, Chapter and Event records are also the assembler's input.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Skips/ChapterSkipPrecedence.h"
#include "VeltraneModels/Skips/SkipPlan.h"

namespace VeltraneModels {

struct EpisodeSkipPresentation {
    // Readiness; the assembler always gives ready.
    enum class Status { loading, ready, stale, unavailable };
    static constexpr auto statusTexts = VeltraneKernel::enumTable<Status>(
        "Status",
        {{Status::loading, "loading"}, {Status::ready, "ready"}, {Status::stale, "stale"}, {Status::unavailable, "unavailable"}});
    friend constexpr decltype(statusTexts)& rawTextTable(Status) { return statusTexts; }

    // What is shown for a candidate, a chapter or a timeline region.
    enum class State {
        notAd,              // corrected by the user as not an advertisement
        playingThisTime,    // the skip is overridden for this session
        skipped,            // a skip event of the session concerns it
        willSkip,           // the plan skips it, not reached yet
        willMute,
        willSpeedUp,
        detectedSetToPlay,  // detected, but the plan plays it
        played,             // passed without a skip event
        checking,           // not settled yet
    };
    static constexpr auto stateTexts =
        VeltraneKernel::enumTable<State>("State", {
                                                      {State::notAd, "notAd"},
                                                      {State::playingThisTime, "playingThisTime"},
                                                      {State::skipped, "skipped"},
                                                      {State::willSkip, "willSkip"},
                                                      {State::willMute, "willMute"},
                                                      {State::willSpeedUp, "willSpeedUp"},
                                                      {State::detectedSetToPlay, "detectedSetToPlay"},
                                                      {State::played, "played"},
                                                      {State::checking, "checking"},
                                                  });
    friend constexpr decltype(stateTexts)& rawTextTable(State) { return stateTexts; }

    // One skip that happened during a listening session.
    struct Event {
        std::string candidateID;  // the candidate or chapter the skip concerned
        std::string source;
        std::optional<std::string> derivation;
        std::vector<std::string> underlyingSegmentIDs;
        std::optional<std::string> ruleID;
        double from;  // the stretch passed over
        double to;
        std::string sessionID;
        VeltraneKernel::Date occurredAt;

        Event(std::string candidateID, std::string source, std::optional<std::string> ruleID, double from, double to,
              std::string sessionID, VeltraneKernel::Date occurredAt, std::optional<std::string> derivation,
              std::vector<std::string> underlyingSegmentIDs);

        bool operator==(const Event&) const = default;

        // Every key required but "derivation" and "ruleID" (left out when absent); the instant in the
        // writer's and the decoder's date form.
        static Event decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    // One detected stretch. The caller gives fields id to correctedNotAd and overriddenThisSession; the
    // assembler derives the rest (and keeps the caller's reasonCode when the chosen slice has none).
    struct Candidate {
        std::string id;  // the plan slices' segmentID and the events' candidateID
        double start;
        double end;
        std::string kind;
        std::string source;
        std::optional<std::string> origin;
        std::optional<std::string> algorithmSource;
        std::optional<std::string> derivation;
        std::optional<std::string> trustStatus;
        std::optional<std::string> placedBy;
        std::optional<std::string> audioIdentity;
        std::vector<std::string> underlyingSegmentIDs;
        std::optional<double> confidence;
        bool markedByUser;
        bool correctedNotAd;
        std::optional<SkipPlan::Action> action;
        std::optional<double> effectiveStart{};
        std::optional<double> target{};
        std::optional<std::int64_t> planVersion{};
        std::vector<SkipPlan::Interval> executableSlices{};
        std::optional<std::string> winningRuleID;
        std::optional<std::string> winningRuleName;
        std::optional<std::string> reasonCode;
        std::optional<Event> event;
        bool overriddenThisSession;
        State state;

        // State from `resolve`; no effective start, target or plan version, no slices.
        Candidate(std::string id, double start, double end, std::string kind, std::string source,
                  std::optional<std::string> origin, std::optional<std::string> algorithmSource,
                  std::optional<std::string> derivation, std::optional<std::string> trustStatus,
                  std::optional<std::string> placedBy, std::optional<std::string> audioIdentity,
                  std::vector<std::string> underlyingSegmentIDs, std::optional<double> confidence, bool markedByUser,
                  bool correctedNotAd, std::optional<SkipPlan::Action> action,
                  std::optional<std::string> winningRuleID, std::optional<std::string> winningRuleName,
                  std::optional<std::string> reasonCode, std::optional<Event> event, bool overriddenThisSession);

        // First match: corrected as not an ad, overridden this session, an event (skipped), then by the
        // action (none or absent: detectedSetToPlay).
        static State resolve(bool correctedNotAd, bool overriddenThisSession, const std::optional<Event>& event,
                             std::optional<SkipPlan::Action> action);

        bool operator==(const Candidate&) const = default;
    };

    // One chapter of the episode with what will happen to it. candidateIDs, event, state, skipInside
    // and collapsible are derived by the assembler; userOverride, ruleAction, ruleID, ruleName and
    // basis belong to the chapter's skip resolution.
    struct Chapter {
        std::string id;
        std::int64_t originalIndex;  // position in the caller's chapter list
        double start;
        double end;
        std::string source;
        std::optional<std::string> derivation;
        std::vector<std::string> underlyingSegmentIDs;
        bool markedByUser;
        std::optional<SkipPlan::Action> action;
        std::optional<double> target;
        std::optional<std::string> winningRuleID;
        std::optional<std::string> winningRuleName;
        std::optional<std::string> reasonCode;  // "target_unavailable" keeps the chapter checking
        std::vector<std::string> candidateIDs{};
        std::optional<Event> event{};
        bool overriddenThisSession;
        State state = State::checking;
        bool skipInside = false;   // a skip falls inside, but the chapter as a whole is not skipped
        bool collapsible = false;  // skipped or to be skipped as a whole
        std::optional<bool> userOverride{};
        std::optional<SkipPlan::Action> ruleAction{};
        std::optional<std::string> ruleID{};
        std::optional<std::string> ruleName{};
        ChapterSkipPrecedence::Basis basis = ChapterSkipPrecedence::Basis::none;

        Chapter(std::string id, std::int64_t originalIndex, double start, double end, std::string source,
                bool markedByUser, std::optional<std::string> derivation, std::vector<std::string> underlyingSegmentIDs,
                std::optional<SkipPlan::Action> action, std::optional<double> target,
                std::optional<std::string> winningRuleID, std::optional<std::string> winningRuleName,
                std::optional<std::string> reasonCode, bool overriddenThisSession);

        // ChapterSkipPrecedence::resolve of userOverride, ruleAction, ruleID and ruleName.
        ChapterSkipPrecedence::Resolution skipResolution() const;

        bool operator==(const Chapter&) const = default;
    };

    // One stretch of the timeline bar, as fractions of the duration.
    struct TimelineRegion {
        std::string id;
        double startFraction;
        double endFraction;
        State state;
        std::vector<std::string> candidateIDs;

        bool operator==(const TimelineRegion&) const = default;
    };

    // A row of the chapter list: a chapter of its own, or a folding row standing for a run of
    // collapsible chapters.
    struct VisibleChapter {
        struct Disclosure {
            std::string id;
            std::vector<std::string> chapterIDs;
            std::vector<std::int64_t> originalIndices;
            bool expanded;

            bool operator==(const Disclosure&) const = default;
        };

        std::variant<Chapter, Disclosure> row;

        // The chapter's or the disclosure's id.
        const std::string& id() const;

        bool operator==(const VisibleChapter&) const = default;
    };

    std::string episodeID;
    std::string sessionID;
    SkipPlan executablePlan;
    std::int64_t planVersion;
    std::vector<Chapter> chapters;
    std::map<std::string, Chapter> chapterByID;
    std::vector<Candidate> candidates;
    std::map<std::string, Candidate> candidateByID;
    std::vector<TimelineRegion> timelineRegions;
    std::vector<Event> events;  // every event handed in, of all sessions
    double duration;
    VeltraneKernel::Date computedAt;
    double playbackPosition;
    std::vector<double> candidateEndBoundaries;  // ends of every candidate and chapter, ascending
    std::int64_t playedBoundaryIndex;            // how many of them lie at or before playbackPosition
    Status status;
    bool hasCollapsibleChapters;
    std::int64_t plannedSkipCount;
    std::int64_t skippedCount;
    std::int64_t candidateCount;
    double plannedSeconds;

    bool operator==(const EpisodeSkipPresentation&) const = default;

    // The rows of the chapter list: runs of collapsible chapters folded behind a disclosure row
    // "skip-run:<first id>:<last id>", followed by the run's chapters when the disclosure is open
    // (defaultShown, or its id in expandedRunIDs). The first chapter and the current one are always
    // rows of their own.
    std::vector<VisibleChapter> visibleChapters(const std::optional<std::string>& currentID, bool defaultShown,
                                                const std::set<std::string, std::less<>>& expandedRunIDs) const;
};

}  // namespace VeltraneModels
