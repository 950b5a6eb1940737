/*
 * Lets tests drive code written against AudioPlatform and SpeechPlatform without real audio,
 * codecs or speech models. A test fills in the scripts on FakeAudio and FakeSpeech, and the
 * objects these create play the scripts back while counters and lists record what was asked of
 * them. Audio is modelled by frame counts alone; no samples are produced. Requests and analyzers
 * keep a reference to the FakeSpeech that made them, so it must outlive them, and a scripted
 * download changes what later status queries return.
 */
#pragma once
// Scripted audio and speech platforms for tests.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeltraneSpeech/Platform.h"

namespace VeltraneSpeech::Testing {

// ---- scripted audio -------------------------------------------------------------------------

struct FileScript {
    AudioFormat format{16000, 1};
    std::int64_t length = 0;
    // Counted from zero: 1 lets the first read succeed and fails the second, while -1 matches no
    // read.
    int failOnRead = -1;  // index of the read that throws
};

class FakeFile : public AudioFile {
public:
    explicit FakeFile(FileScript script) : script_(script) {}
    AudioFormat processingFormat() const override { return script_.format; }
    std::int64_t length() const override { return script_.length; }
    std::int64_t framePosition() const override { return position_; }
    void read(PCMBuffer& into, std::uint32_t frameCount) override {
        if (reads_++ == script_.failOnRead) throw PlatformError("disk went away");
        // The smallest of the request, the buffer's capacity and the frames left wins. With 16000
        // frames read in requests of 12000 into a large enough buffer, the reads give 12000, then
        // 4000, then 0 at the end.
        const auto n = static_cast<std::uint32_t>(
            std::min<std::int64_t>({std::int64_t{frameCount}, std::int64_t{into.frameCapacity}, script_.length - position_}));
        into.frameLength = n;
        position_ += n;
    }

private:
    FileScript script_;
    std::int64_t position_ = 0;
    int reads_ = 0;
};

// With none, no converter can be made. With empty and fails, one is made and takes all its input
// before giving no frames or throwing.
enum class Conversion { resample, empty, fails, none };

class FakeConverter : public AudioConverter {
public:
    FakeConverter(AudioFormat from, AudioFormat to, Conversion mode) : from_(from), to_(to), mode_(mode) {}
    void convert(PCMBuffer& output, const InputBlock& input) override {
        std::uint32_t frames = 0;
        ConverterInputStatus status;
        // Input is pulled until the block returns null, whatever the mode, so the caller's block
        // runs to its end before a scripted failure is thrown.
        while (const PCMBuffer* in = input(status)) {
            // Each input buffer is scaled and rounded down by itself, so many small buffers can
            // add up to slightly less than one large one.
            frames += static_cast<std::uint32_t>(in->frameLength * (to_.sampleRate / from_.sampleRate));
        }
        if (mode_ == Conversion::fails) throw PlatformError("converter broke");
        // Frames beyond the output's capacity are dropped without an error, so a caller that asks
        // for too small a buffer gets a short result.
        output.frameLength = mode_ == Conversion::empty ? 0 : std::min(frames, output.frameCapacity);
    }

private:
    AudioFormat from_, to_;
    Conversion mode_;
};

class FakeAudio : public AudioPlatform {
public:
    FileScript file;
    // When set, opening fails for whatever path is given; otherwise each path opens the same
    // scripted file.
    std::optional<std::string> openError;
    Conversion conversion = Conversion::resample;
    std::optional<AudioFormat> refuseBuffersIn;  // buffers in this format cannot be allocated
    // Capacities requested in formats other than the file's own, in order; refused requests are
    // not recorded.
    std::vector<std::uint32_t> conversionCapacities;
    int converters = 0;

