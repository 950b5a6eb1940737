/*
 * Does calendar arithmetic on local day numbers counted from 1970-01-01. An instant is turned by
 * local into a day number and a second of that day, the date part is changed as whole days or
 * months, and instant turns the result back with the zone's offset for that local time. Range
 * checks come before narrowing casts and calls into the date library, and a failed one travels up
 * as nullopt. How a skipped local time is resolved is the caller's choice, passed as Gap.
 */
#include "VeltraneKernel/Time/Calendar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <date/tz.h>

namespace VeltraneKernel {

namespace {

// Seconds from 1970-01-01 to 2001-01-01 UTC: 11,323 days of 86,400 seconds. Added to a Date's
// value it gives seconds since 1970, subtracted it leads back.
constexpr std::int64_t referenceDateSince1970 = 978307200;
// Length of a day on the local clock face. The time that really passes in a local day can differ
// when the offset changes.
constexpr std::int64_t secondsPerDay = 86400;
constexpr int yearLimit = 10000;
// Far beyond any answer (about 12,700 years), and small enough for exact 64-bit second counts.
constexpr double instantLimit = 4e11;
// Unit counts beyond these leave the year range whatever the date.
constexpr std::int64_t dayCountLimit = 100'000'000;
// The limits also keep the later products, value * 7 and value * 12, far from 64-bit overflow.
constexpr std::int64_t monthCountLimit = 10'000'000;

// Division rounding down, where C++ rounds toward zero. One second before 1970 must fall on day
// -1, and -1 / 86400 alone would give 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// date::year holds at most 32,767 either way, so the year has to be within yearLimit before it
// gets here.
std::int64_t civilDays(std::int64_t year, unsigned month, unsigned day) {
    const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{month}, date::day{day}};
    return date::sys_days{ymd}.time_since_epoch().count();
}

// The inverse of civilDays. Callers pass day numbers that local has found in range, so the cast to
// int loses nothing.
date::year_month_day civil(std::int64_t days) {
    return date::year_month_day{date::sys_days{date::days{static_cast<int>(days)}}};
}

// Both ends are inclusive: January 1 of year -10000 and December 31 of year 10000.
const std::int64_t firstDay = civilDays(-yearLimit, 1, 1);
const std::int64_t lastDay = civilDays(yearLimit, 12, 31);

bool inRange(std::int64_t days) { return days >= firstDay && days <= lastDay; }

unsigned lastDayOfMonth(std::int64_t year, unsigned month) {
    const date::year_month_day_last last{date::year{static_cast<int>(year)}, date::month_day_last{date::month{month}}};
    return static_cast<unsigned>(last.day());
}

// Days from 1970-01-01 of a year and a month counted from 0 that may lie outside 0…11.
std::optional<std::int64_t> monthStart(std::int64_t year, std::int64_t month0, unsigned day = 1) {
    // Counting in months lets the year roll over by itself: 2025 with month 12 gives 24,312, which
    // is year 2026 and month 1; with month -1 it gives 24,299, which is December 2024.
    const std::int64_t total = year * 12 + month0;
    const std::int64_t y = floorDiv(total, 12);
    // Checked before the year is narrowed for the date library.
    if (y < -yearLimit || y > yearLimit) return std::nullopt;
    const auto m = static_cast<unsigned>(total - y * 12 + 1);
    // A day past the end of the month is clamped: 31 in February 2025 becomes 28.
    return civilDays(y, m, std::min(day, lastDayOfMonth(y, m)));
}

std::string offsetIdentifier(int seconds) {
    if (seconds == 0) return "GMT";
    // The sign is written separately, so that an offset under an hour keeps it: -1800 gives
    // "GMT-00:30".
    const int magnitude = std::abs(seconds);
    char buffer[24];
    if (magnitude % 60 == 0)
        std::snprintf(buffer, sizeof buffer, "GMT%c%02d:%02d", seconds < 0 ? '-' : '+', magnitude / 3600,
                      magnitude / 60 % 60);
    else
        std::snprintf(buffer, sizeof buffer, "GMT%c%02d:%02d:%02d", seconds < 0 ? '-' : '+', magnitude / 3600,
                      magnitude / 60 % 60, magnitude % 60);
    return buffer;
}

// Whole seconds since 1970 and the fraction of an instant inside the supported range.
struct Seconds {
    // Rounded down, so that fraction is at least 0 and below 1, before 1970 as well.
    std::int64_t whole;
    double fraction;
};
std::optional<Seconds> secondsOf(Date date) {
    const double t = date.timeIntervalSinceReferenceDate;
    // Must come before the cast below, which is undefined for NaN, infinities and values too large
    // for 64 bits.
    if (!std::isfinite(t) || std::fabs(t) > instantLimit) return std::nullopt;
    // Floor, not truncation: -0.75 splits into -1 and 0.25.
    const double whole = std::floor(t);
    return Seconds{static_cast<std::int64_t>(whole) + referenceDateSince1970, t - whole};
}

}  // namespace

