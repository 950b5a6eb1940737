#pragma once
// A locale built from an identifier as typed ("en-US", "en_US"), with its BCP-47 form.

#include <string>

namespace VeltraneSpeech {

class Locale {
public:
    explicit Locale(std::string identifier);

    const std::string& identifier() const { return identifier_; }
    // The BCP-47 identifier ("en-US"); "und" when nothing of the identifier is a language.
    const std::string& bcp47() const { return bcp47_; }

    bool operator==(const Locale& other) const { return bcp47_ == other.bcp47_; }

private:
    std::string identifier_;
    std::string bcp47_;
};

}  // namespace VeltraneSpeech
