/*
 * Covers BindableNumber from its JSON form to its value, its need for a clock and its basic
 * construction. Most tests are tables whose rows each isolate one rule, with a label or the input
 * printed on failure. Signals come from MapSignals, a source filled with named values, so each
 * expected number can be worked out by hand. boundTo builds numbers without a range, which the
 * constructor that takes a range cannot do, and so reaches the defaults for absent fields.
 */
#include "VeltraneKernel/Style/BindableNumber.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Curve = BindableNumber::Curve;
using Kind = DecodingError::Kind;
// NaN is unequal to itself, so it appears here only as an input, never as an expected result.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Leaves min, max and the other options absent, so the defaults inside value() and encode() come
// into play.
BindableNumber boundTo(std::string name) {
    BindableNumber n(0);
    n.bind = std::move(name);
    return n;
}

TEST(BindableNumberJSON, NumbersAndBoundObjectsReadAndWriteBack) {
    BindableNumber full("x", 2, 5, Curve::ease, 0.5, true);
    // A third text is given where the written form differs from the one read: defaults filled in,
    // keys put in fixed order, nulls dropped. The "constant" key in the fifth row is ignored on
    // reading and does not come back.
    expectRoundTrips<BindableNumber>({
        {"2", BindableNumber(2)},
        {"-0.25", BindableNumber(-0.25)},
        {R"({"bind":"audio.level"})", BindableNumber("audio.level", 0, 1), R"({"bind":"audio.level","min":0,"max":1})"},
        {R"({"max":3,"invert":false,"bind":"a","min":1})", BindableNumber("a", 1, 3, std::nullopt, std::nullopt, false),
         R"({"bind":"a","min":1,"max":3,"invert":false})"},
        {R"({"bind":"x","min":2,"max":5,"curve":"ease","smoothing":0.5,"invert":true,"constant":9})", full,
         R"({"bind":"x","min":2,"max":5,"curve":"ease","smoothing":0.5,"invert":true})"},
        {R"({"bind":"x","min":null,"max":null,"curve":null,"smoothing":null,"invert":null})", BindableNumber("x", 0, 1),
         R"({"bind":"x","min":0,"max":1})"},
    });
    // Decoded from an object, the constant is the minimum.
    EXPECT_EQ(decoded<BindableNumber>(R"({"bind":"a","min":0.4})").constant, 0.4);
    EXPECT_EQ(decoded<BindableNumber>(R"({"bind":"a"})").constant, 0);
    // A bound number built in code without a range still writes one; its constant is never written.
    BindableNumber noRange = boundTo("y");
    // Set to 7, unlike either default, so it would show in the text if the constant were written
    // or used as min.
    noRange.constant = 7;
    EXPECT_EQ(encoded(noRange), R"({"bind":"y","min":0,"max":1})");
}

TEST(BindableNumberJSON, RefusesWhatIsNeitherANumberNorABindObject) {
    // The last column is the key at which decoding fails. It is empty when the whole value is
    // refused, and also for a missing "bind", which is reported on the enclosing object.
    expectDecodeFailures<BindableNumber>({
        {R"({"min":1})", Kind::keyNotFound, ""},
        {R"({"bind":null})", Kind::valueNotFound, "bind"},
        {R"({"bind":3})", Kind::typeMismatch, "bind"},
        {R"("2")", Kind::typeMismatch, ""},  // a numeral in a string is no number
        {"true", Kind::typeMismatch, ""},
        {"[1]", Kind::typeMismatch, ""},
        {"null", Kind::valueNotFound, ""},
        {R"({"bind":"x","curve":"Ease"})", Kind::dataCorrupted, "curve"},
        {R"({"bind":"x","curve":"easeInOut"})", Kind::dataCorrupted, "curve"},
        {R"({"bind":"x","min":"0"})", Kind::typeMismatch, "min"},
        {R"({"bind":"x","smoothing":true})", Kind::typeMismatch, "smoothing"},
        {R"({"bind":"x","invert":1})", Kind::typeMismatch, "invert"},
    });
}

