#pragma once
// The models module's own resource bundle and the pieces its localized labels share: the strings
// table "Localizable" of the bundle "Resources/VeltraneModels" beside the executable. No table ships,
// so lookups give the English fallbacks kept in code unless a bundle holding one is put in place.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Text/L10n.h"

namespace VeltraneModels {

// The bundle in use: the override, when one lives, else the one beside the executable, read in the
// process's preferred languages.
const VeltraneKernel::Bundle& moduleBundle();

inline constexpr std::string_view localizableTable = "Localizable";

// The translation of `key` in the module's "Localizable" table, or `fallback`.
std::string localized(std::string_view key, std::string_view fallback);

// Base of the module's LocalizedLabel specializations: the table and bundle every one of them names.
struct ModuleLabel {
    static std::string table() { return std::string(localizableTable); }
    static const VeltraneKernel::Bundle& bundle() { return moduleBundle(); }
};

// For tests: makes the bundle over `folder` the module's bundle while it lives. Make and drop it
// while nothing looks texts up.
class ModuleBundleOverride {
public:
    explicit ModuleBundleOverride(std::filesystem::path folder, std::vector<std::string> languages = {"en"});
    ~ModuleBundleOverride();
    ModuleBundleOverride(const ModuleBundleOverride&) = delete;
    ModuleBundleOverride& operator=(const ModuleBundleOverride&) = delete;

private:
    VeltraneKernel::Bundle bundle_;
    const VeltraneKernel::Bundle* previous_;
};

}  // namespace VeltraneModels
