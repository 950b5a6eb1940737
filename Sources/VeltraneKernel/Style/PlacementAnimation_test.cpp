/*
 * Checks the animation record from JSON text through to its resolved values. Tables pair JSON with
 * an expected record, or with an error kind and the path of the failing member, and shared helpers
 * run them. The later tests build records directly and compare the resolved values, the rules for
 * playback and reduced motion, and the merge. The tests share no state, so each can be run or
 * changed alone.
 */
#include "VeltraneKernel/Style/PlacementAnimation.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Animation = PlacementAnimation;
using AnimKind = Animation::Kind;
using Trigger = Animation::Trigger;
using Repeat = Animation::RepeatMode;
using Kind = DecodingError::Kind;

TEST(PlacementAnimationJSON, ReadsEveryFieldAndWritesTheRepeatModeAsRepeat) {
    // The values are positional and follow the declaration order of the struct: kind, duration,
    // delay, repeatMode, autoreverse, trigger. Reordering those fields means reordering this line
    // too.
    Animation full{AnimKind::spin,       BindableNumber("audio.level", 0.5, 2), 0.2, Repeat::count(3), false,
                   Trigger::whilePlaying};
    // A third text in a row gives the written form where it differs from the text read. Null and
    // unknown members vanish on writing, and members come out in a fixed order, with "trigger" and
    // "autoreverse" before "repeat", although the struct declares the repeat mode before both.
    expectRoundTrips<Animation>({
        {R"({"kind":"pulse"})", Animation{}},
        {R"({"kind":"fade","repeat":"forever"})", Animation{.kind = AnimKind::fade, .repeatMode = Repeat::forever()}},
        {R"({"kind":"zoom","repeat":3})", Animation{.kind = AnimKind::zoom, .repeatMode = Repeat::count(3)}},
        {R"({"kind":"zoom","repeat":-2})", Animation{.kind = AnimKind::zoom, .repeatMode = Repeat::count(-2)}},
        {R"({"kind":"zoom","repeat":null,"trigger":null,"duration":null,"other":1})", Animation{.kind = AnimKind::zoom},
         R"({"kind":"zoom"})"},
        {R"({"repeat":3,"autoreverse":false,"trigger":"whilePlaying","delay":0.2,"kind":"spin",)"
         R"("duration":{"bind":"audio.level","min":0.5,"max":2}})",
         full,
         R"({"kind":"spin","duration":{"bind":"audio.level","min":0.5,"max":2},"delay":0.2,"trigger":"whilePlaying",)"
         R"("autoreverse":false,"repeat":3})"},
    });
}

TEST(PlacementAnimationJSON, FailuresNameTheMemberAndTheRepeatTextHasItsOwnMessage) {
    // The last column is the path the error carries. A missing key is reported at the object that
    // lacks it, so `{}` gives an empty path and a duration without "bind" gives "duration"; a null
    // "kind" is reported at the member itself. For "repeat", 2.5 and 1e30 are numbers that fit no
    // 64-bit integer and count as corrupted data, while true and [3] are type mismatches.
    expectDecodeFailures<Animation>({
        {R"({})", Kind::keyNotFound, ""},
        {R"({"kind":null})", Kind::valueNotFound, "kind"},
        {R"({"kind":"Pulse"})", Kind::dataCorrupted, "kind"},
        {R"({"kind":"shake"})", Kind::dataCorrupted, "kind"},
        {R"({"kind":"pulse","trigger":"onTap"})", Kind::dataCorrupted, "trigger"},
        {R"({"kind":"pulse","delay":"1"})", Kind::typeMismatch, "delay"},
        {R"({"kind":"pulse","autoreverse":1})", Kind::typeMismatch, "autoreverse"},
        {R"({"kind":"pulse","duration":{"min":1}})", Kind::keyNotFound, "duration"},
        {R"({"kind":"pulse","repeat":2.5})", Kind::dataCorrupted, "repeat"},
        {R"({"kind":"pulse","repeat":1e30})", Kind::dataCorrupted, "repeat"},
        {R"({"kind":"pulse","repeat":true})", Kind::typeMismatch, "repeat"},
        {R"({"kind":"pulse","repeat":[3]})", Kind::typeMismatch, "repeat"},
        {"[]", Kind::typeMismatch, ""},
    });
    // The first failing member in reading order is the one reported.
    EXPECT_EQ(pathOf(decodeFailure<Animation>(R"({"kind":"x","repeat":"x"})")), "kind");
    // Delay is reported although "repeat" stands first in the text: the decoder sets the reading
    // order, not the JSON. Moving a read in the decoder can therefore change which error callers
    // see.
    EXPECT_EQ(pathOf(decodeFailure<Animation>(R"({"kind":"pulse","repeat":"x","delay":"x"})")), "delay");

    // The text must match exactly: another case, a trailing blank or a quoted number is refused.
    // The whole message is compared, so rewording it means changing this test as well.
    for (std::string_view text : {"Forever", "3", "", "forever "}) {
        std::string json = R"({"kind":"pulse","repeat":")" + std::string(text) + "\"}";
        DecodingError e = decodeFailure<Animation>(json);
        EXPECT_EQ(e.kind(), Kind::dataCorrupted) << json;
        EXPECT_EQ(pathOf(e), "repeat") << json;
        EXPECT_EQ(e.debugDescription(), "repeat must be an Int or \"forever\", got '" + std::string(text) + "'");
    }
}

