/*
 * Walks the verdict through its branches in order of precedence, then pins the stored texts and
 * the displayed titles of the roles.
 */
#include "VeltraneModels/Hub/WorkerPolicy.h"

#include <gtest/gtest.h>

#include "VeltraneModels/TestBundle.h"

namespace VeltraneModels {
namespace {

using Role = WorkerPolicy::Role;

// Several rows satisfy more than one rule to show which wins: a charging worker at 100 is still
// stopped by low power. The row with "Serious" passes at battery level 5, because the capital
// letter defeats the heat match and the worker role ignores the battery.
TEST(WorkerPolicy, Verdict) {
    struct Case {
        WorkerPolicy policy;
        bool allowed;
        const char* reason;
    } cases[] = {
        {{Role::worker, true, 100, true, "nominal"}, false, "Low Power Mode is on."},
        {{Role::worker, true, 100, false, "serious"}, false, "The device is too warm."},
        {{Role::automatic, true, 100, false, "critical"}, false, "The device is too warm."},
        {{Role::worker, false, 5, false, "Serious"}, true, "Always processing on this device."},
        {{Role::never, true, 100, false, "fair"}, false, "Turned off for this device."},
        {{Role::automatic, true, std::nullopt, false, "nominal"}, true, "Charging."},
        {{Role::automatic, false, 80, false, "nominal"}, true, "Battery above 80%."},
        {{Role::automatic, false, 79.9, false, "nominal"}, false, "Waiting until this device is charging."},
        {{Role::automatic, false, std::nullopt, false, "nominal"}, false, "Waiting until this device is charging."},
    };
    // The whole verdict is compared, so a right answer with the wrong sentence fails too.
    for (const Case& c : cases) {
        EXPECT_EQ(c.policy.verdict(), (WorkerPolicy::Verdict{c.allowed, c.reason})) << c.reason;
        EXPECT_EQ(c.policy.isAllowed(), c.allowed) << c.reason;
    }
}

TEST(WorkerPolicy, RoleTextsAndTitles) {
    EXPECT_EQ(WorkerPolicy::allRoles, (std::array{Role::automatic, Role::worker, Role::never}));
    EXPECT_EQ(VeltraneKernel::rawValue(Role::automatic), "auto");
    // The stored text is "auto", so the enumerator's own name is not accepted.
    EXPECT_EQ(VeltraneKernel::fromRawValue<Role>("automatic"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::titleKey(Role::automatic), "VeltraneModels.WorkerPolicy.Role.auto");
    EXPECT_EQ(VeltraneKernel::title(Role::automatic), "When charging");
    EXPECT_EQ(VeltraneKernel::title(Role::worker), "Always");
    // The titles above are checked before this bundle exists and show the English fallback; with
    // it in place, its entry "Nie" replaces "Never".
    TestBundle bundle({{"VeltraneModels.WorkerPolicy.Role.never", "Nie"}});
    EXPECT_EQ(VeltraneKernel::title(Role::never), "Nie");
}

}  // namespace
}  // namespace VeltraneModels
