/*
 * Maps import kinds to container shows and media kinds, and proposes a kind for a new file. The
 * container lookups all rest on containerShowID, so an identifier is written in one place only;
 * suggest runs its rules from top to bottom and returns at the first that decides.
 */
#include "VeltraneModels/Library/ImportKind.h"

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

using VeltraneKernel::Unicode::lowercased;
using VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines;

std::string_view containerShowID(ImportKind kind) {
    switch (kind) {
        case ImportKind::podcast: return "import.myfiles";
        case ImportKind::music: return "import.music";
        case ImportKind::audiobook: return "import.audiobooks";
        case ImportKind::unsorted: return "import.unsorted";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::optional<MediaKind> mediaKind(ImportKind kind) {
    switch (kind) {
        case ImportKind::podcast: return MediaKind::podcast;
        case ImportKind::music: return MediaKind::music;
        case ImportKind::audiobook: return MediaKind::audiobook;
        case ImportKind::unsorted: return std::nullopt;
    }
    return std::nullopt;
}

ImportKind importKind(MediaKind kind) {
    switch (kind) {
        case MediaKind::music: return ImportKind::music;
        case MediaKind::audiobook: return ImportKind::audiobook;
        case MediaKind::podcast:
        // One way only: mediaKind turns the result back into podcast, not other.
        case MediaKind::other: return ImportKind::podcast;
    }
    return ImportKind::podcast;
}

std::optional<ImportKind> owningImportKind(std::string_view showID) {
    for (ImportKind kind : allImportKinds)
        if (containerShowID(kind) == showID) return kind;
    return std::nullopt;
}

bool isImportContainer(std::string_view showID) { return owningImportKind(showID).has_value(); }

namespace ImportKindSuggestion {

ImportKind suggest(const Facts& facts, ImportKind last) {
    if (lowercased(facts.fileExtension) == "m4b") return ImportKind::audiobook;
    if (facts.genre && lowercased(*facts.genre).find("audiobook") != std::string::npos) return ImportKind::audiobook;
    // An album of white space only counts as none, here and in the podcast rule below.
    const bool hasAlbum = facts.album && !trimmingWhitespaceAndNewlines(*facts.album).empty();
    // Strictly under: 899 s gives music, 900 s goes on to the folder.
    if (hasAlbum && facts.durationSeconds && *facts.durationSeconds < musicMaxSeconds) return ImportKind::music;
    if (facts.folderName) {
        // The whole trimmed name has to match, unlike the genre, where "audiobook" may stand
        // anywhere.
        const std::string folder = lowercased(trimmingWhitespaceAndNewlines(*facts.folderName));
        if (folder == "music") return ImportKind::music;
        if (folder == "audiobooks" || folder == "audiobook") return ImportKind::audiobook;
        if (folder == "podcasts" || folder == "podcast") return ImportKind::podcast;
    }
    // An album of 5000 s skips this rule, and a file of 1000 s without one fits neither duration
    // rule; both end at `last`.
    if (!hasAlbum && facts.durationSeconds && *facts.durationSeconds > podcastMinSeconds) return ImportKind::podcast;
    return last == ImportKind::unsorted ? ImportKind::podcast : last;
}

}  // namespace ImportKindSuggestion

}  // namespace VeltraneModels
