#pragma once
// Fixed limits of the rule engine and the time budget of one evaluation.

#include <cstdint>
#include <memory>

#include "VeltraneKernel/Time/Clock.h"

namespace VeltraneKernel {

namespace RuleDocumentLimits {
inline constexpr std::int64_t maxRulesPerDocument = 256;
inline constexpr std::int64_t maxConditionDepth = 16;
inline constexpr std::int64_t maxLeavesPerRule = 128;
inline constexpr std::int64_t maxRegexPatternLength = 512;
inline constexpr std::int64_t maxRegexQuantifiedGroupNesting = 4;
inline constexpr std::int64_t maxTransformChainLength = 8;
}  // namespace RuleDocumentLimits

namespace RuleExecutionLimits {
inline constexpr std::int64_t maxCascadeDepth = 4;
inline constexpr double evaluationBudget = 0.05;     // seconds
inline constexpr double transcriptScanBudget = 2.0;  // seconds
}  // namespace RuleExecutionLimits

namespace SavedConditionLimits {
inline constexpr std::int64_t maxReferenceDepth = 8;
inline constexpr std::int64_t maxExpandedLeaves = 128;
}  // namespace SavedConditionLimits

namespace HTTPRequestLimits {
inline constexpr double maxTimeoutSeconds = 10.0;
inline constexpr double minCacheTTLSeconds = 60.0;
inline constexpr double defaultCacheTTLSeconds = 900.0;
inline constexpr std::int64_t maxResponseBytes = 262144;
inline constexpr std::int64_t maxRequestsPerRule = 5;
}  // namespace HTTPRequestLimits

struct EvaluationBudget {
    Date deadline;

    explicit EvaluationBudget(Date deadline) : deadline(deadline) {}
    EvaluationBudget(Date startingAt, double duration) : deadline(startingAt + duration) {}

    // At or after the deadline.
    bool isExhausted(Date at) const { return at >= deadline; }
    // The earlier of this deadline and startingAt + seconds: never lengthened.
    EvaluationBudget limited(double to, Date startingAt) const;

    bool operator==(const EvaluationBudget&) const = default;
};

struct EvaluationPass {
    EvaluationBudget budget;
    std::shared_ptr<const Clock> clock;

    // A budget of RuleExecutionLimits::evaluationBudget from now, on the system clock.
    static EvaluationPass defaultPass();
};

}  // namespace VeltraneKernel
