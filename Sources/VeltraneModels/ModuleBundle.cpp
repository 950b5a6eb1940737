/*
 * Picks the resource bundle that the module's texts are read from: an override held in one atomic
 * pointer, or else a bundle built on first use.
 */
#include "VeltraneModels/ModuleBundle.h"

#include <atomic>

namespace VeltraneModels {

namespace {

std::atomic<const VeltraneKernel::Bundle*> overriding{nullptr};

const VeltraneKernel::Bundle& besideTheExecutable() {
    static const VeltraneKernel::Bundle bundle(VeltraneKernel::Bundle::main().resourceFolder() / "VeltraneModels",
                                               VeltraneKernel::Bundle::main().preferredLanguages());
    return bundle;
}

}  // namespace

const VeltraneKernel::Bundle& moduleBundle() {
    if (const VeltraneKernel::Bundle* bundle = overriding.load(std::memory_order_acquire)) return *bundle;
    return besideTheExecutable();
}

std::string localized(std::string_view key, std::string_view fallback) {
    return VeltraneKernel::L10n::string(key, localizableTable, moduleBundle(), fallback);
}

// Members are initialized in declaration order, so bundle_ is complete before its address is
// published; previous_ keeps the pointer it replaced.
ModuleBundleOverride::ModuleBundleOverride(std::filesystem::path folder, std::vector<std::string> languages)
    : bundle_(std::move(folder), std::move(languages)),
      previous_(overriding.exchange(&bundle_, std::memory_order_acq_rel)) {}

// Nested overrides must end in reverse order of creation, as each puts back its predecessor.
ModuleBundleOverride::~ModuleBundleOverride() { overriding.store(previous_, std::memory_order_release); }

}  // namespace VeltraneModels
