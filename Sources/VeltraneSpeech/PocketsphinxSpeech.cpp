/*
 * Recognizes speech with PocketSphinx and delivers the words of each utterance as one result. The
 * platform class looks a locale up in the catalogue, reports whether its model is installed and
 * makes an analyzer for it. An analyzer is started, fed mono float audio, then finalized. Feeding
 * converts the samples to 16 bit, passes them through an energy-based pause detector and the
 * decoder, and closes the utterance at a pause or a length limit. Results reach the sink
 * synchronously, inside the call that closed the utterance.
 */
#include "VeltraneSpeech/PocketsphinxSpeech.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace VeltraneSpeech {

namespace {

// Samples handed to the decoder at a time; pauses are noticed at this granularity.
constexpr std::uint32_t feedBlock = 800;
// Utterances end at pauses: 10 ms frames, levels in dB of full scale.
constexpr std::uint32_t vadFrame = 160;
constexpr std::uint32_t minSpeechFrames = 10;   // 0.1 s of speech
constexpr std::uint32_t pauseToEnd = 50;        // 0.5 s of pause
constexpr double speechAboveFloor = 12;
constexpr double speechMinimum = -55;
constexpr double floorRise = 0.002;             // the floor follows louder noise slowly
// Speech without pauses is cut into utterances of at most this many frames (30 s) so the decoder's
// memory stays bounded; an utterance without words is cut at twice that.
constexpr std::uint32_t longestUtterance = 3000;

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// Owns the decoder, which is non-null only between start and finalize. The catalogue entry is held
// by reference and must outlive the analyzer. One utterance is kept open between calls: start
// opens the first, feed replaces it at each cut, and finalize closes the last.
class PocketsphinxAnalyzer : public SpeechAnalyzer {
public:
    PocketsphinxAnalyzer(const ModelCatalogue::Entry& model, bool timeRanges)
        : model_(model), timeRanges_(timeRanges) {}

    ~PocketsphinxAnalyzer() override {
        if (decoder_) ps_free(decoder_);
    }

    void start(ResultSink sink) override {
        if (decoder_) throw PlatformError("the analyzer was already started");
        silenceLibraryLog();
        const std::string hmm = model_.acousticModelPath().string();
        const std::string lm = model_.languageModelPath().string();
        const std::string dict = model_.dictionaryPath().string();
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null",
                                       // Every frame is decoded, so frame numbers are audio time.
                                       "-remove_silence", "no", nullptr);
        if (!config) throw PlatformError("the speech recognizer could not be configured");
        decoder_ = ps_init(config);
        frameRate_ = cmd_ln_int32_r(config, "-frate");
        // The decoder holds its own reference to the configuration, so this one is released
        // whether or not ps_init succeeded, but only after the frame rate has been read.
        cmd_ln_free_r(config);
        if (!decoder_) throw PlatformError("the speech model for " + model_.locale + " could not be loaded");
        if (frameRate_ <= 0) frameRate_ = 100;
        sink_ = std::move(sink);
        beginUtterance();
    }

    void feed(const PCMBuffer& input) override {
        if (!decoder_) throw PlatformError("the analyzer was not started");
        if (input.format.channels != 1 || input.format.sampleRate != PocketsphinxSpeechPlatform::sampleRate) {
            throw PlatformError("audio is not in the analyzer's format");
        }
        samples_.resize(feedBlock);
        // The last block may be short: 2000 frames go in as 800, 800 and 400.
        for (std::uint32_t at = 0; at < input.frameLength; at += feedBlock) {
            const std::uint32_t count = std::min<std::uint32_t>(feedBlock, input.frameLength - at);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Clamping keeps the scaled value within ±32767, so the cast to int16 cannot
                // overflow.
                const float s = std::clamp(input.samples[at + i], -1.0f, 1.0f);
                samples_[i] = static_cast<int16>(std::lrint(s * 32767.0f));
                listen(s);
            }
            if (ps_process_raw(decoder_, samples_.data(), count, FALSE, FALSE) < 0) {
                throw PlatformError("the speech recognizer failed on its input");
            }
            // A pause after speech ends the utterance, once it has words. An utterance that heard
            // no word yet (a noise) goes on.
            const bool paused = speechFrames_ >= minSpeechFrames && pauseFrames_ >= pauseToEnd;
            // hasWords comes last so that the decoder is asked for a hypothesis only when a cut is
            // due. Past 3000 frames the utterance ends at the first block with words; at 6000 it
            // ends regardless, and endUtterance then delivers nothing if no word was found.
            if (((paused || utteranceFrames_ >= longestUtterance) && hasWords()) ||
                utteranceFrames_ >= 2 * longestUtterance) {
                endUtterance();
                beginUtterance();
            }
        }
    }

    void finalizeAndFinishThroughEndOfInput() override {
        if (!decoder_) throw PlatformError("the analyzer was not started");
        // Delivers the words still pending, so it must run before the decoder is freed.
        endUtterance();
        ps_free(decoder_);
        decoder_ = nullptr;
    }

