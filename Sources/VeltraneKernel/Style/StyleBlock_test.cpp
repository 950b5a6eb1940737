/*
 * Exercises a style block from JSON text through merging and clamping to the queries and the
 * fallback block. The JSON and merge tests use blocks with many fields set, while the clamp and
 * query tests run tables of small named cases. Together they fix which step may change a value:
 * reading, writing, merging and resolving keep out-of-range numbers, and clamping alone bounds
 * them. They also fix the difference between a field that is absent and one that is present but
 * empty, zero or false.
 */
#include "VeltraneKernel/Style/StyleBlock.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Kind = DecodingError::Kind;
using Strings = std::vector<std::string>;
// Used as input only. NaN never equals itself, so a NaN that survived clamping would fail the
// comparison with the expected block.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(StyleBlockJSON, ReadsSixteenMembersAndWritesThePresentOnesInOrder) {
    // All sixteen fields are set, hidden to false among them, so a writer that mistook false for
    // absent would fail. The lengths mix points (4, 6) with tokens ("w.a", "radius.md"), which
    // JSON holds as numbers and strings.
    StyleBlock full{.padding = Edges{.all = 4},
                    .size = SizeSpec{.width = Length("w.a")},
                    .spacing = 6,
                    .lineLimit = 2,
                    .opacity = BindableNumber("audio.level", 0.2, 1),
                    .font = FontSpec{.step = 1},
                    .foreground = "primary",
                    .alignment = "leading",
                    .cornerRadius = Length("radius.md"),
                    .hidden = false,
                    .display = "inline",
                    .motion = MotionSpec(0.3),
                    .decoration = PlacementDecoration{.inset = 1},
                    .transform = PlacementTransform{.scale = 2},
                    .animation = PlacementAnimation{.kind = PlacementAnimation::Kind::fade},
                    .decor = JSONValue::object({{"badge", JSONValue::array({1, "x", nullptr})}})};
    // A null decor reads as absent and disappears on writing, as does an unknown member. An empty
    // object is a present decor and is written back, and a null inside an array is kept as an
    // element.
    expectRoundTrips<StyleBlock>({
        {"{}", StyleBlock{}},
        {R"({"decor":null,"extra":{"a":1}})", StyleBlock{}, "{}"},
        {R"({"decor":{}})", StyleBlock{.decor = JSONValue::Object{}}},
        {R"({"decor":[null]})", StyleBlock{.decor = JSONValue::array({nullptr})}},
        {R"({"padding":{"all":4},"size":{"width":"w.a"},"spacing":6,"lineLimit":2,)"
         R"("opacity":{"bind":"audio.level","min":0.2,"max":1},"font":{"step":1},"foreground":"primary",)"
         R"("alignment":"leading","cornerRadius":"radius.md","hidden":false,"display":"inline",)"
         R"("motion":{"duration":0.3},"decoration":{"inset":1},"transform":{"scale":2},)"
         R"("animation":{"kind":"fade"},"decor":{"badge":[1,"x",null]}})",
         full},
    });
    // No bound applies while reading or writing.
    EXPECT_EQ(encoded(decoded<StyleBlock>(R"({"lineLimit":50,"opacity":7})")), R"({"lineLimit":50,"opacity":7})");
}

TEST(StyleBlockJSON, TheFirstFailingMemberFailsTheBlock) {
    // The path runs through nested records, as in "decoration.clip.shape", and a missing key is
    // reported at the object that lacks it, here "opacity". For lineLimit, 2.5 is corrupted data
    // while "2" is a type mismatch. The last row puts motion before padding in the text, and the
    // error reported is the one in padding.
    expectDecodeFailures<StyleBlock>({
        {"[]", Kind::typeMismatch, ""},
        {R"({"size":{"fill":"stretch"}})", Kind::dataCorrupted, "size.fill"},
        {R"({"lineLimit":2.5})", Kind::dataCorrupted, "lineLimit"},
        {R"({"lineLimit":"2"})", Kind::typeMismatch, "lineLimit"},
        {R"({"hidden":"yes"})", Kind::typeMismatch, "hidden"},
        {R"({"foreground":1})", Kind::typeMismatch, "foreground"},
        {R"({"spacing":true})", Kind::typeMismatch, "spacing"},
        {R"({"opacity":{"min":0}})", Kind::keyNotFound, "opacity"},
        {R"({"decoration":{"clip":{"shape":"Circle"}}})", Kind::dataCorrupted, "decoration.clip.shape"},
        {R"({"transform":{"flipH":0}})", Kind::typeMismatch, "transform.flipH"},
        {R"({"animation":{"kind":"pulse","repeat":"x"}})", Kind::dataCorrupted, "animation.repeat"},
        {R"({"motion":{"curve":"ease"},"padding":{"all":true}})", Kind::typeMismatch, "padding.all"},
    });
}

