#pragma once
// The Gregorian calendar in a time zone: local dates and times of instants, the start of a day, the
// day, week, month and year that hold an instant, adding calendar units, instants from local dates,
// and the days between two local dates. Zones come from the system's zone database (Debian tzdata,
// read through Howard Hinnant's date/tz), or are a fixed offset or UTC.
//
// Local times that a zone skips (a clock moved forward) and repeats (moved back):
// - the start of a day whose midnight is skipped is the moment of the change (America/Santiago,
//   2024-09-08, starts at 01:00 local, 04:00 UTC);
// - adding units and making instants from components keep the wall time; a skipped wall time moves
//   forward by the length of the gap (01:30 on the day London skips 01:00-02:00 becomes 02:30), a
//   repeated one takes the earlier of its two instants.
// Instants and results beyond 10,000 years before or after year 0, and instants that are not
// finite, have no answer (nullopt). Values are immutable and safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Time/Date.h"

namespace date {
class time_zone;
}

namespace VeltraneKernel {

class TimeZone {
public:
    // Identifier "UTC", offset 0.
    static TimeZone utc();
    // A zone of the system's database by its IANA name ("Europe/London"); nullopt when unknown.
    static std::optional<TimeZone> named(std::string_view name);
    // A fixed offset east of Greenwich, at most 18 hours either way; identifier "GMT" for 0, else
    // "GMT+02:00", "GMT-05:00" ("GMT+05:30:15" with seconds).
    static std::optional<TimeZone> fixed(int secondsFromGMT);

    // The IANA name as given, "UTC" or the fixed offset's "GMT…" form; ICU reads all of them.
    const std::string& identifier() const { return identifier_; }
    // The offset in force at the instant; nullopt for an instant that is not finite or out of range.
    std::optional<int> secondsFromGMT(Date date) const;

    bool operator==(const TimeZone& other) const { return identifier_ == other.identifier_; }

private:
    friend class Calendar;
    TimeZone(const date::time_zone* zone, int fixedOffset, std::string identifier)
        : zone_(zone), fixedOffset_(fixedOffset), identifier_(std::move(identifier)) {}

    const date::time_zone* zone_;  // null for UTC and fixed offsets
    int fixedOffset_;
    std::string identifier_;
};

// A span of time from `start` lasting `duration` seconds.
struct DateInterval {
    Date start;
    double duration = 0;

    Date end() const { return start + duration; }
    bool operator==(const DateInterval&) const = default;
};

class Calendar {
public:
    enum class Unit { year, month, weekOfYear, day, hour, minute, second };

    // Local fields of an instant; weekday 1 is Sunday, 7 Saturday. `second` includes the fraction.
    struct Components {
        int year;
        int month;
        int day;
        int hour;
        int minute;
        double second;
        int weekday;

        bool operator==(const Components&) const = default;
    };

    // firstWeekday 1 (Sunday) to 7 (Saturday) starts the weeks; minimumDaysInFirstWeek 1 to 7 is the
    // fewest days of a new year a week must hold to count as that year's first (kept for calendars
    // handed on, e.g. to ICU formatters). Other values throw std::invalid_argument.
    explicit Calendar(TimeZone timeZone = TimeZone::utc(), int firstWeekday = 1, int minimumDaysInFirstWeek = 1);

    const TimeZone& timeZone() const { return zone_; }
    int firstWeekday() const { return firstWeekday_; }
    int minimumDaysInFirstWeek() const { return minimumDaysInFirstWeek_; }

    std::optional<Components> components(Date date) const;
    // The first instant of the local day holding the date.
    std::optional<Date> startOfDay(Date date) const;
    // The day, week (from the first weekday), month or year holding the date, from its first instant
    // to the next one's; nullopt for the hour, minute and second units.
    std::optional<DateInterval> dateInterval(Unit unit, Date date) const;
    // The date moved by `value` units. Hours, minutes and seconds are elapsed time; days, weeks,
    // months and years keep the wall time, with a day past the end of a month clamped to its last
    // day (January 31 plus one month is February 28 or 29).
    std::optional<Date> adding(Unit unit, std::int64_t value, Date date) const;
    // The instant of a local date and hour; months, days and hours out of range roll over (month 13
    // is January of the next year, day 0 the last day of the month before, hour 24 the next day).
    std::optional<Date> date(int year, int month, int day, int hour = 0) const;
    // Whole days from the local date holding `from` to the local date holding `to` (negative when
    // `to` lies on an earlier day); the time of day does not count.
    std::optional<std::int64_t> daysBetween(Date from, Date to) const;

private:
    struct Local {
        std::int64_t days;   // local date, days from 1970-01-01
        double secondOfDay;  // 0 <= s < 86400
    };
    enum class Gap { toChange, forward };

    std::optional<Local> local(Date date) const;
    std::optional<Date> instant(std::int64_t days, double secondOfDay, Gap gap) const;
    std::optional<Date> startOf(std::int64_t days) const { return instant(days, 0, Gap::toChange); }

    TimeZone zone_;
    int firstWeekday_;
    int minimumDaysInFirstWeek_;
};

}  // namespace VeltraneKernel
