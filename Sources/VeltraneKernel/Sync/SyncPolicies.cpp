/*
 * Decides when sync passes run, through small state machines and pure functions that the caller
 * drives. The report of a finished pass goes into the backoff, which then gives the next poll
 * interval; the gate and the coordinator keep state between calls, and the signature of local
 * records feeds the skip test. There is no locking, so calls on one object must not overlap.
 */
#include "VeltraneKernel/Sync/SyncPolicies.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VeltraneKernel/Hashing/KeyedHasher.h"

namespace VeltraneKernel {

Duration SyncBackoff::nextInterval() const {
    if (quietPasses_ < quietPassesAtFast) return fast;
    // Three quiet passes give 12 * 2 = 24 s, five give 96 s, and six give 192 s, which is cut to
    // slow. The cap at 10 keeps the power small however long the quiet run.
    const double exponent = static_cast<double>(std::min<std::int64_t>(quietPasses_, 10) - 2);
    const double seconds = 12.0 * std::pow(2.0, exponent);
    if (seconds >= std::chrono::duration<double>(slow).count()) return slow;
    return durationFromSeconds(seconds);
}

void SyncBackoff::record(const SyncPassReport& report, bool backlog) {
    if (report.ranNothing()) {
        // max keeps a longer quiet run: 2 becomes 11, but 15 stays 15.
        quietPasses_ = std::max<std::int64_t>(quietPasses_, 11);
    } else if (backlog || report.foundActivity()) {
        quietPasses_ = 0;
    } else if (quietPasses_ < std::numeric_limits<std::int64_t>::max()) {
        ++quietPasses_;
    }
}

bool SinglePassGate::request(SyncPassReason reason) {
    if (!isRunning_) {
        isRunning_ = true;
        return true;
    }
    if (followUp_ != SyncPassReason::foreground) followUp_ = reason;
    return false;
}

std::optional<SyncPassReason> SinglePassGate::finish() {
    // The running flag stays set while the follow-up is handed over, so a request arriving in
    // between cannot start a second pass.
    if (followUp_) return std::exchange(followUp_, std::nullopt);
    isRunning_ = false;
    return std::nullopt;
}

std::vector<ForegroundSyncCoordinator::Action> ForegroundSyncCoordinator::transition(Phase to) {
    std::vector<Action> actions;
    if (phase_ == to) return actions;
    switch (to) {
        case Phase::inactive: actions = {Action::scheduleSave}; break;
        case Phase::background:
            // Not cleared by a move to inactive, so background, inactive, active still ends in a
            // foreground pass.
            returningFromBackground_ = true;
            actions = {Action::backgroundFlush, Action::pausePoll};
            break;
        case Phase::active:
            if (returningFromBackground_) {
                returningFromBackground_ = false;
                actions = {Action::foregroundPass};
            }
            break;
    }
    phase_ = to;
    return actions;
}

std::int64_t LocalSignature::itemHash(std::string_view id, std::optional<Date> stamp) {
    double seconds = stamp ? stamp->timeIntervalSinceReferenceDate : -1.0;
    if (seconds == 0) seconds = 0.0;  // both zeros hash alike
    KeyedHasher hasher;
    hasher.combine(id);
    hasher.combine(seconds);
    return hasher.finalize();
}

std::int64_t LocalSignature::combine(std::uint64_t count, std::uint64_t total) {
    return static_cast<std::int64_t>(count ^ total);
}

bool QuietPass::canSkip(const std::unordered_set<std::string>& changedRemote, std::int64_t localSignature,
                        std::optional<std::int64_t> cleanSignature) {
    return changedRemote.empty() && cleanSignature && *cleanSignature == localSignature;
}

}  // namespace VeltraneKernel
