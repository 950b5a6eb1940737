/*
 * Turns an audio file into cues sorted by start time. transcribe() first makes sure the model is
 * there, then pulls chunks from a ChunkReader, feeds each to the analyzer and collects cues
 * through the sink it gave to start(). The order matters: the analyzer starts before its first
 * feed, and the cues are judged only after it has been finalized. ChunkReader keeps running
 * totals, so that a file that mostly failed to convert is reported as unreadable and not as
 * silent.
 */
#include "VeltraneSpeech/SpeechAnalyzerTranscriber.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneSpeech {

using VeltraneModels::TranscriptCue;

namespace {

std::string failureMessage(SpeechAnalyzerTranscriber::Failure::Kind kind, const std::string& payload) {
    using Kind = SpeechAnalyzerTranscriber::Failure::Kind;
    switch (kind) {
        case Kind::unreadable:
            return "That audio could not be read: " + payload;
        case Kind::modelUnavailable:
            return "The speech model for " + payload + " is not installed on this device.";
        case Kind::noSpeech:
            // The payload is unused here; leaving the switch for the shared return also gives the
            // function a value on every path.
            break;
    }
    return "No speech was recognised in that audio.";
}

// Converts a frame count to 32 bits by dropping the fraction, so 220500.5 gives 220500. Both
// limits are tested before the cast, because casting a double outside the target's range is
// undefined behaviour.
std::uint32_t truncatedFrameCount(double frames) {
    // Written as a negated comparison so that NaN gives 0 as well as zero and negative counts.
    if (!(frames > 0)) return 0;
    if (frames >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(frames);
}

// Truncates first because "%.0f" alone rounds: 60.7 would print as 61 instead of 60.
std::string wholeSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", std::trunc(seconds));
    return text;
}

// Reads the file one chunk of at most ten seconds at a time and converts each chunk on its own to the
// analyzer's format, so no more than one chunk is held at once.
class ChunkReader {
public:
    // Opening errors become an unreadable Failure here, so callers see the same kind of error as
    // for a failed conversion.
    ChunkReader(AudioPlatform& audio, const std::string& path, std::optional<AudioFormat> target)
        : audio_(audio), target_(target) {
        try {
            file_ = audio.openForReading(path);
        } catch (const PlatformError& error) {
            throw SpeechAnalyzerTranscriber::Failure::unreadable(error.what());
        }
        source_ = file_->processingFormat();
        chunk_ = SpeechAnalyzerTranscriber::chunkFrames(source_.sampleRate);
        duration_ = static_cast<double>(file_->length()) / source_.sampleRate;
        // Rounds the division up so a short last chunk counts, and skips it when the chunk size is
        // 0. For 25 s at 44100 Hz, (1102500 + 440999) / 441000 gives 3.
        if (chunk_ > 0 && file_->length() > 0) {
            expected_ = (file_->length() + chunk_ - 1) / chunk_;
        }
    }

    double duration() const { return duration_; }
    // The number of chunks the file's length gives.
    std::int64_t expectedChunks() const { return expected_; }

    // The next chunk with at least one frame, or nullptr at the end of the file.
    std::unique_ptr<PCMBuffer> next() {
        // Loops because a chunk may convert to no frames at all; such a chunk is skipped and the
        // next one is read.
        while (!finished_ && file_->framePosition() < file_->length()) {
            auto read = audio_.makeBuffer(source_, chunk_);
            if (!read) throw SpeechAnalyzerTranscriber::Failure::unreadable("could not allocate a read buffer");
            // A PlatformError from reading is not caught, so it reaches the caller of transcribe()
            // unchanged, unlike errors from opening or converting.
            file_->read(*read, chunk_);
            // An empty read ends the file even when the position is still short of the stated
            // length; otherwise the loop could go on forever.
            if (read->frameLength == 0) break;
            // Without a target format the chunk goes out as read and decoded_ stays 0, which is
            // why checkDecodedDuration() skips that case.
            if (!target_) return read;
            auto converted = convert(*read);
            if (converted->frameLength > 0) {
                // Counted in seconds at the target rate, so the total can be compared with
                // duration_ whatever the two sample rates are.
                decoded_ += static_cast<double>(converted->frameLength) / target_->sampleRate;
                return converted;
            }
        }
        finished_ = true;
        return nullptr;
    }