TEST(PlacementAnimationResolved, DefaultsPerKindTriggerAndBounds) {
    // Only the checks after the table use this source; the table's rows are evaluated without one.
    MapSignals level({{"audio.level", 0.5}});
    struct Case {
        const char* what;
        Animation animation;
        double duration;
        Repeat repeat;
        bool autoreverse;
        Trigger trigger;
    };
    // Rows that name no kind are `pulse`, hence their 0.9. An explicit repeat beats the trigger's
    // default: "repeat 0" keeps its count of 0 although `always` alone would give forever.
    const Case cases[] = {
        {"pulse", {}, 0.9, Repeat::count(1), true, Trigger::appear},
        {"spin", {.kind = AnimKind::spin}, 1.2, Repeat::count(1), false, Trigger::appear},
        {"spin autoreverse",
         {.kind = AnimKind::spin, .autoreverse = true},
         1.2,
         Repeat::count(1),
         true,
         Trigger::appear},
        {"bounce", {.kind = AnimKind::bounce}, 0.6, Repeat::count(1), true, Trigger::appear},
        {"fade", {.kind = AnimKind::fade}, 1.2, Repeat::count(1), true, Trigger::appear},
        {"zoom", {.kind = AnimKind::zoom}, 1.0, Repeat::count(1), true, Trigger::appear},
        {"wiggle", {.kind = AnimKind::wiggle}, 0.4, Repeat::count(1), true, Trigger::appear},
        {"breathe", {.kind = AnimKind::breathe, .autoreverse = false}, 2.0, Repeat::count(1), false, Trigger::appear},
        {"duration 0.01", {.duration = 0.01}, 0.05, Repeat::count(1), true, Trigger::appear},
        {"duration -1", {.duration = -1}, 0.05, Repeat::count(1), true, Trigger::appear},
        {"duration 0", {.duration = 0}, 0.05, Repeat::count(1), true, Trigger::appear},
        {"duration 3", {.duration = 3}, 3, Repeat::count(1), true, Trigger::appear},
        {"bound, min 0.3",
         {.duration = BindableNumber("audio.level", 0.3, 1)},
         0.3,
         Repeat::count(1),
         true,
         Trigger::appear},
        {"always", {.trigger = Trigger::always}, 0.9, Repeat::forever(), true, Trigger::always},
        {"whilePlaying", {.trigger = Trigger::whilePlaying}, 0.9, Repeat::forever(), true, Trigger::whilePlaying},
        {"onChange", {.trigger = Trigger::onChange}, 0.9, Repeat::count(1), true, Trigger::onChange},
        {"appear", {.trigger = Trigger::appear}, 0.9, Repeat::count(1), true, Trigger::appear},
        {"repeat 0",
         {.repeatMode = Repeat::count(0), .trigger = Trigger::always},
         0.9,
         Repeat::count(0),
         true,
         Trigger::always},
    };
    for (const Case& c : cases) {
        // No source is passed, so the bound row yields its own minimum, 0.3, which already lies
        // above the 0.05 bound.
        EXPECT_DOUBLE_EQ(c.animation.resolvedDuration(), c.duration) << c.what;
        EXPECT_EQ(c.animation.resolvedRepeat(), c.repeat) << c.what;
        EXPECT_EQ(c.animation.resolvedAutoreverse(), c.autoreverse) << c.what;
        EXPECT_EQ(c.animation.resolvedTrigger(), c.trigger) << c.what;
    }
    // Read from JSON so that the minimum stays absent. With the level at 0.5 the range 0 to 4
    // gives 0.5 * 4 = 2.
    Animation bound{.duration = decoded<BindableNumber>(R"({"bind":"audio.level","max":4})")};
    EXPECT_EQ(bound.resolvedDuration(), 0.05);       // min absent: 0, then the bound
    EXPECT_EQ(bound.resolvedDuration(&level), 2.0);  // evaluated with the source
    // The last argument, 0.9, is the smoothing. Blending with an earlier value could move the
    // result away from 0.5 * 4 = 2, so the exact match shows that none takes part.
    Animation smoothed{.duration = BindableNumber("audio.level", 0, 4, std::nullopt, 0.9)};
    EXPECT_EQ(smoothed.resolvedDuration(&level), 2.0);  // never a previous value, so no smoothing
}

