/*
 * Checks how the audio type is chosen, how the stored setting is read and written, and which texts
 * name a route. The tests run over tables of cases and print the failing input, so a new rule is
 * mostly a new row. JSON goes through the real decoder and writer, which also covers the errors
 * raised for a document that is not an object.
 */
#include "VeltraneModels/Playback/AudioType.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;

// In the first seven rows each source ranked below the winner asks for the other type, so swapping
// two steps of resolve makes a row fail. The last four leave only the media kind to decide.
TEST(AudioTypePolicy, ResolvesRuleThenSettingThenBaselineThenContent) {
    constexpr auto none = std::nullopt;
    constexpr AudioType spoken = AudioType::spoken, music = AudioType::music;
    struct Case {
        std::optional<AudioType> rule;
        AudioTypeDefault setting;
        std::optional<AudioType> baseline;
        MediaKind kind;
        AudioType expected;
    } cases[] = {
        // An ordinary rule beats everything.
        {music, AudioTypeDefault::spoken, spoken, MediaKind::podcast, music},
        {music, AudioTypeDefault::spoken, spoken, MediaKind::audiobook, music},
        {spoken, AudioTypeDefault::music, music, MediaKind::music, spoken},
        // The pinned setting beats a baseline rule and the content.
        {none, AudioTypeDefault::spoken, music, MediaKind::music, spoken},
        {none, AudioTypeDefault::music, spoken, MediaKind::podcast, music},
        // Automatic leaves it to the baseline rule ...
        {none, AudioTypeDefault::automatic, spoken, MediaKind::music, spoken},
        {none, AudioTypeDefault::automatic, music, MediaKind::other, music},
        // ... and then to the content.
        {none, AudioTypeDefault::automatic, none, MediaKind::music, music},
        {none, AudioTypeDefault::automatic, none, MediaKind::podcast, spoken},
        {none, AudioTypeDefault::automatic, none, MediaKind::audiobook, spoken},
        {none, AudioTypeDefault::automatic, none, MediaKind::other, spoken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AudioTypePolicy::resolve(c.rule, c.setting, c.baseline, c.kind), c.expected)
            << "setting " << VeltraneKernel::rawValue(c.setting) << ", kind " << VeltraneKernel::rawValue(c.kind);
    }
}

// The limit itself belongs to the baseline: -1000 is one and -999 is not.
TEST(AudioTypePolicy, BaselineStartsAtMinusOneThousand) {
    struct Case {
        std::int64_t priority;
        bool baseline;
    } cases[] = {{-1000, true}, {-5000, true}, {-999, false}, {0, false}, {1000, false}};
    for (const Case& c : cases) EXPECT_EQ(AudioTypePolicy::isBaseline(c.priority), c.baseline) << c.priority;
}

// The titles describe the effect, not the enumerator, so spoken reads "Pause". Automatic must pin
// nothing, or resolve would never get to the baseline rule.
TEST(AudioTypeDefault, TitlesAndPinnedTypes) {
    struct Case {
        AudioTypeDefault choice;
        std::string_view title;
        std::optional<AudioType> pinned;
    } cases[] = {
        {AudioTypeDefault::automatic, "Automatic", std::nullopt},
        {AudioTypeDefault::spoken, "Pause", AudioType::spoken},
        {AudioTypeDefault::music, "Lower volume", AudioType::music},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(title(c.choice), c.title);
        EXPECT_EQ(pinned(c.choice), c.pinned) << c.title;
    }
}

// An unusable field falls back without an error, while a wrong document fails. "Music" shows that
// the match is case-sensitive, and the extra "other" field that unknown names are ignored.
TEST(AudioTypeSettings, ReadsLenientlyAndFailsOnlyForANonObject) {
    struct Case {
        const char* json;
        AudioTypeDefault expected;
    } cases[] = {
        {R"({"whenOtherAudioPlays":"music"})", AudioTypeDefault::music},
        {R"({"whenOtherAudioPlays":"spoken","other":1})", AudioTypeDefault::spoken},
        {R"({})", AudioTypeDefault::automatic},
        {R"({"whenOtherAudioPlays":null})", AudioTypeDefault::automatic},
        {R"({"whenOtherAudioPlays":3})", AudioTypeDefault::automatic},
        {R"({"whenOtherAudioPlays":"loud"})", AudioTypeDefault::automatic},
        {R"({"whenOtherAudioPlays":"Music"})", AudioTypeDefault::automatic},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JSONDecoder().decode<AudioTypeSettings>(c.json).whenOtherAudioPlays, c.expected) << c.json;
    using K = DecodingError::Kind;
    // A null document is reported as a missing value, unlike an array or a bare text, which have
    // the wrong type.
    struct Failure {
        const char* json;
        K kind;
    } failures[] = {{"[]", K::typeMismatch}, {R"("music")", K::typeMismatch}, {"null", K::valueNotFound}};
    for (const Failure& f : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<AudioTypeSettings>(f.json).kind(), f.kind) << f.json;

    EXPECT_EQ(AudioTypeSettings::defaults().whenOtherAudioPlays, AudioTypeDefault::automatic);
    EXPECT_EQ(AudioTypeSettings::preferenceKey, "audioType");
    // The default is written out in full, not left out of the object.
    EXPECT_EQ(JSONWriter::encodeText(AudioTypeSettings::defaults()), R"({"whenOtherAudioPlays":"automatic"})");
    const AudioTypeSettings pause{AudioTypeDefault::spoken};
    // A value other than the default makes the round trip, because a lost field would read back as
    // automatic and go unnoticed.
    EXPECT_EQ(JSONDecoder().decode<AudioTypeSettings>(JSONWriter::encodeText(pause)), pause);
}

// Each route must survive the trip through its raw text. The rejected texts differ by case, by a
// space at either end, or by being only a beginning, as "car" is of "carplay".
TEST(PlaybackRoute, OnlyExactRawTextsNameARoute) {
    for (PlaybackRoute route : allPlaybackRoutes)
        EXPECT_EQ(VeltraneKernel::fromRawValue<PlaybackRoute>(VeltraneKernel::rawValue(route)), route);
    for (std::string_view text : {"CarPlay", "Bluetooth", " speaker", "usb ", "", "car"})
        EXPECT_EQ(VeltraneKernel::fromRawValue<PlaybackRoute>(text), std::nullopt) << text;
    // The hash of a route is that of its raw text, so renaming a text changes the hash.
    EXPECT_EQ(std::hash<PlaybackRoute>{}(PlaybackRoute::usb), std::hash<std::string_view>{}("usb"));
}

}  // namespace
}  // namespace VeltraneModels
