#pragma once
// Plans the move from per-feature device identifiers to one canonical identifier: which old
// identifiers to keep in a record, and which old keys to delete from each store. A pure planner: the
// caller reads the stores, passes them in and applies the plan.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VeltraneKernel::DeviceIDMigration {

inline constexpr std::array<std::string_view, 5> legacyDefaultsKeys{
    "ruleSync.deviceID", "settingsSync.deviceID", "layoutSync.deviceID", "playbackSync.deviceID",
    "upNextSync.deviceID"};
inline constexpr std::array<std::string_view, 7> legacyPreferenceKeys{
    "packSync.deviceID",     "compositionSync.deviceID",   "playlistSync.deviceID", "downloadClientSync.deviceID",
    "episodeStateSync.deviceID", "widgetDesignSync.deviceID", "subscriptionSync.deviceID"};
// Where the caller keeps the record of old identifiers.
inline constexpr std::string_view recordKey = "deviceIdentity.legacySyncIDs";

// Legacy key to the identifier that was stored under it (also the shape of a store's entries).
using Record = std::map<std::string, std::string, std::less<>>;

struct Plan {
    // The record to store under recordKey; absent leaves the stored record as it is.
    std::optional<Record> record;
    // In table order.
    std::vector<std::string> removeDefaults;
    std::vector<std::string> removePreferences;

    bool isEmpty() const { return !record && removeDefaults.empty() && removePreferences.empty(); }
    bool operator==(const Plan&) const = default;
};

Plan plan(const Record& defaults, const Record& preferences, const std::optional<Record>& existing,
          std::string_view canonical);

// Each old identifier of the record to the canonical one.
std::map<std::string, std::string, std::less<>> aliases(const Record& record, std::string_view canonical);

}  // namespace VeltraneKernel::DeviceIDMigration
