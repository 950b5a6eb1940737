#pragma once
// Timestamps exchanged with the backend and the hub: internet date-time text read with or without
// fractional seconds and written in UTC with milliseconds and "Z"; two instants are the same when
// less than a millisecond apart. Records with a backend timestamp read it with decodeBackendDate or
// decodeBackendDateIfPresent and write the text of format; their other dates use the JSON writer's
// own date form. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels::BackendDate {

using VeltraneKernel::Date;

inline constexpr double precision = 0.001;  // seconds

// "2024-03-05T14:07:09.250Z", "2024-03-05T14:07:09Z" and "2024-03-05T16:07:09+02:00" parse; a date
// alone or the empty text does not.
std::optional<Date> parse(std::string_view text);
// "2024-03-05T14:07:09.250Z": UTC, exactly three fraction digits (cut to the millisecond). An instant
// that has no such text (not finite, or outside the years 0000 to 9999) gives the empty text, which
// no reader accepts.
std::string format(Date date);

// Both absent, or both present and less than `precision` apart.
bool sameInstant(const std::optional<Date>& a, const std::optional<Date>& b);
// `date` minus `than` is at least `precision`.
bool isLater(Date date, Date than);

}  // namespace VeltraneModels::BackendDate

namespace VeltraneModels {

// The object's member `key` as a backend timestamp: a missing key, null or a value that is not a
// string fail as the reader does for any string; a string that does not parse fails as data
// corrupted at the key with "Expected an ISO-8601 timestamp, got \"<the string>\"".
VeltraneKernel::Date decodeBackendDate(const VeltraneKernel::JSONNode& object, std::string_view key);
// The same, except that a missing key or null gives nullopt. An unparsable string still fails.
std::optional<VeltraneKernel::Date> decodeBackendDateIfPresent(const VeltraneKernel::JSONNode& object,
                                                               std::string_view key);

}  // namespace VeltraneModels
