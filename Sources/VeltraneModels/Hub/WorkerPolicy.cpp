/*
 * Decides by a chain of early returns, in which the first match wins, and supplies the English
 * role titles. The order carries the rules: power and heat are tested before the role, and
 * charging before the battery level.
 */
#include "VeltraneModels/Hub/WorkerPolicy.h"

namespace VeltraneModels {

WorkerPolicy::Verdict WorkerPolicy::verdict() const {
    if (isLowPower) return {false, "Low Power Mode is on."};
    // The match is exact and case-sensitive, so "fair" or "Serious" does not block.
    if (thermalState == "serious" || thermalState == "critical") return {false, "The device is too warm."};
    switch (role) {
        case Role::worker: return {true, "Always processing on this device."};
        case Role::never: return {false, "Turned off for this device."};
        case Role::automatic: break;
    }
    if (isCharging) return {true, "Charging."};
    // An absent level counts as too low: 80 passes, while 79.9 and an unknown level both fall
    // through to waiting.
    if (batteryLevel && *batteryLevel >= 80) return {true, "Battery above 80%."};
    return {false, "Waiting until this device is charging."};
}

}  // namespace VeltraneModels

namespace {
using WorkerRole = VeltraneModels::WorkerPolicy::Role;
// The English titles, in case order.
constexpr auto roleTitles =
    VeltraneKernel::enumTable<WorkerRole>("roleTitles", {
                                                            {WorkerRole::automatic, "When charging"},
                                                            {WorkerRole::worker, "Always"},
                                                            {WorkerRole::never, "Never"},
                                                        });
}  // namespace

std::string VeltraneKernel::LocalizedLabel<VeltraneModels::WorkerPolicy::Role>::titleFallback(
    VeltraneModels::WorkerPolicy::Role value) {
    return std::string(roleTitles.rawValue(value));
}
