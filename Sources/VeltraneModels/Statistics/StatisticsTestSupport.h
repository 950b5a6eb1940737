#pragma once
// For the statistics tests: calendars in UTC, at a fixed offset or in a named zone, and instants of
// local wall times in them.

#include <gtest/gtest.h>

#include <string_view>

#include "VeltraneKernel/Time/Calendar.h"

namespace VeltraneModels::testing {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::TimeZone;

inline Calendar utcCalendar() { return Calendar(TimeZone::utc()); }
inline Calendar offsetCalendar(int secondsFromGMT) { return Calendar(*TimeZone::fixed(secondsFromGMT)); }
// Weeks from Sunday; the zone must be in the system's database.
inline Calendar zoneCalendar(std::string_view name) {
    const auto zone = TimeZone::named(name);
    EXPECT_TRUE(zone.has_value()) << name;
    return Calendar(zone.value_or(TimeZone::utc()));
}

// The instant of a local wall time in the calendar's zone.
inline Date at(const Calendar& calendar, int year, int month, int day, int hour = 0, int minute = 0) {
    const auto date = calendar.date(year, month, day, hour);
    EXPECT_TRUE(date.has_value());
    return date.value_or(Date{}) + minute * 60.0;
}

}  // namespace VeltraneModels::testing
