/*
 * Exercises the accumulator from outside, through its event methods, pending and drain. Most
 * checks build the expected DayStats by hand and compare whole records, so a change to a field
 * that an event should leave alone also fails. Refusals, single events and merged stretches run in
 * UTC; the last test adds named zones, where local days and day numbers can part. Those zones must
 * be in the system's database.
 */
#include "VeltraneModels/Statistics/SessionAccumulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "VeltraneModels/Statistics/StatisticsTestSupport.h"

namespace VeltraneModels {
namespace {

using namespace VeltraneModels::testing;

// Each lambda runs on a fresh accumulator, so one event cannot hide the effect of another. They
// capture the calendar, the instant and the NaN by reference and are called only while those
// locals live.
TEST(SessionAccumulator, RefusedEventsChangeNothing) {
    const Calendar utc = utcCalendar();
    const Date noon = at(utc, 2024, 3, 10, 12);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::function<void(SessionAccumulator&)> refused[] = {
        [&](SessionAccumulator& a) { a.played(0, 1, noon, OutputRoute::car, "S", utc); },
        [&](SessionAccumulator& a) { a.played(30, 0, noon, OutputRoute::car, "S", utc); },
        [&](SessionAccumulator& a) { a.played(nan, 1, noon, std::nullopt, std::nullopt, utc); },
        [&](SessionAccumulator& a) { a.played(30, nan, noon, std::nullopt, std::nullopt, utc); },
        [&](SessionAccumulator& a) { a.played(-5, 1, noon, std::nullopt, std::nullopt, utc); },
        [&](SessionAccumulator& a) { a.trimmedSilence(-3, noon, utc); },
        [&](SessionAccumulator& a) { a.trimmedSilence(0, noon, utc); },
        [&](SessionAccumulator& a) { a.skipped(0, true, noon, utc); },
        [&](SessionAccumulator& a) { a.skipped(nan, false, noon, utc); },
        // An instant without a calendar day is dropped too.
        [&](SessionAccumulator& a) { a.startedEpisode(Date{std::numeric_limits<double>::infinity()}, utc); },
        [&](SessionAccumulator& a) { a.played(30, 1, Date{nan}, std::nullopt, std::nullopt, utc); },
    };
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SessionAccumulator accumulator;
        refused[i](accumulator);
        // Equality covers the pending map and the dirty flag, so even an empty record left behind
        // by a refused event would fail here.
        EXPECT_EQ(accumulator, SessionAccumulator()) << "event " << i;
        EXPECT_FALSE(accumulator.isDirty()) << "event " << i;
    }
}

TEST(SessionAccumulator, PlayedStretches) {
    const Calendar utc = utcCalendar();
    SessionAccumulator accumulator;
    accumulator.played(30, 1.5, at(utc, 2024, 3, 10, 14, 20), OutputRoute::car, "S", utc);
    // Asserted rather than expected, because the lookup below throws when the record is missing.
    ASSERT_EQ(accumulator.pending().size(), 1u);
    // Day 8469 is 2024-03-10 counted from 2001-01-01 as day 0: 8400 days up to 2024-01-01, then 31
    // + 29 + 9 = 69 more.
    DayStats expected(8469);
    expected.listenedSeconds = 30;
    // 30 wall seconds at speed 1.5 cover 45 seconds of source.
    expected.sourceSeconds = 45;
    expected.speedWeighted = 45;
    expected.listenedByRoute = {{"car", 30}};
    expected.listenedByPodcast = {{"S", 30}};
    // 16384 is 1 << 14, the bit of the hour 14 in 14:20.
    expected.hourMask = 16384;
    EXPECT_EQ(accumulator.pending().at(8469), expected);
    EXPECT_TRUE(accumulator.isDirty());

    // No route and an empty show identifier leave the maps alone; the hours of one day or-ed.
    SessionAccumulator plain;
    // Together the two stretches give 10 + 20 = 30 listened seconds, but 10 * 1 + 20 * 2 = 50
    // source seconds.
    plain.played(10, 1, at(utc, 2024, 3, 10, 8, 10), std::nullopt, "", utc);
    plain.played(20, 2, at(utc, 2024, 3, 10, 21, 50), std::nullopt, std::nullopt, utc);
    const DayStats& day = plain.pending().at(8469);
    EXPECT_TRUE(day.listenedByRoute.empty());
    EXPECT_TRUE(day.listenedByPodcast.empty());
    EXPECT_EQ(day.listenedSeconds, 30);
    EXPECT_EQ(day.sourceSeconds, 50);
    EXPECT_EQ(day.hourMask, (1u << 8) | (1u << 21));
}

TEST(SessionAccumulator, SkipsSilenceAndEpisodes) {
    const Calendar utc = utcCalendar();
    const Date noon = at(utc, 2024, 3, 10, 12);
    // Pairs an event with the fields it must set on a record that is otherwise new.
    struct Case {
        std::function<void(SessionAccumulator&)> event;
        std::function<void(DayStats&)> expect;
    } cases[] = {
        {[&](SessionAccumulator& a) { a.skipped(20, false, noon, utc); }, [](DayStats& d) { d.skippedSeconds = 20; }},
        {[&](SessionAccumulator& a) { a.skipped(20, true, noon, utc); },
         [](DayStats& d) {
             // The same 20 seconds appear in both sums: advert seconds are a part of the skipped
             // seconds, not an addition to them.
             d.skippedSeconds = 20;
             d.adsSkippedSeconds = 20;
             d.adsSkippedCount = 1;
         }},
        {[&](SessionAccumulator& a) { a.trimmedSilence(4.5, noon, utc); },
         [](DayStats& d) { d.smartSpeedSavedSeconds = 4.5; }},
        {[&](SessionAccumulator& a) { a.startedEpisode(noon, utc); }, [](DayStats& d) { d.episodesStarted = 1; }},
        {[&](SessionAccumulator& a) { a.finishedEpisode(noon, utc); }, [](DayStats& d) { d.episodesFinished = 1; }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SessionAccumulator accumulator;
        cases[i].event(accumulator);
        DayStats expected(8469);
        cases[i].expect(expected);
        ASSERT_EQ(accumulator.pending().size(), 1u) << "event " << i;
        EXPECT_EQ(accumulator.pending().at(8469), expected) << "event " << i;
        EXPECT_TRUE(accumulator.isDirty()) << "event " << i;
    }
}

TEST(SessionAccumulator, DaysAndDraining) {
    const Calendar utc = utcCalendar();
    SessionAccumulator accumulator;
    // Recorded out of order, as days 8470, 8468 and 8469, to show that drain sorts by day and not
    // by arrival.
    accumulator.startedEpisode(at(utc, 2024, 3, 11, 9), utc);
    accumulator.startedEpisode(at(utc, 2024, 3, 9, 9), utc);
    accumulator.finishedEpisode(at(utc, 2024, 3, 10, 9), utc);
    const std::vector<DayStats> drained = accumulator.drain();
    ASSERT_EQ(drained.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(drained[i].day, 8468 + static_cast<std::int64_t>(i));
        // A record made by an event is built from its day number alone, and its media kind is then
        // podcast.
        EXPECT_EQ(drained[i].mediaKind, MediaKind::podcast);
    }
    EXPECT_FALSE(accumulator.isDirty());
    // A second drain without events between gives nothing, so no record is handed over twice.
    EXPECT_TRUE(accumulator.drain().empty());
    EXPECT_EQ(accumulator, SessionAccumulator());

    // 23:59 and 00:01 of the next local day give consecutive day numbers, in UTC and in New York...
    for (const char* zone : {"UTC", "America/New_York", "Europe/Berlin"}) {
        const Calendar calendar = zoneCalendar(zone);
        SessionAccumulator a;
        a.startedEpisode(at(calendar, 2024, 6, 10, 23, 59), calendar);
        a.startedEpisode(at(calendar, 2024, 6, 11, 0, 1), calendar);
        const std::vector<DayStats> days = a.drain();
        // Must stop the test on failure, since days[1] is read next.
        ASSERT_EQ(days.size(), 2u) << zone;
        // Only the step between the two days is checked, not the numbers themselves.
        EXPECT_EQ(days[1].day, days[0].day + 1) << zone;
    }
    // ... but in London the local days 2025-03-30 and 2025-03-31 share day number 8854.
    const Calendar london = zoneCalendar("Europe/London");
    // Clocks in London go forward on 2025-03-30, so local midnight of the 31st is 23:00 UTC on the
    // 30th. Both stretches land in one record: 60 + 60 = 120 seconds, with the bits of hours 23
    // and 0.
    SessionAccumulator a;
    a.played(60, 1, at(london, 2025, 3, 30, 23, 59), std::nullopt, std::nullopt, london);
    a.played(60, 1, at(london, 2025, 3, 31, 0, 1), std::nullopt, std::nullopt, london);
    const std::vector<DayStats> days = a.drain();
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].day, 8854);
    EXPECT_EQ(days[0].listenedSeconds, 120);
    EXPECT_EQ(days[0].hourMask, (1u << 23) | 1u);
}

}  // namespace
}  // namespace VeltraneModels
