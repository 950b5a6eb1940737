/*
 * Works out the deadlines of rule evaluation: tightening a budget, and starting a default pass on
 * the system clock.
 */
#include "VeltraneKernel/Rules/RuleLimits.h"

namespace VeltraneKernel {

EvaluationBudget EvaluationBudget::limited(double to, Date startingAt) const {
    Date candidate = startingAt + to;
    return EvaluationBudget(candidate < deadline ? candidate : deadline);
}

EvaluationPass EvaluationPass::defaultPass() {
    // The pass carries the same clock that set its deadline, so later checks can compare like with
    // like.
    auto clock = std::make_shared<const SystemClock>();
    return EvaluationPass{EvaluationBudget(clock->now(), RuleExecutionLimits::evaluationBudget), clock};
}

}  // namespace VeltraneKernel
