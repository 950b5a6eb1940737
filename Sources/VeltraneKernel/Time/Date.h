#pragma once
// An instant in time as seconds (double precision) since 2001-01-01T00:00:00Z, the reference date.

#include <chrono>
#include <compare>
#include <functional>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

struct Date {
    double timeIntervalSinceReferenceDate = 0;

    // Seconds from 1970-01-01T00:00:00Z to the reference date.
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    static constexpr Date fromTimeIntervalSince1970(double seconds) {
        return Date{seconds - timeIntervalBetween1970AndReferenceDate};
    }
    static Date fromTimePoint(std::chrono::system_clock::time_point t);
    // 0001-01-01T00:00:00Z and 4001-01-01T00:00:00Z.
    static constexpr Date distantPast() { return Date{-63114076800.0}; }
    static constexpr Date distantFuture() { return Date{63113904000.0}; }

    constexpr double timeIntervalSince1970() const {
        return timeIntervalSinceReferenceDate + timeIntervalBetween1970AndReferenceDate;
    }
    constexpr double timeIntervalSince(Date other) const {
        return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
    }
    constexpr Date addingTimeInterval(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }

    friend constexpr Date operator+(Date d, double seconds) { return d.addingTimeInterval(seconds); }
    friend constexpr Date operator-(Date d, double seconds) { return d.addingTimeInterval(-seconds); }
    friend constexpr double operator-(Date a, Date b) { return a.timeIntervalSince(b); }

    constexpr auto operator<=>(const Date&) const = default;

    // JSON in the form the decoder's context and the writer's options name (JSON/JSONDateForm.h): by
    // default a number of seconds since the reference date. Text that is not an internet date-time
    // fails as data corrupted; an instant without such text (not finite, or outside the years 0000 to
    // 9999) cannot be written as one and throws EncodingError.
    static Date decode(const JSONNode& node);
    void encode(JSONWriter& writer) const;
};

}  // namespace VeltraneKernel

template <>
struct std::hash<VeltraneKernel::Date> {
    std::size_t operator()(VeltraneKernel::Date d) const noexcept {
        double t = d.timeIntervalSinceReferenceDate;
        return std::hash<double>{}(t == 0 ? 0.0 : t);
    }
};
