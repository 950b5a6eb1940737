/*
 * Checks the resume decision, the settings with their JSON form, and the fixed texts for each
 * mode. The decision table passes its limits straight to the policy, while the settings tests
 * separate two ways in: construction raises a bad limit to 0, decoding keeps the number it reads.
 */
#include "VeltraneModels/Playback/InterruptionResume.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using Mode = InterruptionResumeMode;
using InterruptionResumePolicy::shouldResume;

TEST(InterruptionResumePolicy, ResumesPerMode) {
    // An interruption whose length is not known; `always` still resumes after it, `shortOnly` does
    // not, even for an answered call.
    constexpr std::optional<double> unmeasured;
    // Rows come in pairs on either side of a limit: 20 resumes and 20.5 does not, unless the call
    // was answered, which moves the edge to 600. With a limit of 900 both kinds of interruption
    // share the edge at 900.
    struct Case {
        Mode mode;
        double maxSeconds;
        bool systemSaysResume, wasPlaying;
        std::optional<double> elapsed;
        bool answeredCall;
        bool expected;
    } cases[] = {
        // The platform and the previous state gate every mode.
        {Mode::always, 20, false, true, 1, false, false},
        {Mode::always, 20, true, false, 1, false, false},
        {Mode::shortOnly, 20, false, true, 1, true, false},
        {Mode::always, 20, true, true, unmeasured, false, true},
        {Mode::always, 20, true, true, 5000, false, true},
        {Mode::never, 20, true, true, 0, true, false},
        // Brief interruptions, inclusive.
        {Mode::shortOnly, 20, true, true, 20, false, true},
        {Mode::shortOnly, 20, true, true, 20.5, false, false},
        {Mode::shortOnly, 20, true, true, 20.5, true, true},
        {Mode::shortOnly, 20, true, true, 600, true, true},
        {Mode::shortOnly, 20, true, true, 600.5, true, false},
        {Mode::shortOnly, 20, true, true, unmeasured, true, false},
        // A longer limit also lengthens the answered-call limit.
        {Mode::shortOnly, 900, true, true, 850, true, true},
        {Mode::shortOnly, 900, true, true, 900.5, true, false},
        {Mode::shortOnly, 900, true, true, 850, false, true},
        // A limit of 0: only an interruption of no length, or an answered call up to 600 s.
        {Mode::shortOnly, 0, true, true, 0, false, true},
        {Mode::shortOnly, 0, true, true, 0.1, false, false},
        {Mode::shortOnly, 0, true, true, 600, true, true},
    };
    for (const Case& c : cases) {
        // An unmeasured length prints as -1, since an empty optional has no number to show.
        EXPECT_EQ(shouldResume(c.mode, c.maxSeconds, c.systemSaysResume, c.wasPlaying, c.elapsed, c.answeredCall),
                  c.expected)
            << VeltraneKernel::rawValue(c.mode) << " max " << c.maxSeconds << " elapsed " << c.elapsed.value_or(-1)
            << " answered " << c.answeredCall;
    }
}

// NaN becomes 0 because it fails the `>= 0` test like a negative number does. A NaN that got
// through would fail here too, as it equals nothing.
TEST(InterruptionResumeSettings, CreationRaisesTheLimitToZero) {
    struct Case {
        double maxSeconds;
        double expected;
    } cases[] = {{-5, 0}, {0, 0}, {30, 30}, {std::numeric_limits<double>::quiet_NaN(), 0},
                 {-std::numeric_limits<double>::infinity(), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(InterruptionResumeSettings(Mode::shortOnly, c.maxSeconds).maxSeconds, c.expected) << c.maxSeconds;
    EXPECT_EQ(InterruptionResumeSettings::defaults(), InterruptionResumeSettings(Mode::shortOnly, 20));
    // Settings are stored under this key, so a changed text would leave saved ones unfound.
    EXPECT_EQ(InterruptionResumeSettings::preferenceKey, "interruptionResume");
}

TEST(InterruptionResumeSettings, JSONIsStrictAndNotClamped) {
    using VeltraneKernel::JSONDecoder;
    using K = VeltraneKernel::DecodingError::Kind;
    // Compares the whole text, which fixes the key order and a whole number written without a
    // fraction.
    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(InterruptionResumeSettings::defaults()),
              R"({"mode":"shortOnly","maxSeconds":20})");
    const auto stored = JSONDecoder().decode<InterruptionResumeSettings>(R"({"mode":"never","maxSeconds":-5})");
    EXPECT_EQ(stored.mode, Mode::never);
    EXPECT_EQ(stored.maxSeconds, -5);
    // The last argument is the path of the failure: a bad value is reported at its own key, while
    // a missing key is reported at the object that lacks it, here the root. The string "20" is not
    // converted to a number.
    VeltraneKernel::expectDecodeFailure<InterruptionResumeSettings>(R"({"mode":"sometimes","maxSeconds":20})",
                                                                    K::dataCorrupted, "mode");
    VeltraneKernel::expectDecodeFailure<InterruptionResumeSettings>(R"({"maxSeconds":20})", K::keyNotFound, "");
    VeltraneKernel::expectDecodeFailure<InterruptionResumeSettings>(R"({"mode":"always","maxSeconds":"20"})",
                                                                    K::typeMismatch, "maxSeconds");
}

TEST(InterruptionResumeMode, FixedTitlesAndSubtitlesWithEmDashes) {
    // The UTF-8 bytes of U+2014, spelled out so that the search does not depend on how this source
    // is encoded.
    constexpr std::string_view emDash = "\xE2\x80\x94";
    struct Case {
        Mode mode;
        std::string_view title;
        std::string_view subtitleStart;
        int emDashes;
    } cases[] = {
        {Mode::shortOnly, "Only if brief", "Resumes after a short interruption ", 2},
        {Mode::always, "Always", "Resumes whenever iOS allows it", 1},
        {Mode::never, "Never", "Never resumes automatically.", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title(c.mode), c.title);
        const std::string_view text = subtitle(c.mode);
        EXPECT_TRUE(text.starts_with(c.subtitleStart)) << text;
        int dashes = 0;
        // Stepping on by one byte cannot count a dash twice, because its second and third bytes
        // never equal its first.
        for (auto at = text.find(emDash); at != std::string_view::npos; at = text.find(emDash, at + 1)) ++dashes;
        EXPECT_EQ(dashes, c.emDashes) << text;
        // A spaced hyphen would mean a dash was typed in its plain form.
        EXPECT_EQ(text.find(" - "), std::string_view::npos) << text;
    }
}

}  // namespace
}  // namespace VeltraneModels
