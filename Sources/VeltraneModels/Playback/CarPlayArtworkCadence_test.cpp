/*
 * Checks how the car picture's update cadence is chosen, clamped, stored and applied. Most tests
 * walk a table of literal inputs and results, so a changed constant or formula shows up as failing
 * rows. The decision table asks shouldPublish and retryDelay about the same inputs, which keeps
 * the two answers in step. Creation clamps the seconds, while decoding a cadence does not, and
 * several tests rest on that difference.
 */
#include "VeltraneModels/Playback/CarPlayArtworkCadence.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

namespace Policy = CarPlayArtworkCadencePolicy;
using Frame = Policy::Frame;
using Mode = CarPlayArtworkUpdates;
using Choice = CarPlayArtworkUpdatesDefault;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

// Both non-finite values are used because they fail differently: infinity can be ordered against a
// limit, while NaN compares false with every number and slips past a plain range check.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// With 900 s the formula gives 60 × log2(900 / 300 + 1) = 60 × 2 = 120. With 100 s it gives about
// 25, which the lower limit raises to 60.
TEST(CarPlayArtworkCadencePolicy, SmartFloorGrowsWithTheLogOfTheLength) {
    struct Case {
        double duration;
        double floor;
    } cases[] = {
        {300, 60}, {900, 120}, {1800, 168.44}, {3600, 222.03}, {100, 60},
        // Unusable durations count as an hour.
        {0, 222.03}, {-5, 222.03}, {inf, 222.03}, {nan, 222.03},
    };
    // A NaN result would fail too, since its difference from the expected floor is not within the
    // tolerance.
    for (const Case& c : cases) EXPECT_NEAR(Policy::smartFloor(c.duration), c.floor, 0.01) << c.duration;
}

// After 180 s the step is 0.01 × log2(180 / 60 + 1) = 0.02, and after 420 s it is 0.03. At 0 s the
// logarithm is 0, so the lower limit of 0.01 holds; a negative time is first raised to 0 and ends
// the same way.
TEST(CarPlayArtworkCadencePolicy, SmartThresholdGrowsWithTheLogOfTheTime) {
    struct Case {
        double seconds;
        double threshold;
    } cases[] = {
        {60, 0.01}, {180, 0.02}, {420, 0.03}, {300, 0.02585}, {0, 0.01}, {-60, 0.01}, {inf, 0.01}, {nan, 0.01},
    };
    for (const Case& c : cases) EXPECT_NEAR(Policy::smartThreshold(c.seconds), c.threshold, 0.0001) << c.seconds;
}

