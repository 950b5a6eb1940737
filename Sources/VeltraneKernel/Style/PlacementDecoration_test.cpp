/*
 * Checks a decoration from JSON through merging to the numbers and flags that drawing relies on.
 * Shared helpers run the tables for round trips, decoding failures and effect flags, while the
 * resolved values and the ripple's trigger have tables of their own. Records are built with
 * aggregate initializers, so the tests depend on the declaration order of the fields. Much of the
 * work lies in telling an absent record from an empty one, and a constant number from a bound one.
 */
#include "VeltraneKernel/Style/PlacementDecoration.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Decoration = PlacementDecoration;
using Shadow = Decoration::Shadow;
using Glow = Decoration::Glow;
using Border = Decoration::Border;
using Background = Decoration::Background;
using Gradient = Background::Gradient;
using Clip = Decoration::Clip;
using Ripple = Decoration::Ripple;
using Trigger = PlacementAnimation::Trigger;
using Kind = DecodingError::Kind;
// NaN is unequal to everything, itself included, so a bound written as a plain comparison can let
// it slip through. The rows below expect an ordinary number wherever it goes in.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// With the range 0 to 1 the result equals the signal's value, so in the tests that use this helper
// only the signal's name matters.
BindableNumber boundTo(std::string name) { return BindableNumber(std::move(name), 0, 1); }

TEST(PlacementDecorationJSON, NestedRecordsReadAndWriteInDeclarationOrder) {
    // Sets every field, so a member lost in reading or writing shows up. The inner values are
    // positional: the shadow's are color, radius, x, y and opacity, and the ripple's run from
    // count to trigger in declaration order.
    Decoration full{
        .shadow = Shadow{"#000", 4, -1, 2, boundTo("audio.level")},
        .glow = Glow{"#fff", 8, 0.5},
        .border = Border{"red", 2, 6, Border::Style::dashed},
        .background = Background{"blue", Gradient{"a", "b", 90}, "thin", 3, 1},
        .clip = Clip{Clip::Shape::capsule, 12},
        .ripple = Ripple{4, 10, "green", 1.5, 2, boundTo("audio.beat"), 0.5, Ripple::Shape::circle, Trigger::appear},
        .inset = -2,
    };
    // An empty record is not the same as an absent one: `{"shadow":{}}` reads as a shadow without
    // fields and is written back as such. A null member is dropped on writing but leaves its
    // enclosing record in place, so a border with only a null style becomes `{}`. The gradient's
    // members are written "from" first, whatever order they were read in.
    expectRoundTrips<Decoration>({
        {"{}", Decoration{}},
        {R"({"shadow":{}})", Decoration{.shadow = Shadow{}}},
        {R"({"border":{"style":null},"unknown":true})", Decoration{.border = Border{}}, R"({"border":{}})"},
        {R"({"background":{"gradient":{"to":"b","from":"a"}}})",
         Decoration{.background = Background{.gradient = Gradient{"a", "b"}}},
         R"({"background":{"gradient":{"from":"a","to":"b"}}})"},
        {R"({"shadow":{"color":"#000","radius":4,"x":-1,"y":2,"opacity":{"bind":"audio.level","min":0,"max":1}},)"
         R"("glow":{"color":"#fff","radius":8,"intensity":0.5},)"
         R"("border":{"color":"red","width":2,"cornerRadius":6,"style":"dashed"},)"
         R"("background":{"color":"blue","gradient":{"from":"a","to":"b","angle":90},"material":"thin",)"
         R"("cornerRadius":3,"padding":1},"clip":{"shape":"capsule","cornerRadius":12},)"
         R"("ripple":{"count":4,"spacing":10,"color":"green","width":1.5,"duration":2,)"
         R"("emitRate":{"bind":"audio.beat","min":0,"max":1},"fade":0.5,"shape":"circle","trigger":"appear"},)"
         R"("inset":-2})",
         full},
    });
}

