#pragma once
// Sync passes: named stages in tiers, the plan that orders them, the runner that executes a plan on
// the main serial executor and the report it returns. Tiers run one after another; the stages of a
// tier run side by side unless the tier is `ordered`; each `deferred` stage is bounded by a budget.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeltraneKernel/Concurrency/Task.h"
#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/Time/MonotonicClock.h"

namespace VeltraneKernel {

// What a stage did. A stage cut off by its budget is recorded as `timedOut`.
enum class SyncStageOutcome { unchanged, changed, pushed, failed, skipped, timedOut };
inline constexpr auto syncStageOutcomeTexts =
    enumTable<SyncStageOutcome>("SyncStageOutcome", {{SyncStageOutcome::unchanged, "unchanged"},
                                                     {SyncStageOutcome::changed, "changed"},
                                                     {SyncStageOutcome::pushed, "pushed"},
                                                     {SyncStageOutcome::failed, "failed"},
                                                     {SyncStageOutcome::skipped, "skipped"},
                                                     {SyncStageOutcome::timedOut, "timedOut"}});
constexpr decltype(syncStageOutcomeTexts)& rawTextTable(SyncStageOutcome) { return syncStageOutcomeTexts; }
inline constexpr auto allSyncStageOutcomes = syncStageOutcomeTexts.cases();
inline std::optional<SyncStageOutcome> syncStageOutcome(std::string_view rawValue) {
    return syncStageOutcomeTexts.fromRawValue(rawValue);
}
// Only `changed` counts as activity.
inline bool isActivity(SyncStageOutcome outcome) { return outcome == SyncStageOutcome::changed; }

enum class SyncTier : int { listening = 0, ordered = 1, setup = 2, deferred = 3 };
inline constexpr std::array<SyncTier, 4> allSyncTiers{SyncTier::listening, SyncTier::ordered, SyncTier::setup,
                                                       SyncTier::deferred};
std::optional<SyncTier> syncTier(int rawValue);
inline bool isConcurrent(SyncTier tier) { return tier != SyncTier::ordered; }

enum class SyncPassReason { poll, foreground, explicit_ };
inline constexpr auto syncPassReasonTexts =
    enumTable<SyncPassReason>("SyncPassReason", {{SyncPassReason::poll, "poll"},
                                                 {SyncPassReason::foreground, "foreground"},
                                                 {SyncPassReason::explicit_, "explicit"}});
constexpr decltype(syncPassReasonTexts)& rawTextTable(SyncPassReason) { return syncPassReasonTexts; }
inline std::optional<SyncPassReason> syncPassReason(std::string_view rawValue) {
    return syncPassReasonTexts.fromRawValue(rawValue);
}

struct SyncStage {
    SyncStage(std::string id, SyncTier tier, bool foregroundOnly, std::function<Task<SyncStageOutcome>()> run)
        : id(std::move(id)), tier(tier), foregroundOnly(foregroundOnly), run(std::move(run)) {}

    std::string id;
    SyncTier tier;
    // Runs only in passes whose reason is `foreground`.
    bool foregroundOnly;
    // Runs on the main serial executor; reports a failure as `failed`.
    std::function<Task<SyncStageOutcome>()> run;
};

struct SyncPassReport {
    explicit SyncPassReport(SyncPassReason reason) : reason(reason) {}

    SyncPassReason reason;
    std::unordered_map<std::string, SyncStageOutcome> outcomes;
    // The ids of every tier the pass entered, in plan order, added as each tier begins.
    std::vector<std::string> started;
    // Stages whose budget ran out, in the order they were recorded.
    std::vector<std::string> timedOut;
    std::unordered_map<std::string, Duration> durations;

    bool foundActivity() const;
    // Every outcome is `skipped` (also when there is none).
    bool ranNothing() const;
    std::optional<SyncStageOutcome> outcome(const std::string& id) const;

    bool operator==(const SyncPassReport&) const = default;
};

using SyncPlan = std::vector<std::pair<SyncTier, std::vector<SyncStage>>>;

namespace SyncPassPlan {
// The tiers in order, each with its kept stages in input order; foreground-only stages are kept only
// for `foreground`; tiers without stages are left out.
SyncPlan tiers(const std::vector<SyncStage>& stages, SyncPassReason reason);
std::vector<std::string> startOrder(const std::vector<SyncStage>& stages, SyncPassReason reason);
}  // namespace SyncPassPlan

namespace SyncPassRunner {

using AfterTier = std::function<Task<void>(SyncTier)>;
using Observe = std::function<void(const std::string& id, SyncStageOutcome, Duration elapsed)>;

// Runs one pass on the runtime's main executor. Cancellation of the running task is looked at before
// each tier and before each stage of a one-after-another tier.
Task<SyncPassReport> run(std::vector<SyncStage> stages, SyncPassReason reason, Duration deferredBudget,
                         AfterTier afterTier = {}, Observe observe = {});

// Runs the operation against a budget on the main executor: its outcome, or nullopt when the budget
// ran out first, in which case the operation is cancelled. Cancelling the caller does not stop a race
// under way.
Task<std::optional<SyncStageOutcome>> bounded(std::function<Task<SyncStageOutcome>()> operation, Duration budget);

}  // namespace SyncPassRunner

}  // namespace VeltraneKernel
