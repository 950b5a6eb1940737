/*
 * Checks encoding and decoding against fixed pairs with zero, one and two padding characters, and
 * the refusal of text in other forms.
 */
#include "VeltraneKernel/Text/Base64.h"

#include <gtest/gtest.h>

using namespace VeltraneKernel;

TEST(Base64, RoundTripsWithPadding) {
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
    };
    // The pair ending in "+/8=" exercises both characters that differ in the URL-safe alphabet.
    for (const Case& c : cases) {
        EXPECT_EQ(Base64::encoded(bytesOf(c.bytes)), c.text) << c.text;
        auto back = Base64::decoded(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes) << c.text;
    }
}

TEST(Base64, RejectsOtherForms) {
    // "Zm9v====", "Zm-_", "Zm9*", "Z===" and "=Zg=" pass the length check, so the decoder itself
    // must refuse them.
    for (const char* text : {"Zg", "Zm8", "Zg=", "Zm9v\n", " Zm9v", "Zm9v====", "Zm-_", "Zm9*", "Z===", "=Zg="})
        EXPECT_EQ(Base64::decoded(text), std::nullopt) << text;
}
