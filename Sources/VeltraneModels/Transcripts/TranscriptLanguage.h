#pragma once
// Loose language labels (EN_us, eng, English, iw) to one canonical tag (en-US, en, he), the label
// that applies to an episode, and the best available transcript language for a wanted one.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneModels {

class TranscriptLanguage {
public:
    TranscriptLanguage() = delete;

    enum class Origin { episode, show, device };
    static constexpr auto originTexts = VeltraneKernel::enumTable<Origin>(
        "Origin", {{Origin::episode, "episode"}, {Origin::show, "show"}, {Origin::device, "device"}});
    friend constexpr decltype(originTexts)& rawTextTable(Origin) { return originTexts; }

    struct Resolved {
        std::string tag;
        Origin origin;

        bool operator==(const Resolved&) const = default;
    };

    using Table = std::map<std::string, std::string, std::less<>>;
    // Language names, withdrawn codes, three-letter codes, and each language's default region.
    static const Table& names();
    static const Table& legacy();
    static const Table& iso3();
    static const Table& defaultRegions();
    // Never accepted as a language.
    static bool isReserved(std::string_view language);

    // A canonical tag: a language of two or three lower-case letters, optionally a hyphen and a region
    // of two upper-case letters or three digits; absent when the label cannot be understood.
    static std::optional<std::string> normalize(const std::optional<std::string>& label);
    static std::optional<std::string> baseLanguage(const std::optional<std::string>& label);
    // The first of the three labels that normalizes.
    static std::optional<Resolved> resolve(const std::optional<std::string>& episode,
                                           const std::optional<std::string>& show,
                                           const std::optional<std::string>& device);
    // One element of `available` unchanged: exact tag, else the preferred region, else the default region,
    // else the smallest tag of the same language.
    static std::optional<std::string> match(const std::optional<std::string>& wanted,
                                            const std::vector<std::string>& available,
                                            const std::optional<std::string>& preferredRegion = std::nullopt);
};

inline std::string_view caseName(TranscriptLanguage::Origin origin) {
    return TranscriptLanguage::originTexts.rawValue(origin);
}

}  // namespace VeltraneModels