// ---- TimeZone ---------------------------------------------------------------------------------------

TimeZone TimeZone::utc() { return TimeZone(nullptr, 0, "UTC"); }

std::optional<TimeZone> TimeZone::named(std::string_view name) {
    try {
        const date::time_zone* zone = date::locate_zone(name);
        // The zone belongs to the date library's database and is only pointed to. The name is kept
        // as given, and since equality compares identifiers, two names for one zone are unequal.
        return TimeZone(zone, 0, std::string(name));
    } catch (const std::exception&) {
        return std::nullopt;  // unknown name, or no zone database on this machine
    }
}

std::optional<TimeZone> TimeZone::fixed(int secondsFromGMT) {
    // Exactly 18 hours is still accepted. An offset of 0 gets the identifier "GMT" and so is not
    // equal to utc().
    if (std::abs(secondsFromGMT) > 18 * 3600) return std::nullopt;
    return TimeZone(nullptr, secondsFromGMT, offsetIdentifier(secondsFromGMT));
}

std::optional<int> TimeZone::secondsFromGMT(Date date) const {
    const auto seconds = secondsOf(date);
    // Comes before the fixed offset is returned, so an instant out of range has no answer in UTC
    // and fixed zones either.
    if (!seconds) return std::nullopt;
    if (zone_ == nullptr) return fixedOffset_;
    const date::sys_info info = zone_->get_info(date::sys_seconds{std::chrono::seconds{seconds->whole}});
    return static_cast<int>(info.offset.count());
}

// ---- Calendar ---------------------------------------------------------------------------------------

Calendar::Calendar(TimeZone timeZone, int firstWeekday, int minimumDaysInFirstWeek)
    : zone_(std::move(timeZone)), firstWeekday_(firstWeekday), minimumDaysInFirstWeek_(minimumDaysInFirstWeek) {
    // The week arithmetic in dateInterval relies on this range to keep its remainder from going
    // negative.
    if (firstWeekday < 1 || firstWeekday > 7) throw std::invalid_argument("Calendar: first weekday outside 1…7");
    if (minimumDaysInFirstWeek < 1 || minimumDaysInFirstWeek > 7)
        throw std::invalid_argument("Calendar: minimum days in the first week outside 1…7");
}

std::optional<Calendar::Local> Calendar::local(Date date) const {
    const auto seconds = secondsOf(date);
    if (!seconds) return std::nullopt;
    const auto offset = zone_.secondsFromGMT(date);
    if (!offset) return std::nullopt;
    // Shifted by the offset, the count reads as the wall clock, and plain division then gives the
    // local date.
    const std::int64_t localSeconds = seconds->whole + *offset;
    const std::int64_t days = floorDiv(localSeconds, secondsPerDay);
    // The local date decides, not the UTC one, so near the limits the answer can depend on the
    // zone.
    if (!inRange(days)) return std::nullopt;
    return Local{days, static_cast<double>(localSeconds - days * secondsPerDay) + seconds->fraction};
}

// The inverse of local. Day and second of day name a wall time, which the zone may have once,
// twice or not at all; gap only matters in the last case.
std::optional<Date> Calendar::instant(std::int64_t days, double secondOfDay, Gap gap) const {
    if (!inRange(days)) return std::nullopt;
    const double whole = std::floor(secondOfDay);
    double fraction = secondOfDay - whole;
    const std::int64_t localSeconds = days * secondsPerDay + static_cast<std::int64_t>(whole);
    std::int64_t utcSeconds = localSeconds - zone_.fixedOffset_;
    if (zone_.zone_ != nullptr) {
        const date::local_info info = zone_.zone_->get_info(date::local_seconds{std::chrono::seconds{localSeconds}});
        // Unique and repeated (the earlier instant) times, and skipped ones moved forward, all read
        // with the offset in force before the change.
        utcSeconds = localSeconds - info.first.offset.count();
        // first.end is the moment of the change itself. The fraction is dropped because the result
        // is that moment, not a time after it.
        if (info.result == date::local_info::nonexistent && gap == Gap::toChange) {
            utcSeconds = info.first.end.time_since_epoch().count();
            fraction = 0;
        }
    }
    // The subtraction is done in integers, and the fraction is added last.
    return Date{static_cast<double>(utcSeconds - referenceDateSince1970) + fraction};
}

std::optional<Calendar::Components> Calendar::components(Date date) const {
    const auto l = local(date);
    if (!l) return std::nullopt;
    const date::year_month_day ymd = civil(l->days);
    const date::weekday weekday{date::sys_days{date::days{static_cast<int>(l->days)}}};
    // secondOfDay is not negative, so truncating equals rounding down. 49510.5 gives hour 13,
    // minute 825 % 60 = 45 and second 49510.5 - 49500 = 10.5.
    const auto whole = static_cast<int>(l->secondOfDay);
    return Components{static_cast<int>(ymd.year()),
                      static_cast<int>(static_cast<unsigned>(ymd.month())),
                      static_cast<int>(static_cast<unsigned>(ymd.day())),
                      whole / 3600,
                      whole / 60 % 60,
                      l->secondOfDay - (whole / 60) * 60,
                      static_cast<int>(weekday.c_encoding()) + 1};
}

