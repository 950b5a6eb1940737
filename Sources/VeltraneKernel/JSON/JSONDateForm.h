#pragma once
// How a JSON writer writes instants and a decoder reads them back (Time/Date.h follows it).

namespace VeltraneKernel {

enum class JSONDateForm {
    // A number: seconds since 2001-01-01T00:00:00Z (the default).
    secondsSinceReferenceDate,
    // Internet date-time text in UTC with milliseconds, "2024-03-05T14:07:09.250Z"
    // (Time/InternetDateTime.h); read with or without a fraction and with any offset.
    iso8601,
};

}  // namespace VeltraneKernel