    // After the last chunk: fails when converting lost more than a tenth of the file.
    void checkDecodedDuration() const {
        // A file of length 0 has nothing to compare, so it goes on to be reported as having no
        // speech.
        if (!target_ || !(duration_ > 0)) return;
        // For a 60.7 s file the limit is 54.63 s, so 20 s of decoded audio fails.
        if (decoded_ < 0.9 * duration_) {
            throw SpeechAnalyzerTranscriber::Failure::unreadable("decoded only " + wholeSeconds(decoded_) +
                                                                 "s of a " + wholeSeconds(duration_) + "s file");
        }
    }

private:
    std::unique_ptr<PCMBuffer> convert(const PCMBuffer& chunk) {
        // A fresh converter per chunk: each chunk is converted and flushed on its own.
        auto converter = audio_.makeConverter(source_, *target_);
        if (!converter) throw SpeechAnalyzerTranscriber::Failure::unreadable("no converter to the analyzer's format");
        const std::uint32_t capacity =
            SpeechAnalyzerTranscriber::conversionCapacity(chunk.frameLength, source_.sampleRate, target_->sampleRate);
        auto output = audio_.makeBuffer(*target_, capacity);
        if (!output) throw SpeechAnalyzerTranscriber::Failure::unreadable("could not allocate a conversion buffer");
        bool handedOver = false;
        try {
            // The converter asks for input through this callback. It gets the whole chunk once,
            // then end of stream, which makes it flush what it still holds. The chunk is passed by
            // pointer and stays alive because convert() runs within next().
            converter->convert(*output, [&](ConverterInputStatus& status) -> const PCMBuffer* {
                if (handedOver) {
                    status = ConverterInputStatus::endOfStream;
                    return nullptr;
                }
                handedOver = true;
                status = ConverterInputStatus::haveData;
                return &chunk;
            });
        } catch (const PlatformError& error) {
            throw SpeechAnalyzerTranscriber::Failure::unreadable(error.what());
        }
        return output;
    }

    AudioPlatform& audio_;
    std::optional<AudioFormat> target_;
    std::unique_ptr<AudioFile> file_;
    AudioFormat source_;
    std::uint32_t chunk_ = 0;
    double duration_ = 0;
    std::int64_t expected_ = 0;
    double decoded_ = 0;
    bool finished_ = false;
};

}  // namespace

// The message is built from the members and not the parameters, since payload has been moved from
// by then. This relies on kind_ and payload_ being declared before message_.
SpeechAnalyzerTranscriber::Failure::Failure(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), message_(failureMessage(kind_, payload_)) {}

SpeechTranscriberModule SpeechAnalyzerTranscriber::module(const Locale& locale) {
    SpeechTranscriberModule module{locale};
    // cue() takes the word timings from these ranges; runs without them give no words.
    module.attributeOptions = static_cast<unsigned>(SpeechTranscriberModule::AttributeOption::audioTimeRange);
    return module;
}

std::uint32_t SpeechAnalyzerTranscriber::chunkFrames(double sampleRate) {
    return truncatedFrameCount(sampleRate * 10);
}

std::uint32_t SpeechAnalyzerTranscriber::conversionCapacity(std::uint32_t frames, double sourceRate,
                                                            double targetRate) {
    const double ratio = targetRate / sourceRate;
    // Adds 1024 frames of headroom to the scaled count: 441000 frames from 44100 to 16000 Hz give
    // 160000 + 1024 = 161024. The sum is made in 64 bits so that it cannot wrap before it is
    // capped.
    const std::uint64_t capacity = std::uint64_t{truncatedFrameCount(static_cast<double>(frames) * ratio)} + 1024;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
}

bool SpeechAnalyzerTranscriber::isInstalled(const Locale& locale, Platform platform) {
    const std::string& wanted = locale.bcp47();
    const std::vector<Locale> supported = platform.speech.supportedLocales();
    // Compares BCP-47 forms, so "en_US" matches a supported "en-US".
    const bool isSupported = std::any_of(supported.begin(), supported.end(),
                                         [&](const Locale& each) { return each.bcp47() == wanted; });
    if (!isSupported) return false;
    return platform.speech.status(module(locale)) == AssetStatus::installed;
}