std::optional<Date> Calendar::startOfDay(Date date) const {
    const auto l = local(date);
    if (!l) return std::nullopt;
    return startOf(l->days);
}

std::optional<DateInterval> Calendar::dateInterval(Unit unit, Date date) const {
    const auto l = local(date);
    if (!l) return std::nullopt;
    // Local day numbers of the first day of the unit and of the first day after it.
    std::optional<std::int64_t> first, next;
    switch (unit) {
        case Unit::day:
            first = l->days;
            next = l->days + 1;
            break;
        case Unit::weekOfYear: {
            const date::weekday weekday{date::sys_days{date::days{static_cast<int>(l->days)}}};
            // Days since the week began. c_encoding counts from Sunday as 0, hence the + 1; the +
            // 7 keeps the sum positive. A Wednesday in weeks from Monday gives (4 - 2 + 7) % 7 =
            // 2.
            const int back = (static_cast<int>(weekday.c_encoding()) + 1 - firstWeekday_ + 7) % 7;
            first = l->days - back;
            next = *first + 7;
            break;
        }
        case Unit::month:
        case Unit::year: {
            const date::year_month_day ymd = civil(l->days);
            const std::int64_t year = static_cast<int>(ymd.year());
            const std::int64_t month0 = unit == Unit::month ? static_cast<unsigned>(ymd.month()) - 1 : 0;
            first = monthStart(year, month0);
            // For December or a whole year the month reaches 12, which monthStart reads as January
            // of the next year.
            next = monthStart(year, month0 + (unit == Unit::month ? 1 : 12));
            break;
        }
        case Unit::hour:
        case Unit::minute:
        case Unit::second: return std::nullopt;
    }
    if (!first || !next) return std::nullopt;
    // Each end is converted with its own offset, so the duration is the time that really passes:
    // 23 or 25 hours for a day on which the clock moves by one.
    const auto start = startOf(*first);
    const auto end = startOf(*next);
    // A unit whose end lies past the last supported day has no interval, even if the date itself
    // is in range.
    if (!start || !end) return std::nullopt;
    return DateInterval{*start, *end - *start};
}

std::optional<Date> Calendar::adding(Unit unit, std::int64_t value, Date date) const {
    const auto l = local(date);
    if (!l) return std::nullopt;
    std::optional<std::int64_t> days;
    switch (unit) {
        case Unit::second:
        case Unit::minute:
        case Unit::hour: {
            const double scale = unit == Unit::hour ? 3600 : unit == Unit::minute ? 60 : 1;
            const Date moved = date + static_cast<double>(value) * scale;
            // Called only for its range check, which also catches a sum too large to be an
            // instant.
            if (!local(moved)) return std::nullopt;
            return moved;
        }
        case Unit::day:
        case Unit::weekOfYear:
            // Tested before the multiplication, so that even the smallest 64-bit value cannot
            // overflow it.
            if (value > dayCountLimit || value < -dayCountLimit) return std::nullopt;
            days = l->days + value * (unit == Unit::day ? 1 : 7);
            break;
        case Unit::month:
        case Unit::year: {
            if (value > monthCountLimit || value < -monthCountLimit) return std::nullopt;
            const date::year_month_day ymd = civil(l->days);
            // A year is added as 12 months and is clamped the same way: February 29, 2024 plus one
            // year is February 28, 2025.
            days = monthStart(static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()) - 1 + value * (unit == Unit::month ? 1 : 12),
                              static_cast<unsigned>(ymd.day()));
            break;
        }
    }
    if (!days) return std::nullopt;
    // The second of the day is carried over unchanged, which is what keeps the wall time across a
    // change of offset.
    return instant(*days, l->secondOfDay, Gap::forward);
}

std::optional<Date> Calendar::date(int year, int month, int day, int hour) const {
    // Widened before subtracting, so the smallest int does not overflow.
    const auto first = monthStart(year, static_cast<std::int64_t>(month) - 1);
    if (!first) return std::nullopt;
    // Days are added to the first of the month without clamping: February 30, 2025 is February 1
    // plus 29 days, March 2. Hour -1 gives floorDiv -1 and hour of day 23, so 23:00 on the day
    // before.
    const std::int64_t days = *first + (static_cast<std::int64_t>(day) - 1) + floorDiv(hour, 24);
    const std::int64_t hourOfDay = hour - floorDiv(hour, 24) * 24;
    return instant(days, static_cast<double>(hourOfDay * 3600), Gap::forward);
}

std::optional<std::int64_t> Calendar::daysBetween(Date from, Date to) const {
    const auto a = local(from);
    const auto b = local(to);
    if (!a || !b) return std::nullopt;
    // A difference of day numbers, so a day of 23 or 25 hours still counts as one.
    return b->days - a->days;
}

}  // namespace VeltraneKernel
