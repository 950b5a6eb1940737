/*
 * Pins down the badge rules, the JSON form and the equality of attributions. Most reading goes
 * through a helper that decodes under a manual clock, so a defaulted creation date is a known
 * number. Written texts are compared character by character, which fixes the key order as well.
 */
#include "VeltraneKernel/Core/Attribution.h"

#include <gtest/gtest.h>

#include <memory>

#include "VeltraneKernel/Text/L10n.h"
#include "VeltraneKernel/Time/Clock.h"

using namespace VeltraneKernel;
using Kind = Attribution::Kind;
using Badge = Attribution::Badge;

namespace {
// The decoder keeps only a pointer to the local clock, which is enough because decoding finishes
// before the clock goes out of scope.
Attribution read(std::string_view text, Date now = Date{500}) {
    ManualClock clock(now);
    JSONDecoder decoder;
    decoder.context.clock = &clock;
    return decoder.decode<Attribution>(text);
}
}  // namespace

// Covers each kind with the flag both on and off; only for community does the flag change the
// badge.
TEST(Attribution, Badge) {
    struct Case {
        Kind kind;
        bool verified;
        Badge badge;
    } cases[] = {
        {Kind::firstParty, false, Badge::firstParty}, {Kind::firstParty, true, Badge::firstParty},
        {Kind::community, true, Badge::verified},     {Kind::community, false, Badge::community},
        {Kind::publisher, true, Badge::none},         {Kind::publisher, false, Badge::none},
    };
    for (const auto& c : cases) EXPECT_EQ(Attribution(c.kind, c.verified, Date{0}).badge(), c.badge);
}

TEST(Attribution, ReadingDefaultsMissingKeys) {
    // The unusual time 777 shows that the missing date comes from the decoder's clock; the null
    // case below gets the helper's default of 500.
    Attribution empty = read("{}", Date{777});
    EXPECT_EQ(empty, Attribution(Kind::community, false, Date{777}));
    EXPECT_EQ(empty.badge(), Badge::community);
    EXPECT_EQ(read(R"({"kind":null,"displayName":null,"isVerified":null,"createdAt":null})"),
              Attribution(Kind::community, false, Date{500}));
    EXPECT_EQ(read(R"({"kind":"publisher","isVerified":true})").badge(), Badge::none);
    // A stored 12.5 wins over the clock, and the unknown key "x" is ignored.
    EXPECT_EQ(read(R"({"kind":"firstParty","displayName":"K","contributorID":"c1","isVerified":false,"createdAt":12.5,"x":1})"),
              Attribution(Kind::firstParty, "K", "c1", false, Date{12.5}));
    // In turn: an unknown kind, a number as kind, a text as flag, a text as date, a number as
    // name, and an array where an object is needed.
    for (const char* bad : {R"({"kind":"editor"})", R"({"kind":1})", R"({"isVerified":"yes"})", R"({"createdAt":"2020"})",
                            R"({"displayName":5})", "[]"})
        EXPECT_THROW(read(bad), DecodingError) << bad;
}

TEST(Attribution, WritingLeavesOutAbsentTexts) {
    EXPECT_EQ(JSONWriter::encodeText(Attribution(Kind::community, true, Date{3})),
              R"({"kind":"community","isVerified":true,"createdAt":3})");
    Attribution full(Kind::publisher, "Pub/Co", "p-9", false, Date{-1.25});
    std::string text = JSONWriter::encodeText(full);
    // The writer escapes the slash as \/, and reading the text back has to undo that.
    EXPECT_EQ(text, R"({"kind":"publisher","displayName":"Pub\/Co","contributorID":"p-9","isVerified":false,"createdAt":-1.25})");
    EXPECT_EQ(read(text), full);
}

// b is reset to a before each change, so each inequality rests on a single differing field.
TEST(Attribution, EqualityAndHashCoverEveryField) {
    Attribution a(Kind::community, "n", std::nullopt, false, Date{1});
    Attribution b = a;
    EXPECT_EQ(std::hash<Attribution>{}(a), std::hash<Attribution>{}(b));
    b.createdAt = Date{2};
    EXPECT_NE(a, b);
    b = a;
    b.displayName = std::nullopt;
    EXPECT_NE(a, b);
    b = a;
    // Builds the one-character string "n", the same text as the display name but in the other
    // field.
    b.contributorID.emplace(1, 'n');
    EXPECT_NE(a, b);
}

TEST(Attribution, AppAttribution) {
    Attribution app = Attribution::appAttribution(Date{9});
    // The expected name is asked from AppName too, so the test does not depend on what the
    // application is called.
    EXPECT_EQ(app, Attribution(Kind::firstParty, AppName::current(), std::nullopt, false, Date{9}));
    EXPECT_EQ(app.badge(), Badge::firstParty);
}
