/*
 * Pins the text codec of instants with tables of accepted, refused and formatted texts, a round
 * trip through parse and format, and instants that have no text. The DateJSON tests then check
 * that the JSON writer and decoder carry the same instants either as a number or as that text,
 * according to their date form. The tables count seconds from 1970, while a Date built directly
 * counts from the reference date in 2001, 978307200 seconds later.
 */
#include "VeltraneKernel/Time/InternetDateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneKernel/Text/NumberText.h"

namespace VeltraneKernel {
namespace {

namespace IDT = InternetDateTime;

constexpr double march5 = 1709647629;  // 2024-03-05T14:07:09Z, seconds since 1970

TEST(InternetDateTime, ParsesBothFormsAndEveryOffset) {
    // Offsets are subtracted to reach UTC, even across midnight: 00:07:09+10:00 on March 6 is
    // 14:07:09Z on March 5.
    struct Case {
        const char* text;
        double since1970;
    } cases[] = {
        {"2024-03-05T14:07:09.250Z", march5 + 0.25},
        {"2024-03-05T14:07:09Z", march5},
        {"2024-03-05T16:07:09+02:00", march5},
        {"2024-03-05T09:07:09-05:00", march5},
        {"2024-03-05T14:07:09-00:00", march5},
        {"2024-03-06T00:07:09+10:00", march5},
        {"2024-03-05T14:07:09.1Z", march5 + 0.1},
        {"2024-03-05T14:07:09.123456789Z", march5 + 0.123456789},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.750Z", -0.25},
        {"2001-01-01T00:00:00Z", 978307200},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59.999Z", 253402300799.999},
    };
    for (const Case& c : cases) {
        auto date = IDT::parse(c.text);
        ASSERT_TRUE(date) << c.text;
        // Near 1.7e9 seconds neighbouring doubles lie about 0.24 microseconds apart, so fractions
        // such as .1 are compared within a few units in the last place, not bit for bit.
        EXPECT_DOUBLE_EQ(date->timeIntervalSince1970(), c.since1970) << c.text;
    }
    // The fraction decides the difference exactly.
    EXPECT_EQ(*IDT::parse("2024-03-05T14:07:09.250Z") - *IDT::parse("2024-03-05T14:07:09Z"), 0.25);
}

TEST(InternetDateTime, RefusesEverythingElse) {
    // Several rows sit just past a limit: ten fraction digits where nine are allowed, offsets of
    // 24:00 and +02:60, and February 29 in 2023, which is not a leap year.
    for (const char* text : {"",
                             "2024-03-05",
                             "2024-03-05T14:07",
                             "2024-03-05T14:07:09",
                             "2024-03-05t14:07:09Z",
                             "2024-03-05T14:07:09z",
                             "2024-03-05 14:07:09Z",
                             "2024-03-05T14:07:09.Z",
                             "2024-03-05T14:07:09.1234567890Z",
                             "2024-03-05T14:07:09,5Z",
                             "2024-03-05T14:07:09+0200",
                             "2024-03-05T14:07:09+02",
                             "2024-03-05T14:07:09+24:00",
                             "2024-03-05T14:07:09+02:60",
                             "2024-13-05T14:07:09Z",
                             "2024-00-05T14:07:09Z",
                             "2023-02-29T14:07:09Z",
                             "2024-04-31T14:07:09Z",
                             "2024-03-00T14:07:09Z",
                             "2024-03-05T24:00:00Z",
                             "2024-03-05T14:60:09Z",
                             "2024-03-05T14:07:60Z",
                             " 2024-03-05T14:07:09Z",
                             "2024-03-05T14:07:09Z ",
                             "24-03-05T14:07:09Z",
                             "+2024-03-05T14:07:09Z",
                             "2024-3-05T14:07:09Z",
                             "yesterday"})
        EXPECT_FALSE(IDT::parse(text)) << text;
}

// Cutting goes towards the past, not towards zero: -0.0001 belongs to the last millisecond of
// 1969, where dropping its digits would give 1970. Likewise 0.9999 stays .999 and does not carry
// into the next second.
TEST(InternetDateTime, FormatsUTCWithMillisecondsCut) {
    struct Case {
        double since1970;
        const char* text;
    } cases[] = {
        {march5 + 0.25, "2024-03-05T14:07:09.250Z"},   {march5, "2024-03-05T14:07:09.000Z"},
        {march5 + 0.9999, "2024-03-05T14:07:09.999Z"}, {march5 + 0.0004, "2024-03-05T14:07:09.000Z"},
        {-0.25, "1969-12-31T23:59:59.750Z"},           {-0.0001, "1969-12-31T23:59:59.999Z"},
        {-62167219200, "0000-01-01T00:00:00.000Z"},    {253402300799.999, "9999-12-31T23:59:59.999Z"},
    };
    // An empty optional never equals a text, so a refused instant fails here too.
    for (const Case& c : cases) EXPECT_EQ(IDT::format(Date::fromTimeIntervalSince1970(c.since1970)), c.text);
}

TEST(InternetDateTime, EveryMillisecondSurvivesTheRoundTrip) {
    // Doubles near a millisecond lie on either side of it; none may lose it.
    for (const char* second : {"2024-03-05T14:07:09", "1969-12-31T23:59:59", "2001-01-01T00:00:00",
                               "9999-12-31T23:59:59", "0000-01-01T00:00:00", "2091-07-19T03:14:15"}) {
        for (int ms = 0; ms < 1000; ++ms) {
            // The text has 24 characters: 19 for the second, the point, three digits and Z.
            char text[40];
            std::snprintf(text, sizeof text, "%s.%03dZ", second, ms);
            auto date = IDT::parse(text);
            ASSERT_TRUE(date) << text;
            // Late in 9999 doubles are about 30 microseconds apart, so the one nearest to a
            // written millisecond may lie just below it. A bare floor in format would then print
            // the millisecond before.
            EXPECT_EQ(IDT::format(*date), text);
        }
    }
}

TEST(InternetDateTime, InstantsWithoutTextGiveNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The two bounds are the first second of the year 10000 and one millisecond before the year
    // 0000, moved to the 2001 reference date. The 1e300 values are finite but fit no 64-bit
    // integer, so the range has to be checked before any conversion to one.
    for (double t : {nan, inf, -inf, 253402300800.0 - 978307200.0, -62167219200.001 - 978307200.0, 1e300, -1e300})
        EXPECT_FALSE(IDT::format(Date{t})) << t;
}

TEST(DateJSON, FollowsTheWriterAndDecoderDateForm) {
    const Date date = Date::fromTimeIntervalSince1970(march5 + 0.25);
    JSONWriterOptions iso;
    iso.dateForm = JSONDateForm::iso8601;
    // Without options the writer gives the number of seconds since the reference date, not since
    // 1970.
    EXPECT_EQ(JSONWriter::encodeText(date), NumberText::json(date.timeIntervalSinceReferenceDate));
    EXPECT_EQ(JSONWriter::encodeText(date, iso), "\"2024-03-05T14:07:09.250Z\"");

    JSONDecoder text;
    text.context.dateForm = JSONDateForm::iso8601;
    // Exact equality works here because .25 has an exact binary form.
    EXPECT_EQ(text.decode<Date>("\"2024-03-05T16:07:09.250+02:00\""), date);
    EXPECT_EQ(JSONDecoder().decode<Date>(JSONWriter::encodeText(date)), date);

    // Each form refuses the other.
    EXPECT_EQ(decodingFailure([&] { text.decode<Date>("731000000"); }, "number").kind(),
              DecodingError::Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<Date>("\"2024-03-05T14:07:09Z\"").kind(), DecodingError::Kind::typeMismatch);
    // A string is the right type for this form, so a date without a time counts as corrupted data,
    // not as a type mismatch. Decoding it inside an array shows that the error also carries the
    // element's index.
    const DecodingError bad = decodingFailure([&] { text.decode<std::vector<Date>>("[\"2024-03-05\"]"); }, "date only");
    EXPECT_EQ(bad.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(codingPathLabel(bad.codingPath()), "0");
}

TEST(DateJSON, InstantsWithoutTextCannotBeWrittenAsText) {
    JSONWriterOptions iso;
    iso.dateForm = JSONDateForm::iso8601;
    // 1e15 is finite, but lies millions of years past 9999, so it has no text either.
    for (double t : {std::numeric_limits<double>::quiet_NaN(), 1e15}) {
        JSONWriter writer(iso);
        // The open array gives the failing value a place, index 0, for the error's coding path to
        // report.
        writer.beginArray();
        try {
            writer.encode(Date{t});
            ADD_FAILURE() << "wrote " << t;
        } catch (const EncodingError& e) {
            EXPECT_EQ(codingPathLabel(e.codingPath()), "0");
        }
    }
}

}  // namespace
}  // namespace VeltraneKernel