TEST(StyleBlockMerge, ReplaceNestedAndDeepMergeRules) {
    // Works with the overlay below to cover several kinds of field: plain values that are
    // replaced, records that merge inside, and decor, which merges by member.
    StyleBlock base{.padding = Edges{.all = 4},
                    .opacity = BindableNumber("audio.level", 0, 1),
                    .font = FontSpec{.step = 1, .weight = "bold"},
                    .hidden = true,
                    .motion = MotionSpec(0.5),
                    .decoration = PlacementDecoration{.shadow = PlacementDecoration::Shadow{.radius = 4}},
                    .transform = PlacementTransform{.rotate = 10},
                    .animation = PlacementAnimation{.kind = PlacementAnimation::Kind::spin, .duration = 2},
                    .decor = JSONValue::parse(R"({"a":1,"b":{"c":1}})")};
    // Its records set other members than the base's, apart from the animation kind. A merge that
    // swapped records whole would therefore lose values such as padding.all or the motion
    // duration.
    StyleBlock overlay{.padding = Edges{.top = 8},
                       .spacing = 2,
                       .opacity = 0.5,
                       .font = FontSpec{.mono = true},
                       .hidden = false,
                       .motion = MotionSpec(std::nullopt, MotionSpec::Curve::spring),
                       .decoration = PlacementDecoration{.shadow = PlacementDecoration::Shadow{.x = 2}},
                       .transform = PlacementTransform{.scale = 2},
                       .animation = PlacementAnimation{.kind = PlacementAnimation::Kind::pulse},
                       .decor = JSONValue::parse(R"({"b":{"d":2}})")};
    StyleBlock merged = base.merging(overlay);
    // Padding ends with all 4 from the base and top 8 from the overlay, and motion keeps duration
    // 0.5 while gaining the spring curve. The shadow shows the merge two records deep, with radius
    // 4 beside x 2. Animation turns from spin to pulse yet keeps duration 2. In decor, "b" holds
    // both "c" and "d".
    StyleBlock expected{.padding = Edges{.all = 4, .top = 8},
                        .spacing = 2,
                        .opacity = 0.5,
                        .font = FontSpec{.step = 1, .weight = "bold", .mono = true},
                        .hidden = false,
                        .motion = MotionSpec(0.5, MotionSpec::Curve::spring),
                        .decoration = PlacementDecoration{.shadow = PlacementDecoration::Shadow{.radius = 4, .x = 2}},
                        .transform = PlacementTransform{.rotate = 10, .scale = 2},
                        .animation = PlacementAnimation{.kind = PlacementAnimation::Kind::pulse, .duration = 2},
                        .decor = JSONValue::parse(R"({"a":1,"b":{"c":1,"d":2}})")};
    EXPECT_EQ(merged, expected);
    // Opacity is one value and not a record to merge into: the constant 0.5 leaves nothing of the
    // base's binding.
    EXPECT_FALSE(merged.opacity->isBound());

    // An array replaces the base's object; a null member replaces rather than deletes.
    EXPECT_EQ(base.merging(StyleBlock{.decor = JSONValue::array({1})}).decor, JSONValue::array({1}));
    // Here "a" goes from 1 to null and stays a member, while "b" is untouched. This differs from a
    // null for decor itself in JSON, which reads as no decor.
    EXPECT_EQ(base.merging(StyleBlock{.decor = JSONValue::parse(R"({"a":null})")}).decor,
              JSONValue::parse(R"({"a":null,"b":{"c":1}})"));

    // Merging with an empty block changes nothing, whichever side it is on.
    EXPECT_EQ(base.merging(StyleBlock{}), base);
    EXPECT_EQ(StyleBlock{}.merging(overlay), overlay);

    // resolve hands back one side unchanged, not clamped.
    StyleBlock wide{.lineLimit = 50};
    // The line limit of 50 lies above the clamp's upper bound of 20, so any bounding done inside
    // resolve would show. With both sides present the result equals a plain merge.
    EXPECT_EQ(StyleBlock::resolve(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(StyleBlock::resolve(wide, std::nullopt), wide);
    EXPECT_EQ(StyleBlock::resolve(std::nullopt, wide), wide);
    EXPECT_EQ(StyleBlock::resolve(base, overlay), merged);
}

TEST(StyleBlockClamp, BoundsEachNumberAndLeavesTokensAndOtherFields) {
    // The text in what is printed when a case fails, since the loop below reports through a single
    // expectation.
    struct Case {
        const char* what;
        StyleBlock block;
        StyleBlock expected;
    };
    // Scale 500 and opacity 7 would be altered if the block's limits reached into nested records.
    // The block bounds its own opacity to 0...1 but not the transform's.
    PlacementTransform bigTransform{.scale = 500, .opacity = 7};
    PlacementDecoration ripple{.ripple = PlacementDecoration::Ripple{.count = 50, .spacing = 1e6}};
    // Rows sit below, above and, for lineLimit, within the limits; NaN comes out as the lower
    // bound, 0. Neighbours in the same record must stay: tracking 99 survives beside a bounded
    // step, and aspect 10000 survives while maxWidth 10000 drops to 4096. A bound opacity has its
    // range cut from -0.5...2 to 0...1 and keeps its curve.
    const Case cases[] = {
        {"lineLimit 0", {.lineLimit = 0}, {.lineLimit = 1}},
        {"lineLimit -9", {.lineLimit = -9}, {.lineLimit = 1}},
        {"lineLimit 50", {.lineLimit = 50}, {.lineLimit = 20}},
        {"lineLimit 7", {.lineLimit = 7}, {.lineLimit = 7}},
        {"spacing -3", {.spacing = -3}, {.spacing = 0}},
        {"spacing 250", {.spacing = 250}, {.spacing = 200}},
        {"spacing NaN", {.spacing = nan}, {.spacing = 0}},
        {"spacing token", {.spacing = Length("space.huge")}, {.spacing = Length("space.huge")}},
        {"cornerRadius 5000", {.cornerRadius = 5000}, {.cornerRadius = 4096}},
        {"cornerRadius -1", {.cornerRadius = -1}, {.cornerRadius = 0}},
        {"font step -7",
         {.font = FontSpec{.step = -7, .tracking = 99}},
         {.font = FontSpec{.step = -3, .tracking = 99}}},
        {"font step 9", {.font = FontSpec{.step = 9}}, {.font = FontSpec{.step = 4}}},
        {"font without step", {.font = FontSpec{.weight = "x"}}, {.font = FontSpec{.weight = "x"}}},
        {"motion duration 10",
         {.motion = MotionSpec(10, std::nullopt, 99)},
         {.motion = MotionSpec(3, std::nullopt, 99)}},
        {"motion duration -1", {.motion = MotionSpec(-1)}, {.motion = MotionSpec(0)}},
        {"opacity 1.7", {.opacity = 1.7}, {.opacity = 1}},
        {"opacity NaN", {.opacity = nan}, {.opacity = 0}},
        {"opacity bound",
         {.opacity = BindableNumber("audio.level", -0.5, 2, BindableNumber::Curve::ease)},
         {.opacity = BindableNumber("audio.level", 0, 1, BindableNumber::Curve::ease)}},
        {"padding",
         {.padding = Edges{.all = 250, .top = -1, .leading = Length("pad.x")}},
         {.padding = Edges{.all = 200, .top = 0, .leading = Length("pad.x")}}},
        {"size",
         {.size = SizeSpec{.height = Length("h.x"), .maxWidth = 10000, .aspect = 10000}},
         {.size = SizeSpec{.height = Length("h.x"), .maxWidth = 4096, .aspect = 10000}}},
        {"transform, decoration and animation stay",
         {.decoration = ripple, .transform = bigTransform, .animation = PlacementAnimation{.duration = 100}},
         {.decoration = ripple, .transform = bigTransform, .animation = PlacementAnimation{.duration = 100}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.block.clamped(), c.expected) << c.what;

    // A bound opacity keeps its binding and its other fields; an absent range stays absent.
    BindableNumber bound("audio.level", -0.5, 2, std::nullopt, 0.3, true);
    BindableNumber clampedBound = bound.clamped(0, 1);
    EXPECT_EQ(clampedBound, BindableNumber("audio.level", 0, 1, std::nullopt, 0.3, true));
    // Starts as the constant 5 and gets a binding afterwards, which gives a bound number with a
    // constant but neither min nor max.
    BindableNumber noRange(5);
    noRange.bind = "x";
    BindableNumber clampedNoRange = noRange.clamped(0, 1);
    // The constant is bounded from 5 to 1 even though the number is bound, and the limits 0 and 1
    // are not filled in as its range.
    EXPECT_EQ(clampedNoRange.constant, 1);
    EXPECT_FALSE(clampedNoRange.min || clampedNoRange.max);
}

TEST(StyleBlockQueries, EffectAndTokenNames) {
    struct Case {
        const char* what;
        StyleBlock block;
        bool effective;
    };
    // Several rows come in pairs around one rule. Empty padding, size, font or motion has no
    // effect, yet a single member gives one, even top 0 or mono false. Strings, numbers, animation
    // and decor count by presence, so an empty foreground and a decor holding null are effective.
    // Hidden, decoration and transform are judged by content: hidden false, inset 0 and a lone
    // anchor do nothing.
    const Case cases[] = {
        {"empty", {}, false},
        {"hidden false", {.hidden = false}, false},
        {"hidden true", {.hidden = true}, true},
        {"opacity 1", {.opacity = 1}, true},
        {"empty padding", {.padding = Edges{}}, false},
        {"padding top", {.padding = Edges{.top = 0}}, true},
        {"empty size", {.size = SizeSpec{}}, false},
        {"size fill", {.size = SizeSpec{.fill = SizeSpec::Fill::hug}}, true},
        {"empty font", {.font = FontSpec{}}, false},
        {"font mono false", {.font = FontSpec{.mono = false}}, true},
        {"empty motion", {.motion = MotionSpec()}, false},
        {"motion token", {.motion = MotionSpec(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "m.x")}, true},
        {"empty foreground", {.foreground = ""}, true},
        {"alignment", {.alignment = "center"}, true},
        {"display", {.display = "none"}, true},
        {"spacing", {.spacing = 0}, true},
        {"lineLimit", {.lineLimit = 1}, true},
        {"cornerRadius", {.cornerRadius = Length("r.x")}, true},
        {"ineffective decoration", {.decoration = PlacementDecoration{.inset = 0}}, false},
        {"effective decoration", {.decoration = PlacementDecoration{.inset = 2}}, true},
        {"anchor-only transform", {.transform = PlacementTransform{.anchor = PlacementTransform::Anchor::top}}, false},
        {"effective transform", {.transform = PlacementTransform{.zIndex = 0.0}}, true},
        {"animation", {.animation = PlacementAnimation{}}, true},
        {"empty decor", {.decor = JSONValue::Object{}}, true},
        {"null decor", {.decor = JSONValue()}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.block.isEffective(), c.effective) << c.what;

    // Padding contributes "A" from top and "C" from trailing, skipping all because 2 is points.
    // Size then gives "B" and "D", and spacing gives "A" again. The motion token and the "token"
    // member in decor are there to show that they are not collected.
    StyleBlock tokens{.padding = Edges{.all = 2, .top = Length("A"), .trailing = Length("C")},
                      .size = SizeSpec{.width = Length("B"), .maxHeight = Length("D")},
                      .spacing = Length("A"),
                      .cornerRadius = 4,
                      .motion = MotionSpec(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "motion.x"),
                      .decor = JSONValue::object({{"token", "x.y"}})};
    // The order is that of the walk, not alphabetical, and the repeated "A" stays, so a caller
    // that needs unique names has to remove duplicates itself.
    EXPECT_EQ(tokens.tokenNames(), (Strings{"A", "C", "B", "D", "A"}));
    // A corner radius of 4 points adds no entry, so the list ends with the spacing token.
    EXPECT_EQ((StyleBlock{.padding = Edges{.top = Length("A")},
                          .size = SizeSpec{.width = Length("B")},
                          .spacing = Length("A"),
                          .cornerRadius = 4})
                  .tokenNames(),
              (Strings{"A", "B", "A"}));
    // Covers a side the earlier blocks leave out and a corner radius that is a token, which comes
    // last.
    EXPECT_EQ((StyleBlock{.padding = Edges{.vertical = Length("V")}, .cornerRadius = Length("R")}).tokenNames(),
              (Strings{"V", "R"}));
    EXPECT_TRUE(StyleBlock{}.tokenNames().empty());
}

TEST(StyleBlockEmergency, IsOneFixedBlockThatClampingKeeps) {
    // Held by reference, not copied, because the last check compares addresses.
    const StyleBlock& emergency = StyleBlock::emergency();
    EXPECT_EQ(emergency, (StyleBlock{.padding = Edges{.all = 8},
                                     .size = SizeSpec{.minWidth = 44, .minHeight = 44},
                                     .font = FontSpec{.step = 0}}));
    EXPECT_TRUE(emergency.isEffective());
    EXPECT_TRUE(emergency.tokenNames().empty());
    // Holds because the values already lie within the limits: 8 in 0...200, 44 in 0...4096 and
    // step 0 in -3...4. Changing the fallback or narrowing a limit has to keep this true.
    EXPECT_EQ(emergency.clamped(), emergency);
    // Equal addresses show that a second call returns the same object, not an equal new one.
    EXPECT_EQ(&StyleBlock::emergency(), &emergency);
}

}  // namespace
}  // namespace VeltraneKernel
