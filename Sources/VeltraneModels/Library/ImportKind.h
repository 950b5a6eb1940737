#pragma once
// The kind of an imported file (podcast, music, audiobook, or not yet sorted) with the container
// show that holds each kind, and the kind proposed for a new import from facts read from the file.
// Stored and written as raw text; JSON with another text fails. Pure; safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Library/MediaKind.h"

namespace VeltraneModels {

enum class ImportKind { podcast, music, audiobook, unsorted };

inline constexpr auto importKindTexts =
    VeltraneKernel::enumTable<ImportKind>("ImportKind", {{ImportKind::podcast, "podcast"},
                                                         {ImportKind::music, "music"},
                                                         {ImportKind::audiobook, "audiobook"},
                                                         {ImportKind::unsorted, "unsorted"}});
constexpr decltype(importKindTexts)& rawTextTable(ImportKind) { return importKindTexts; }
inline constexpr auto allImportKinds = importKindTexts.cases();

// "import.myfiles", "import.music", "import.audiobooks", "import.unsorted".
std::string_view containerShowID(ImportKind kind);
// podcast, music, audiobook; none for unsorted.
std::optional<MediaKind> mediaKind(ImportKind kind);
// podcast, music and audiobook map to their own kind, other to podcast.
ImportKind importKind(MediaKind kind);
// The kind whose container show identifier equals the text exactly (letter case included).
std::optional<ImportKind> owningImportKind(std::string_view showID);
bool isImportContainer(std::string_view showID);

namespace ImportKindSuggestion {

inline constexpr double musicMaxSeconds = 900;
inline constexpr double podcastMinSeconds = 1200;

struct Facts {
    std::string fileExtension;
    std::optional<std::string> genre{};
    std::optional<std::string> album{};
    std::optional<double> durationSeconds{};
    std::optional<std::string> folderName{};  // of the folder the file came from

    bool operator==(const Facts&) const = default;
};

// The first rule that decides: an "m4b" extension or a genre holding "audiobook" gives audiobook;
// an album with a duration under musicMaxSeconds gives music; a folder named music, audiobook(s) or
// podcast(s) gives that kind; no album and a duration over podcastMinSeconds gives podcast;
// otherwise `last`, with unsorted read as podcast. Never unsorted.
ImportKind suggest(const Facts& facts, ImportKind last);

}  // namespace ImportKindSuggestion

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::ImportKind> {
    std::size_t operator()(VeltraneModels::ImportKind kind) const noexcept {
        return std::hash<std::string_view>{}(VeltraneModels::importKindTexts.rawValue(kind));
    }
};