TEST(CarPlayArtworkCadencePolicy, PublishesOrRetriesPerMode) {
    const CarPlayArtworkCadence interval30(Mode::interval, 30);
    const CarPlayArtworkCadence chapters(Mode::chapters, 60);
    const CarPlayArtworkCadence never(Mode::never, 60);
    const CarPlayArtworkCadence smart = CarPlayArtworkCadence::smart();
    // The frames differ from this one in chosen fields, so a row shows which change matters: the
    // fraction alone, the fraction with the chapter or with the detail, or the chapter alone.
    const Frame start{0.5, "c1", "detail"};
    const Frame moved{0.51, "c1", "detail"};
    const Frame nextChapter{0.51, "c2", "detail"};
    const Frame newDetail{0.52, "c1", "other detail"};
    const Frame noChapter{0.5, std::nullopt, "detail"};
    // Stands for "no timed retry": waiting by itself would not make the frame publishable.
    const std::optional<double> noRetry;
    // The retry is checked for published rows as well, where it is the 0.5 s minimum or none. In
    // smart mode on an hour-long episode, a move from 0.3 to 0.5 in 10 s is a seek, as playback
    // explains only 10 / 3600, about 0.003. It needs just the 5 s event floor, so at 4 s the wait
    // is 1. A plain move waits for the 222.03 s floor: 222.03 - 10 = 212.03. Past that floor, at
    // 300 s, the step needed is about 0.0259, so 0.02 is turned down and 0.03 passes.
    struct Case {
        const char* name;
        // A reference, so the cadences above must be declared before the table and outlive it.
        const CarPlayArtworkCadence& cadence;
        Frame last, next;
        double since, duration, rate;
        bool publish;
        std::optional<double> retry;
    } cases[] = {
        {"interval: early", interval30, start, moved, 29, 3600, 1, false, 1},
        {"interval: due", interval30, start, moved, 30, 3600, 1, true, 0.5},
        {"interval: late", interval30, start, moved, 40, 3600, 1, true, 0.5},
        {"interval: identical", interval30, start, start, 100, 3600, 1, false, noRetry},
        {"chapters: change too soon", chapters, start, nextChapter, 3, 3600, 1, false, 2},
        {"chapters: change", chapters, start, nextChapter, 5, 3600, 1, true, 0.5},
        {"chapters: chapter dropped", chapters, start, noChapter, 6, 3600, 1, true, 0.5},
        {"chapters: same chapter", chapters, start, moved, 3, 3600, 1, false, noRetry},
        {"chapters: identical", chapters, start, start, 100, 3600, 1, false, noRetry},
        {"never", never, start, nextChapter, 1000, 3600, 1, false, noRetry},
        {"never: identical", never, start, start, 1000, 3600, 1, false, noRetry},
        {"smart: identical", smart, start, start, 1000, 3600, 1, false, noRetry},
        {"smart: seek of 0.2 in 10 s", smart, {0.3}, {0.5}, 10, 3600, 1, true, 0.5},
        {"smart: seek too soon", smart, {0.3}, {0.5}, 4, 3600, 1, false, 1},
        {"smart: playing 0.003 in 10 s", smart, {0.3}, {0.303}, 10, 3600, 1, false, 212.03},
        {"smart: progress under the threshold", smart, {0.3}, {0.32}, 300, 3600, 1, false, noRetry},
        {"smart: ... unless the detail changed", smart, {0.3, "c1", "a"}, {0.32, "c1", "b"}, 300, 3600, 1, true,
         noRetry},
        {"smart: progress over the threshold", smart, {0.3}, {0.33}, 300, 3600, 1, true, noRetry},
        {"smart: chapter change after 2 s", smart, start, nextChapter, 2, 3600, 1, false, 3},
        {"smart: chapter change after 5 s", smart, start, nextChapter, 5, 3600, 1, true, 0.5},
        {"smart: detail before the floor", smart, start, newDetail, 100, 3600, 1, false, 122.03},
        {"smart: just before the floor", smart, start, newDetail, 221.8, 3600, 1, false, 0.5},
        // Unusable durations count as an hour, unusable rates as 0.
        {"smart: duration 0", smart, {0.3}, {0.303}, 10, 0, 1, false, 212.03},
        {"smart: negative duration", smart, {0.3}, {0.303}, 10, -1, 1, false, 212.03},
        {"smart: infinite duration", smart, {0.3}, {0.303}, 10, inf, 1, false, 212.03},
        {"smart: playback explains the move", smart, {0}, {0.1}, 10, 100, 1, false, 50},
        {"smart: negative rate explains nothing", smart, {0}, {0.1}, 10, 100, -1, true, 0.5},
        {"smart: infinite rate explains nothing", smart, {0.3}, {0.303}, 10, 3600, inf, false, 212.03},
        // A NaN time explains no move and passes no floor; the fraction change alone then decides.
        {"smart: a NaN time", smart, {0}, {0.1}, nan, 100, 1, true, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Policy::shouldPublish(c.cadence, c.last, c.next, c.since, c.duration, c.rate), c.publish) << c.name;
        const auto retry = Policy::retryDelay(c.cadence, c.last, c.next, c.since, c.duration, c.rate);
        // Stops the test when one side has a delay and the other has none, so the expected value
        // read below is known to exist. Rows after the failing one are then not run.
        ASSERT_EQ(retry.has_value(), c.retry.has_value()) << c.name;
        if (retry) {
            EXPECT_NEAR(*retry, *c.retry, 0.01) << c.name;
        }
    }
}

