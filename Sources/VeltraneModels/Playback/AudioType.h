#pragma once
// Whether an episode plays as spoken audio (pauses when other audio starts) or as music (lowers its
// volume), chosen from an ordinary rule, the person's setting, a baseline rule and the media kind;
// and the kinds of audio output the player can be routed to.

#include <cstdint>
#include <optional>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/Library/MediaKind.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

enum class AudioType { spoken, music };
inline constexpr auto audioTypeTexts =
    VeltraneKernel::enumTable<AudioType>("AudioType", {{AudioType::spoken, "spoken"}, {AudioType::music, "music"}});
constexpr decltype(audioTypeTexts)& rawTextTable(AudioType) { return audioTypeTexts; }
inline constexpr auto allAudioTypes = audioTypeTexts.cases();

// The person's choice of what happens when other audio plays.
enum class AudioTypeDefault { automatic, spoken, music };
inline constexpr auto audioTypeDefaultTexts = VeltraneKernel::enumTable<AudioTypeDefault>(
    "AudioTypeDefault",
    {{AudioTypeDefault::automatic, "automatic"}, {AudioTypeDefault::spoken, "spoken"}, {AudioTypeDefault::music, "music"}});
constexpr decltype(audioTypeDefaultTexts)& rawTextTable(AudioTypeDefault) { return audioTypeDefaultTexts; }
inline constexpr auto allAudioTypeDefaults = audioTypeDefaultTexts.cases();

// "Automatic", "Pause", "Lower volume" (fixed English, not looked up).
std::string_view title(AudioTypeDefault choice);
// The type the choice forces; none for automatic.
constexpr std::optional<AudioType> pinned(AudioTypeDefault choice) {
    switch (choice) {
        case AudioTypeDefault::spoken: return AudioType::spoken;
        case AudioTypeDefault::music: return AudioType::music;
        case AudioTypeDefault::automatic: break;
    }
    return std::nullopt;
}

struct AudioTypeSettings {
    static constexpr std::string_view preferenceKey = "audioType";

    AudioTypeDefault whenOtherAudioPlays = AudioTypeDefault::automatic;

    // automatic.
    static constexpr AudioTypeSettings defaults() { return {}; }

    bool operator==(const AudioTypeSettings&) const = default;

    // Lenient: "whenOtherAudioPlays" missing, null, not text or naming no choice reads as automatic;
    // only a value that is not an object fails (type mismatch).
    static AudioTypeSettings decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// The audio output in use. A raw text names a route only when it matches exactly.
enum class PlaybackRoute { carplay, bluetooth, airplay, headphones, speaker, usb, other };
inline constexpr auto playbackRouteTexts = VeltraneKernel::enumTable<PlaybackRoute>(
    "PlaybackRoute", {{PlaybackRoute::carplay, "carplay"},
                      {PlaybackRoute::bluetooth, "bluetooth"},
                      {PlaybackRoute::airplay, "airplay"},
                      {PlaybackRoute::headphones, "headphones"},
                      {PlaybackRoute::speaker, "speaker"},
                      {PlaybackRoute::usb, "usb"},
                      {PlaybackRoute::other, "other"}});
constexpr decltype(playbackRouteTexts)& rawTextTable(PlaybackRoute) { return playbackRouteTexts; }
inline constexpr auto allPlaybackRoutes = playbackRouteTexts.cases();

namespace AudioTypePolicy {

// The priority that baseline rules carry; every priority at or below it is a baseline's.
inline constexpr std::int64_t baselinePriority = -1000;

constexpr bool isBaseline(std::int64_t priority) { return priority <= baselinePriority; }
// music for music, spoken for every other kind.
constexpr AudioType contentDefault(MediaKind kind) {
    return kind == MediaKind::music ? AudioType::music : AudioType::spoken;
}
// First of: the rule's choice, the type the setting pins, the baseline rule's choice, the content
// default of the kind.
constexpr AudioType resolve(std::optional<AudioType> ruleChoice, AudioTypeDefault setting,
                            std::optional<AudioType> baselineChoice, MediaKind mediaKind) {
    if (ruleChoice) return *ruleChoice;
    if (auto forced = pinned(setting)) return *forced;
    if (baselineChoice) return *baselineChoice;
    return contentDefault(mediaKind);
}

}  // namespace AudioTypePolicy

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::AudioType> : VeltraneModels::RawTextHash<VeltraneModels::AudioType> {};
template <>
struct std::hash<VeltraneModels::AudioTypeDefault> : VeltraneModels::RawTextHash<VeltraneModels::AudioTypeDefault> {};
template <>
struct std::hash<VeltraneModels::PlaybackRoute> : VeltraneModels::RawTextHash<VeltraneModels::PlaybackRoute> {};
