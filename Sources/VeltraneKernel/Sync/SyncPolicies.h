#pragma once
// When sync passes run: a backoff that stretches the poll interval while passes find nothing, a gate
// that lets one pass run at a time and folds the requests that come meanwhile into one follow-up, a
// coordinator that turns foreground and background phases into sync actions, and an order-independent
// signature of local records with the test that lets a poll pass be skipped. No clock, no sleeping.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VeltraneKernel/Sync/SyncPass.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel {

class SyncBackoff {
public:
    static constexpr Duration fast = std::chrono::seconds(12);
    static constexpr Duration slow = std::chrono::seconds(120);
    static constexpr std::int64_t quietPassesAtFast = 3;

    std::int64_t quietPasses() const { return quietPasses_; }
    // 12 s below three quiet passes, then doubling (24, 48, 96 s) up to 120 s.
    Duration nextInterval() const;
    // A pass that ran nothing goes straight to the slow interval; backlog or activity back to fast;
    // otherwise one more quiet pass.
    void record(const SyncPassReport& report, bool backlog);
    void reset() { quietPasses_ = 0; }

    bool operator==(const SyncBackoff&) const = default;

private:
    std::int64_t quietPasses_ = 0;
};

class SinglePassGate {
public:
    bool isRunning() const { return isRunning_; }
    std::optional<SyncPassReason> followUp() const { return followUp_; }

    // True when the caller is to start a pass now. During a pass the request becomes the follow-up,
    // except that a pending `foreground` follow-up is kept.
    bool request(SyncPassReason reason);
    // When a pass ends: the reason of the pass to start at once (the gate stays closed), or nullopt
    // (the gate opens).
    std::optional<SyncPassReason> finish();

    bool operator==(const SinglePassGate&) const = default;

private:
    bool isRunning_ = false;
    std::optional<SyncPassReason> followUp_;
};

class ForegroundSyncCoordinator {
public:
    enum class Phase { active, inactive, background };
    static constexpr auto phaseTexts = enumTable<Phase>(
        "Phase", {{Phase::active, "active"}, {Phase::inactive, "inactive"}, {Phase::background, "background"}});
    friend constexpr decltype(phaseTexts)& rawTextTable(Phase) { return phaseTexts; }

    enum class Action { scheduleSave, backgroundFlush, pausePoll, foregroundPass };
    static constexpr auto actionTexts = enumTable<Action>("Action", {{Action::scheduleSave, "scheduleSave"},
                                                                     {Action::backgroundFlush, "backgroundFlush"},
                                                                     {Action::pausePoll, "pausePoll"},
                                                                     {Action::foregroundPass, "foregroundPass"}});
    friend constexpr decltype(actionTexts)& rawTextTable(Action) { return actionTexts; }

    std::optional<Phase> phase() const { return phase_; }
    // The actions to carry out, in order, for a move to `to`.
    std::vector<Action> transition(Phase to);

    bool operator==(const ForegroundSyncCoordinator&) const = default;

private:
    std::optional<Phase> phase_;
    bool returningFromBackground_ = true;
};

inline std::optional<ForegroundSyncCoordinator::Phase> foregroundSyncPhase(std::string_view rawValue) {
    return ForegroundSyncCoordinator::phaseTexts.fromRawValue(rawValue);
}
inline std::optional<ForegroundSyncCoordinator::Action> foregroundSyncAction(std::string_view rawValue) {
    return ForegroundSyncCoordinator::actionTexts.fromRawValue(rawValue);
}

namespace LocalSignature {
// One item's share: the keyed hash of its identifier and its stamp (seconds since the reference date,
// -1 without one).
std::int64_t itemHash(std::string_view id, std::optional<Date> stamp);
// The number of items XOR the wrapping sum of their hashes. Comparable only within one process run.
std::int64_t combine(std::uint64_t count, std::uint64_t total);

template <class Item, class Id, class Stamp>
std::int64_t of(const std::vector<Item>& items, Id id, Stamp stamp) {
    std::uint64_t total = 0;
    for (const auto& item : items) total += static_cast<std::uint64_t>(itemHash(id(item), stamp(item)));
    return combine(items.size(), total);
}
}  // namespace LocalSignature

namespace QuietPass {
// No remote change and the local records are as they were when last clean.
bool canSkip(const std::unordered_set<std::string>& changedRemote, std::int64_t localSignature,
             std::optional<std::int64_t> cleanSignature);
}  // namespace QuietPass

}  // namespace VeltraneKernel
