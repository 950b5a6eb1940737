#pragma once
// The speech platform over pocketsphinx: supported locales and "installed" come from the model
// catalogue; nothing can be downloaded, so no installation request is ever made.

#include "VeltraneSpeech/ModelCatalogue.h"
#include "VeltraneSpeech/Platform.h"

namespace VeltraneSpeech {

class PocketsphinxSpeechPlatform : public SpeechPlatform {
public:
    // Audio the recognizer takes: 16 kHz mono.
    static constexpr double sampleRate = 16000;

    explicit PocketsphinxSpeechPlatform(const ModelCatalogue& catalogue) : catalogue_(catalogue) {}

    // The recognizer library answers with its configuration table.
    bool isAvailable() override;
    std::vector<Locale> supportedLocales() override;
    AssetStatus status(const SpeechTranscriberModule& module) override;
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const SpeechTranscriberModule& module) override;
    // Throws PlatformError when the locale has no installed model.
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const SpeechTranscriberModule& module) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const SpeechTranscriberModule& module) override;

private:
    const ModelCatalogue& catalogue_;
};

// A recognized token that is no word: sentence marks, silence and fillers ("<s>", "<sil>", "[NOISE]",
// "++UH++"); otherwise the word without its pronunciation variant ("the(2)" gives "the").
std::optional<std::string> spokenWord(const std::string& token);

}  // namespace VeltraneSpeech
