#pragma once
// Remote-control commands as the activity log records them (which command, from where, with what
// outcome, what it is taken to mean), a detector of telling patterns in a stream of commands, the
// folding of repeated control rows, the limits of the control part of the log, and the symbol shown
// for an activity row. The detector and the coalescer are one caller's mutable values (no lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Activity/ActivityEvent.h"
#include "VeltraneModels/Activity/RuleTraceCoalescer.h"
#include "VeltraneModels/Playback/PlaybackValues.h"

namespace VeltraneModels {

enum class ControlCommand {
    play,
    pause,
    togglePlayPause,
    stop,
    nextTrack,
    previousTrack,
    skipForward,
    skipBackward,
    seekForwardBegin,
    seekForwardEnd,
    seekBackwardBegin,
    seekBackwardEnd,
    changePlaybackPosition,
    changePlaybackRate,
    changeRepeatMode,
    changeShuffleMode,
    rating,
    like,
    dislike,
    bookmark,
    enableLanguageOption,
    disableLanguageOption,
};
inline constexpr auto controlCommandTexts = VeltraneKernel::enumTable<ControlCommand>(
    "ControlCommand", {
                          {ControlCommand::play, "play"},
                          {ControlCommand::pause, "pause"},
                          {ControlCommand::togglePlayPause, "togglePlayPause"},
                          {ControlCommand::stop, "stop"},
                          {ControlCommand::nextTrack, "nextTrack"},
                          {ControlCommand::previousTrack, "previousTrack"},
                          {ControlCommand::skipForward, "skipForward"},
                          {ControlCommand::skipBackward, "skipBackward"},
                          {ControlCommand::seekForwardBegin, "seekForwardBegin"},
                          {ControlCommand::seekForwardEnd, "seekForwardEnd"},
                          {ControlCommand::seekBackwardBegin, "seekBackwardBegin"},
                          {ControlCommand::seekBackwardEnd, "seekBackwardEnd"},
                          {ControlCommand::changePlaybackPosition, "changePlaybackPosition"},
                          {ControlCommand::changePlaybackRate, "changePlaybackRate"},
                          {ControlCommand::changeRepeatMode, "changeRepeatMode"},
                          {ControlCommand::changeShuffleMode, "changeShuffleMode"},
                          {ControlCommand::rating, "rating"},
                          {ControlCommand::like, "like"},
                          {ControlCommand::dislike, "dislike"},
                          {ControlCommand::bookmark, "bookmark"},
                          {ControlCommand::enableLanguageOption, "enableLanguageOption"},
                          {ControlCommand::disableLanguageOption, "disableLanguageOption"},
                      });
constexpr decltype(controlCommandTexts)& rawTextTable(ControlCommand) { return controlCommandTexts; }
inline constexpr auto allControlCommands = controlCommandTexts.cases();

// The toggle resolved by the player state (pause while playing, play while not); every other
// command as it is.
constexpr ControlCommand effective(ControlCommand command, bool isPlaying) {
    if (command != ControlCommand::togglePlayPause) return command;
    return isPlaying ? ControlCommand::pause : ControlCommand::play;
}

enum class ControlSource { carplay, lockScreen, headphones, bluetooth, watch, siri, unknown };
inline constexpr auto controlSourceTexts = VeltraneKernel::enumTable<ControlSource>(
    "ControlSource", {{ControlSource::carplay, "carplay"},
                      {ControlSource::lockScreen, "lockScreen"},
                      {ControlSource::headphones, "headphones"},
                      {ControlSource::bluetooth, "bluetooth"},
                      {ControlSource::watch, "watch"},
                      {ControlSource::siri, "siri"},
                      {ControlSource::unknown, "unknown"}});
constexpr decltype(controlSourceTexts)& rawTextTable(ControlSource) { return controlSourceTexts; }
inline constexpr auto allControlSources = controlSourceTexts.cases();

// The source a route's raw text suggests: the car, Bluetooth and headphones as themselves, the
// speaker and AirPlay as the lock screen, any other text as unknown.
ControlSource inferredControlSource(std::string_view route);

enum class ControlStatus { success, noSuchContent, noActionableNowPlayingItem, deviceNotFound, commandFailed };
inline constexpr auto controlStatusTexts = VeltraneKernel::enumTable<ControlStatus>(
    "ControlStatus", {{ControlStatus::success, "success"},
                      {ControlStatus::noSuchContent, "noSuchContent"},
                      {ControlStatus::noActionableNowPlayingItem, "noActionableNowPlayingItem"},
                      {ControlStatus::deviceNotFound, "deviceNotFound"},
                      {ControlStatus::commandFailed, "commandFailed"}});
constexpr decltype(controlStatusTexts)& rawTextTable(ControlStatus) { return controlStatusTexts; }
inline constexpr auto allControlStatuses = controlStatusTexts.cases();

enum class ControlInference { none, pausePlayBurst, playWhilePlaying, pauseWhilePaused, doublePress };
inline constexpr auto controlInferenceTexts = VeltraneKernel::enumTable<ControlInference>(
    "ControlInference", {{ControlInference::none, "none"},
                         {ControlInference::pausePlayBurst, "pausePlayBurst"},
                         {ControlInference::playWhilePlaying, "playWhilePlaying"},
                         {ControlInference::pauseWhilePaused, "pauseWhilePaused"},
                         {ControlInference::doublePress, "doublePress"}});
constexpr decltype(controlInferenceTexts)& rawTextTable(ControlInference) { return controlInferenceTexts; }
inline constexpr auto allControlInferences = controlInferenceTexts.cases();

// Extra buttons of the CarPlay now-playing screen. Read strictly: a text naming no button fails.
enum class CarPlayControlButton { rate, skipSegment, star, upNext, albumArtist };
inline constexpr auto carPlayControlButtonTexts = VeltraneKernel::enumTable<CarPlayControlButton>(
    "CarPlayControlButton", {{CarPlayControlButton::rate, "rate"},
                             {CarPlayControlButton::skipSegment, "skipSegment"},
                             {CarPlayControlButton::star, "star"},
                             {CarPlayControlButton::upNext, "upNext"},
                             {CarPlayControlButton::albumArtist, "albumArtist"}});
constexpr decltype(carPlayControlButtonTexts)& rawTextTable(CarPlayControlButton) { return carPlayControlButtonTexts; }
inline constexpr auto allCarPlayControlButtons = carPlayControlButtonTexts.cases();

// Raw-text JSON whose reading maps a text naming no case to `fallback` (another JSON type still fails).
template <VeltraneKernel::RawTextEnum E, E fallback>
struct FallbackRawTextCoding {
    static E decode(const VeltraneKernel::JSONNode& node) { return rawTextTable(E{}).decode(node, fallback); }
    static void encode(E value, VeltraneKernel::JSONWriter& writer) { rawTextTable(value).encode(value, writer); }
};

// Recognises a pause quickly followed by play, a double press and a command repeated.
class ControlBurstDetector {
public:
    static constexpr double pausePlayWindow = 2;
    static constexpr double doublePressWindow = 0.4;
    static constexpr double repeatWindow = 2;

