/*
 * Checks the transform through table-driven helpers: JSON in both directions, the effect, binding
 * and clock queries, and the merge rules. Each table row is a small case of its own, so a new rule
 * is usually covered by adding a row. The merge test builds its two transforms so that some fields
 * collide, some exist on one side alone, and one is false over true.
 */
#include "VeltraneKernel/Style/PlacementTransform.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Transform = PlacementTransform;
using Anchor = Transform::Anchor;
using Kind = DecodingError::Kind;

// The range 0 to 1 matches the "min":0,"max":1 that the round-trip text below spells out.
BindableNumber boundTo(std::string name) { return BindableNumber(std::move(name), 0, 1); }

TEST(PlacementTransformJSON, ReadsEveryFieldAndWritesThemInOrder) {
    // Sets all fourteen fields, with flipV false on purpose: an explicit false has to be written
    // out, not dropped as if absent.
    Transform full{.rotate = 15,
                   .scale = 1.2,
                   .scaleX = 0.5,
                   .scaleY = 2,
                   .flipH = true,
                   .flipV = false,
                   .translateX = -3,
                   .translateY = 4,
                   .skewX = 1,
                   .skewY = -1,
                   .opacity = boundTo("audio.level"),
                   .anchor = Anchor::bottomTrailing,
                   .blur = 2,
                   .zIndex = 3};
    // A row with two entries must write back the text it was read from. The third entry gives the
    // output where it differs: the null anchor and the unknown "other" are dropped, leaving zIndex
    // alone.
    expectRoundTrips<Transform>({
        {"{}", Transform{}},
        {R"({"anchor":null,"zIndex":3,"other":"x"})", Transform{.zIndex = 3.0}, R"({"zIndex":3})"},
        {R"({"rotate":15,"scale":1.2,"scaleX":0.5,"scaleY":2,"flipH":true,"flipV":false,"translateX":-3,)"
         R"("translateY":4,"skewX":1,"skewY":-1,"opacity":{"bind":"audio.level","min":0,"max":1},)"
         R"("anchor":"bottomTrailing","blur":2,"zIndex":3})",
         full},
    });
    // Each row gives the input, the kind of error and the path to the failing member; an empty
    // path means the node itself. Nothing is coerced: 1 is no flip, and "2" is no zIndex.
    expectDecodeFailures<Transform>({
        {"1", Kind::typeMismatch, ""},
        {R"({"anchor":"TopLeading"})", Kind::dataCorrupted, "anchor"},
        {R"({"anchor":"middle"})", Kind::dataCorrupted, "anchor"},
        {R"({"anchor":3})", Kind::typeMismatch, "anchor"},
        {R"({"flipH":1})", Kind::typeMismatch, "flipH"},
        {R"({"flipV":"true"})", Kind::typeMismatch, "flipV"},
        {R"({"zIndex":"2"})", Kind::typeMismatch, "zIndex"},
        {R"({"blur":{"bind":"x","curve":"spring"}})", Kind::dataCorrupted, "blur.curve"},
        // The first failing member in field order is the one reported.
        {R"({"zIndex":"2","rotate":"x"})", Kind::typeMismatch, "rotate"},
    });
}

TEST(PlacementTransformTests, EffectBindingAndClock) {
    // Neutral values such as scale 1 or rotate 0 still count as effective, since presence decides.
    // The two blur rows differ in the third flag alone: false for audio.level, true for
    // time.phase.
    expectEffects<Transform>({
        {"empty", {}, false, false, false, false},
        {"anchor only", {.anchor = Anchor::topLeading}, false, false, false, false},
        {"anchor, flipV false", {.flipV = false, .anchor = Anchor::topLeading}, false, false, false, false},
        {"flipV true", {.flipV = true, .anchor = Anchor::topLeading}, true, false, false, false},
        {"flipH true", {.flipH = true}, true, false, false, false},
        {"scale 1", {.scale = 1}, true, false, false, false},
        {"rotate 0", {.rotate = 0}, true, false, false, false},
        {"opacity 1", {.opacity = 1}, true, false, false, false},
        {"zIndex 0", {.zIndex = 0.0}, true, false, false, false},
        {"skewY only", {.skewY = 0}, true, false, false, false},
        {"blur on level", {.blur = boundTo("audio.level")}, true, true, false, true},
        {"blur on phase", {.blur = boundTo("time.phase")}, true, true, true, true},
        {"translateY on level", {.translateY = boundTo("audio.level")}, true, true, false, true},
        {"all constants",
         {.rotate = 1,
          .scale = 2,
          .scaleX = 3,
          .scaleY = 4,
          .translateX = 5,
          .translateY = 6,
          .skewX = 7,
          .skewY = 8,
          .opacity = 0.5,
          .blur = 1},
         true,
         false,
         false,
         false},
    });
}

TEST(PlacementTransformMerge, TheOverlayWinsFieldByFieldAndFalseOverridesTrue) {
    Transform base{.rotate = boundTo("audio.level"), .flipH = true, .anchor = Anchor::center, .zIndex = 2.0};
    Transform overlay{.rotate = 15, .scale = 1.2, .flipH = false};
    Transform merged = base.merging(overlay);
    // A number is replaced whole, so the constant 15 removes the base's binding to audio.level
    // rather than mixing with it. The anchor and zIndex come through from the base because the
    // overlay lacks them.
    EXPECT_EQ(merged, (Transform{.rotate = 15, .scale = 1.2, .flipH = false, .anchor = Anchor::center, .zIndex = 2.0}));
    EXPECT_FALSE(merged.rotate->isBound());
    // An empty transform is neutral on either side of a merge.
    EXPECT_EQ(base.merging(Transform{}), base);
    EXPECT_EQ(Transform{}.merging(overlay), overlay);

    expectResolveRule(base, overlay);
}

}  // namespace
}  // namespace VeltraneKernel
