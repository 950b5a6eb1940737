/*
 * Writes the given entries as a JSON string table into a temporary folder, then creates the module
 * bundle override from that folder, and deletes the folder when the object is destroyed. The
 * folder name joins the process id and the object's address, so objects alive at the same time, in
 * one process or several, don't share one.
 */
#pragma once
// For tests: the models module's bundle replaced by a temporary one whose English "Localizable"
// table holds the given entries, while the object lives.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

class TestBundle {
public:
    explicit TestBundle(std::initializer_list<std::pair<const std::string, std::string>> entries)
        : folder_(std::filesystem::temp_directory_path() / ("vm-bundle-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
          override_(write(folder_, entries)) {}
    ~TestBundle() { std::filesystem::remove_all(folder_); }

private:
    static std::filesystem::path write(const std::filesystem::path& folder,
                                       std::initializer_list<std::pair<const std::string, std::string>> entries) {
        VeltraneKernel::JSONValue::Object table;
        for (const auto& [key, text] : entries) table.emplace(key, text);
        std::filesystem::create_directories(folder / "en.lproj");
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before the override is built.
        std::ofstream(folder / "en.lproj" / "Localizable.json") << VeltraneKernel::JSONWriter::write(table);
        return folder;
    }

    // Must stay declared before override_: members initialise in declaration order, and
    // override_'s initialiser passes folder_ to write.
    std::filesystem::path folder_;
    ModuleBundleOverride override_;
};

}  // namespace VeltraneModels
