/*
 * Checks zones and calendar arithmetic against tables of fixed instants. Inputs are internet
 * date-times parsed by at, calendars come from in by a short zone name, and results are formatted
 * back to UTC text so that a failed row can be read directly. UTC and two fixed offsets cover the
 * plain cases, London an offset change in the small hours, and Santiago a change that skips
 * midnight. The named zones have to be in the machine's zone database.
 */
#include "VeltraneKernel/Time/Calendar.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "VeltraneKernel/Time/InternetDateTime.h"

namespace VeltraneKernel {
namespace {

using Unit = Calendar::Unit;

// Text that does not parse fails the test but still returns a default Date, so the remaining rows
// run.
Date at(const char* text) {
    auto date = InternetDateTime::parse(text);
    EXPECT_TRUE(date) << text;
    return date.value_or(Date{});
}

// Keeps a missing date and one that cannot be formatted apart from each other and from real
// results, so either shows up as a mismatch in a table.
std::string text(const std::optional<Date>& date) {
    if (!date) return "none";
    return InternetDateTime::format(*date).value_or("unformattable");
}

// "UTC", "+02:00" and "-05:00" are built without the zone database; other names are looked up in
// it. An unknown name fails the test and goes on in UTC.
Calendar in(const char* zone, int firstWeekday = 1) {
    if (std::string_view(zone) == "UTC") return Calendar(TimeZone::utc(), firstWeekday);
    if (std::string_view(zone) == "+02:00") return Calendar(*TimeZone::fixed(7200), firstWeekday);
    if (std::string_view(zone) == "-05:00") return Calendar(*TimeZone::fixed(-18000), firstWeekday);
    auto named = TimeZone::named(zone);
    EXPECT_TRUE(named) << zone;
    return Calendar(named.value_or(TimeZone::utc()), firstWeekday);
}

constexpr const char* london = "Europe/London";
constexpr const char* santiago = "America/Santiago";

TEST(TimeZone, Identifiers) {
    EXPECT_EQ(TimeZone::utc().identifier(), "UTC");
    EXPECT_EQ(TimeZone::fixed(7200)->identifier(), "GMT+02:00");
    EXPECT_EQ(TimeZone::fixed(-18000)->identifier(), "GMT-05:00");
    // Five and a half hours plus 15 seconds, which forces the long form with seconds.
    EXPECT_EQ(TimeZone::fixed(19800 + 15)->identifier(), "GMT+05:30:15");
    EXPECT_EQ(TimeZone::fixed(0)->identifier(), "GMT");
    EXPECT_EQ(TimeZone::named(london)->identifier(), london);
    EXPECT_FALSE(TimeZone::named("Nowhere/Atlantis"));
    EXPECT_FALSE(TimeZone::named(""));
    // One second past the limit is refused, while the limit itself, tried below on the negative
    // side, is accepted.
    EXPECT_FALSE(TimeZone::fixed(18 * 3600 + 1));
    EXPECT_TRUE(TimeZone::fixed(-18 * 3600));
    // The new offset holds from the very second of the change; the second before it still has the
    // old one.
    EXPECT_EQ(TimeZone::named(london)->secondsFromGMT(at("2025-03-30T01:00:00Z")), 3600);
    EXPECT_EQ(TimeZone::named(london)->secondsFromGMT(at("2025-03-30T00:59:59Z")), 0);
    EXPECT_THROW(Calendar(TimeZone::utc(), 0), std::invalid_argument);
    EXPECT_THROW(Calendar(TimeZone::utc(), 1, 8), std::invalid_argument);
}

// The two +02:00 rows lie on either side of local midnight, which is 22:00 UTC. In London October
// 26 begins under summer time, so both its rows start at 23:00 UTC the day before, while October
// 27 starts at 00:00 UTC.
TEST(Calendar, StartOfDay) {
    struct Case {
        const char* zone;
        const char* date;
        const char* start;
    } cases[] = {
        {"UTC", "2025-03-30T13:45:10.5Z", "2025-03-30T00:00:00.000Z"},
        {"+02:00", "2025-03-30T23:30:00Z", "2025-03-30T22:00:00.000Z"},
        {"+02:00", "2025-03-30T21:59:59Z", "2025-03-29T22:00:00.000Z"},
        {"-05:00", "2025-03-30T03:00:00Z", "2025-03-29T05:00:00.000Z"},
        {london, "2025-03-30T12:00:00Z", "2025-03-30T00:00:00.000Z"},
        {london, "2025-03-31T12:00:00Z", "2025-03-30T23:00:00.000Z"},
        {london, "2025-10-26T12:00:00Z", "2025-10-25T23:00:00.000Z"},
        {london, "2025-10-26T01:30:00Z", "2025-10-25T23:00:00.000Z"},
        {london, "2025-10-27T00:30:00Z", "2025-10-27T00:00:00.000Z"},
        // Santiago skips its midnight: the day starts at the change, 01:00 local.
        {santiago, "2024-09-08T15:00:00Z", "2024-09-08T04:00:00.000Z"},
        {santiago, "2024-09-07T15:00:00Z", "2024-09-07T04:00:00.000Z"},
        {santiago, "2024-09-09T15:00:00Z", "2024-09-09T03:00:00.000Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(in(c.zone).startOfDay(at(c.date))), c.start) << c.zone << " " << c.date;
}

// The two London instants on October 26 are an hour apart but share the same local fields, because
// 01:30 happens twice. On March 30, 00:59:59 is followed directly by 02:00:00. The 1969 row has a
// negative count of seconds with a fraction, which has to be rounded down to land on the right
// day.
TEST(Calendar, Components) {
    struct Case {
        const char* zone;
        const char* date;
        Calendar::Components local;
    } cases[] = {
        {"UTC", "2025-03-30T13:45:10.5Z", {2025, 3, 30, 13, 45, 10.5, 1}},
        {"+02:00", "2025-12-31T22:30:00Z", {2026, 1, 1, 0, 30, 0, 5}},
        {"-05:00", "2025-01-01T03:00:00Z", {2024, 12, 31, 22, 0, 0, 3}},
        {london, "2025-03-30T00:59:59Z", {2025, 3, 30, 0, 59, 59, 1}},
        {london, "2025-03-30T01:00:00Z", {2025, 3, 30, 2, 0, 0, 1}},
        {london, "2025-10-26T00:30:00Z", {2025, 10, 26, 1, 30, 0, 1}},
        {london, "2025-10-26T01:30:00Z", {2025, 10, 26, 1, 30, 0, 1}},
        {santiago, "2024-09-08T04:00:00Z", {2024, 9, 8, 1, 0, 0, 1}},
        {"UTC", "1969-12-31T23:59:59.250Z", {1969, 12, 31, 23, 59, 59.25, 4}},
    };
    for (const Case& c : cases) EXPECT_EQ(in(c.zone).components(at(c.date)), c.local) << c.zone << " " << c.date;
}

// Durations are elapsed time, so a span that includes a change is an hour shorter or longer than
// its number of days suggests. The week rows vary the first weekday: 2025-03-23 is a Sunday, so
// with weeks from Monday it belongs to the one that began six days before, on March 17.
TEST(Calendar, Intervals) {
    constexpr double hour = 3600, day = 86400;
    struct Case {
        const char* zone;
        int firstWeekday;
        Unit unit;
        const char* date;
        const char* start;
        double duration;
    } cases[] = {
        {"UTC", 1, Unit::day, "2025-03-30T13:45:00Z", "2025-03-30T00:00:00.000Z", day},
        {london, 1, Unit::day, "2025-03-30T12:00:00Z", "2025-03-30T00:00:00.000Z", 23 * hour},
        {london, 1, Unit::day, "2025-10-26T12:00:00Z", "2025-10-25T23:00:00.000Z", 25 * hour},
        {santiago, 1, Unit::day, "2024-09-08T15:00:00Z", "2024-09-08T04:00:00.000Z", 23 * hour},
        {"UTC", 1, Unit::weekOfYear, "2025-03-26T10:00:00Z", "2025-03-23T00:00:00.000Z", 7 * day},
        {"UTC", 2, Unit::weekOfYear, "2025-03-26T10:00:00Z", "2025-03-24T00:00:00.000Z", 7 * day},
        {"UTC", 2, Unit::weekOfYear, "2025-03-23T10:00:00Z", "2025-03-17T00:00:00.000Z", 7 * day},
        {"UTC", 7, Unit::weekOfYear, "2025-03-29T10:00:00Z", "2025-03-29T00:00:00.000Z", 7 * day},
        {london, 2, Unit::weekOfYear, "2025-03-26T10:00:00Z", "2025-03-24T00:00:00.000Z", 7 * day - hour},
        {"+02:00", 1, Unit::month, "2025-02-28T22:30:00Z", "2025-02-28T22:00:00.000Z", 31 * day},
        {london, 1, Unit::month, "2025-03-15T00:00:00Z", "2025-03-01T00:00:00.000Z", 31 * day - hour},
        {"-05:00", 1, Unit::year, "2025-06-01T00:00:00Z", "2025-01-01T05:00:00.000Z", 365 * day},
        {"UTC", 1, Unit::year, "2024-06-01T00:00:00Z", "2024-01-01T00:00:00.000Z", 366 * day},
    };
    for (const Case& c : cases) {
        auto interval = in(c.zone, c.firstWeekday).dateInterval(c.unit, at(c.date));
        // Stops the test here, since the lines below dereference the interval.
        ASSERT_TRUE(interval) << c.zone << " " << c.date;
        EXPECT_EQ(text(interval->start), c.start) << c.zone << " " << c.date;
        // Exact comparison works because the ends of these intervals fall on whole seconds.
        EXPECT_EQ(interval->duration, c.duration) << c.zone << " " << c.date;
    }
    // Units shorter than a day have no interval.
    EXPECT_FALSE(Calendar().dateInterval(Unit::hour, at("2025-03-30T13:45:00Z")));
}

// Month and day steps apply to the local date: 04:00 UTC on March 1 is 23:00 on February 28 at
// -05:00, so a month earlier is January 28 local, 04:00 UTC on the 29th. Hours, minutes and
// seconds are elapsed time and pass through London's changes unaffected. In Santiago one day after
// midnight on September 7 meets the skipped midnight and gives 01:00 local; two days after gives a
// normal midnight under the new offset, 03:00 UTC.
TEST(Calendar, AddingKeepsTheWallTime) {
    struct Case {
        const char* zone;
        Unit unit;
        std::int64_t value;
        const char* date;
        const char* result;
    } cases[] = {
        {"UTC", Unit::month, 1, "2025-01-31T10:00:00Z", "2025-02-28T10:00:00.000Z"},
        {"UTC", Unit::month, 1, "2024-01-31T10:00:00Z", "2024-02-29T10:00:00.000Z"},
        {"UTC", Unit::month, -1, "2025-03-31T10:00:00Z", "2025-02-28T10:00:00.000Z"},
        {"UTC", Unit::month, 13, "2024-12-15T10:00:00Z", "2026-01-15T10:00:00.000Z"},
        {"UTC", Unit::year, 1, "2024-02-29T10:00:00Z", "2025-02-28T10:00:00.000Z"},
        {"UTC", Unit::year, -1, "2025-03-05T14:07:09.250Z", "2024-03-05T14:07:09.250Z"},
        {"UTC", Unit::day, -3, "2025-03-01T00:00:00Z", "2025-02-26T00:00:00.000Z"},
        {"+02:00", Unit::weekOfYear, 1, "2025-03-30T23:30:00Z", "2025-04-06T23:30:00.000Z"},
        {"-05:00", Unit::month, -1, "2025-03-01T04:00:00Z", "2025-01-29T04:00:00.000Z"},
        {"-05:00", Unit::day, 1, "2025-03-01T04:00:00Z", "2025-03-02T04:00:00.000Z"},
        // London moves 01:00 to 02:00 on 2025-03-30 and 02:00 back to 01:00 on 2025-10-26.
        {london, Unit::day, 1, "2025-03-29T12:00:00Z", "2025-03-30T11:00:00.000Z"},
        {london, Unit::day, 1, "2025-03-29T01:30:00Z", "2025-03-30T01:30:00.000Z"},  // 01:30 skipped: 02:30
        {london, Unit::day, -1, "2025-03-31T00:30:00Z", "2025-03-30T01:30:00.000Z"},
        {london, Unit::day, 1, "2025-10-25T00:30:00Z", "2025-10-26T00:30:00.000Z"},  // 01:30 twice: the first
        {london, Unit::day, 1, "2025-10-26T01:30:00Z", "2025-10-27T01:30:00.000Z"},
        {london, Unit::hour, 1, "2025-03-30T00:30:00Z", "2025-03-30T01:30:00.000Z"},
        {london, Unit::minute, 90, "2025-10-26T00:30:00Z", "2025-10-26T02:00:00.000Z"},
        {london, Unit::second, -1, "2025-10-26T01:00:00Z", "2025-10-26T00:59:59.000Z"},
        {london, Unit::month, 1, "2025-02-28T12:00:00Z", "2025-03-28T12:00:00.000Z"},
        {london, Unit::month, 1, "2025-03-15T12:00:00Z", "2025-04-15T11:00:00.000Z"},
        {santiago, Unit::day, 1, "2024-09-07T04:00:00Z", "2024-09-08T04:00:00.000Z"},
        {santiago, Unit::day, 2, "2024-09-07T04:00:00Z", "2024-09-09T03:00:00.000Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(in(c.zone).adding(c.unit, c.value, at(c.date))), c.result)
            << c.zone << " " << c.date << " + " << c.value;
}

// Month 0 is December of the year before and month -1 its November. Hour 25 at +02:00 is 01:00 on
// the next local day, 23:00 UTC. Santiago's skipped hour 0 moves forward to 01:00 local, 04:00
// UTC, and hour 2 already has the new offset, so it comes just one hour later.
TEST(Calendar, DatesFromComponentsRollOver) {
    struct Case {
        const char* zone;
        int year, month, day, hour;
        const char* result;
    } cases[] = {
        {"UTC", 2025, 13, 1, 0, "2026-01-01T00:00:00.000Z"},     {"UTC", 2025, 0, 1, 0, "2024-12-01T00:00:00.000Z"},
        {"UTC", 2025, 3, 0, 0, "2025-02-28T00:00:00.000Z"},      {"UTC", 2025, 2, 30, 0, "2025-03-02T00:00:00.000Z"},
        {"UTC", 2024, 2, 29, 23, "2024-02-29T23:00:00.000Z"},    {"UTC", 2025, 1, 1, -1, "2024-12-31T23:00:00.000Z"},
        {"+02:00", 2025, 3, 30, 25, "2025-03-30T23:00:00.000Z"}, {"-05:00", 2025, -1, 1, 0, "2024-11-01T05:00:00.000Z"},
        {london, 2025, 3, 30, 1, "2025-03-30T01:00:00.000Z"},   // skipped 01:00 reads as 02:00
        {london, 2025, 10, 26, 1, "2025-10-26T00:00:00.000Z"},  // repeated 01:00: the first
        {london, 2025, 7, 1, 12, "2025-07-01T11:00:00.000Z"},    {santiago, 2024, 9, 8, 0, "2024-09-08T04:00:00.000Z"},
        {santiago, 2024, 9, 8, 2, "2024-09-08T05:00:00.000Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(in(c.zone).date(c.year, c.month, c.day, c.hour)), c.result)
            << c.zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
}

// Local midnights crossed are what counts, not hours. Two minutes around midnight make 1, and
// nearly a whole day inside one date makes 0. In London, 23:30 UTC on October 25 is already 00:30
// on the 26th, so 24 hours later is still the same date, while starting an hour earlier gives 1.
TEST(Calendar, DaysBetweenLocalDates) {
    struct Case {
        const char* zone;
        const char* from;
        const char* to;
        std::int64_t days;
    } cases[] = {
        {"UTC", "2025-03-29T23:59:00Z", "2025-03-30T00:01:00Z", 1},
        {"UTC", "2025-03-30T00:01:00Z", "2025-03-29T23:59:00Z", -1},
        {"UTC", "2025-03-30T00:01:00Z", "2025-03-30T23:59:00Z", 0},
        {"+02:00", "2025-03-29T21:59:00Z", "2025-03-29T22:01:00Z", 1},
        {"-05:00", "2025-03-30T03:00:00Z", "2025-03-30T06:00:00Z", 1},
        {london, "2025-03-29T12:00:00Z", "2025-03-31T12:00:00Z", 2},
        {london, "2025-10-25T22:30:00Z", "2025-10-26T23:30:00Z", 1},
        {london, "2025-10-25T23:30:00Z", "2025-10-26T23:30:00Z", 0},
        {santiago, "2024-09-07T23:00:00Z", "2024-09-08T04:00:00Z", 1},
        {"UTC", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 366},
    };
    for (const Case& c : cases)
        EXPECT_EQ(in(c.zone).daysBetween(at(c.from), at(c.to)), c.days) << c.zone << " " << c.from << " " << c.to;
}

TEST(Calendar, NoAnswerBeyondTenThousandYears) {
    const Calendar calendar(*TimeZone::named(london));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and the infinities fail the finiteness test, the two finite values the limit on size.
    for (Date d : {Date{nan}, Date{inf}, Date{-inf}, Date{1e13}, Date{-1e13}}) {
        EXPECT_FALSE(calendar.components(d));
        EXPECT_FALSE(calendar.startOfDay(d));
        EXPECT_FALSE(calendar.dateInterval(Unit::month, d));
        EXPECT_FALSE(calendar.adding(Unit::day, 1, d));
        // One end without an answer is enough for the difference to have none.
        EXPECT_FALSE(calendar.daysBetween(d, Date{}));
        EXPECT_FALSE(calendar.timeZone().secondsFromGMT(d));
    }
    // The first and last supported days are themselves accepted; one month after and one day
    // before are not.
    EXPECT_TRUE(calendar.date(10000, 12, 31));
    EXPECT_TRUE(calendar.date(-10000, 1, 1));
    EXPECT_FALSE(calendar.date(10000, 13, 1));
    // The month is still in range here; it is day 0, December 31 of year -10001, that is refused.
    EXPECT_FALSE(calendar.date(-10000, 1, 0));
    // The day sum is done in 64 bits, so the largest int gives a far-off day that is refused
    // instead of wrapping round.
    EXPECT_FALSE(calendar.date(2025, 1, std::numeric_limits<int>::max()));
    EXPECT_FALSE(calendar.date(std::numeric_limits<int>::min(), 1, 1));
    const Date now = at("2025-03-05T14:07:09Z");
    // 2025 + 8000 is past year 10000, while 2025 + 7000 below is within it.
    EXPECT_FALSE(calendar.adding(Unit::year, 8000, now));
    // Extreme counts of months and days are refused before they are multiplied. Seconds have no
    // such limit: the sum is formed as a double and then found out of range.
    EXPECT_FALSE(calendar.adding(Unit::month, std::numeric_limits<std::int64_t>::max(), now));
    EXPECT_FALSE(calendar.adding(Unit::day, std::numeric_limits<std::int64_t>::min(), now));
    EXPECT_FALSE(calendar.adding(Unit::second, std::numeric_limits<std::int64_t>::max(), now));
    EXPECT_TRUE(calendar.adding(Unit::year, 7000, now));
    EXPECT_FALSE(calendar.dateInterval(Unit::year, *calendar.date(10000, 6, 1)));  // its end lies beyond
}

}  // namespace
}  // namespace VeltraneKernel
