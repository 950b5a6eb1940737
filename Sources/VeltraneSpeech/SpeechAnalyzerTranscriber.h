#pragma once
// The kit's wrapper over the on-device speech recognizer: is a locale's model installed, install it,
// and turn an audio file into timed cues with word timings. No state lives between calls.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltraneModels/Transcripts/TranscriptCue.h"
#include "VeltraneSpeech/Locale.h"
#include "VeltraneSpeech/Platform.h"

namespace VeltraneSpeech {

class SpeechAnalyzerTranscriber {
public:
    SpeechAnalyzerTranscriber() = delete;

    class Failure : public std::exception {
    public:
        enum class Kind { unreadable, modelUnavailable, noSpeech };

        static Failure unreadable(std::string detail) { return Failure(Kind::unreadable, std::move(detail)); }
        static Failure modelUnavailable(std::string bcp47) { return Failure(Kind::modelUnavailable, std::move(bcp47)); }
        static Failure noSpeech() { return Failure(Kind::noSpeech, {}); }

        Kind kind() const { return kind_; }
        const std::string& payload() const { return payload_; }
        const std::string& message() const { return message_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        Failure(Kind kind, std::string payload);
        Kind kind_;
        std::string payload_;
        std::string message_;
    };

    struct Result {
        std::vector<VeltraneModels::TranscriptCue> cues;
        double audioDuration = 0;  // seconds
        std::string locale;        // BCP-47
    };

    // The platform the operations run on; `system()` is the recognizer and audio reader of this machine.
    struct Platform {
        SpeechPlatform& speech;
        AudioPlatform& audio;

        static Platform system();
    };

    using Progress = std::function<void(double)>;

    // True when the locale is supported and its model is installed. Never fails.
    static bool isInstalled(const Locale& locale, Platform platform = Platform::system());

    // Installs the locale's model when it is missing; onStart is called once before installing.
    // Throws Failure (modelUnavailable) or PlatformError.
    static void installModel(const Locale& locale, const std::function<void()>& onStart = {},
                             Platform platform = Platform::system());

    // Throws Failure or PlatformError. `progress` gets values in 0..1, non-decreasing, ending with 1.0.
    static Result transcribe(const std::string& path, const Locale& locale, const Progress& progress = {},
                             Platform platform = Platform::system());

    // The module configuration used everywhere: no transcription or reporting options (final
    // results only) and audio time ranges on every run.
    static SpeechTranscriberModule module(const Locale& locale);

    // One cue from one recognizer result, or absent when it has no text or no valid time range.
    static std::optional<VeltraneModels::TranscriptCue> cue(const RecognizerResult& result);

    // Frames read per chunk at a sample rate: rate x 10, truncated.
    static std::uint32_t chunkFrames(double sampleRate);
    // Capacity of a chunk's conversion buffer.
    static std::uint32_t conversionCapacity(std::uint32_t frames, double sourceRate, double targetRate);
};

}  // namespace VeltraneSpeech
