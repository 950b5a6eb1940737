/*
 * Pins down the edges of the evaluation budget: the deadline itself counts as exhausted, limiting
 * can only bring it forward, and the default pass starts from the system clock's present time.
 */
#include "VeltraneKernel/Rules/RuleLimits.h"

#include <gtest/gtest.h>

using namespace VeltraneKernel;

TEST(EvaluationBudget, ExhaustedAtTheDeadline) {
    Date t{1000};
    EvaluationBudget b(t, 0.05);
    EXPECT_FALSE(b.isExhausted(t + 0.049));
    EXPECT_TRUE(b.isExhausted(t + 0.05));
    EXPECT_TRUE(b.isExhausted(t + 1));
    EXPECT_EQ(b, EvaluationBudget(t + 0.05));
}

TEST(EvaluationBudget, LimitedNeverLengthens) {
    Date t{0};
    EvaluationBudget b(t, 10);
    EXPECT_EQ(b.limited(20, t), b);
    // Starting at 1, three seconds end at 4, which is before the old deadline of 10.
    EXPECT_EQ(b.limited(3, t + 1), EvaluationBudget(Date{4}));
    EXPECT_EQ(b.limited(10, t), b);
}

TEST(EvaluationPass, DefaultPassUsesTheSystemClock) {
    Date before = SystemClock().now();
    // The clock is read on both sides of the call, so the deadline can be bounded without knowing
    // the exact moment it was set.
    EvaluationPass pass = EvaluationPass::defaultPass();
    Date after = SystemClock().now();
    ASSERT_TRUE(pass.clock);
    EXPECT_NE(dynamic_cast<const SystemClock*>(pass.clock.get()), nullptr);
    EXPECT_GE(pass.budget.deadline, before + RuleExecutionLimits::evaluationBudget);
    EXPECT_LE(pass.budget.deadline, after + RuleExecutionLimits::evaluationBudget);
    EXPECT_TRUE(pass.budget.isExhausted(pass.budget.deadline));
}
