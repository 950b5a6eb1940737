/*
 * Pins down how an imported baseline reads its totals, turns calendar-date texts into instants and
 * back, passes through JSON and adds into a statistics summary. Most cases start from one builder
 * that fixes the period and the two dates, so a test states only the totals, and sometimes the
 * source, that it is about. Expectations mostly sit in tables walked in a loop, with the input
 * streamed into the failure message so that a failing row can be told from its neighbours. The
 * tests share no changing state and can run in any order.
 */
#include "VeltraneModels/Statistics/ImportedBaseline.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Statistics/StatisticsTestSupport.h"
#include "VeltraneModels/Statistics/StatsRollup.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using namespace VeltraneModels::testing;

// The show list starts empty. The JSON test looks for this 100 in the written text, so changing
// the first date here breaks it.
ImportedBaseline baseline(std::map<std::string, double> totals, std::string source = "overcast") {
    return ImportedBaseline{std::move(source), "2024-01-01", "2024-03-10", std::move(totals), {}, Date{100}, Date{200}};
}

TEST(ImportedBaseline, Totals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(baseline({{"listenedSeconds", -50}}).total("listenedSeconds"), 0);
    EXPECT_EQ(baseline({}).total("listenedSeconds"), 0);
    // Comparisons with a NaN are false, so a plain "below 0" check would let it through; this case
    // holds the total to 0.
    EXPECT_EQ(baseline({{"listenedSeconds", nan}}).listenedSeconds(), 0);
    // The key is not one of the listed kinds: total() takes any key and applies the same floor to
    // it.
    EXPECT_EQ(baseline({{"minutes", 7}}).total("minutes"), 7);
    EXPECT_EQ(baseline({{"minutes", -7}}).total("minutes"), 0);

    // With 1000 source, 50 trimmed and 30 skipped seconds, 800 listened gives 1000 - 800 = 200 and
    // 1080 - 800 = 280. With 1200 both differences are negative and become 0. A listened total of
    // -5 is read as 0 before subtracting, so the results are 1000 and 1080, not 1005 and 1085.
    struct Case {
        double listened;
        double bySpeed, saved;
    } cases[] = {{800, 200, 280}, {1200, 0, 0}, {-5, 1000, 1080}};
    for (const Case& c : cases) {
        const ImportedBaseline b = baseline({{"sourceSeconds", 1000},
                                             {"listenedSeconds", c.listened},
                                             {"smartSpeedSavedSeconds", 50},
                                             {"skippedSeconds", 30}});
        EXPECT_EQ(b.savedBySpeedSeconds(), c.bySpeed) << c.listened;
        EXPECT_EQ(b.savedSeconds(), c.saved) << c.listened;
    }

    // The known sources match by exact case, so "PocketCasts" comes back unchanged like any
    // unknown name.
    const std::pair<const char*, const char*> names[] = {{"applepodcasts", "Apple Podcasts"},
                                                         {"overcast", "Overcast"},
                                                         {"pocketcasts", "Pocket Casts"},
                                                         {"PocketCasts", "PocketCasts"},
                                                         {"castro", "castro"}};
    for (const auto& [source, name] : names) EXPECT_EQ(baseline({}, source).sourceDisplayName(), name);
}

TEST(ImportedBaseline, CalendarDates) {
    const Calendar berlin = zoneCalendar("Europe/Berlin");
    // What counts is how many numbers remain after splitting at hyphens. "x-2024-03-10" loses the
    // "x" and keeps three; "2024-03-10-01" keeps four; "2024-03-10T08:00" and "2024-03- 10" keep
    // two, because their last piece is not purely digits.
    struct Case {
        const char* text;
        std::optional<std::array<int, 3>> date;  // year, month, day at noon in the calendar's zone
    } cases[] = {
        {"2024-03-10", std::array{2024, 3, 10}},
        {"2024-3-5", std::array{2024, 3, 5}},
        {"2024--03-10", std::array{2024, 3, 10}},
        {"x-2024-03-10", std::array{2024, 3, 10}},
        {"-2024-03-10-", std::array{2024, 3, 10}},
        {"+2024-+03-10", std::array{2024, 3, 10}},
        {"2024-02-30", std::array{2024, 3, 1}},  // the calendar rolls the day over
        {"2024-03", std::nullopt},
        {"2024/03/10", std::nullopt},
        {"2024-03-10T08:00", std::nullopt},
        {"2024-03-10-01", std::nullopt},
        {"2024-03- 10", std::nullopt},
        {"", std::nullopt},
        {"99999999999-01-01", std::nullopt},
        {"2024-03-99999999999999999999", std::nullopt},  // past 64 bits: no number, two left
    };
    for (const Case& c : cases) {
        const auto date = ImportedBaseline::date(c.text, berlin);
        // Rows without a date must leave the loop here, since the line that unpacks year, month
        // and day dereferences the optional.
        if (!c.date) {
            EXPECT_EQ(date, std::nullopt) << c.text;
            continue;
        }
        const auto& [y, m, d] = *c.date;
        EXPECT_EQ(date, at(berlin, y, m, d, 12)) << c.text;
    }

    EXPECT_EQ(ImportedBaseline::calendarDate(at(berlin, 2024, 3, 10, 15), berlin), "2024-03-10");
    EXPECT_EQ(ImportedBaseline::calendarDate(at(berlin, 2024, 3, 10, 0, 30), berlin), "2024-03-10");
    // Half past midnight in Berlin on 10 March is 23:30 UTC on the 9th, so the same instant gives
    // another date in another zone.
    EXPECT_EQ(ImportedBaseline::calendarDate(at(berlin, 2024, 3, 10, 0, 30), utcCalendar()), "2024-03-09");
    EXPECT_EQ(ImportedBaseline::calendarDate(at(utcCalendar(), 987, 3, 5, 9), utcCalendar()), "0987-03-05");
    // An infinite date has no year, month or day, which leads to the fixed fallback text.
    EXPECT_EQ(ImportedBaseline::calendarDate(Date{std::numeric_limits<double>::infinity()}, berlin), "1970-01-01");
}