    struct Observation {
        ControlInference inferred;
        std::int64_t repeatCount;  // the same command in a row, each within the repeat window
        bool operator==(const Observation&) const = default;
    };
    // The previous command as received, as resolved, and when.
    struct Last {
        ControlCommand command;
        ControlCommand effective;
        double at;
        bool operator==(const Last&) const = default;
    };

    ControlBurstDetector() = default;

    // `isPlaying` is the player state before the command. In this order, the command is a pause
    // while paused, a play while playing, the previous command again within 0.4 s (a double press),
    // a play within 2 s of a pause (a burst), or nothing telling.
    Observation observe(ControlCommand command, double at, bool isPlaying);

    const std::optional<Last>& last() const { return last_; }
    std::int64_t run() const { return run_; }

private:
    std::optional<Last> last_;
    std::int64_t run_ = 0;
};

// Folds a control row into the last one written when it says the same (equal fingerprints) within
// `window` seconds of that row's latest fold, in either direction; the time moves with every fold.
class ControlActivityCoalescer {
public:
    explicit ControlActivityCoalescer(double window) : rows_(window, 1) {}

    double window() const { return rows_.window(); }

    // A repeat of the last row (its id and the new count; the caller updates that row), or new
    // (nothing changes).
    RuleTraceCoalescer::Admission admit(std::string_view fingerprint, VeltraneKernel::Date at) {
        return rows_.admit(fingerprint, at);
    }
    // The row just written becomes the last one, at count 1.
    void registerEntry(std::string_view fingerprint, std::string entryID, VeltraneKernel::Date at) {
        rows_.registerEntry(fingerprint, std::move(entryID), at);
    }

private:
    RuleTraceCoalescer rows_;  // remembers one fingerprint: the last registered
};

// What the control part of the activity log keeps at most.
struct ControlActivityLimits {
    static constexpr std::int64_t maxRows = 300;
    static constexpr double maxAge = 604800;  // seconds (7 days)
};

// The symbol image of an activity row: "car.fill" for a control row whose facts name CarPlay as the
// source ("control.source" is "carplay", or a key begins with "carplay."); otherwise its kind's.
std::string_view symbol(const ActivityEvent& event);

}  // namespace VeltraneModels

template <>
struct VeltraneKernel::JSONCoding<VeltraneModels::ControlCommand>
    : VeltraneModels::FallbackRawTextCoding<VeltraneModels::ControlCommand, VeltraneModels::ControlCommand::play> {};
template <>
struct VeltraneKernel::JSONCoding<VeltraneModels::ControlSource>
    : VeltraneModels::FallbackRawTextCoding<VeltraneModels::ControlSource, VeltraneModels::ControlSource::unknown> {};
template <>
struct VeltraneKernel::JSONCoding<VeltraneModels::ControlStatus>
    : VeltraneModels::FallbackRawTextCoding<VeltraneModels::ControlStatus,
                                            VeltraneModels::ControlStatus::commandFailed> {};
template <>
struct VeltraneKernel::JSONCoding<VeltraneModels::ControlInference>
    : VeltraneModels::FallbackRawTextCoding<VeltraneModels::ControlInference, VeltraneModels::ControlInference::none> {
};

template <>
struct std::hash<VeltraneModels::ControlCommand> : VeltraneModels::RawTextHash<VeltraneModels::ControlCommand> {};
template <>
struct std::hash<VeltraneModels::ControlSource> : VeltraneModels::RawTextHash<VeltraneModels::ControlSource> {};
template <>
struct std::hash<VeltraneModels::ControlStatus> : VeltraneModels::RawTextHash<VeltraneModels::ControlStatus> {};
template <>
struct std::hash<VeltraneModels::ControlInference> : VeltraneModels::RawTextHash<VeltraneModels::ControlInference> {};
template <>
struct std::hash<VeltraneModels::CarPlayControlButton>
    : VeltraneModels::RawTextHash<VeltraneModels::CarPlayControlButton> {};
