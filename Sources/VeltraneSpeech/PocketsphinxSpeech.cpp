#include "VeltraneSpeech/PocketsphinxSpeech.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace VeltraneSpeech {

namespace {

// Samples handed to the decoder at a time; speech ends are noticed at this granularity.
constexpr std::size_t feedBlock = 800;

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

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
                                       dict.c_str(), "-logfn", "/dev/null", nullptr);
        if (!config) throw PlatformError("the speech recognizer could not be configured");
        decoder_ = ps_init(config);
        frameRate_ = cmd_ln_int32_r(config, "-frate");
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
        for (std::uint32_t at = 0; at < input.frameLength; at += feedBlock) {
            const std::uint32_t count = std::min<std::uint32_t>(feedBlock, input.frameLength - at);
            for (std::uint32_t i = 0; i < count; ++i) {
                const float s = std::clamp(input.samples[at + i], -1.0f, 1.0f);
                samples_[i] = static_cast<int16>(std::lrint(s * 32767.0f));
            }
            if (ps_process_raw(decoder_, samples_.data(), count, FALSE, FALSE) < 0) {
                throw PlatformError("the speech recognizer failed on its input");
            }
            const bool inSpeech = ps_get_in_speech(decoder_) != 0;
            if (inSpeech) {
                heardSpeech_ = true;
            } else if (heardSpeech_) {
                endUtterance();
                beginUtterance();
            }
        }
    }

    void finalizeAndFinishThroughEndOfInput() override {
        if (!decoder_) throw PlatformError("the analyzer was not started");
        endUtterance();
        ps_free(decoder_);
        decoder_ = nullptr;
    }

private:
    void beginUtterance() {
        if (ps_start_utt(decoder_) < 0) throw PlatformError("the speech recognizer could not start an utterance");
        heardSpeech_ = false;
    }

    // Ends the utterance and delivers its words as one result, when it has any.
    void endUtterance() {
        if (ps_end_utt(decoder_) < 0) throw PlatformError("the speech recognizer could not end an utterance");
        RecognizerResult result;
        bool first = true;
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            const char* token = ps_seg_word(seg);
            auto word = token ? spokenWord(token) : std::nullopt;
            if (!word) continue;
            int startFrame = 0, endFrame = 0;
            ps_seg_frames(seg, &startFrame, &endFrame);
            const TimeRange range{seconds(startFrame), seconds(endFrame + 1)};
            if (first) {
                result.range = range;
                first = false;
            } else {
                result.runs.push_back(TextRun{" ", std::nullopt});
            }
            result.range.end = std::max(result.range.end, range.end);
            result.runs.push_back(TextRun{std::move(*word), timeRanges_ ? std::optional(range) : std::nullopt});
        }
        if (!result.runs.empty() && sink_) sink_(result);
    }

    double seconds(int frame) const { return static_cast<double>(frame) / frameRate_; }

    const ModelCatalogue::Entry& model_;
    bool timeRanges_;
    ps_decoder_t* decoder_ = nullptr;
    int frameRate_ = 100;
    bool heardSpeech_ = false;
    ResultSink sink_;
    std::vector<int16> samples_;
};

}  // namespace

std::optional<std::string> spokenWord(const std::string& token) {
    if (token.empty() || token.front() == '<' || token.front() == '[' || token.front() == '+') return std::nullopt;
    std::string word = token;
    if (word.back() == ')') {
        const auto open = word.rfind('(');
        if (open != std::string::npos && open > 0 && open + 2 < word.size() &&
            std::all_of(word.begin() + static_cast<std::ptrdiff_t>(open) + 1, word.end() - 1,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            word.erase(open);
        }
    }
    return word;
}

std::vector<Locale> PocketsphinxSpeechPlatform::supportedLocales() {
    std::vector<Locale> locales;
    for (const auto& entry : catalogue_.entries()) locales.emplace_back(entry.locale);
    return locales;
}

AssetStatus PocketsphinxSpeechPlatform::status(const SpeechTranscriberModule& module) {
    const ModelCatalogue::Entry* entry = catalogue_.find(module.locale.bcp47());
    if (!entry) return AssetStatus::unsupported;
    return entry->isInstalled() ? AssetStatus::installed : AssetStatus::supported;
}

std::unique_ptr<AssetInstallationRequest> PocketsphinxSpeechPlatform::assetInstallationRequest(
    const SpeechTranscriberModule&) {
    // Models come only with the system's packages; nothing is downloaded.
    return nullptr;
}

std::unique_ptr<SpeechAnalyzer> PocketsphinxSpeechPlatform::makeAnalyzer(const SpeechTranscriberModule& module) {
    const ModelCatalogue::Entry* entry = catalogue_.find(module.locale.bcp47());
    if (!entry || !entry->isInstalled()) {
        throw PlatformError("no speech model is installed for " + module.locale.bcp47());
    }
    return std::make_unique<PocketsphinxAnalyzer>(
        *entry, module.has(SpeechTranscriberModule::AttributeOption::audioTimeRange));
}

std::optional<AudioFormat> PocketsphinxSpeechPlatform::bestAvailableAudioFormat(const SpeechTranscriberModule&) {
    return AudioFormat{sampleRate, 1};
}

}  // namespace VeltraneSpeech
