#pragma once
// Builds an episode's skip presentation from its plan, chapters, candidates and skip events, and
// keeps the last one per episode, plan version and session: a request in which nothing that matters
// changed (the events, the chapter ids, which candidate and chapter ends the position has passed)
// gets the stored presentation back. One assembly at a time; safe to call from any thread.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeltraneKernel/Time/Clock.h"
#include "VeltraneModels/Skips/EpisodeSkipPresentation.h"
#include "VeltraneModels/Skips/SkipPlan.h"

namespace VeltraneModels {

class SkipPresentationAssembler {
public:
    struct Input {
        std::string episodeID;
        SkipPlan plan;
        std::vector<EpisodeSkipPresentation::Chapter> chapters;
        std::vector<EpisodeSkipPresentation::Candidate> candidates;
        std::vector<EpisodeSkipPresentation::Event> events;  // of any session
        double duration;                                     // seconds
        std::string sessionID;
        double playbackPosition;  // seconds
    };

    // computedAt is read from `clock`.
    explicit SkipPresentationAssembler(std::shared_ptr<const VeltraneKernel::Clock> clock =
                                           std::make_shared<VeltraneKernel::SystemClock>());
    SkipPresentationAssembler(const SkipPresentationAssembler&) = delete;
    SkipPresentationAssembler& operator=(const SkipPresentationAssembler&) = delete;

    // The stored presentation of the key "<episode>:<plan version>:<session>" when its events equal
    // the input's, its chapter ids are the input's in order and its played boundary index is the
    // input's; else a new one, stored under the key. Entries are kept for the assembler's life.
    EpisodeSkipPresentation assemble(const Input& input);

    // Whether the skip intervals cover start…end with at most 0.5 s in total left uncovered; false
    // for a stretch that is empty or has a bound that is not finite.
    static bool wholeCoverage(double start, double end, std::span<const SkipPlan::Interval> intervals);

private:
    std::shared_ptr<const VeltraneKernel::Clock> clock_;
    std::mutex lock_;
    std::unordered_map<std::string, EpisodeSkipPresentation> cache_;
};

}  // namespace VeltraneModels
