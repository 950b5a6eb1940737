/*
 * Pins the behaviour of day records that other devices and stored data depend on: derived values,
 * merging, the JSON form, the numbering of days and the texts of the output routes. Most tests run
 * a table of cases through one loop and print the failing row's inputs. The numbering tests build
 * instants with the calendar helpers of the test support header and expect fixed numbers, so a
 * change of rule shows up at once.
 */
#include "VeltraneModels/Statistics/DayStats.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Statistics/StatisticsTestSupport.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using namespace VeltraneModels::testing;

// Gives each field a value other than its default, so a field dropped by the JSON form breaks the
// equality in the round trip. The mask sets bits 0 and 31, the latter outside the hours but still
// to be kept. The route entries, 60 + 40, add up to the 100 seconds listened.
DayStats filled() {
    return DayStats(8469, 100, 150, 10, 5, 2, 1, 3, 2, 150, {{"car", 60}, {"speaker", 40}}, {{"show-1", 100}},
                    0x80000001u, 4, MediaKind::music);
}

TEST(DayStats, DerivedValues) {
    // Used as the source seconds in the last row, where the whole sum becomes not a number and the
    // saving must still be 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double listened, source, smart, skipped, speedWeighted;
        double averageSpeed, saved;
    } cases[] = {
        {0, 0, 0, 0, 0, 1.0, 0},    {100, 0, 0, 0, 150, 1.5, 0},
        {120, 100, 10, 5, 0, 0, 0},  // 100 + 10 + 5 - 120 is -5, held at 0
        {90, 100, 10, 5, 0, 0, 25}, {-10, 0, 0, 0, 5, 1.0, 10},
        {0, nan, 0, 0, 0, 1.0, 0},
    };
    // Exact comparison of doubles works here because the inputs and results, such as 150 / 100 =
    // 1.5, are represented exactly. The row with -10 listened shows that the average falls back to
    // 1 while the saving becomes 0 - (-10) = 10.
    for (const Case& c : cases) {
        DayStats stats(1);
        stats.listenedSeconds = c.listened;
        stats.sourceSeconds = c.source;
        stats.smartSpeedSavedSeconds = c.smart;
        stats.skippedSeconds = c.skipped;
        stats.speedWeighted = c.speedWeighted;
        EXPECT_EQ(stats.averageSpeed(), c.averageSpeed) << c.listened << " " << c.speedWeighted;
        EXPECT_EQ(stats.savedSeconds(), c.saved) << c.listened << " " << c.source;
    }

    DayStats all(1);
    all.hourMask = 0xFFFFFFFFu;
    // With all bits set, a false for 24 and 31 can only come from the range check, not from an
    // empty bit; -1 and 32 would be invalid shifts without it.
    for (std::int64_t hour : {-1, 24, 31, 32}) EXPECT_FALSE(all.listened(hour)) << hour;
    all.hourMask = 0b0100;
    EXPECT_TRUE(all.listened(2));
    EXPECT_FALSE(all.listened(1));
}

