#pragma once
// Internet date-time text (the RFC 3339 profile of ISO 8601), the one codec of instants as text:
// "2024-03-05T14:07:09.250Z", "2024-03-05T14:07:09Z", "2024-03-05T16:07:09+02:00".
// Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Time/Date.h"

namespace VeltraneKernel::InternetDateTime {

// Four-digit year, "-", month, "-", day, "T", hours, ":", minutes, ":", seconds, an optional "."
// with 1 to 9 digits, then "Z" or a sign with hours ":" minutes. Upper-case T and Z only; fields in
// range (a day that the month lacks, hour 24 or second 60 are refused); nothing before or after.
// The instant is the nearest double to the exact value written.
std::optional<Date> parse(std::string_view text);

// UTC with exactly three fraction digits and "Z"; the instant is cut (not rounded) to its
// millisecond. nullopt for an instant that is not finite or lies outside the years 0000 to 9999,
// which have no such text.
std::optional<std::string> format(Date date);

}  // namespace VeltraneKernel::InternetDateTime