TEST(PlacementDecorationJSON, AFailureAnywhereFailsTheWholeDecoration) {
    // Paths join the nested members with dots. A gradient without "to" is reported at the
    // gradient, whereas a null "to" is reported at "to" itself. Each enum accepts only its own
    // texts: "none" is a clip shape but fails as a ripple shape. Case matters too, so "Dashed" and
    // "Always" are refused.
    expectDecodeFailures<Decoration>({
        {"[]", Kind::typeMismatch, ""},
        {R"({"shadow":1})", Kind::typeMismatch, "shadow"},
        {R"({"shadow":{"color":1}})", Kind::typeMismatch, "shadow.color"},
        {R"({"shadow":{"radius":{"min":1}}})", Kind::keyNotFound, "shadow.radius"},
        {R"({"glow":{"intensity":"high"}})", Kind::typeMismatch, "glow.intensity"},
        {R"({"border":{"style":"Dashed"}})", Kind::dataCorrupted, "border.style"},
        {R"({"border":{"cornerRadius":"4"}})", Kind::typeMismatch, "border.cornerRadius"},
        {R"({"background":{"gradient":{"from":"a"}}})", Kind::keyNotFound, "background.gradient"},
        {R"({"background":{"gradient":{"from":"a","to":null}}})", Kind::valueNotFound, "background.gradient.to"},
        {R"({"background":{"gradient":{"from":1,"to":"b"}}})", Kind::typeMismatch, "background.gradient.from"},
        {R"({"background":{"material":false}})", Kind::typeMismatch, "background.material"},
        {R"({"clip":{"shape":"square"}})", Kind::dataCorrupted, "clip.shape"},
        {R"({"ripple":{"count":2.5}})", Kind::dataCorrupted, "ripple.count"},
        {R"({"ripple":{"shape":"none"}})", Kind::dataCorrupted, "ripple.shape"},
        {R"({"ripple":{"trigger":"Always"}})", Kind::dataCorrupted, "ripple.trigger"},
        {R"({"inset":"4"})", Kind::typeMismatch, "inset"},
    });
}

TEST(PlacementDecorationTests, EffectBindingAndClock) {
    // These two differ only in the signal. The level moves during playback alone, while the phase
    // moves on during a pause, which is what separates their rows in the table.
    Shadow levelOpacity{.opacity = boundTo("audio.level")};
    Shadow phaseOpacity{.opacity = boundTo("time.phase")};
    // The four flags are, in order: has an effect, has a binding, needs a clock while paused,
    // needs a clock while playing. The row with a bound ripple width has an effect but no binding
    // and no clock, because the ripple's numbers are not among those watched. An inset of -0
    // equals 0 and has no effect, while NaN differs from 0 and has one.
    expectEffects<Decoration>({
        {"empty", {}, false, false, false, false},
        {"empty shadow", {.shadow = Shadow{}}, true, false, false, false},
        {"empty glow", {.glow = Glow{}}, true, false, false, false},
        {"empty border", {.border = Border{}}, true, false, false, false},
        {"empty background", {.background = Background{}}, true, false, false, false},
        {"empty ripple", {.ripple = Ripple{}}, true, false, false, false},
        {"clip corner only", {.clip = Clip{.cornerRadius = 12}}, false, false, false, false},
        {"clip none", {.clip = Clip{Clip::Shape::none, 12}}, false, false, false, false},
        {"clip capsule", {.clip = Clip{.shape = Clip::Shape::capsule}}, true, false, false, false},
        {"clip rounded", {.clip = Clip{.shape = Clip::Shape::rounded}}, true, false, false, false},
        {"clip circle", {.clip = Clip{.shape = Clip::Shape::circle}}, true, false, false, false},
        {"inset 0", {.inset = 0}, false, false, false, false},
        {"inset -0", {.inset = -0.0}, false, false, false, false},
        {"inset 4", {.inset = 4}, true, false, false, false},
        {"inset -4", {.inset = -4}, true, false, false, false},
        {"inset NaN", {.inset = nan}, true, false, false, false},
        {"ripple width bound", {.ripple = Ripple{.width = boundTo("audio.level")}}, true, false, false, false},
        {"shadow opacity on level", {.shadow = levelOpacity}, true, true, false, true},
        {"shadow opacity on phase", {.shadow = phaseOpacity}, true, true, true, true},
        {"glow radius", {.glow = Glow{.radius = boundTo("audio.bass")}}, true, true, false, true},
        {"glow intensity", {.glow = Glow{.intensity = boundTo("time.phase")}}, true, true, true, true},
        {"border width", {.border = Border{.width = boundTo("audio.mid")}}, true, true, false, true},
        {"shadow constants", {.shadow = Shadow{"#000", 1, 2, 3, 0.5}}, true, false, false, false},
    });
}

