/*
 * Pins down the duration text in both directions, then its JSON form. Tables of cases compare
 * parsed seconds and written text exactly, and the refusals check the error's code, message and
 * severity as well as the throw. The last test follows a parse failure into the decoding error and
 * its path.
 */
#include "VeltraneKernel/Time/ISO8601Duration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltraneKernel/Core/VeltraneError.h"

using VeltraneKernel::DecodingError;
using VeltraneKernel::ISO8601Duration;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::VeltraneError;

TEST(ISO8601Duration, ParsesComponents) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"P1Y", 31536000}, {"P1M", 2592000},    {"P1W", 604800},       {"P1D", 86400},  {"PT1M", 60},
        {"PT1H30M", 5400}, {"P1DT12H", 129600}, {"PT0.5S", 0.5},       {"P0D", 0},      {"PT0S", 0},
        {"P1W2D", 777600}, {"P0.5D", 43200},    {"PT1.5S", 1.5},       {"P1.D", 86400}, {"PT.5S", 0.5},
        {"P1Y2M3W4DT5H6M7.25S", 31536000 + 2 * 2592000 + 3 * 604800 + 4 * 86400 + 5 * 3600 + 6 * 60 + 7.25},
    };
    // Exact comparison works because the fractions used, such as 0.5 and 7.25, have exact binary
    // forms. The longest case adds up to 38898367.25.
    for (const auto& c : cases) EXPECT_EQ(ISO8601Duration::parse(c.text).seconds, c.seconds) << c.text;
    EXPECT_EQ(ISO8601Duration::parse("PT" + std::string(400, '9') + "S").seconds,
              std::numeric_limits<double>::infinity());
}

TEST(ISO8601Duration, RefusesMalformedTexts) {
    // The literal with the hex escapes is split because a D directly after \xA3 would be read as
    // another hex digit. Its two bytes are a single non-ASCII digit in UTF-8, which must not count
    // as a numeral.
    for (const char* bad : {"", "P", "PT", "P1DT", "P12", "T1H", "p1d", "P1H", "PT1D", "P1D1Y", "P1Y1Y", "P-1D",
                            "P1,5D", "P1.2.3D", "P1D ", "P.D", "PT1S1H", "P\xD9\xA3" "D", "P1X"}) {
        try {
            ISO8601Duration::parse(bad);
            ADD_FAILURE() << "parsed " << bad;
        } catch (const VeltraneError& e) {
            EXPECT_EQ(e.code, "duration.invalidFormat");
            EXPECT_EQ(e.message, "\"" + std::string(bad) + "\" is not a valid ISO-8601 duration");
            EXPECT_EQ(e.severity, VeltraneError::Severity::error);
            EXPECT_FALSE(e.position);
        }
    }
}

TEST(ISO8601Duration, WritesHoursMinutesSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    // Hours are the largest unit written, so 86400 gives PT24H and not a day. The 3.6e22 case
    // gives 10^19 hours, above the signed 64-bit limit of about 9.2 * 10^18.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "PT0S"},          {-0.0, "PT0S"},         {45, "PT45S"},      {60, "PT1M"},
        {3600, "PT1H"},       {3661, "PT1H1M1S"},     {7200, "PT2H"},     {90.5, "PT1M30.5S"},
        {86400, "PT24H"},     {0.25, "PT0.25S"},      {0.00001, "PT1e-05S"}, {2592000, "PT720H"},
        {-90, "-PT1M30S"},    {inf, "PTinfS"},        {-inf, "-PTinfS"},  {std::nan(""), "PTnanS"},
        {3.6e22, "PT10000000000000000000H"},
    };
    for (const auto& c : cases) EXPECT_EQ(ISO8601Duration{c.seconds}.iso8601String(), c.text) << c.seconds;
    // Text need not survive a round trip letter for letter: two days are 172800 seconds, which
    // come back as 48 hours.
    EXPECT_EQ(ISO8601Duration::parse("P2D").iso8601String(), "PT48H");
}

TEST(ISO8601Duration, JSONForm) {
    JSONDecoder d;
    EXPECT_EQ(d.decode<ISO8601Duration>("\"PT5M\"").seconds, 300);
    EXPECT_EQ(JSONWriter::encodeText(ISO8601Duration{5400}), "\"PT1H30M\"");
    EXPECT_THROW(d.decode<ISO8601Duration>("300"), DecodingError);
    try {
        // The first element is valid, so the reported path must be the index of the second, 1.
        d.decode<std::vector<ISO8601Duration>>("[\"PT1S\", \"P1X\"]");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_EQ(e.debugDescription(), "\"P1X\" is not a valid ISO-8601 duration");
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), "1");
    }
    EXPECT_THROW(JSONWriter::encodeText(ISO8601Duration{std::nan("")}), VeltraneKernel::EncodingError);
    EXPECT_EQ(ISO8601Duration{0.0}, ISO8601Duration{-0.0});
    // Values that compare equal must hash equally for unordered containers to find them, and the
    // two zeros have different bit patterns.
    EXPECT_EQ(std::hash<ISO8601Duration>{}({0.0}), std::hash<ISO8601Duration>{}({-0.0}));
}
