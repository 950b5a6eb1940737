#pragma once
// A length of time in seconds, read and written as an ISO-8601 duration text (PT1H30M).
// Reading takes fixed-length calendar units (a year is 365 days, a month 30 days);
// writing uses hours, minutes and seconds only.

#include <functional>
#include <string>
#include <string_view>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

struct ISO8601Duration {
    double seconds = 0;

    // Throws VeltraneError "duration.invalidFormat" when the text is not a duration.
    static ISO8601Duration parse(std::string_view text);

    // "PT0S" for zero; otherwise hours, minutes and seconds ("PT1H1M1S", "PT1M30.5S").
    // A negative duration is written as "-" followed by the form of its magnitude; a non-finite one as
    // "PTinfS", "-PTinfS" or "PTnanS" (texts `parse` refuses).
    std::string iso8601String() const;

    bool operator==(const ISO8601Duration& other) const { return seconds == other.seconds; }

    // JSON: a string holding iso8601String. A text that does not parse is a data-corrupted error.
    static ISO8601Duration decode(const JSONNode& node);
    // A non-finite duration cannot be written (EncodingError).
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::ISO8601Duration> {
    std::size_t operator()(const VeltraneKernel::ISO8601Duration& d) const noexcept {
        return std::hash<double>{}(d.seconds == 0 ? 0.0 : d.seconds);
    }
};