void SpeechAnalyzerTranscriber::installModel(const Locale& locale, const std::function<void()>& onStart,
                                             Platform platform) {
    const SpeechTranscriberModule transcriber = module(locale);
    if (platform.speech.status(transcriber) == AssetStatus::installed) return;
    // Runs before the request is made, so the callback also fires when no request turns out to be
    // possible.
    if (onStart) onStart();
    auto request = platform.speech.assetInstallationRequest(transcriber);
    if (!request) throw Failure::modelUnavailable(locale.bcp47());
    request->downloadAndInstall();
}

std::optional<TranscriptCue> SpeechAnalyzerTranscriber::cue(const RecognizerResult& result) {
    std::string text(VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(result.text()));
    if (text.empty()) return std::nullopt;
    const double start = result.range.start;
    const double end = result.range.end;
    // The negated comparison rejects an end equal to the start as well as an earlier one.
    if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return std::nullopt;

    std::vector<TranscriptCue::Word> words;
    for (const TextRun& run : result.runs) {
        if (!run.audioTimeRange) continue;
        std::string word(VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(run.text));
        if (word.empty()) continue;
        const double ws = run.audioTimeRange->start;
        const double we = run.audioTimeRange->end;
        if (!std::isfinite(ws) || !std::isfinite(we)) continue;
        // A run whose end lies before its start is kept with zero length: 1.5 to 1 becomes 1.5 to
        // 1.5.
        words.push_back({std::move(word), ws, std::max(ws, we)});
    }
    TranscriptCue cue{start, end, std::move(text), std::nullopt, std::nullopt};
    // Words stay absent, not an empty list, when no run had usable text and times.
    if (!words.empty()) cue.words = std::move(words);
    return cue;
}

SpeechAnalyzerTranscriber::Result SpeechAnalyzerTranscriber::transcribe(const std::string& path, const Locale& locale,
                                                                        const Progress& progress, Platform platform) {
    const SpeechTranscriberModule transcriber = module(locale);
    // Comes before the file is opened, so a missing model is reported even when the path is bad
    // too.
    installModel(locale, {}, platform);
    std::unique_ptr<SpeechAnalyzer> analyzer = platform.speech.makeAnalyzer(transcriber);
    const std::optional<AudioFormat> target = platform.speech.bestAvailableAudioFormat(transcriber);

    ChunkReader reader(platform.audio, path, target);
    std::vector<TranscriptCue> cues;
    bool started = false;
    std::int64_t handedOver = 0;
    // At least 1, since progress divides by it.
    const auto expected = static_cast<double>(std::max<std::int64_t>(reader.expectedChunks(), 1));

    // Chunks go to the analyzer as they are decoded; results arrive in order through the sink.
    while (auto chunk = reader.next()) {
        // Started on the first chunk only, so a file that yields none never starts the analyzer;
        // the flag later tells that case apart.
        if (!started) {
            analyzer->start([&cues](const RecognizerResult& result) {
                if (auto made = cue(result)) cues.push_back(std::move(*made));
            });
            started = true;
        }
        analyzer->feed(*chunk);
        ++handedOver;
        // Stops at 0.95 to leave the rest for finalizing. Three expected chunks give about 0.317,
        // 0.633 and 0.95, and chunks beyond the expected number stay at 0.95.
        if (progress) progress(std::min(static_cast<double>(handedOver), expected) / expected * 0.95);
    }
    // Must come before the noSpeech check: when every chunk converts to nothing, the analyzer
    // never started, but the cause is the audio.
    reader.checkDecodedDuration();
    if (!started) throw Failure::noSpeech();

    // Results may still arrive during this call, so cues is not checked or sorted before it
    // returns.
    analyzer->finalizeAndFinishThroughEndOfInput();
    if (progress) progress(1.0);
    if (cues.empty()) throw Failure::noSpeech();

    // Stable, so cues with the same start keep the order in which they arrived.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const TranscriptCue& a, const TranscriptCue& b) { return a.startTime < b.startTime; });
    return Result{std::move(cues), reader.duration(), locale.bcp47()};
}

}  // namespace VeltraneSpeech
