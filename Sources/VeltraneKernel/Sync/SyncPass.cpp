/*
 * Sorts sync stages into tiers, runs them on the main executor and gathers their results in a
 * report. A pass goes from run to runPass, which walks the plan tier by tier; measure times a
 * stage, and record enters its result and tells the observer. Deferred stages go through bounded,
 * where race sets the operation against a timer. The report is a local of runPass, filled there
 * and in record without a lock, so both must stay on the main executor.
 */
#include "VeltraneKernel/Sync/SyncPass.h"

#include <algorithm>

namespace VeltraneKernel {

std::optional<SyncTier> syncTier(int rawValue) {
    // Checked before the cast, which would otherwise turn an unlisted number into a tier that
    // matches no case: 3 is deferred, 4 gives nullopt.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<SyncTier>(rawValue);
}

bool SyncPassReport::foundActivity() const {
    return std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return isActivity(o.second); });
}

bool SyncPassReport::ranNothing() const {
    // all_of is true for an empty map, so a pass cancelled before its first stage counts as having
    // run nothing, while one timed-out stage makes this false.
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.second == SyncStageOutcome::skipped; });
}

std::optional<SyncStageOutcome> SyncPassReport::outcome(const std::string& id) const {
    auto found = outcomes.find(id);
    if (found == outcomes.end()) return std::nullopt;
    return found->second;
}

SyncPlan SyncPassPlan::tiers(const std::vector<SyncStage>& stages, SyncPassReason reason) {
    SyncPlan plan;
    // Scanning the whole input once per tier keeps input order within a tier and yields a tier at
    // most once.
    for (SyncTier tier : allSyncTiers) {
        std::vector<SyncStage> kept;
        for (const auto& stage : stages)
            if (stage.tier == tier && (!stage.foregroundOnly || reason == SyncPassReason::foreground))
                kept.push_back(stage);
        if (!kept.empty()) plan.emplace_back(tier, std::move(kept));
    }
    return plan;
}

std::vector<std::string> SyncPassPlan::startOrder(const std::vector<SyncStage>& stages, SyncPassReason reason) {
    std::vector<std::string> ids;
    for (const auto& [tier, tierStages] : tiers(stages, reason))
        for (const auto& stage : tierStages) ids.push_back(stage.id);
    return ids;
}

namespace {

struct StageResult {
    std::string id;
    std::optional<SyncStageOutcome> outcome;  // none when the budget ran out first
    Duration elapsed;
};

// Takes the stage by value, so the coroutine frame owns the callable whose task it awaits. For a
// stage that was cut off, the elapsed time is how long the race lasted.
Task<StageResult> measure(SyncStage stage, bool isBounded, Duration budget) {
    TaskContext& context = co_await this_task::context();
    MonotonicClock& clock = *context.runtime->monotonic;
    const MonotonicInstant begin = clock.now();
    std::optional<SyncStageOutcome> outcome;
    if (isBounded) {
        outcome = co_await SyncPassRunner::bounded(stage.run, budget);
    } else {
        outcome = co_await stage.run();
    }
    co_return StageResult{stage.id, outcome, clock.now() - begin};
}

void record(SyncPassReport& report, StageResult result, const SyncPassRunner::Observe& observe) {
    SyncStageOutcome outcome;
    if (result.outcome) {
        outcome = *result.outcome;
    } else {
        // A stage that itself returns timedOut carries an outcome and so is not listed here.
        report.timedOut.push_back(result.id);
        outcome = SyncStageOutcome::timedOut;
    }
    // A later stage with the same id replaces the earlier entry.
    report.outcomes.insert_or_assign(result.id, outcome);
    report.durations.insert_or_assign(result.id, result.elapsed);
    if (observe) observe(result.id, outcome, result.elapsed);
}

// Keeps the callable in its own frame while the callable's task runs: a coroutine lambda reads its
// captures from the closure object, which must therefore outlive the task.
Task<SyncStageOutcome> runOperation(std::function<Task<SyncStageOutcome>()> operation) {
    co_return co_await operation();
}

Task<std::optional<SyncStageOutcome>> race(std::function<Task<SyncStageOutcome>()> operation, Duration budget) {
    TaskContext& context = co_await this_task::context();
    const Runtime& runtime = *context.runtime;
    // Two top-level tasks: the caller's cancellation does not reach them.
    auto work = spawn(runtime, *runtime.main, runOperation(std::move(operation)));
    auto timer = spawn(runtime, *runtime.main, sleeping(budget));
    // Index 0 is the work. The timer is then cancelled so that it does not stay pending for the
    // rest of the budget.
    if (co_await firstOf(work, timer) == 0) {
        timer.cancel();
        co_return work.take();
    }
    // The late outcome is discarded; the work is told to stop so that it cannot overlap later passes.
    work.cancel();
    co_return std::nullopt;
}
}  // namespace

Task<std::optional<SyncStageOutcome>> SyncPassRunner::bounded(std::function<Task<SyncStageOutcome>()> operation,
                                                              Duration budget) {
    TaskContext& context = co_await this_task::context();
    co_return co_await this_task::runOn(*context.runtime->main, race(std::move(operation), budget));
}

namespace {
Task<SyncPassReport> runPass(std::vector<SyncStage> stages, SyncPassReason reason, Duration deferredBudget,
                             SyncPassRunner::AfterTier afterTier, SyncPassRunner::Observe observe) {
    TaskContext& context = co_await this_task::context();
    SyncPassReport report(reason);
    for (auto& [tier, tierStages] : SyncPassPlan::tiers(stages, reason)) {
        if (context.stop.stop_requested()) co_return report;
        // Noted before the stages run, so a pass cancelled midway can list ids that have no
        // outcome.
        for (const auto& stage : tierStages) report.started.push_back(stage.id);
        const bool isBounded = tier == SyncTier::deferred;
        if (isConcurrent(tier) && tierStages.size() >= 2) {
            TaskGroup<StageResult> group(context);
            for (const auto& stage : tierStages)
                group.add(measure(stage, isBounded, deferredBudget), context.runtime->main);
            // Results are held back until the whole group has ended; the observer then hears of
            // them in completion order.
            std::vector<StageResult> results;
            while (auto result = co_await group.next()) results.push_back(std::move(*result));
            for (auto& result : results) record(report, std::move(result), observe);
        } else {
            for (const auto& stage : tierStages) {
                // Leaves just the stage loop: afterTier is still called for this tier, and the
                // check at the top of the outer loop keeps a next tier from starting.
                if (context.stop.stop_requested()) break;
                record(report, co_await measure(stage, isBounded, deferredBudget), observe);
            }
        }
        if (afterTier) co_await afterTier(tier);
    }
    co_return report;
}

}  // namespace

Task<SyncPassReport> SyncPassRunner::run(std::vector<SyncStage> stages, SyncPassReason reason, Duration deferredBudget,
                                         AfterTier afterTier, Observe observe) {
    TaskContext& context = co_await this_task::context();
    co_return co_await this_task::runOn(*context.runtime->main, runPass(std::move(stages), reason, deferredBudget,
                                                                        std::move(afterTier), std::move(observe)));
}

}  // namespace VeltraneKernel
