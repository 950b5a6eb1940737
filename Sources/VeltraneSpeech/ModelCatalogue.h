#pragma once
// The recognizer models this machine can serve: an exact BCP-47 locale to the directory of its
// packaged model. Model paths come only from here, never from a locale's text.

#include <filesystem>
#include <string>
#include <vector>

namespace VeltraneSpeech {

class ModelCatalogue {
public:
    struct Entry {
        std::string locale;                  // exact BCP-47 identifier, e.g. "en-US"
        std::filesystem::path directory;     // the model's root
        std::string acousticModel;           // below the root
        std::string languageModel;
        std::string dictionary;

        std::filesystem::path acousticModelPath() const { return directory / acousticModel; }
        std::filesystem::path languageModelPath() const { return directory / languageModel; }
        std::filesystem::path dictionaryPath() const { return directory / dictionary; }
        // Every file of the model is present.
        bool isInstalled() const;
    };

    explicit ModelCatalogue(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    // The models Debian packages for pocketsphinx.
    static const ModelCatalogue& packaged();

    const std::vector<Entry>& entries() const { return entries_; }
    // The entry whose locale equals the identifier exactly, or nullptr.
    const Entry* find(const std::string& bcp47) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace VeltraneSpeech