TEST(ImportedBaseline, JSON) {
    // The negative "custom" total must come back as -1: the floor at 0 applies when a total is
    // read, not when it is stored or written.
    ImportedBaseline full = baseline({{"listenedSeconds", 10}, {"custom", -1}});
    // One show fills every optional field and the other none, so both branches of the encoder run.
    full.byShow = {{"Show A", "https://a.example/feed", "a", 5, 2}, {"Show B", std::nullopt, std::nullopt, 1.5}};
    EXPECT_EQ(JSONDecoder().decode<ImportedBaseline>(JSONWriter::encodeText(full)), full);
    const std::string text = JSONWriter::encodeText(full);
    EXPECT_EQ(VeltraneKernel::objectKeys(text).size(), 7u);
    // Dates in the coder's own form: a number by default.
    EXPECT_NE(text.find("\"importedAt\":100"), std::string::npos) << text;

    const ImportedBaseline::Show bare =
        JSONDecoder().decode<ImportedBaseline::Show>(R"({"title":"T","listenedSeconds":3})");
    EXPECT_EQ(bare, (ImportedBaseline::Show{"T", std::nullopt, std::nullopt, 3, std::nullopt}));
    // The key set shows that absent fields are left out and not written as null, which decoding
    // alone could not tell apart.
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(bare)),
              (std::set<std::string>{"title", "listenedSeconds"}));

    // Holds no braces and no "byShow", so each case can append its own; closed as it stands, it is
    // the missing-key case.
    const std::string valid =
        R"("source":"overcast","periodStart":"a","periodEnd":"b","totals":{},"importedAt":0,"updatedAt":0)";
    // Shows that the fragment decodes once "byShow" is added, so the failures built on it come
    // from their own change.
    EXPECT_TRUE(JSONDecoder().decode<ImportedBaseline>("{" + valid + R"(,"byShow":[]})").byShow.empty());
    using Kind = DecodingError::Kind;
    // A fractional episode count is corrupted data, while a text in place of a number is a type
    // mismatch. The bad count sits in the second show, after a good one, to show that one entry
    // fails the whole baseline.
    struct Failure {
        std::string json;
        Kind kind;
    } failures[] = {
        {"{" + valid + "}", Kind::keyNotFound},
        {"{" + valid + R"(,"byShow":null})", Kind::valueNotFound},
        {"{" + valid + R"(,"byShow":[{"title":"T"}]})", Kind::keyNotFound},
        {"{" + valid +
             R"(,"byShow":[{"title":"T","listenedSeconds":1},{"title":"U","listenedSeconds":1,"episodes":1.5}]})",
         Kind::dataCorrupted},
        {R"({"source":"overcast","periodStart":"a","periodEnd":"b","totals":{"x":"1"},"byShow":[],"importedAt":0,"updatedAt":0})",
         Kind::typeMismatch},
        {R"({"source":"overcast","periodStart":"a","periodEnd":"b","totals":{},"byShow":[],"importedAt":"0","updatedAt":0})",
         Kind::typeMismatch},
    };
    for (const Failure& f : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<ImportedBaseline>(f.json).kind(), f.kind) << f.json;
}

TEST(ImportedBaseline, SummaryIncludingABaseline) {
    StatsRollup::Summary summary;
    summary.listenedSeconds = 100;
    summary.adsSkippedCount = 1;
    summary.episodesFinished = 3;
    summary.averageSpeed = 1.25;
    summary.streakDays = 4;
    summary.activeDays = 6;
    const ImportedBaseline b = baseline({{"listenedSeconds", 50},
                                         {"sourceSeconds", 80},
                                         {"smartSpeedSavedSeconds", 5},
                                         {"skippedSeconds", 7},
                                         {"adsSkippedSeconds", 2},
                                         {"adsSkippedCount", 2.9},
                                         {"episodesFinished", -4},
                                         {"episodesStarted", 9}});
    // Starting from a copy checks that speed, streak and active days stay untouched. Finished
    // episodes stay at 3 because -4 reads as 0, and the 9 started episodes change nothing.
    StatsRollup::Summary expected = summary;
    expected.listenedSeconds = 150;
    expected.savedSeconds = 42;  // 80 + 5 + 7 - 50
    expected.smartSpeedSavedSeconds = 5;
    expected.skippedSeconds = 7;
    expected.adsSkippedSeconds = 2;
    // 1 plus 2.9 gives 3, so the fraction is dropped; rounding would give 4.
    expected.adsSkippedCount = 3;
    EXPECT_EQ(summary.including(b), expected);

    // Counts past 64 bits stay at the bound.
    summary.adsSkippedCount = std::numeric_limits<std::int64_t>::max() - 1;
    // Starting one below the maximum, 1e300 fits no 64-bit integer, and both converting it and
    // overflowing the sum would be undefined behaviour, so the result has to be clamped.
    EXPECT_EQ(summary.including(baseline({{"adsSkippedCount", 1e300}})).adsSkippedCount,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(
        summary.including(baseline({{"adsSkippedCount", std::numeric_limits<double>::infinity()}})).adsSkippedCount,
        std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace VeltraneModels
