#pragma once
// The executable form of what happens to stretches of one episode during playback: overlapping
// intervals (skip, mute, speed up or play, each with why it was chosen) cut at every boundary into
// slices, one winner per slice by a fixed precedence, touching skips chained into one jump. The
// player asks which interval is in force at a position and where a skip there lands. A pure value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneModels {

class SkipPlan {
public:
    enum class Action { skip, mute, speedUp, none };
    static constexpr auto actionTexts = VeltraneKernel::enumTable<Action>(
        "Action", {{Action::skip, "skip"}, {Action::mute, "mute"}, {Action::speedUp, "speedUp"}, {Action::none, "none"}});
    friend constexpr decltype(actionTexts)& rawTextTable(Action) { return actionTexts; }

    struct Interval {
        double start;  // seconds from the start of the episode audio
        double end;    // exclusive
        Action action;
        double leadIn;   // seconds after start before the action takes effect
        double tailOut;  // seconds past end that a skip lands on
        std::string segmentID;
        std::optional<std::string> winningRuleID{};
        std::optional<std::string> winningRuleName{};
        std::vector<std::string> contributingRuleIDs;
        // Recognized: "user_play", "user_skip", "rule_play", "session_override".
        std::optional<std::string> decisionReasonCode{};
        std::vector<std::string> underlyingCandidateIDs;
        std::int64_t planVersion;
        // Explicit landing point of a skip; set by chaining.
        std::optional<double> seekTarget{};

        // Empty underlyingCandidateIDs are stored as [segmentID]; seekTarget starts absent.
        Interval(double start, double end, Action action, double leadIn, double tailOut, std::string segmentID,
                 std::optional<std::string> winningRuleID, std::optional<std::string> winningRuleName,
                 std::vector<std::string> contributingRuleIDs, std::optional<std::string> decisionReasonCode,
                 std::vector<std::string> underlyingCandidateIDs, std::int64_t planVersion);

        const std::string& candidateID() const { return segmentID; }
        double effectiveStart() const { return start + leadIn; }
        // seekTarget, else end + tailOut.
        double target() const { return seekTarget ? *seekTarget : end + tailOut; }

        bool operator==(const Interval&) const = default;
    };

    // Fewer than two intervals are kept as they are. More are sliced: the sorted distinct finite
    // boundaries (effective starts and ends) cut the timeline; each slice covered by some interval
    // takes a copy of its winner (highest rank, the later input interval on a tie) with the slice's
    // bounds, no lead-in, no seek target, the winner's tail-out only where the winner ends with the
    // slice (for a skip, the largest tail-out of the skips ending there), and the union of every
    // covering interval's candidate identifiers in code-point order. A skip whose end lies within
    // 0.001 s of the next skip's effective start then seeks to that skip's target.
    SkipPlan(const std::vector<Interval>& intervals, std::int64_t version);

    // Sorted by effective start; disjoint when built from two or more intervals.
    const std::vector<Interval>& intervals() const { return intervals_; }
    bool isEmpty() const { return intervals_.empty(); }

    // The interval in force at t (from its effective start up to, not including, its end), found by
    // binary search; nullptr when none. Points into this plan.
    const Interval* interval(double t) const;
    // The target of the skip interval in force at t, when it lies more than 0.5 s ahead of t.
    std::optional<double> skipTarget(double t) const;

    bool operator==(const SkipPlan&) const = default;

    std::int64_t version;

private:
    std::vector<Interval> intervals_;
};

}  // namespace VeltraneModels