TEST(PlacementAnimationRules, ReducedMotionAndTriggersThatFollowPlayback) {
    // Walks the whole text table, so a kind added there is tested at once and is expected to stop
    // under reduced motion.
    for (AnimKind kind : Animation::kindTexts.cases()) {
        Animation a{.kind = kind};
        EXPECT_TRUE(a.isAllowed(false)) << rawValue(kind);
        EXPECT_EQ(a.isAllowed(true), kind == AnimKind::fade) << rawValue(kind);
    }
    // A trigger added to the table is likewise expected to run while paused, unless this rule and
    // `isActive` change together.
    for (Trigger trigger : Animation::triggerTexts.cases()) {
        EXPECT_TRUE(Animation::isActive(trigger, true)) << rawValue(trigger);
        EXPECT_EQ(Animation::isActive(trigger, false), trigger != Trigger::whilePlaying) << rawValue(trigger);
    }
}

TEST(PlacementAnimationMerge, KindFromTheOverlayOtherFieldsWhereTheOverlayHasThem) {
    Animation base{.kind = AnimKind::spin,
                   .duration = BindableNumber("audio.level", 0, 1),
                   .autoreverse = false,
                   .trigger = Trigger::always};
    // The kind is not optional, so an overlay has no way to leave it open: even a default `pulse`
    // replaces the base's `spin`. The delay comes from the overlay alone, autoreverse and trigger
    // from the base alone, and the duration is set on both sides.
    Animation overlay{.kind = AnimKind::pulse, .duration = 0.5, .delay = 0.2};
    Animation merged = base.merging(overlay);
    EXPECT_EQ(
        merged,
        (Animation{
            .kind = AnimKind::pulse, .duration = 0.5, .delay = 0.2, .autoreverse = false, .trigger = Trigger::always}));
    // The constant 0.5 replaces the bound number as a whole, leaving no signal name or range
    // behind.
    EXPECT_FALSE(merged.duration->isBound());
    // The base's fields carry over whatever kind the overlay names.
    EXPECT_EQ((Animation{.kind = AnimKind::spin, .duration = 2}).merging(Animation{.kind = AnimKind::pulse}),
              (Animation{.kind = AnimKind::pulse, .duration = 2}));

    // Unlike `merging`, `resolve` takes an optional on either side, so it gets its own check with
    // the same pair.
    expectResolveRule(base, overlay);
}

}  // namespace
}  // namespace VeltraneKernel
