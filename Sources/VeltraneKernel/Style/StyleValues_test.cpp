/*
 * Checks the style values from JSON text to resolved points. Tables of cases go through the shared
 * helpers: round trips decode, compare and encode again, and failure tables compare the error kind
 * and its coding path. The other tests build values directly and check side lookup, token lookup,
 * merging and clamping. Length comes first because the records are made of it.
 */
#include "VeltraneKernel/Style/StyleValues.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Edge = Edges::Edge;
using Kind = DecodingError::Kind;
// NaN compares unequal even to itself, so it serves only as an input here; the expected values are
// ordinary numbers.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The JSON type alone decides between points and token. Even an empty string decodes, because
// decoding does not apply isWellFormedTokenName.
TEST(LengthJSON, NumbersArePointsAndStringsAreTokens) {
    expectRoundTrips<Length>({
        {"8", Length(8)},
        {"-2.5", Length(-2.5)},
        {R"("12")", Length::token("12")},  // digits in a string stay a token
        {R"("space.md")", Length::token("space.md")},
        {R"("")", Length::token("")},
    });
    // The path is empty because the bad node is the root of the text.
    expectDecodeFailures<Length>({
        {"true", Kind::typeMismatch, ""},
        {"{}", Kind::typeMismatch, ""},
        {"[8]", Kind::typeMismatch, ""},
    });
    // The integer becomes points and the literal a token, and variants holding different
    // alternatives are unequal.
    EXPECT_NE(Length(12), Length("12"));
}

TEST(LengthTokens, ResolveThroughTheCallerAndCheckTheirShape) {
    // The "3" entry would give 99 if a points length were ever looked up by its text. The fallback
    // -1 matches no entry, so a miss is easy to tell from a hit.
    MapTokens tokens({{"space.md", 12}, {"3", 99}});
    EXPECT_EQ(Length(3).resolved(tokens, -1), 3);
    EXPECT_EQ(Length("space.md").resolved(tokens, -1), 12);
    EXPECT_EQ(Length("space.xl").resolved(tokens, -1), -1);

    struct Case {
        std::string_view text;
        bool wellFormed;
    };
    // "a.b.c" and "a.." pass because whatever follows the first dot counts as text, further dots
    // included.
    for (const Case& c : {Case{"a.b", true}, Case{"a.b.c", true}, Case{"a..", true}, Case{"a", false},
                          Case{".b", false}, Case{"a.", false}, Case{"", false}, Case{".", false}})
        EXPECT_EQ(Length::isWellFormedTokenName(c.text), c.wellFormed) << c.text;
}