TEST(CarPlayArtworkCadencePolicy, ResolvesRuleThenSettingThenBaseline) {
    // Decoding keeps the 5 s that the constructor would raise to 10. Finding 5 in the result
    // therefore proves that resolve hands on a rule's or baseline's choice untouched.
    const auto unclamped = JSONDecoder().decode<CarPlayArtworkCadence>(R"({"mode":"interval","seconds":5})");
    const CarPlayArtworkCadence chapters(Mode::chapters, 60);
    // The rows drop one source at a time: the rule beats a pinned setting, a pinned setting beats
    // the baseline, an automatic setting lets the baseline through, and with nothing left the
    // fallback decides.
    struct Case {
        std::optional<CarPlayArtworkCadence> rule;
        CarPlayArtworkSettings setting;
        std::optional<CarPlayArtworkCadence> baseline;
        CarPlayArtworkCadence expected;
    } cases[] = {
        {unclamped, {Choice::never, 60}, chapters, unclamped},
        {std::nullopt, {Choice::interval, 45}, unclamped, {Mode::interval, 45}},
        {std::nullopt, {Choice::never, 60}, unclamped, {Mode::never, 60}},
        {std::nullopt, CarPlayArtworkSettings::defaults(), unclamped, unclamped},
        {std::nullopt, CarPlayArtworkSettings::defaults(), std::nullopt, Policy::fallback()},
    };
    for (const Case& c : cases) {
        // Mode and seconds are compared apart, so a failure tells which of them is wrong.
        const auto got = Policy::resolve(c.rule, c.setting, c.baseline);
        EXPECT_EQ(got.mode, c.expected.mode);
        EXPECT_EQ(got.seconds, c.expected.seconds);
    }
    EXPECT_EQ(Policy::fallback(), (CarPlayArtworkCadence{Mode::smart, 60}));

    // Fields set past the clamp are clamped again when pinned.
    CarPlayArtworkSettings raw{Choice::interval, 60};
    raw.seconds = 1;
    EXPECT_EQ(raw.pinned(), (CarPlayArtworkCadence{Mode::interval, 10}));
    // Automatic pins nothing, which is what lets resolve go on to the baseline.
    EXPECT_EQ(CarPlayArtworkSettings::defaults().pinned(), std::nullopt);
}

