#include "VeltraneModels/Skips/SkipPlan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace VeltraneModels {

using Interval = SkipPlan::Interval;
using Action = SkipPlan::Action;

SkipPlan::Interval::Interval(double start, double end, Action action, double leadIn, double tailOut,
                             std::string segmentID, std::optional<std::string> winningRuleID,
                             std::optional<std::string> winningRuleName, std::vector<std::string> contributingRuleIDs,
                             std::optional<std::string> decisionReasonCode,
                             std::vector<std::string> underlyingCandidateIDs, std::int64_t planVersion)
    : start(start),
      end(end),
      action(action),
      leadIn(leadIn),
      tailOut(tailOut),
      segmentID(std::move(segmentID)),
      winningRuleID(std::move(winningRuleID)),
      winningRuleName(std::move(winningRuleName)),
      contributingRuleIDs(std::move(contributingRuleIDs)),
      decisionReasonCode(std::move(decisionReasonCode)),
      underlyingCandidateIDs(std::move(underlyingCandidateIDs)),
      planVersion(planVersion) {
    if (this->underlyingCandidateIDs.empty()) this->underlyingCandidateIDs.push_back(this->segmentID);
}

namespace {

// Higher wins a slice: the user's play, the user's skip, a rule's play, other skips, mutes, speed-ups,
// other plays.
int rank(const Interval& interval) {
    const std::optional<std::string>& reason = interval.decisionReasonCode;
    switch (interval.action) {
        case Action::none:
            if (reason == "user_play") return 6;
            if (reason == "rule_play" || reason == "session_override") return 4;
            return 0;
        case Action::skip:
            return reason == "user_skip" ? 5 : 3;
        case Action::mute:
            return 2;
        case Action::speedUp:
            return 1;
    }
    return 0;
}

// Where the slices of two or more intervals come from; see the constructor's comment. One sweep over
// the slices keeps the covering intervals (by input position) and, per candidate identifier, how many
// of them name it, so each slice reads its winner and its identifier union off that state.
class Slicer {
public:
    explicit Slicer(const std::vector<Interval>& input) : input_(input) {}

    std::vector<Interval> slices() {
        collectBoundaries();
        if (bounds_.size() < 2) return {};
        rankCandidateIDs();
        coverage();
        ranks_.reserve(input_.size());
        for (const Interval& interval : input_) ranks_.push_back(rank(interval));

        std::vector<Interval> out;
        out.reserve(bounds_.size() - 1);
        std::vector<std::size_t> active;  // covering intervals of the current slice, by input position
        std::size_t next = 0;
        const std::size_t sliceCount = bounds_.size() - 1;
        for (std::size_t s = 0; s < sliceCount; ++s) {
            std::erase_if(active, [&](std::size_t i) {
                if (last_[i] >= s) return false;
                leave(i);
                return true;
            });
            const std::size_t before = active.size();
            for (; next < opening_.size() && first_[opening_[next]] == s; ++next) {
                active.push_back(opening_[next]);
                enter(opening_[next]);
            }
            std::inplace_merge(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(before), active.end());
            if (!active.empty()) out.push_back(slice(active, bounds_[s], bounds_[s + 1]));
        }
        chain(out);
        return out;
    }

private:
    const std::vector<Interval>& input_;
    std::vector<double> bounds_;
    std::vector<int> ranks_;
    std::vector<std::string> ids_;                     // every candidate identifier once, in code-point order
    std::vector<std::vector<std::uint32_t>> idRanks_;  // each interval's identifiers as positions in ids_
    std::vector<std::uint32_t> namedBy_;               // per identifier: how many covering intervals name it
    std::vector<std::uint64_t> named_;                 // bit per identifier: named by a covering interval
    std::vector<std::size_t> first_, last_;            // each interval's covered slices (first > last: none)
    std::vector<std::size_t> opening_;                 // intervals that cover a slice, by first slice then position

    void collectBoundaries() {
        bounds_.reserve(input_.size() * 2);
        for (const Interval& interval : input_) {
            if (std::isfinite(interval.effectiveStart())) bounds_.push_back(interval.effectiveStart());
            if (std::isfinite(interval.end)) bounds_.push_back(interval.end);
        }
        std::sort(bounds_.begin(), bounds_.end());
        bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    }