private:
    // Resets only the per-utterance counters. The noise floor and a partly filled energy frame
    // carry over, since the audio continues across the cut.
    void beginUtterance() {
        if (ps_start_utt(decoder_) < 0) throw PlatformError("the speech recognizer could not start an utterance");
        speechFrames_ = 0;
        pauseFrames_ = 0;
        utteranceFrames_ = 0;
    }

    // Energy of 10 ms frames against a tracked noise floor: counts speech frames and the pause since the
    // last one.
    void listen(float sample) {
        energy_ += static_cast<double>(sample) * sample;
        // A frame may span blocks and feed calls; the level is computed once 160 samples have
        // accumulated.
        if (++energySamples_ < vadFrame) return;
        // The small constant keeps the logarithm finite: digital silence gives -120 dB.
        const double level = 10 * std::log10(energy_ / vadFrame + 1e-12);
        energy_ = 0;
        energySamples_ = 0;
        ++utteranceFrames_;
        // The floor drops to a quieter frame at once but climbs slowly. From -60 dB, a -20 dB
        // frame lifts it by 0.002 * 40 to -59.92; the threshold is then -47.92, so the frame
        // counts as speech. Over a floor of -120 the -55 minimum applies instead.
        floor_ = level < floor_ ? level : floor_ + floorRise * (level - floor_);
        if (level > std::max(floor_ + speechAboveFloor, speechMinimum)) {
            ++speechFrames_;
            pauseFrames_ = 0;
        } else {
            ++pauseFrames_;
        }
    }

    bool hasWords() {
        const char* hypothesis = ps_get_hyp(decoder_, nullptr);
        return hypothesis && *hypothesis;
    }

    // Ends the utterance and delivers its words as one result, when it has any.
    void endUtterance() {
        if (ps_end_utt(decoder_) < 0) throw PlatformError("the speech recognizer could not end an utterance");
        RecognizerResult result;
        bool first = true;
        // ps_seg_next frees the iterator when it runs out, so leaving this loop early would
        // require ps_seg_free.
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            const char* token = ps_seg_word(seg);
            auto word = token ? spokenWord(token) : std::nullopt;
            if (!word) continue;
            int startFrame = 0, endFrame = 0;
            ps_seg_frames(seg, &startFrame, &endFrame);
            // The end frame is inclusive, hence the + 1: at 100 frames per second, frames 20 to 49
            // become 0.20 to 0.50 s.
            const TimeRange range{seconds(startFrame), seconds(endFrame + 1)};
            if (first) {
                result.range = range;
                first = false;
            } else {
                // The separating space is a run of its own without a time range, so two words make
                // three runs.
                result.runs.push_back(TextRun{" ", std::nullopt});
            }
            result.range.end = std::max(result.range.end, range.end);
            // Without timeRanges_ the runs carry no times, though the result's overall range is
            // still filled in.
            result.runs.push_back(TextRun{std::move(*word), timeRanges_ ? std::optional(range) : std::nullopt});
        }
        if (!result.runs.empty() && sink_) sink_(result);
    }

    double seconds(int frame) const { return static_cast<double>(frame) / frameRate_; }

    const ModelCatalogue::Entry& model_;
    bool timeRanges_;
    ps_decoder_t* decoder_ = nullptr;
    int frameRate_ = 100;
    std::uint32_t speechFrames_ = 0;
    std::uint32_t pauseFrames_ = 0;
    std::uint32_t utteranceFrames_ = 0;
    double energy_ = 0;
    std::uint32_t energySamples_ = 0;
    // Starts at full scale, so the first measured frame pulls it down to its own level.
    double floor_ = 0;
    ResultSink sink_;
    std::vector<int16> samples_;
};

}  // namespace

// Drops tokens such as "<s>", "[NOISE]" and "++NOISE++", and strips the dictionary's pronunciation
// number.
std::optional<std::string> spokenWord(const std::string& token) {
    if (token.empty() || token.front() == '<' || token.front() == '[' || token.front() == '+') return std::nullopt;
    std::string word = token;
    if (word.back() == ')') {
        const auto open = word.rfind('(');
        // Requires text before the parenthesis and at least one digit inside: "read(2)" becomes
        // "read", while "read()" and "(2)" stay as they are.
        if (open != std::string::npos && open > 0 && open + 2 < word.size() &&
            std::all_of(word.begin() + static_cast<std::ptrdiff_t>(open) + 1, word.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            word.erase(open);
        }
    }
    return word;
}

bool PocketsphinxSpeechPlatform::isAvailable() { return ps_args() != nullptr; }

std::vector<Locale> PocketsphinxSpeechPlatform::supportedLocales() {
    std::vector<Locale> locales;
    for (const auto& entry : catalogue_.entries()) locales.emplace_back(entry.locale);
    return locales;
}

AssetStatus PocketsphinxSpeechPlatform::status(const SpeechTranscriberModule& module) {
    const ModelCatalogue::Entry* entry = catalogue_.find(module.locale.bcp47());
    if (!entry) return AssetStatus::unsupported;
    // A known locale whose files are missing is supported, yet assetInstallationRequest still
    // returns nullptr for it.
    return entry->isInstalled() ? AssetStatus::installed : AssetStatus::supported;
}

std::unique_ptr<AssetInstallationRequest> PocketsphinxSpeechPlatform::assetInstallationRequest(
    const SpeechTranscriberModule&) {
    // Models come only with the system's packages; nothing is downloaded.
    return nullptr;
}

std::unique_ptr<SpeechAnalyzer> PocketsphinxSpeechPlatform::makeAnalyzer(const SpeechTranscriberModule& module) {
    const ModelCatalogue::Entry* entry = catalogue_.find(module.locale.bcp47());
    // Checked again here because the files may have changed since status was asked.
    if (!entry || !entry->isInstalled()) {
        throw PlatformError("no speech model is installed for " + module.locale.bcp47());
    }
    return std::make_unique<PocketsphinxAnalyzer>(
        *entry, module.has(SpeechTranscriberModule::AttributeOption::audioTimeRange));
}

std::optional<AudioFormat> PocketsphinxSpeechPlatform::bestAvailableAudioFormat(const SpeechTranscriberModule&) {
    // The same rate and channel count that feed insists on; other audio must be converted first.
    return AudioFormat{sampleRate, 1};
}

}  // namespace VeltraneSpeech