TEST(PlacementDecorationResolved, DefaultsAndBounds) {
    struct Case {
        const char* what;
        double got;
        double expected;
    };
    // Used only by the rows that pass it on; the others are evaluated without a source.
    MapSignals signals({{"audio.level", 0.5}});
    // Bounds act on the evaluated number. With the level at 0.5, the range 0 to 3 gives 1.5 and is
    // cut to 1, and the ripple width over 0 to 8 gives 4. Without a source a bound number yields
    // its minimum, so 0.3 stays and 3 is cut to 1. Spacing 1e6, border width 300 and emit rate 50
    // come back unchanged, as those values have a lower bound only.
    const Case cases[] = {
        {"glow intensity absent", Glow{}.resolvedIntensity(), 0.6},
        {"glow intensity 1.5", Glow{.intensity = 1.5}.resolvedIntensity(), 1},
        {"glow intensity -0.5", Glow{.intensity = -0.5}.resolvedIntensity(), 0},
        {"glow intensity NaN", Glow{.intensity = nan}.resolvedIntensity(), 0},
        {"glow bound, no source", Glow{.intensity = BindableNumber("audio.level", 0.3, 2)}.resolvedIntensity(), 0.3},
        {"glow bound, min above 1", Glow{.intensity = BindableNumber("audio.level", 3, 4)}.resolvedIntensity(), 1},
        {"glow bound, with source", Glow{.intensity = BindableNumber("audio.level", 0, 3)}.resolvedIntensity(&signals),
         1},
        {"border width absent", Border{}.resolvedWidth(), 1},
        {"border width -2", Border{.width = -2}.resolvedWidth(), 0},
        {"border width NaN", Border{.width = nan}.resolvedWidth(), 0},
        {"border width 300", Border{.width = 300}.resolvedWidth(), 300},
        {"ripple spacing absent", Ripple{}.resolvedSpacing(), 18},
        {"ripple spacing 1", Ripple{.spacing = 1}.resolvedSpacing(), 2},
        {"ripple spacing NaN", Ripple{.spacing = nan}.resolvedSpacing(), 2},
        {"ripple spacing 1e6", Ripple{.spacing = 1e6}.resolvedSpacing(), 1e6},
        {"ripple duration absent", Ripple{}.resolvedDuration(), 1.4},
        {"ripple duration 0.05", Ripple{.duration = 0.05}.resolvedDuration(), 0.2},
        {"ripple duration NaN", Ripple{.duration = nan}.resolvedDuration(), 0.2},
        {"ripple fade absent", Ripple{}.resolvedFade(), 1},
        {"ripple fade -1", Ripple{.fade = -1}.resolvedFade(), 0},
        {"ripple fade 3", Ripple{.fade = 3}.resolvedFade(), 1},
        {"ripple fade NaN", Ripple{.fade = nan}.resolvedFade(), 0},
        {"ripple width absent", Ripple{}.resolvedWidth(nullptr), 2},
        {"ripple width 0.2", Ripple{.width = 0.2}.resolvedWidth(nullptr), 0.5},
        {"ripple width bound", Ripple{.width = BindableNumber("audio.level", 0, 8)}.resolvedWidth(&signals), 4},
        {"ripple emit rate absent", Ripple{}.resolvedEmitRate(nullptr), 0.6},
        {"ripple emit rate -1", Ripple{.emitRate = -1}.resolvedEmitRate(nullptr), 0},
        {"ripple emit rate NaN", Ripple{.emitRate = nan}.resolvedEmitRate(nullptr), 0},
        {"ripple emit rate 50", Ripple{.emitRate = 50}.resolvedEmitRate(nullptr), 50},
    };
    // The values were already computed while the table was built, so the label is what identifies
    // a failing row. The comparison is exact.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    struct CountCase {
        std::optional<std::int64_t> count;
        std::int64_t expected;
    };
    // Counts have their own table because they are 64-bit integers, and INT64_MIN must reach the
    // lower bound without being narrowed on the way. The -999 is only a label that stands for an
    // absent count in a failure message.
    for (const CountCase& c : {CountCase{0, 1}, CountCase{-5, 1}, CountCase{20, 8}, CountCase{std::nullopt, 3},
                               CountCase{5, 5}, CountCase{INT64_MIN, 1}})
        EXPECT_EQ(Ripple{.count = c.count}.resolvedCount(), c.expected) << c.count.value_or(-999);

    EXPECT_EQ(Border{}.resolvedStyle(), Border::Style::solid);
    EXPECT_EQ(Border{.style = Border::Style::dotted}.resolvedStyle(), Border::Style::dotted);
    // An absent clip shape resolves to `none`, in line with `isEffective`, which ignores a clip
    // without a shape.
    EXPECT_EQ(Clip{}.resolvedShape(), Clip::Shape::none);
    EXPECT_EQ(Ripple{}.resolvedShape(), Ripple::Shape::follow);
}

