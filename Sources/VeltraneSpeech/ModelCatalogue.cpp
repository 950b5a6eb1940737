/*
 * Maps exact locale identifiers to model files on disk and checks on every request whether those
 * files are present.
 */
#include "VeltraneSpeech/ModelCatalogue.h"

#include <system_error>

#ifndef VELTRANE_POCKETSPHINX_MODELDIR
#define VELTRANE_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace VeltraneSpeech {

// Of the acoustic model only mdef is looked at. The error_code overloads make a path that cannot
// be examined count as absent instead of throwing.
bool ModelCatalogue::Entry::isInstalled() const {
    std::error_code error;
    return std::filesystem::is_regular_file(acousticModelPath() / "mdef", error) &&
           std::filesystem::is_regular_file(languageModelPath(), error) &&
           std::filesystem::is_regular_file(dictionaryPath(), error);
}

const ModelCatalogue& ModelCatalogue::packaged() {
    static const ModelCatalogue catalogue({
        Entry{"en-US", std::filesystem::path(VELTRANE_POCKETSPHINX_MODELDIR) / "en-us", "en-us", "en-us.lm.bin",
              "cmudict-en-us.dict"},
    });
    return catalogue;
}

// With duplicate locales the first entry wins. The pointer refers into entries_, so it must not
// outlive the catalogue.
const ModelCatalogue::Entry* ModelCatalogue::find(const std::string& bcp47) const {
    for (const Entry& entry : entries_) {
        if (entry.locale == bcp47) return &entry;
    }
    return nullptr;
}

}  // namespace VeltraneSpeech
