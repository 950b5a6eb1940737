#pragma once
// The records a statistics view is computed through: the known shows and loaded device-days handed
// in, the plan of what to load, and the computed rows and totals. Plain values without JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/StatsAggregateConfig.h"

namespace VeltraneModels {

// One show the caller knows.
struct StatsShowRef {
    std::string id;                       // as in StatsAggregateInput::perShow
    std::string title;                    // its row's label
    std::optional<std::string> feedURL;   // matches imported shows by feed
    std::optional<std::string> category;  // absent or empty: uncategorised
    std::vector<std::string> playlists;
    bool included;  // whether the view's filter admits the show (the caller decides)

    StatsShowRef(std::string id, std::string title, std::vector<std::string> playlists, bool included)
        : id(std::move(id)), title(std::move(title)), playlists(std::move(playlists)), included(included) {}
    StatsShowRef(std::string id, std::string title, std::optional<std::string> feedURL,
                 std::optional<std::string> category, std::vector<std::string> playlists, bool included)
        : id(std::move(id)),
          title(std::move(title)),
          feedURL(std::move(feedURL)),
          category(std::move(category)),
          playlists(std::move(playlists)),
          included(included) {}

    bool operator==(const StatsShowRef&) const = default;
};

// One device's statistics of one day (the record's own day).
struct StatsDeviceDay {
    std::string deviceID;
    DayStats stats;

    bool operator==(const StatsDeviceDay&) const = default;
};

// What the caller loaded for one view.
struct StatsAggregateInput {
    std::string ownDeviceID;
    std::vector<StatsDeviceDay> days;
    // Listening seconds per show identifier over the period.
    std::map<std::string, double> perShow;
    // Listening seconds per day number, summed over the shows the filter admits.
    std::map<std::int64_t, double> perShowDaily;

    bool operator==(const StatsAggregateInput&) const = default;
};

// What the caller must load for one view.
struct StatsQueryPlan {
    std::optional<DayRange> range;  // absent: every day
    // Metric-row kinds the device-days must hold; empty when no device-days are needed.
    std::vector<std::string> dayKinds;
    // MediaKind raw texts to count; absent: every kind.
    std::optional<std::vector<std::string>> mediaKinds;
    bool wantsPerShow;
    bool wantsPerShowDaily;

    // mediaKinds starts absent.
    StatsQueryPlan(std::optional<DayRange> range, std::vector<std::string> dayKinds, bool wantsPerShow,
                   bool wantsPerShowDaily)
        : range(range),
          dayKinds(std::move(dayKinds)),
          wantsPerShow(wantsPerShow),
          wantsPerShowDaily(wantsPerShowDaily) {}

    // Nothing to load: no day kinds and neither per-show total (range and media kinds do not count).
    bool isEmpty() const { return dayKinds.empty() && !wantsPerShow && !wantsPerShowDaily; }

    bool operator==(const StatsQueryPlan&) const = default;
};

struct StatsAggregateResult {
    // The stock label a row without a name of its own shows.
    enum class Placeholder { unknownShow, uncategorized, thisDevice, importedOther };

    struct Row {
        std::string id;  // from what the row stands for; its identity
        std::optional<std::string> label;
        std::optional<Placeholder> placeholder;
        double value;                           // imported part included
        double importedValue;                   // the imported part
        std::optional<std::int64_t> bucketDay;  // first day of a time bucket

        Row(std::string id, double value, double importedValue)
            : id(std::move(id)), value(value), importedValue(importedValue) {}
        Row(std::string id, std::optional<std::string> label, std::optional<Placeholder> placeholder, double value,
            double importedValue, std::optional<std::int64_t> bucketDay = std::nullopt)
            : id(std::move(id)),
              label(std::move(label)),
              placeholder(placeholder),
              value(value),
              importedValue(importedValue),
              bucketDay(bucketDay) {}

        bool operator==(const Row&) const = default;
    };

    std::vector<Row> rows{};       // ordered and cut to the limit
    double total = 0;              // imported part included
    double importedTotal = 0;      // the imported part
    std::int64_t hiddenCount = 0;  // rows the limit left out
    // Present when the view cannot be computed; every other field then keeps its default.
    std::optional<StatsAggregateConfig::UnsupportedReason> unsupported{};

    // The greatest row value (importedValue not looked at), 0 without rows.
    double maxValue() const;

    bool operator==(const StatsAggregateResult&) const = default;
};

}  // namespace VeltraneModels
