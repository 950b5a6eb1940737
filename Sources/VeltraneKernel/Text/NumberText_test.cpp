/*
 * Pins the exact text of the display forms with fixed values, checks that JSON numbers read back
 * to the same double, and checks that parsing takes one whole number with nothing around it.
 */
#include "VeltraneKernel/Text/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace NumberText = VeltraneKernel::NumberText;

TEST(NumberText, DescriptionMatchesTheDisplayForm) {
    // Includes both sides of the lower switch to exponent form, 0.0001 and 0.00001, and 2^54 as
    // the largest value still written in decimal form.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.95, "0.95"},
        {0.31666666666666665, "0.31666666666666665"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {9.998947479212713e-05, "9.998947479212713e-05"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {123456.789, "123456.789"},
        {9007199254740992.0, "9007199254740992.0"},
        {18014398509481984.0, "18014398509481984.0"},
        {1e17, "1e+17"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberText::description(c.value), c.text);
}

TEST(NumberText, ShortestDropsTheFractionOfWholeValues) {
    EXPECT_EQ(NumberText::shortest(45.0), "45");
    EXPECT_EQ(NumberText::shortest(0.25), "0.25");
    EXPECT_EQ(NumberText::shortest(30.5), "30.5");
    EXPECT_EQ(NumberText::shortest(0.00001), "1e-05");
}

TEST(NumberText, JSONNumbersReadBackExactly) {
    EXPECT_EQ(NumberText::json(1.0), "1");
    EXPECT_EQ(NumberText::json(-3.0), "-3");
    EXPECT_EQ(NumberText::json(0.1), "0.1");
    // The literal 9007199254740993.0 is not representable and rounds to 2^53, so it tests the
    // first value past the integer branch. -2.5e-310 is subnormal.
    for (double v : {0.1, 1.0 / 3.0, 1e300, -2.5e-310, 9007199254740993.0, 1e16, 123.456}) {
        std::string text = NumberText::json(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

TEST(NumberText, ParseWholeTakesOneNumberInTheCSyntax) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        double value;
    } accepted[] = {
        {"12.5", 12.5}, {"5e1", 50},     {"-3", -3},          {"+.5", 0.5},   {"1E-2", 0.01},
        {"0x1p3", 8},   {"-0X10", -16},  {"inf", inf},        {"-Infinity", -inf},
        {"1e999", inf}, {"4.9e-324", 4.9e-324},
    };
    for (const Case& c : accepted) EXPECT_EQ(NumberText::parseWhole(c.text), c.value) << c.text;
    // NaN compares unequal even to itself, so it cannot sit in the table above.
    auto nan = NumberText::parseWhole("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));

    using namespace std::string_literals;
    // The s suffix keeps embedded NULs. "\0005" is a NUL followed by "5", because an octal escape
    // ends after three digits. For "0x" strtod reads just the "0", which leaves the "x" over.
    for (const std::string& text : {""s, " 5"s, "5 "s, "\t5"s, "\n5"s, "\v5"s, "\f5"s, "\r5"s, "\0005"s, "5\0"s,
                                    "5x"s, "1,5"s, "abc"s, "--5"s, "."s, "e5"s, "0x"s})
        EXPECT_FALSE(NumberText::parseWhole(text)) << text;
}
