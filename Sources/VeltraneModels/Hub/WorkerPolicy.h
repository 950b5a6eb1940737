#pragma once
// Whether this device may analyse episode audio now, from its role setting and its power and thermal
// state, with the reason as a sentence.

#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

struct WorkerPolicy {
    enum class Role { automatic, worker, never };
    static constexpr auto roleTexts = VeltraneKernel::enumTable<Role>(
        "Role", {{Role::automatic, "auto"}, {Role::worker, "worker"}, {Role::never, "never"}});
    static constexpr auto allRoles = roleTexts.cases();
    friend constexpr decltype(roleTexts)& rawTextTable(Role) { return roleTexts; }

    struct Verdict {
        bool allowed;
        std::string reason;

        bool operator==(const Verdict&) const = default;
    };

    Role role;
    bool isCharging;
    std::optional<double> batteryLevel{};  // percent, 0 to 100
    bool isLowPower;
    std::string thermalState;  // "serious" and "critical" block

    bool operator==(const WorkerPolicy&) const = default;

    // Low power and heat block every role; then the role decides, `auto` while charging or at 80 %
    // battery or more.
    Verdict verdict() const;
    bool isAllowed() const { return verdict().allowed; }
};

}  // namespace VeltraneModels

template <>
struct VeltraneKernel::LocalizedLabel<VeltraneModels::WorkerPolicy::Role> : VeltraneModels::ModuleLabel {
    static constexpr std::string_view qualifiedTypeName = "VeltraneModels.WorkerPolicy.Role";
    static std::string titleFallback(VeltraneModels::WorkerPolicy::Role role);
};
