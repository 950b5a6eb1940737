/*
 * Converts between internet date-time text and seconds since the reference date. Parsing reads the
 * fields from left to right with a cursor, checks their ranges, and builds a whole count of
 * nanoseconds that is rounded to a double only once. Formatting goes the other way through whole
 * milliseconds and writes UTC with three decimals. Both report failure as an empty optional,
 * leaving the caller to choose the error.
 */
#include "VeltraneKernel/Time/InternetDateTime.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace VeltraneKernel::InternetDateTime {

namespace {

constexpr std::int64_t referenceDateSince1970 = 978307200;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// A failed literal leaves the position alone, so parse can try Z, then + and then - at the same
// place. A failed digits may already have moved it, so the caller has to give up.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool literal(char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool isDigit() const { return at < text.size() && text[at] >= '0' && text[at] <= '9'; }
    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!isDigit()) return std::nullopt;
            value = value * 10 + (text[at++] - '0');
        }
        return value;
    }
};

// Days from 1970-01-01 of a proleptic Gregorian date; nullopt when the month has no such day.
std::optional<std::int64_t> civilDays(int year, int month, int day) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days past the end of the month, such as February 29 in 2023.
    if (!date.ok()) return std::nullopt;
    return sys_days{date}.time_since_epoch().count();
}

// The decimal text of nanos / 10^9, exact, for the nearest-double conversion.
std::string secondsText(__int128 nanos) {
    const bool negative = nanos < 0;
    unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-nanos) : static_cast<unsigned __int128>(nanos);
    const auto whole = static_cast<std::uint64_t>(magnitude / nanosPerSecond);
    const auto fraction = static_cast<std::uint64_t>(magnitude % nanosPerSecond);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%llu.%09llu", negative ? "-" : "", static_cast<unsigned long long>(whole),
                  static_cast<unsigned long long>(fraction));
    return buffer;
}

}  // namespace

std::optional<Date> parse(std::string_view text) {
    Cursor c{text};
    const auto year = c.digits(4);
    if (!year || !c.literal('-')) return std::nullopt;
    const auto month = c.digits(2);
    if (!month || !c.literal('-')) return std::nullopt;
    const auto day = c.digits(2);
    if (!day || !c.literal('T')) return std::nullopt;
    const auto hour = c.digits(2);
    if (!hour || !c.literal(':')) return std::nullopt;
    const auto minute = c.digits(2);
    if (!minute || !c.literal(':')) return std::nullopt;
    const auto second = c.digits(2);
    if (!second) return std::nullopt;
    std::int64_t fractionNanos = 0;
    if (c.literal('.')) {
        int count = 0;
        std::int64_t scale = nanosPerSecond;
        while (c.isDigit()) {
            if (++count > 9) return std::nullopt;
            // The scale drops tenfold per digit: ".25" adds 2 * 100000000 and 5 * 10000000, which
            // makes 250000000. A tenth digit is refused, as it would be below one nanosecond.
            scale /= 10;
            fractionNanos += (c.text[c.at++] - '0') * scale;
        }
        if (count == 0) return std::nullopt;
    }
    int offsetSeconds = 0;
    if (!c.literal('Z')) {
        int sign = 0;
        if (c.literal('+'))
            sign = 1;
        else if (c.literal('-'))
            sign = -1;
        else
            return std::nullopt;
        const auto offsetHours = c.digits(2);
        if (!offsetHours || !c.literal(':')) return std::nullopt;
        const auto offsetMinutes = c.digits(2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 has 7200 taken off and means 10:00:00Z.
        offsetSeconds = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
    }
    if (c.at != text.size()) return std::nullopt;
    // Seconds stop at 59, so a leap second written as 60 is refused. The upper limit of the day
    // depends on the month and is left to civilDays.
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto days = civilDays(*year, *month, *day);
    if (!days) return std::nullopt;

    const std::int64_t seconds =
        *days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds - referenceDateSince1970;
    // Needs 128 bits: late in the year 9999 the count is about 2.5 * 10^20 nanoseconds, beyond the
    // signed 64-bit range.
    const __int128 nanos = static_cast<__int128>(seconds) * nanosPerSecond + fractionNanos;
    const std::string decimal = secondsText(nanos);
    double value = 0;
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    return Date{value};
}

std::optional<std::string> format(Date date) {
    const double t = date.timeIntervalSinceReferenceDate;
    // Beyond this the year has more than four digits anyway.
    if (!std::isfinite(t) || std::fabs(t) > 4e11) return std::nullopt;
    // t * 1000 is exact in long double. An instant that is the nearest double of a whole millisecond
    // counts as that millisecond, whichever side of it the double lies; any other is cut down.
    const long double scaled = static_cast<long double>(t) * 1000.0L;
    auto millis = static_cast<std::int64_t>(std::nearbyint(scaled));
    // The double for 0.29 lies just under it, yet 290 / 1000.0 gives the same double, so 290 is
    // kept where a floor would give 289. For 0.0016 the nearest value, 2, does not convert back,
    // so the floor gives 1.
    if (static_cast<double>(millis) / 1000.0 != t) millis = static_cast<std::int64_t>(std::floor(scaled));

    const std::int64_t since1970 = millis + referenceDateSince1970 * 1000;
    std::int64_t days = since1970 / 86'400'000;
    std::int64_t ofDay = since1970 % 86'400'000;
    // Integer division rounds toward zero, so instants before 1970 need a correction: -1 gives day
    // 0 and -1 milliseconds, which becomes day -1 and 86399999, the last millisecond of 1969.
    if (ofDay < 0) {
        ofDay += 86'400'000;
        days -= 1;
    }
    using namespace std::chrono;
    const year_month_day civil{sys_days{std::chrono::days{days}}};
    const int year = static_cast<int>(civil.year());
    // The text has exactly four year digits and no sign, so a year outside this range has no form
    // that parse could read.
    if (year < 0 || year > 9999) return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                  static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()),
                  static_cast<int>(ofDay / 3'600'000), static_cast<int>(ofDay / 60'000 % 60),
                  static_cast<int>(ofDay / 1000 % 60), static_cast<int>(ofDay % 1000));
    return std::string(buffer);
}

}  // namespace VeltraneKernel::InternetDateTime
