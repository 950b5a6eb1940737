#include "VeltraneKernel/Text/Placeholders.h"

#include <gtest/gtest.h>

using namespace VeltraneKernel;

TEST(Placeholders, FillsEachFormInOnePass) {
    struct Case {
        const char* format;
        std::string expected;
    } cases[] = {
        {"rule \u2018%@\u2019 matched", "rule \u2018Skip ads\u2019 matched"},
        {"%1$@ (%2$@)", "Skip ads (42)"},
        {"%2$@ before %1$@", "42 before Skip ads"},
        {"%1$@: %2$lld", "Skip ads: 42"},
        {"+%lld more", "+Skip ads more"},
        {"%@ then %@", "Skip ads then 42"},
        {"100%% of %@", "100% of Skip ads"},
        // Not one of the forms: kept as written.
        {"%d %s %3$@ %", "%d %s %3$@ %"},
        {"%%@", "%@"},
    };
    for (const Case& c : cases) EXPECT_EQ(L10n::fill(c.format, {"Skip ads", std::int64_t{42}}), c.expected) << c.format;
}

TEST(Placeholders, ArgumentsGoInLiterally) {
    // A text argument holding placeholders is not read again, and missing arguments leave the
    // placeholder as it is.
    EXPECT_EQ(L10n::fill("%@ / %@", {"%@ %lld %%"}), "%@ %lld %% / %@");
    EXPECT_EQ(L10n::fill("%2$@ and %lld", {}), "%2$@ and %lld");
    EXPECT_EQ(L10n::fill("%lld", {std::int64_t{-9223372036854775807 - 1}}), "-9223372036854775808");
    EXPECT_EQ(L10n::fill("", {"x"}), "");
}
