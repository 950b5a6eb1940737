#pragma once
// For tests: short builders of the skip presentation's input records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneModels/Skips/EpisodeSkipPresentation.h"
#include "VeltraneModels/Skips/SkipPlan.h"

namespace VeltraneModels::SkipsTest {

using Action = SkipPlan::Action;
using Interval = SkipPlan::Interval;
using Candidate = EpisodeSkipPresentation::Candidate;
using Chapter = EpisodeSkipPresentation::Chapter;
using Event = EpisodeSkipPresentation::Event;
using State = EpisodeSkipPresentation::State;

inline Interval interval(double start, double end, Action action, std::string segment,
                         std::vector<std::string> candidateIDs = {}, std::optional<std::string> reason = std::nullopt,
                         double leadIn = 0, double tailOut = 0) {
    return Interval(start, end, action, leadIn, tailOut, std::move(segment), std::nullopt, std::nullopt, {},
                    std::move(reason), std::move(candidateIDs), 1);
}

struct CandidateFlags {
    bool correctedNotAd = false;
    bool overriddenThisSession = false;
    std::optional<std::string> reasonCode{};
};

inline Candidate candidate(std::string id, double start, double end, std::optional<Action> action = std::nullopt,
                           CandidateFlags flags = {}) {
    return Candidate(std::move(id), start, end, "adMidRoll", "recurrence", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, false, flags.correctedNotAd, action,
                     std::nullopt, std::nullopt, std::move(flags.reasonCode), std::nullopt, flags.overriddenThisSession);
}

struct ChapterDecision {
    std::optional<Action> action{};
    std::optional<double> target{};
    std::optional<std::string> reasonCode{};
    bool overriddenThisSession = false;
    std::vector<std::string> underlyingSegmentIDs{};
};

inline Chapter chapter(std::string id, std::int64_t index, double start, double end, ChapterDecision decision = {}) {
    return Chapter(std::move(id), index, start, end, "feed", false, std::nullopt,
                   std::move(decision.underlyingSegmentIDs), decision.action, decision.target, std::nullopt,
                   std::nullopt, std::move(decision.reasonCode), decision.overriddenThisSession);
}

inline Event event(std::string candidateID, double from, double to, std::string session = "s1", double at = 700000000) {
    return Event(std::move(candidateID), "auto", std::nullopt, from, to, std::move(session),
                 VeltraneKernel::Date{at}, std::nullopt, {});
}

}  // namespace VeltraneModels::SkipsTest
