#pragma once
// The small platform layer the transcriber is written against: audio files, PCM buffers and format
// conversion on one side; the speech-to-text module, its asset inventory and the analyzer on the other.
// Linux implementations: FFmpegAudio.h and PocketsphinxSpeech.h. Tests use scripted fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltraneSpeech/Locale.h"

namespace VeltraneSpeech {

// An error of the platform itself, passed on to callers unchanged; what() is its description.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 32-bit float samples, channels interleaved.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channels = 1;

    bool operator==(const AudioFormat&) const = default;
};

struct PCMBuffer {
    AudioFormat format;
    std::uint32_t frameCapacity = 0;
    std::uint32_t frameLength = 0;
    std::vector<float> samples;  // frameCapacity * channels, the first frameLength frames are valid

    // A buffer of the given capacity, or nullptr when it cannot be allocated.
    static std::unique_ptr<PCMBuffer> make(AudioFormat format, std::uint32_t frameCapacity);
};

// A file open for reading, delivering frames in its processing format.
class AudioFile {
public:
    virtual ~AudioFile() = default;
    virtual AudioFormat processingFormat() const = 0;
    virtual std::int64_t length() const = 0;         // frames
    virtual std::int64_t framePosition() const = 0;  // frames
    // Reads up to frameCount frames (at most the buffer's capacity), sets frameLength and advances the
    // position. Throws PlatformError.
    virtual void read(PCMBuffer& into, std::uint32_t frameCount) = 0;
};

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };

class AudioConverter {
public:
    // Asked for input until it answers with no buffer; sets the status it reports.
    using InputBlock = std::function<const PCMBuffer*(ConverterInputStatus& status)>;

    virtual ~AudioConverter() = default;
    // Fills `output` and sets its frameLength. Throws PlatformError on a conversion error.
    virtual void convert(PCMBuffer& output, const InputBlock& input) = 0;
};

class AudioPlatform {
public:
    virtual ~AudioPlatform() = default;
    // Throws PlatformError when the file cannot be opened as audio.
    virtual std::unique_ptr<AudioFile> openForReading(const std::string& path) = 0;
    // nullptr when no converter exists between the two formats.
    virtual std::unique_ptr<AudioConverter> makeConverter(AudioFormat from, AudioFormat to) = 0;
    virtual std::unique_ptr<PCMBuffer> makeBuffer(AudioFormat format, std::uint32_t frameCapacity) {
        return PCMBuffer::make(format, frameCapacity);
    }
};

// Times in seconds; either may be not finite.
struct TimeRange {
    double start = 0;
    double end = 0;
};

// One run of a result's text with the stretch of audio it was heard in, when known.
struct TextRun {
    std::string text;
    std::optional<TimeRange> audioTimeRange;
};

struct RecognizerResult {
    std::vector<TextRun> runs;  // the result's text, run by run
    TimeRange range;            // the audio the result covers

    std::string text() const;   // the characters of every run, attributes dropped
};

enum class AssetStatus { unsupported, supported, downloading, installed };

// Configuration of one speech-to-text module.
struct SpeechTranscriberModule {
    enum class ReportingOption : unsigned { volatileResults = 1, alternativeTranscriptions = 2 };
    enum class AttributeOption : unsigned { audioTimeRange = 1, transcriptionConfidence = 2 };

    Locale locale;
    unsigned transcriptionOptions = 0;
    unsigned reportingOptions = 0;  // empty: only final results are delivered
    unsigned attributeOptions = 0;

    bool has(AttributeOption option) const { return (attributeOptions & static_cast<unsigned>(option)) != 0; }
};

class AssetInstallationRequest {
public:
    virtual ~AssetInstallationRequest() = default;
    // Returns once the model is installed. Throws PlatformError.
    virtual void downloadAndInstall() = 0;
};

// Feeds one module. Final results reach the sink as they are recognized, from within feed and
// finalizeAndFinishThroughEndOfInput, in arrival order.
class SpeechAnalyzer {
public:
    using ResultSink = std::function<void(const RecognizerResult&)>;

    virtual ~SpeechAnalyzer() = default;
    // Each throws PlatformError, which also ends the result sequence.
    virtual void start(ResultSink sink) = 0;
    virtual void feed(const PCMBuffer& input) = 0;
    virtual void finalizeAndFinishThroughEndOfInput() = 0;
};

class SpeechPlatform {
public:
    virtual ~SpeechPlatform() = default;
    // Whether the recognizer can run on this machine at all.
    virtual bool isAvailable() { return true; }
    virtual std::vector<Locale> supportedLocales() = 0;
    virtual AssetStatus status(const SpeechTranscriberModule& module) = 0;
    // nullptr when no installation request can be made. Throws PlatformError.
    virtual std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
        const SpeechTranscriberModule& module) = 0;
    virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechTranscriberModule& module) = 0;
    virtual std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechTranscriberModule& module) = 0;
};

}  // namespace VeltraneSpeech