    std::unique_ptr<AudioFile> openForReading(const std::string&) override {
        if (openError) throw PlatformError(*openError);
        return std::make_unique<FakeFile>(file);
    }
    std::unique_ptr<AudioConverter> makeConverter(AudioFormat from, AudioFormat to) override {
        // Returns before counting, so converters holds the number actually handed out.
        if (conversion == Conversion::none) return nullptr;
        ++converters;
        return std::make_unique<FakeConverter>(from, to, conversion);
    }
    std::unique_ptr<PCMBuffer> makeBuffer(AudioFormat format, std::uint32_t capacity) override {
        if (refuseBuffersIn && *refuseBuffersIn == format) return nullptr;
        if (format != file.format) conversionCapacities.push_back(capacity);
        // Frame data is never looked at here: keep the buffers small.
        auto buffer = PCMBuffer::make(format, 0);
        // The claimed capacity is larger than the zero frames the buffer was made for. Code given
        // this buffer may set frameLength up to it but must not read or write samples.
        buffer->frameCapacity = capacity;
        return buffer;
    }
};

// ---- scripted speech ------------------------------------------------------------------------

struct SpeechScript {
    bool available = true;
    std::vector<std::string> supported{"en-US"};
    // Keyed by BCP 47 identifier; a locale without an entry is reported as unsupported.
    std::map<std::string, AssetStatus> status{{"en-US", AssetStatus::installed}};
    // none yields no request object, works marks the locale installed, and fails throws during the
    // download.
    enum class Request { none, works, fails } request = Request::none;
    std::optional<AudioFormat> target = AudioFormat{16000, 1};
    std::vector<RecognizerResult> results;  // delivered while finalizing
    bool failFinalize = false;
};

class FakeSpeech : public SpeechPlatform {
public:
    SpeechScript script;
    int statusCalls = 0;
    int downloads = 0;
    std::vector<std::uint32_t> fed;

    bool isAvailable() override { return script.available; }
    std::vector<Locale> supportedLocales() override {
        std::vector<Locale> locales;
        for (const auto& id : script.supported) locales.emplace_back(id);
        return locales;
    }
    AssetStatus status(const SpeechTranscriberModule& module) override {
        ++statusCalls;
        // Each status query also checks how the caller set up its module: word timing must be on
        // and no reporting options chosen.
        EXPECT_TRUE(module.has(SpeechTranscriberModule::AttributeOption::audioTimeRange));
        EXPECT_EQ(module.reportingOptions, 0u);
        auto found = script.status.find(module.locale.bcp47());
        return found == script.status.end() ? AssetStatus::unsupported : found->second;
    }
    // This and makeAnalyzer are defined further down, because the classes they create need
    // FakeSpeech to be complete first.
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const SpeechTranscriberModule& module) override;
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechTranscriberModule&) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechTranscriberModule&) override { return script.target; }
};

class FakeRequest : public AssetInstallationRequest {
public:
    FakeRequest(FakeSpeech& speech, std::string locale) : speech_(speech), locale_(std::move(locale)) {}
    void downloadAndInstall() override {
        // Counted before the scripted failure, so downloads is the number of attempts, not of
        // successes.
        ++speech_.downloads;
        if (speech_.script.request == SpeechScript::Request::fails) throw PlatformError("download failed");
        speech_.script.status[locale_] = AssetStatus::installed;
    }

private:
    FakeSpeech& speech_;
    std::string locale_;
};

class FakeAnalyzer : public SpeechAnalyzer {
public:
    explicit FakeAnalyzer(FakeSpeech& speech) : speech_(speech) {}
    void start(ResultSink sink) override { sink_ = std::move(sink); }
    void feed(const PCMBuffer& input) override { speech_.fed.push_back(input.frameLength); }
    void finalizeAndFinishThroughEndOfInput() override {
        // Results go to the sink within this call, so start must have been called before. A
        // scripted failure is thrown only after all of them were delivered.
        for (const auto& result : speech_.script.results) sink_(result);
        if (speech_.script.failFinalize) throw PlatformError("analyzer failed");
    }

private:
    FakeSpeech& speech_;
    ResultSink sink_;
};

inline std::unique_ptr<AssetInstallationRequest> FakeSpeech::assetInstallationRequest(const SpeechTranscriberModule& module) {
    if (script.request == SpeechScript::Request::none) return nullptr;
    return std::make_unique<FakeRequest>(*this, module.locale.bcp47());
}

inline std::unique_ptr<SpeechAnalyzer> FakeSpeech::makeAnalyzer(const SpeechTranscriberModule&) {
    return std::make_unique<FakeAnalyzer>(*this);
}

inline RecognizerResult result(double start, double end, std::vector<TextRun> runs) {
    return RecognizerResult{std::move(runs), TimeRange{start, end}};
}

// One run spans the whole range, so the text comes back as a single timed word.
inline RecognizerResult said(double start, double end, const std::string& text) {
    return result(start, end, {TextRun{text, TimeRange{start, end}}});
}

}  // namespace VeltraneSpeech::Testing
