#include "VeltraneModels/Library/EpisodeDateText.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "VeltraneKernel/Time/InternetDateTime.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::TimeZone;
using Month = EpisodeDateText::Month;

Date at(const char* text) {
    auto date = VeltraneKernel::InternetDateTime::parse(text);
    EXPECT_TRUE(date) << text;
    return date.value_or(Date{});
}

Calendar zone(const char* name, int firstWeekday = 1) { return Calendar(*TimeZone::named(name), firstWeekday); }

TEST(EpisodeDateText, NeedsYear) {
    const Calendar calendar = zone("America/New_York");
    const Date now = at("2024-03-05T12:00:00-05:00");
    struct Case {
        const char* date;
        bool needsYear;
    } cases[] = {
        {"2023-04-05T12:00:00-04:00", false},  // 11 months back
        {"2023-02-05T12:00:00-05:00", true},   // 13 months back
        {"2023-03-05T12:00:00-05:00", false},  // one calendar year back, to the instant
        {"2023-03-05T11:59:59-05:00", true},
        {"2023-12-31T12:00:00-05:00", false},  // an earlier calendar year, less than a year old
        {"2024-12-31T23:00:00-05:00", false},  // future, same calendar year
        {"2025-01-01T00:30:00-05:00", true},   // future, next calendar year
        {"2025-01-01T03:00:00Z", false},       // future: 2024-12-31 22:00 in New York
    };
    for (const Case& c : cases) EXPECT_EQ(EpisodeDateText::needsYear(at(c.date), now, calendar), c.needsYear) << c.date;
}

TEST(EpisodeDateText, TextsInEnglish) {
    const Calendar calendar = zone("America/New_York");
    const Date now = at("2024-03-08T12:00:00-05:00");  // a Friday
    struct Case {
        const char* date;
        Month month;
        bool weekdayWithinWeek;
        const char* text;
    } cases[] = {
        {"2024-03-08T00:30:00-05:00", Month::abbreviated, true, "Today"},
        {"2024-03-08T23:00:00-05:00", Month::wide, false, "Today"},  // later the same day
        {"2024-03-07T08:00:00-05:00", Month::abbreviated, false, "Yesterday"},
        {"2024-03-05T12:00:00-05:00", Month::abbreviated, true, "Tuesday"},
        {"2024-03-02T12:00:00-05:00", Month::abbreviated, true, "Saturday"},  // 6 days back
        {"2024-03-01T12:00:00-05:00", Month::abbreviated, true, "Mar 1"},     // 7 days back
        {"2024-03-01T12:00:00-05:00", Month::wide, true, "March 1"},
        {"2024-03-05T12:00:00-05:00", Month::abbreviated, false, "Mar 5"},
        {"2024-03-09T12:00:00-05:00", Month::abbreviated, true, "Mar 9"},  // tomorrow
        {"2024-12-25T12:00:00-05:00", Month::wide, true, "December 25"},
        {"2025-01-02T12:00:00-05:00", Month::abbreviated, true, "Jan 2, 2025"},
        {"2023-02-08T12:00:00-05:00", Month::abbreviated, false, "Feb 8, 2023"},
        {"2023-02-08T12:00:00-05:00", Month::wide, false, "February 8, 2023"},
        {"2023-03-08T12:00:00-05:00", Month::wide, false, "March 8"},  // exactly a year back: no year
        // The calendar's zone decides the day: 03:00 UTC is the evening before in New York.
        {"2024-03-06T03:00:00Z", Month::abbreviated, true, "Tuesday"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EpisodeDateText::text(at(c.date), now, c.month, c.weekdayWithinWeek, calendar, "en_US"), c.text)
            << c.date;

    const Calendar utc;
    EXPECT_EQ(EpisodeDateText::text(at("2024-03-06T03:00:00Z"), at("2024-03-08T12:00:00Z"), Month::abbreviated, true,
                                    utc, "en-US"),
              "Wednesday");
    // Just after midnight, a minute before it is yesterday.
    EXPECT_EQ(EpisodeDateText::text(at("2024-03-07T23:59:00-05:00"), at("2024-03-08T00:01:00-05:00"), Month::wide,
                                    false, calendar, "en_US"),
              "Yesterday");
    EXPECT_EQ(EpisodeDateText::text(Date{std::numeric_limits<double>::quiet_NaN()}, now, Month::wide, true, calendar,
                                    "en_US"),
              "");
}

TEST(EpisodeDateText, LocaleDecidesWordsAndCalendar) {
    const Calendar calendar = zone("Europe/Berlin");
    const Date now = at("2024-03-08T12:00:00+01:00");
    EXPECT_EQ(EpisodeDateText::text(now, now, Month::wide, true, calendar, "de_DE"), "heute");  // ICU: no capital here
    EXPECT_EQ(EpisodeDateText::text(at("2024-03-05T12:00:00+01:00"), now, Month::wide, false, calendar, "de_DE"),
              "5. M\u00E4rz");
    EXPECT_EQ(EpisodeDateText::text(at("2023-02-08T12:00:00+01:00"), now, Month::abbreviated, false, calendar,
                                    "ja_JP@calendar=japanese"),
              "\u4EE4\u548C5\u5E742\u67088\u65E5");
}

TEST(EpisodeDateText, FormattersAreMadeOncePerKeyAcrossThreads) {
    // A zone no other test uses, so every key here is new to the process.
    const Calendar sunday = zone("Asia/Kolkata", 1);
    const Calendar monday = zone("Asia/Kolkata", 2);
    const Date now = at("2024-03-08T12:00:00+05:30");
    struct Case {
        const char* date;
        Month month;
        const char* text;
    } cases[] = {
        {"2024-03-08T09:00:00+05:30", Month::abbreviated, "Today"},
        {"2024-03-05T12:00:00+05:30", Month::abbreviated, "Tuesday"},
        {"2024-03-01T12:00:00+05:30", Month::abbreviated, "Mar 1"},
        {"2024-03-01T12:00:00+05:30", Month::wide, "March 1"},
        {"2023-02-08T12:00:00+05:30", Month::abbreviated, "Feb 8, 2023"},
        {"2023-02-08T12:00:00+05:30", Month::wide, "February 8, 2023"},
    };
    const std::size_t before = EpisodeDateText::formattersMade();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (const Case& c : cases) {
                    // Half the threads pass another calendar with the same zone: same formatters.
                    const Calendar& calendar = t % 2 ? monday : sunday;
                    if (EpisodeDateText::text(at(c.date), now, c.month, true, calendar, "en_US") != c.text) ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(EpisodeDateText::formattersMade() - before, 6u);  // the relative-day formatter and five templates
    // Another locale spelling of the same locale shares them too.
    EpisodeDateText::text(now, now, Month::wide, true, sunday, "en-US");
    EXPECT_EQ(EpisodeDateText::formattersMade() - before, 6u);
}

}  // namespace
}  // namespace VeltraneModels
