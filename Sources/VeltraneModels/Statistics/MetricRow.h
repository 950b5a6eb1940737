#pragma once
// One statistic of one day as a narrow row (day, media kind, kind text, scope, value), the form day
// records take for synchronisation; and the choice of devices a statistics screen shows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "VeltraneModels/Library/MediaKind.h"

namespace VeltraneModels {

struct MetricRow {
    std::int64_t day;
    MediaKind mediaKind;
    // One of the kind texts of DayStats::Kind; rows of other kinds are kept but rebuild nothing.
    std::string kind;
    // Empty for the scalar kinds, the map key for the two map kinds.
    std::string scopeID;
    // Counts and the hour mask are held as floats too.
    double value;

    bool operator==(const MetricRow&) const = default;
};

// Every device, this device, or one device by its identifier.
class StatsScope {
public:
    enum class Case { allDevices, thisDevice, device };

    static StatsScope allDevices() { return StatsScope(Case::allDevices, {}); }
    static StatsScope thisDevice() { return StatsScope(Case::thisDevice, {}); }
    static StatsScope device(std::string deviceID) { return StatsScope(Case::device, std::move(deviceID)); }

    Case kind() const { return case_; }
    // The identifier of a `device` scope; empty for the other two.
    const std::string& deviceID() const { return deviceID_; }

    bool operator==(const StatsScope&) const = default;

private:
    StatsScope(Case c, std::string deviceID) : case_(c), deviceID_(std::move(deviceID)) {}

    Case case_;
    std::string deviceID_;
};

}  // namespace VeltraneModels

// Over all five fields; the media kind as its raw text, and 0 and -0 alike.
template <>
struct std::hash<VeltraneModels::MetricRow> {
    std::size_t operator()(const VeltraneModels::MetricRow& row) const noexcept;
};

// The case's declaration index, then a device's identifier.
template <>
struct std::hash<VeltraneModels::StatsScope> {
    std::size_t operator()(const VeltraneModels::StatsScope& scope) const noexcept;
};