TEST(DayStats, AddingKeepsTheReceiversDayAndMergesKinds) {
    using Kind = std::optional<MediaKind>;
    // Only equal, present kinds survive. Two absent kinds stay absent rather than turning into
    // podcast, the default of a new record.
    struct Case {
        Kind left, right, sum;
    } cases[] = {
        {MediaKind::podcast, MediaKind::music, std::nullopt}, {MediaKind::music, MediaKind::music, MediaKind::music},
        {std::nullopt, MediaKind::music, std::nullopt},       {MediaKind::podcast, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        DayStats a(7), b(9);
        a.mediaKind = c.left;
        b.mediaKind = c.right;
        const DayStats sum = a.adding(b);
        EXPECT_EQ(sum.day, 7);
        EXPECT_EQ(sum.mediaKind, c.sum);
    }

    // The route maps share "speaker" but not "car", and the show maps share nothing, so both the
    // adding and the inserting path of the merge are taken.
    DayStats a(7), b(9);
    a.listenedByRoute = {{"speaker", 5}, {"car", 2}};
    b.listenedByRoute = {{"speaker", 10}};
    a.listenedByPodcast = {{"x", 1}};
    b.listenedByPodcast = {{"y", 2}};
    a.hourMask = 0b0011;
    // Bit 24 lies past the last hour; `listened` never reports it, yet a sum has to carry it
    // along.
    b.hourMask = 0b0110 | 0x01000000u;
    a.episodesFinished = 2;
    b.episodesFinished = 3;
    a.listenedSeconds = 1.5;
    b.listenedSeconds = 2;
    const DayStats sum = a.adding(b);
    EXPECT_EQ(sum.listenedByRoute, (std::map<std::string, double>{{"speaker", 15}, {"car", 2}}));
    EXPECT_EQ(sum.listenedByPodcast, (std::map<std::string, double>{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(sum.hourMask, 0b0111u | 0x01000000u);
    EXPECT_EQ(sum.episodesFinished, 5);
    EXPECT_EQ(sum.listenedSeconds, 3.5);
    EXPECT_EQ(a.listenedSeconds, 1.5) << "the operands stay as they were";

    // Counts that would leave the 64-bit range stay at its bound.
    a.adsSkippedCount = std::numeric_limits<std::int64_t>::max();
    b.adsSkippedCount = 1;
    // The lower bound needs a negative count, which the record accepts since its fields aren't
    // checked.
    a.sleepTimerAfterMidnightCount = std::numeric_limits<std::int64_t>::min();
    b.sleepTimerAfterMidnightCount = -1;
    EXPECT_EQ(a.adding(b).adsSkippedCount, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(a.adding(b).sleepTimerAfterMidnightCount, std::numeric_limits<std::int64_t>::min());
}

TEST(DayStats, JSON) {
    const DayStats minimal = JSONDecoder().decode<DayStats>(R"({"day":5})");
    EXPECT_EQ(minimal, DayStats(5));
    EXPECT_EQ(minimal.mediaKind, MediaKind::podcast);
    // An explicit null must read the same as a missing key, for the media kind as well as for a
    // map.
    EXPECT_EQ(JSONDecoder().decode<DayStats>(R"({"day":5,"mediaKind":null,"listenedByRoute":null})"), DayStats(5));

    const DayStats full = filled();
    EXPECT_EQ(JSONDecoder().decode<DayStats>(JSONWriter::encodeText(full)), full);
    // Fifteen keys: the day, the media kind, the eleven scalars and the two maps.
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(full)).size(), 15u);

    // The one value that doesn't survive a round trip: an absent kind is written as no key, and no
    // key reads as podcast. The expected record is therefore a copy with the kind put back.
    DayStats mixed = full;
    mixed.mediaKind.reset();
    const std::string text = JSONWriter::encodeText(mixed);
    EXPECT_EQ(VeltraneKernel::objectKeys(text).count("mediaKind"), 0u);
    DayStats back = mixed;
    back.mediaKind = MediaKind::podcast;
    EXPECT_EQ(JSONDecoder().decode<DayStats>(text), back);

    using Kind = DecodingError::Kind;
    // A number that doesn't fit its integer type counts as corrupted data, while a value of
    // another JSON type is a type mismatch. The mask 4294967296 is one past the largest 32-bit
    // value, and "Music" shows that the kind texts are case-sensitive.
    struct Failure {
        const char* json;
        Kind kind;
    } failures[] = {
        {R"({})", Kind::keyNotFound},
        {R"({"day":null})", Kind::valueNotFound},
        {R"({"day":1.5})", Kind::dataCorrupted},
        {R"({"day":"5"})", Kind::typeMismatch},
        {R"({"day":5,"mediaKind":"video"})", Kind::dataCorrupted},
        {R"({"day":5,"mediaKind":"Music"})", Kind::dataCorrupted},
        {R"({"day":5,"hourMask":4294967296})", Kind::dataCorrupted},
        {R"({"day":5,"hourMask":-1})", Kind::dataCorrupted},
        {R"({"day":5,"episodesStarted":1.5})", Kind::dataCorrupted},
        {R"({"day":5,"listenedSeconds":"10"})", Kind::typeMismatch},
        {R"({"day":5,"listenedByRoute":{"car":"1"}})", Kind::typeMismatch},
        {R"({"day":5,"listenedByPodcast":[1]})", Kind::typeMismatch},
    };
    for (const Failure& f : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<DayStats>(f.json).kind(), f.kind) << f.json;
    // The largest mask is still accepted, and an unknown key is ignored.
    EXPECT_EQ(JSONDecoder().decode<DayStats>(R"({"day":5,"hourMask":4294967295,"unknown":true})").hourMask,
              4294967295u);
}

TEST(DayStats, DayNumbersOfCalendarDays) {
    const Calendar utc = utcCalendar();
    const Calendar east = offsetCalendar(2 * 3600);
    const Calendar west = offsetCalendar(-5 * 3600);
    const Calendar farEast = offsetCalendar(12 * 3600);
    // Rows with two times on the same local day expect one number, since the time is dropped
    // before dividing. At UTC+2 the start is 8468.92 and at UTC-5 it is 8469.21, so the same date
    // gets 8468 and 8469. The UTC-5 day before the reference starts at -0.79, which becomes 0.
    struct Case {
        const Calendar* calendar;
        int year, month, day, hour, minute;
        std::int64_t number;
    } cases[] = {
        {&utc, 2001, 1, 2, 15, 0, 1},
        {&utc, 2001, 1, 1, 0, 0, 0},
        {&utc, 2024, 3, 10, 23, 59, 8469},
        {&east, 2024, 3, 10, 0, 0, 8468},  // begins 2024-03-09 22:00 UTC
        {&east, 2024, 3, 10, 23, 59, 8468},
        {&west, 2024, 3, 10, 0, 0, 8469},  // begins 05:00 UTC
        {&west, 2024, 3, 10, 23, 59, 8469},
        // Before the reference the quotient is truncated toward zero: the day that begins 12 hours
        // before it (-0.5) is day 0 as well, and 2000-12-31 in UTC is -1.
        {&utc, 2000, 12, 31, 12, 0, -1},
        {&west, 2000, 12, 31, 12, 0, 0},
        {&farEast, 2001, 1, 1, 6, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DayStats::dayNumber(at(*c.calendar, c.year, c.month, c.day, c.hour, c.minute), *c.calendar), c.number)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << " in "
            << c.calendar->timeZone().identifier();

    EXPECT_EQ(DayStats::date(1), at(utc, 2001, 1, 2));
    EXPECT_EQ(DayStats::date(-1).timeIntervalSinceReferenceDate, -86400.0);
    // The calendar finds no start of day for an infinite instant, and that absence is passed on
    // instead of a number.
    EXPECT_EQ(DayStats::dayNumber(Date{std::numeric_limits<double>::infinity()}, utc), std::nullopt);
}

// Where the offset is 0 in winter and positive in summer, a local day that begins at 00:00 UTC and
// the next one (beginning at 23:00 UTC the same UTC day) share a number, and in autumn one number is
// skipped. The rule is the one every device uses, so these are pinned rather than mended.
TEST(DayStats, LondonDayNumbersAroundTheClockChanges) {
    const Calendar london = zoneCalendar("Europe/London");
    // 30 March begins at 8854.0 and 31 March at 8854.96, so both get 8854. In autumn 26 October
    // begins at 9063.96 and 27 October at 9065.0, which leaves 9064 unused.
    struct Case {
        int month, day;
        std::int64_t number;
    } cases[] = {{3, 29, 8853},  {3, 30, 8854},  {3, 31, 8854},  {4, 1, 8855},
                 {10, 25, 9062}, {10, 26, 9063}, {10, 27, 9065}, {10, 28, 9066}};
    // Early, midday and late hours must agree, also on the days that are 23 or 25 hours long.
    for (const Case& c : cases)
        for (int hour : {0, 12, 23})
            EXPECT_EQ(DayStats::dayNumber(at(london, 2025, c.month, c.day, hour), london), c.number)
                << "2025-" << c.month << "-" << c.day << " " << hour << ":00";
}

TEST(OutputRoute, TextsAndLabels) {
    const std::pair<OutputRoute, const char*> labels[] = {
        {OutputRoute::speaker, "Speaker"}, {OutputRoute::wired, "Wired"},     {OutputRoute::bluetooth, "Bluetooth"},
        {OutputRoute::car, "Car"},         {OutputRoute::airPlay, "AirPlay"}, {OutputRoute::other, "Other"}};
    // The array also fixes the order of `allOutputRoutes`. The loop ends with the array, so a new
    // route is covered only once it has a row here.
    for (std::size_t i = 0; i < std::size(labels); ++i) {
        EXPECT_EQ(allOutputRoutes[i], labels[i].first);
        EXPECT_EQ(label(labels[i].first), labels[i].second);
    }
    EXPECT_EQ(VeltraneKernel::fromRawValue<OutputRoute>("airPlay"), OutputRoute::airPlay);
    // The stored text is "airPlay"; "AirPlay" is only the label shown to people, and labels are
    // not accepted as stored texts.
    EXPECT_EQ(VeltraneKernel::fromRawValue<OutputRoute>("AirPlay"), std::nullopt);
    EXPECT_EQ(JSONWriter::encodeText(OutputRoute::airPlay), "\"airPlay\"");
    EXPECT_EQ(VeltraneKernel::decodeFailure<OutputRoute>("\"Car\"").kind(), DecodingError::Kind::dataCorrupted);
}

}  // namespace
}  // namespace VeltraneModels
