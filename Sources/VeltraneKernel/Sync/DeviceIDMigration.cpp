/*
 * Works out which old device identifiers to record and which keys to delete, working only on the
 * maps it is given. plan merges both stores, adds usable identifiers to a copy of the existing
 * record, then lists removals for each store separately. aliases turns a record around, from
 * identifier to canonical.
 */
#include "VeltraneKernel/Sync/DeviceIDMigration.h"

#include <algorithm>

namespace VeltraneKernel::DeviceIDMigration {

namespace {
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

template <std::size_t N>
std::vector<std::string> presentKeys(const std::array<std::string_view, N>& keys, const Record& store) {
    std::vector<std::string> out;
    for (std::string_view key : keys)
        if (store.find(key) != store.end()) out.emplace_back(key);
    return out;
}
}  // namespace

Plan plan(const Record& defaults, const Record& preferences, const std::optional<Record>& existing,
          std::string_view canonical) {
    Record merged = defaults;
    merged.insert(preferences.begin(), preferences.end());  // defaults win on shared keys

    const Record before = existing.value_or(Record{});
    Record record = before;
    for (const auto& [key, value] : merged) {
        // Either table qualifies a key, whichever store held it.
        if (!listed(legacyDefaultsKeys, key) && !listed(legacyPreferenceKeys, key)) continue;
        if (value.empty() || value == canonical) continue;
        record.emplace(key, value);  // an identifier recorded earlier is never replaced
    }

    Plan out;
    // An unchanged record stays absent, sparing the caller a write.
    if (record != before) out.record = std::move(record);
    // Removal looks at presence alone, so empty and canonical values go too.
    out.removeDefaults = presentKeys(legacyDefaultsKeys, defaults);
    out.removePreferences = presentKeys(legacyPreferenceKeys, preferences);
    return out;
}

std::map<std::string, std::string, std::less<>> aliases(const Record& record, std::string_view canonical) {
    std::map<std::string, std::string, std::less<>> out;
    // Identifiers shared by several keys collapse into one entry.
    for (const auto& [key, identifier] : record) out.emplace(identifier, std::string(canonical));
    return out;
}

}  // namespace VeltraneKernel::DeviceIDMigration