TEST(BindableNumberValue, FollowsTheSignalThroughRangeCurveInversionAndSmoothing) {
    struct Case {
        const char* what;
        BindableNumber number;
        std::optional<double> signal;  // the value of "s", absent: the source has none
        bool withSource;
        std::optional<double> previous;
        double expected;
    };
    // Takes min and max as optionals, so a row can leave out either end of the range on its own.
    auto bound = [](std::optional<double> min, std::optional<double> max, std::optional<Curve> curve = {},
                    std::optional<double> smoothing = {}, std::optional<bool> invert = {}) {
        BindableNumber n = boundTo("s");
        n.min = min;
        n.max = max;
        n.curve = curve;
        n.smoothing = smoothing;
        n.invert = invert;
        return n;
    };
    // The smoothing rows mostly go from 0 towards 1, so the result equals the share moved in one
    // step: 0.5 for smoothing 0.5, and the floor of 0.01 from 0.995 upwards. Zero, negative and
    // NaN smoothing jump straight to the target. The two ease rows show that inversion comes
    // first: 0.25 gives 0.15625, but inverted to 0.75 it gives 0.84375.
    const Case cases[] = {
        {"unbound ignores source and previous", BindableNumber(3), 0.5, true, 1, 3},
        {"no source gives min", bound(0.3, 0.9, {}, 0.5), 0.5, false, 0, 0.3},
        {"no value gives min", bound(0.3, 0.9, {}, 0.5), std::nullopt, true, 0, 0.3},
        {"no value, absent min gives 0", bound({}, 0.9), std::nullopt, true, {}, 0},
        {"in range", bound({}, {}), 0.4, true, {}, 0.4},
        {"above 1 is 1", bound({}, {}), 1.7, true, {}, 1},
        {"below 0 is 0", bound({}, {}), -0.2, true, {}, 0},
        {"NaN is 0", bound({}, {}), nan, true, {}, 0},
        {"invert then ease", bound({}, {}, Curve::ease, {}, true), 0.25, true, {}, 0.84375},
        {"ease", bound({}, {}, Curve::ease), 0.25, true, {}, 0.15625},
        {"exp", bound({}, {}, Curve::exp), 0.5, true, {}, 0.25},
        {"invert false", bound({}, {}, Curve::exp, {}, false), 0.5, true, {}, 0.25},
        {"reversed range", bound(10, 0, Curve::linear), 0.25, true, {}, 7.5},
        {"range", bound(2, 4), 0.5, true, {}, 3},
        {"smoothing 0.5", bound({}, {}, {}, 0.5), 1, true, 0, 0.5},
        {"smoothing 0.98", bound({}, {}, {}, 0.98), 1, true, 0, 1 - 0.98},
        {"smoothing 0.995", bound({}, {}, {}, 0.995), 1, true, 0, 0.01},
        {"smoothing 1", bound({}, {}, {}, 1), 1, true, 0, 0.01},
        {"smoothing 5", bound({}, {}, {}, 5), 1, true, 0, 0.01},
        {"smoothing 0", bound({}, {}, {}, 0), 1, true, 0, 1},
        {"negative smoothing", bound({}, {}, {}, -1), 1, true, 0, 1},
        {"NaN smoothing", bound({}, {}, {}, nan), 1, true, 0, 1},
        {"no previous", bound({}, {}, {}, 0.5), 1, true, {}, 1},
        {"smoothing from above", bound({}, {}, {}, 0.5), 0, true, 1, 0.5},
    };
    for (const Case& c : cases) {
        // A row without a signal still gets a source holding another name, which tests a missing
        // value separately from a missing source.
        MapSignals source(c.signal ? ValueMap{{"s", *c.signal}} : ValueMap{{"other", 0.5}});
        double got = c.number.value(c.withSource ? &source : nullptr, c.previous);
        // Compared with a few units of rounding allowed, since steps such as 1 - 0.98 are not
        // exact in binary.
        EXPECT_DOUBLE_EQ(got, c.expected) << c.what;
    }
    // Any bind text goes to the source as it is.
    MapSignals custom({{"my.signal", 0.5}});
    // 0.5 mapped onto 0...2 is 1, with no rounding involved.
    EXPECT_EQ(BindableNumber("my.signal", 0, 2).value(&custom), 1);
}

TEST(BindableNumberClock, OnlyBoundNumbersMoveAndThePhaseMovesWhilePaused) {
    // Only the last element can move, so the search has to pass over the absent and the constant
    // ones, and the answer then depends on playing.
    const std::vector<std::optional<BindableNumber>> level{std::nullopt, BindableNumber(1), boundTo("audio.level")};
    // The phase signal gives true in both playing states, unlike the audio level above.
    const std::vector<std::optional<BindableNumber>> phase{std::nullopt, boundTo("time.phase")};
    const std::vector<std::optional<BindableNumber>> constants{BindableNumber(1), std::nullopt};
    const std::vector<std::optional<BindableNumber>> empty;
    struct Case {
        const std::vector<std::optional<BindableNumber>>* numbers;
        bool playing;
        bool expected;
    };
    // The empty list and the list of constants are tried while playing, the state in which a bound
    // number would count.
    for (const Case& c : {Case{&level, false, false}, Case{&level, true, true}, Case{&phase, false, true},
                          Case{&phase, true, true}, Case{&constants, true, false}, Case{&empty, true, false}})
        EXPECT_EQ(BindableNumber::needsClock(*c.numbers, c.playing), c.expected)
            << c.numbers->size() << " numbers, playing " << c.playing;

    EXPECT_TRUE(boundTo("time.phase").changesWhilePaused());
    // The trailing blank makes it another signal: names are compared exactly, without trimming.
    EXPECT_FALSE(boundTo("time.phase ").changesWhilePaused());
    EXPECT_FALSE(BindableNumber(1).changesWhilePaused());
    EXPECT_FALSE(BindableNumber(1).isBound());
    EXPECT_TRUE(boundTo("audio.level").isBound());
}

TEST(BindableNumberBasics, ConstructionEqualityAndSignalDefaults) {
    // An int goes through the integral constructor, which is not explicit and leaves out bool.
    BindableNumber fromInt = 3;
    EXPECT_EQ(fromInt, BindableNumber(3.0));
    // Each optional is tested for presence, so even an invert holding false would fail here.
    EXPECT_FALSE(fromInt.bind || fromInt.min || fromInt.max || fromInt.curve || fromInt.smoothing || fromInt.invert);
    BindableNumber b("audio.peak", 0.2, 0.8);
    EXPECT_EQ(b.constant, 0.2);
    EXPECT_EQ(b.min, 0.2);
    EXPECT_EQ(b.max, 0.8);
    BindableNumber other = b;
    // Changes a single optional field, to show that equality looks beyond the constant and the
    // range.
    other.smoothing = 0.1;
    EXPECT_NE(b, other);

    MapSignals source;
    EXPECT_EQ(source.refreshInterval(), 0.016666666666666666);
    // Nothing is asserted about these two calls; they only have to be callable on this source.
    source.subscribe();
    source.unsubscribe();
    // The first and last names fix both the numbering from 0 and the order of the list.
    EXPECT_EQ(SignalName::audioBands.front(), "audio.band0");
    EXPECT_EQ(SignalName::audioBands.back(), "audio.band4");
}

}  // namespace
}  // namespace VeltraneKernel