// Clamping applies in whatever mode: smart with 7200 becomes 3600. Negative infinity gives 60 and
// not the lower limit of 10, because a value that is not finite is replaced before the range is
// applied. Mode texts must match exactly, so "Interval" yields no cadence.
TEST(CarPlayArtworkCadence, CreationClampsTheInterval) {
    struct Case {
        std::optional<std::string_view> raw;
        std::optional<double> seconds;
        std::optional<CarPlayArtworkCadence> expected;
    } cases[] = {
        {"interval", 5, CarPlayArtworkCadence{Mode::interval, 10}},
        {"interval", std::nullopt, CarPlayArtworkCadence{Mode::interval, 60}},
        {"smart", 7200, CarPlayArtworkCadence{Mode::smart, 3600}},
        {"chapters", nan, CarPlayArtworkCadence{Mode::chapters, 60}},
        {"never", -inf, CarPlayArtworkCadence{Mode::never, 60}},
        {"sometimes", 60, std::nullopt},
        {"Interval", 60, std::nullopt},
        {std::nullopt, 60, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CarPlayArtworkCadence::fromRaw(c.raw, c.seconds), c.expected) << c.raw.value_or("(absent)");
    EXPECT_EQ(CarPlayArtworkCadence(Mode::interval, inf).seconds, 60);
    EXPECT_EQ(CarPlayArtworkSettings(Choice::interval, 3).seconds, 10);
}

TEST(CarPlayArtworkCadence, JSONIsStrictAndNotClamped) {
    EXPECT_EQ(JSONWriter::encodeText(CarPlayArtworkCadence::smart()), R"({"mode":"smart","seconds":60})");
    // 7200 is over the upper limit of 3600 and is still read as written.
    EXPECT_EQ(JSONDecoder().decode<CarPlayArtworkCadence>(R"({"mode":"never","seconds":7200})").seconds, 7200);
    using K = VeltraneKernel::DecodingError::Kind;
    // The last argument is the path of the failure. A bad value is reported at its own key, a
    // missing key at the object that lacks it, here the root with an empty path.
    VeltraneKernel::expectDecodeFailure<CarPlayArtworkCadence>(R"({"mode":"sometimes","seconds":5})", K::dataCorrupted,
                                                               "mode");
    VeltraneKernel::expectDecodeFailure<CarPlayArtworkCadence>(R"({"mode":"smart"})", K::keyNotFound, "");
    VeltraneKernel::expectDecodeFailure<CarPlayArtworkCadence>(R"({"mode":"smart","seconds":"60"})", K::typeMismatch,
                                                               "seconds");
}

// The two fields fall back independently: an unknown choice does not discard good seconds, nor the
// reverse. A number in quotes is not parsed, so "30" reads as 60 and not 30.
TEST(CarPlayArtworkSettings, ReadsLenientlyThenClamps) {
    struct Case {
        const char* json;
        Choice updates;
        double seconds;
    } cases[] = {
        {R"({"updates":"sometimes","seconds":"30"})", Choice::automatic, 60},
        {R"({"updates":"interval","seconds":7200})", Choice::interval, 3600},
        {R"({"updates":"chapters","seconds":5})", Choice::chapters, 10},
        {R"({"updates":"never"})", Choice::never, 60},
        {R"({"updates":null,"seconds":null})", Choice::automatic, 60},
        {R"({"updates":4,"seconds":true})", Choice::automatic, 60},
        {R"({})", Choice::automatic, 60},
    };
    for (const Case& c : cases) {
        const auto settings = JSONDecoder().decode<CarPlayArtworkSettings>(c.json);
        EXPECT_EQ(settings.updates, c.updates) << c.json;
        EXPECT_EQ(settings.seconds, c.seconds) << c.json;
    }
    // Leniency ends at the outer value: an array is an error and does not turn into the defaults.
    EXPECT_EQ(VeltraneKernel::decodeFailure<CarPlayArtworkSettings>("[1]").kind(),
              VeltraneKernel::DecodingError::Kind::typeMismatch);

    // The key and the JSON are compared as literal text, so renaming either one breaks this test
    // instead of silently orphaning stored settings.
    EXPECT_EQ(CarPlayArtworkSettings::preferenceKey, "carPlayArtworkUpdates");
    EXPECT_EQ(JSONWriter::encodeText(CarPlayArtworkSettings::defaults()), R"({"updates":"automatic","seconds":60})");
    // 90 lies inside the allowed range, so the clamp on reading leaves it alone and the round trip
    // can be exact.
    const CarPlayArtworkSettings timer{Choice::interval, 90};
    EXPECT_EQ(JSONDecoder().decode<CarPlayArtworkSettings>(JSONWriter::encodeText(timer)), timer);
}

// Lists the five choices by hand; a choice added to the enum needs its own row here to be covered.
TEST(CarPlayArtworkUpdatesDefault, TitlesAndPinnedModes) {
    struct Case {
        Choice choice;
        std::string_view title;
        std::optional<Mode> mode;
    } cases[] = {
        {Choice::automatic, "Automatic", std::nullopt}, {Choice::smart, "Smart", Mode::smart},
        {Choice::chapters, "Chapter changes only", Mode::chapters}, {Choice::never, "Never", Mode::never},
        {Choice::interval, "On a timer", Mode::interval},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title(c.choice), c.title);
        EXPECT_EQ(pinned(c.choice), c.mode) << c.title;
    }
}

}  // namespace
}  // namespace VeltraneModels