    void rankCandidateIDs() {
        for (const Interval& interval : input_)
            ids_.insert(ids_.end(), interval.underlyingCandidateIDs.begin(), interval.underlyingCandidateIDs.end());
        std::sort(ids_.begin(), ids_.end());  // std::string orders by unsigned bytes: code points for UTF-8
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        idRanks_.reserve(input_.size());
        for (const Interval& interval : input_) {
            std::vector<std::uint32_t>& ranks = idRanks_.emplace_back();
            for (const std::string& id : interval.underlyingCandidateIDs)
                ranks.push_back(static_cast<std::uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin()));
        }
        namedBy_.assign(ids_.size(), 0);
        named_.assign((ids_.size() + 63) / 64, 0);
    }

    void enter(std::size_t i) {
        for (std::uint32_t r : idRanks_[i])
            if (namedBy_[r]++ == 0) named_[r / 64] |= std::uint64_t{1} << (r % 64);
    }
    void leave(std::size_t i) {
        for (std::uint32_t r : idRanks_[i])
            if (--namedBy_[r] == 0) named_[r / 64] &= ~(std::uint64_t{1} << (r % 64));
    }

    // Slice s runs from bounds_[s] to bounds_[s + 1]. Every finite effective start and end is a
    // boundary, so an interval covers s exactly when it starts at or before bounds_[s] and ends at or
    // after bounds_[s + 1]: a contiguous run of slices.
    void coverage() {
        first_.resize(input_.size());
        last_.resize(input_.size());
        for (std::size_t i = 0; i < input_.size(); ++i) {
            const double start = input_[i].effectiveStart();
            const double end = input_[i].end;
            first_[i] = 1;
            last_[i] = 0;
            if (std::isnan(start) || std::isnan(end)) continue;
            const auto lo = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), start) - bounds_.begin());
            const auto upTo = static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), end) - bounds_.begin());
            if (upTo < 2 || lo > upTo - 2) continue;
            first_[i] = lo;
            last_[i] = upTo - 2;
            opening_.push_back(i);
        }
        std::stable_sort(opening_.begin(), opening_.end(), [&](std::size_t a, std::size_t b) { return first_[a] < first_[b]; });
    }

    Interval slice(const std::vector<std::size_t>& covering, double a, double b) const {
        std::size_t winner = covering.front();
        for (std::size_t i : covering)
            if (ranks_[i] >= ranks_[winner]) winner = i;
        const Interval& won = input_[winner];

        double tailOut = won.end == b ? won.tailOut : 0;
        if (won.action == Action::skip)
            for (std::size_t i : covering)
                if (input_[i].action == Action::skip && input_[i].end == b && input_[i].tailOut > tailOut)
                    tailOut = input_[i].tailOut;

        std::size_t count = 0;
        for (std::uint64_t bits : named_) count += static_cast<std::size_t>(std::popcount(bits));
        std::vector<std::string> ids;
        ids.reserve(count);
        for (std::size_t w = 0; w < named_.size(); ++w)
            for (std::uint64_t bits = named_[w]; bits != 0; bits &= bits - 1)
                ids.push_back(ids_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);

        Interval out(a, b, won.action, 0, tailOut, won.segmentID, won.winningRuleID, won.winningRuleName,
                     won.contributingRuleIDs, won.decisionReasonCode, {}, won.planVersion);
        out.underlyingCandidateIDs = std::move(ids);  // the union as it is, even an empty one
        return out;
    }

    // Backwards, so each skip of a touching run lands where the run's last skip does.
    static void chain(std::vector<Interval>& slices) {
        for (std::size_t k = slices.size(); k-- > 1;) {
            Interval& p = slices[k - 1];
            const Interval& q = slices[k];
            if (p.action == Action::skip && q.action == Action::skip && p.end + 0.001 >= q.effectiveStart())
                p.seekTarget = q.target();
        }
    }
};

}  // namespace

// Slices come out in ascending order of their (effective) starts, and fewer than two intervals are
// trivially in order, so the plan needs no further sort.
SkipPlan::SkipPlan(const std::vector<Interval>& intervals, std::int64_t version)
    : version(version), intervals_(intervals.size() < 2 ? intervals : Slicer(intervals).slices()) {}

const Interval* SkipPlan::interval(double t) const {
    std::size_t lo = 0;
    std::size_t hi = intervals_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const Interval& m = intervals_[mid];
        if (m.effectiveStart() > t)
            hi = mid;
        else if (t < m.end)
            return &m;
        else
            lo = mid + 1;
    }
    return nullptr;
}

std::optional<double> SkipPlan::skipTarget(double t) const {
    const Interval* in = interval(t);
    if (in == nullptr || in->action != Action::skip) return std::nullopt;
    const double target = in->target();
    if (target > t + 0.5) return target;
    return std::nullopt;
}

}  // namespace VeltraneModels