TEST(EdgesSides, TheMostSpecificFieldWins) {
    // The sides of this value reach three levels: top has its own token, leading and trailing take
    // the horizontal 10, and bottom falls through to 4.
    const Edges mixed{.all = Length(4), .horizontal = Length(10), .top = Length("T")};
    const Edges verticalOnly{.vertical = Length(2)};
    const Edges none{};
    // Seven different numbers, so reading the wrong field would show up as a wrong value.
    const Edges every{.all = 1, .horizontal = 2, .vertical = 3, .top = 4, .bottom = 5, .leading = 6, .trailing = 7};
    struct Case {
        const Edges* edges;
        Edge edge;
        std::optional<Length> expected;
    };
    const Case cases[] = {
        {&mixed, Edge::top, Length("T")},      {&mixed, Edge::bottom, Length(4)},
        {&mixed, Edge::leading, Length(10)},   {&mixed, Edge::trailing, Length(10)},
        {&verticalOnly, Edge::top, Length(2)}, {&verticalOnly, Edge::bottom, Length(2)},
        {&verticalOnly, Edge::leading, {}},    {&verticalOnly, Edge::trailing, {}},
        {&every, Edge::top, Length(4)},        {&every, Edge::bottom, Length(5)},
        {&every, Edge::leading, Length(6)},    {&every, Edge::trailing, Length(7)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.edges->length(c.edge), c.expected) << rawValue(c.edge);
    // Walking the enum table keeps this check complete if a side is added.
    for (Edge edge : Edges::edgeTexts.cases()) EXPECT_EQ(none.length(edge), std::nullopt) << rawValue(edge);
}

TEST(StyleValuesJSON, RecordsReadTheirKeysAndWritePresentFieldsInOrder) {
    // The second text has its keys out of order, a null and an unknown key. Null reads as absent,
    // the unknown key is skipped, and the output follows field order, so the expected text is
    // given separately.
    expectRoundTrips<Edges>({
        {"{}", Edges{}},
        {R"({"trailing":"t.x","all":4,"top":null,"extra":[1]})", Edges{.all = 4, .trailing = Length("t.x")},
         R"({"all":4,"trailing":"t.x"})"},
    });
    expectRoundTrips<SizeSpec>({
        {"{}", SizeSpec{}},
        {R"({"width":10,"height":"h.a","minWidth":1,"maxWidth":2,"minHeight":3,"maxHeight":4,"aspect":1.5,"fill":"remaining"})",
         SizeSpec{10, Length("h.a"), 1, 2, 3, 4, 1.5, SizeSpec::Fill::remaining}},
    });
    expectRoundTrips<FontSpec>({
        {"{}", FontSpec{}},
        {R"({"unknown":1})", FontSpec{}, "{}"},
        {R"({"step":-2,"weight":"bold","design":"rounded","family":"Inter","mono":true,"tracking":0.5,"uppercase":false})",
         FontSpec{-2, "bold", "rounded", "Inter", true, 0.5, false}},
    });
    // The constructor takes the token last, yet the JSON writes it first, in field order.
    expectRoundTrips<MotionSpec>({
        {"{}", MotionSpec{}},
        {R"({"token":"motion.fast","duration":0.3,"curve":"easeInOut","response":0.5,"damping":0.8})",
         MotionSpec(0.3, MotionSpec::Curve::easeInOut, 0.5, 0.8, "motion.fast")},
    });
}

TEST(StyleValuesJSON, WrongTypesAndUnknownTextsFailTheRecord) {
    // A bare number or string is a valid Length but no shorthand for a record, so all four record
    // types must refuse it.
    const DecodeFailureCase shorthand[] = {{"4", Kind::typeMismatch, ""}, {R"("x")", Kind::typeMismatch, ""}};
    for (const auto& c : shorthand) {
        EXPECT_EQ(decodeFailure<Edges>(c.text).kind(), c.kind) << c.text;
        EXPECT_EQ(decodeFailure<SizeSpec>(c.text).kind(), c.kind) << c.text;
        EXPECT_EQ(decodeFailure<FontSpec>(c.text).kind(), c.kind) << c.text;
        EXPECT_EQ(decodeFailure<MotionSpec>(c.text).kind(), c.kind) << c.text;
    }
    expectDecodeFailures<Edges>({{R"({"top":true})", Kind::typeMismatch, "top"}});
    // A string outside the table is corrupted data, and matching respects case, so "Fill" fails
    // where "fill" would decode. A value of the wrong JSON type is a mismatch instead.
    expectDecodeFailures<SizeSpec>({
        {R"({"fill":"stretch"})", Kind::dataCorrupted, "fill"},
        {R"({"fill":"Fill"})", Kind::dataCorrupted, "fill"},
        {R"({"aspect":"1.5"})", Kind::typeMismatch, "aspect"},
        {R"({"width":[1]})", Kind::typeMismatch, "width"},
    });
    // 2.5 is a number but not a whole one, hence corrupted data; "2" is a string, hence a
    // mismatch.
    expectDecodeFailures<FontSpec>({
        {R"({"step":2.5})", Kind::dataCorrupted, "step"},
        {R"({"step":"2"})", Kind::typeMismatch, "step"},
        {R"({"mono":"true"})", Kind::typeMismatch, "mono"},
        {R"({"weight":700})", Kind::typeMismatch, "weight"},
    });
    expectDecodeFailures<MotionSpec>({
        {R"({"curve":"ease"})", Kind::dataCorrupted, "curve"},
        {R"({"token":1})", Kind::typeMismatch, "token"},
        {R"({"duration":"fast"})", Kind::typeMismatch, "duration"},
    });
}

TEST(StyleValuesMerge, TheOverlayWinsFieldByFieldAndAbsentNeverErases) {
    // Both values set `top`, so merging in each direction shows which side wins: 9 one way and 1
    // the other. Fields set on one side only survive both ways.
    const Edges base{.all = 4, .top = 1};
    const Edges overlay{.top = 9, .leading = Length("T")};
    EXPECT_EQ(base.merging(overlay), (Edges{.all = 4, .top = 9, .leading = Length("T")}));
    EXPECT_EQ(overlay.merging(base), (Edges{.all = 4, .top = 1, .leading = Length("T")}));
    EXPECT_EQ(base.merging(Edges{}), base);
    EXPECT_EQ(Edges{}.merging(overlay), overlay);

    const SizeSpec sizeBase{.width = 10, .aspect = 2, .fill = SizeSpec::Fill::fill};
    // A token may replace points, and an explicit hug overrides fill although hug is also what an
    // absent field resolves to.
    EXPECT_EQ(sizeBase.merging(SizeSpec{.width = Length("w.x"), .fill = SizeSpec::Fill::hug}),
              (SizeSpec{.width = Length("w.x"), .aspect = 2, .fill = SizeSpec::Fill::hug}));
    // Presence decides, not truth: the overlay's false replaces true.
    EXPECT_EQ((FontSpec{.step = 1, .mono = true}).merging(FontSpec{.weight = "bold", .mono = false}),
              (FontSpec{.step = 1, .weight = "bold", .mono = false}));
    // The two nullopt arguments only reach the third parameter, `response`; duration and curve
    // stay as the base has them.
    EXPECT_EQ(MotionSpec(1, MotionSpec::Curve::spring).merging(MotionSpec(std::nullopt, std::nullopt, 0.4)),
              MotionSpec(1, MotionSpec::Curve::spring, 0.4));
}

TEST(StyleValuesClamp, PointsAreBoundedTokensAndOtherFieldsAreNot) {
    // Within 0...200, -5 rises to 0, 500 drops to 200, 50 stays, and NaN becomes the lower bound.
    const Edges edges{.all = -5, .horizontal = 50, .vertical = nan, .top = 500, .leading = Length("pad.x")};
    EXPECT_EQ(edges.clamped(0, 200),
              (Edges{.all = 0, .horizontal = 50, .vertical = 0, .top = 200, .leading = Length("pad.x")}));

    // `aspect` has the same 10000 as `maxWidth`, but only the length is cut to 4096.
    const SizeSpec size{.width = -1,
                        .minWidth = 500,
                        .maxWidth = 10000,
                        .maxHeight = Length("h.max"),
                        .aspect = 10000,
                        .fill = SizeSpec::Fill::remaining};
    EXPECT_EQ(size.clamped(0, 4096), (SizeSpec{.width = 0,
                                               .minWidth = 500,
                                               .maxWidth = 4096,
                                               .maxHeight = Length("h.max"),
                                               .aspect = 10000,
                                               .fill = SizeSpec::Fill::remaining}));
    // Fields are not compared with each other.
    const SizeSpec crossed{.minWidth = 300, .maxWidth = 100};
    EXPECT_EQ(crossed.clamped(0, 4096), crossed);
    EXPECT_EQ(SizeSpec{}.resolvedFill(), SizeSpec::Fill::hug);
    EXPECT_EQ(size.resolvedFill(), SizeSpec::Fill::remaining);
}

}  // namespace
}  // namespace VeltraneKernel
