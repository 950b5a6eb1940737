#pragma once
// The eleven scalar fields of a day record, in the order of DayStats::Kind::scalars: each field's
// text, what it holds and where. Metric rows and the JSON form both walk this one table.

#include <array>
#include <cstdint>
#include <string_view>

#include "VeltraneModels/Statistics/DayStats.h"

namespace VeltraneModels::DayStatsFields {

enum class Type { seconds, count, mask };

struct Scalar {
    std::string_view kind;
    Type type;
    double DayStats::*seconds = nullptr;
    std::int64_t DayStats::*count = nullptr;
};

inline constexpr std::array<Scalar, 11> scalars = {{
    {"listenedSeconds", Type::seconds, &DayStats::listenedSeconds},
    {"sourceSeconds", Type::seconds, &DayStats::sourceSeconds},
    {"smartSpeedSavedSeconds", Type::seconds, &DayStats::smartSpeedSavedSeconds},
    {"skippedSeconds", Type::seconds, &DayStats::skippedSeconds},
    {"adsSkippedSeconds", Type::seconds, &DayStats::adsSkippedSeconds},
    {"adsSkippedCount", Type::count, nullptr, &DayStats::adsSkippedCount},
    {"episodesStarted", Type::count, nullptr, &DayStats::episodesStarted},
    {"episodesFinished", Type::count, nullptr, &DayStats::episodesFinished},
    {"speedWeighted", Type::seconds, &DayStats::speedWeighted},
    {"hourMask", Type::mask},
    {"sleepTimerAfterMidnightCount", Type::count, nullptr, &DayStats::sleepTimerAfterMidnightCount},
}};

constexpr bool followsKindOrder() {
    for (std::size_t i = 0; i < scalars.size(); ++i)
        if (scalars[i].kind != DayStats::Kind::scalars[i]) return false;
    return true;
}
static_assert(followsKindOrder(), "one table, in the order of the kind texts");

// The field as a float (counts and the mask exactly as far as a double holds them).
double value(const Scalar& field, const DayStats& stats);
// A float into the field: seconds as they are; counts truncated toward zero and held at the 64-bit
// bounds (not a number gives 0); the mask truncated and held to 0…4294967295.
void setValue(const Scalar& field, DayStats& stats, double value);

}  // namespace VeltraneModels::DayStatsFields