TEST(PlacementDecorationRipple, TriggerFollowsTheEmitRateAndDecidesEmission) {
    struct Case {
        const char* what;
        Ripple ripple;
        Trigger trigger;
        bool emitsPaused;
    };
    // The last column is the answer while paused. In the "explicit appear" row the rate on the
    // level would give `whilePlaying` by itself, but the written trigger wins, so the ripple emits
    // during a pause as well.
    const Case cases[] = {
        {"rate on level", {.emitRate = boundTo("audio.level")}, Trigger::whilePlaying, false},
        {"rate on phase", {.emitRate = boundTo("time.phase")}, Trigger::always, true},
        {"constant rate", {.emitRate = 2}, Trigger::always, true},
        {"no rate", {}, Trigger::always, true},
        {"explicit appear", {.emitRate = boundTo("audio.level"), .trigger = Trigger::appear}, Trigger::appear, true},
        {"explicit onChange", {.trigger = Trigger::onChange}, Trigger::onChange, true},
        {"explicit whilePlaying", {.trigger = Trigger::whilePlaying}, Trigger::whilePlaying, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ripple.resolvedTrigger(), c.trigger) << c.what;
        EXPECT_EQ(c.ripple.emits(false), c.emitsPaused) << c.what;
        // Playback never stops a ripple: a trigger can hold it back only while paused.
        EXPECT_TRUE(c.ripple.emits(true)) << c.what;
    }
}

TEST(PlacementDecorationMerge, NestedRecordsMergeAndNumbersAreTakenWhole) {
    // Base and overlay meet in the shadow and in the gradient. The border exists only in the base
    // and the inset only in the overlay, so carrying over from either side is covered too.
    Decoration base{.shadow = Shadow{.color = "#111", .radius = 4},
                    .border = Border{.color = "red", .width = 1},
                    .background = Background{.gradient = Gradient{"a", "b", 90}}};
    Decoration overlay{.shadow = Shadow{.radius = 8, .x = 2},
                       .background = Background{.color = "c", .gradient = Gradient{"x", "y"}},
                       .inset = 3};
    Decoration merged = base.merging(overlay);
    // Merging goes down into nested records. The shadow keeps its color "#111" while its radius
    // goes from 4 to 8. The gradient takes "x" and "y" from the overlay, whose two texts are
    // required and so always replace the base's, yet keeps the angle 90 because the overlay has
    // none.
    EXPECT_EQ(merged, (Decoration{.shadow = Shadow{.color = "#111", .radius = 8, .x = 2},
                                  .border = Border{.color = "red", .width = 1},
                                  .background = Background{.color = "c", .gradient = Gradient{"x", "y", 90}},
                                  .inset = 3}));

    // A bound overlay number replaces a constant whole, and a constant replaces a bound one.
    Decoration boundRadius{.glow = Glow{.radius = BindableNumber("audio.level", 2, 6, BindableNumber::Curve::exp)}};
    Decoration constRadius{.glow = Glow{.radius = 5, .intensity = 0.2}};
    // Range and curve arrive together with the signal name, while the intensity 0.2 survives
    // because the overlay's glow leaves it absent.
    EXPECT_EQ(constRadius.merging(boundRadius).glow,
              (Glow{.radius = BindableNumber("audio.level", 2, 6, BindableNumber::Curve::exp), .intensity = 0.2}));
    // In the other direction the constant 5 keeps nothing of the binding, neither its range nor
    // its curve.
    EXPECT_EQ(boundRadius.merging(constRadius).glow, (Glow{.radius = 5, .intensity = 0.2}));

    // An empty overlay record keeps the base's and adds itself where the base has none.
    EXPECT_EQ(base.merging(Decoration{.shadow = Shadow{}}), base);
    // With no shadow to merge into, the empty one is taken over as it is. Presence alone makes a
    // decoration effective, so an overlay without a single value can still turn one that had no
    // effect into one that has.
    Decoration emptyShadow = Decoration{}.merging(Decoration{.shadow = Shadow{}});
    EXPECT_EQ(emptyShadow, (Decoration{.shadow = Shadow{}}));
    EXPECT_TRUE(emptyShadow.isEffective());

    // `resolve` also has to deal with an absent base or overlay, which `merging` never sees, so
    // the same pair goes through the shared check.
    expectResolveRule(base, overlay);
}

}  // namespace
}  // namespace VeltraneKernel
