/*
 * Tests the kind tables in both directions and the order of the suggestion rules. The first test
 * takes each kind through its raw text, container, media kind, JSON and hash, then tries texts
 * that must not match. The second runs suggest on rows of facts placed around the limits and the
 * points where one rule gives way to the next.
 */
#include "VeltraneModels/Library/ImportKind.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

// The raw text as a JSON string.
std::string quoted(std::string_view raw) { return std::string("\"").append(raw).append("\""); }

using ImportKindSuggestion::Facts;
using K = ImportKind;

// The rows cover all four kinds, so the lookups are checked as inverses: the container found for a
// kind must lead back to that kind, and the JSON text must both decode to it and be written from
// it.
TEST(ImportKind, ContainersAndMediaKinds) {
    struct Case {
        ImportKind kind;
        const char* raw;
        const char* container;
        std::optional<MediaKind> media;
    } cases[] = {
        {K::podcast, "podcast", "import.myfiles", MediaKind::podcast},
        {K::music, "music", "import.music", MediaKind::music},
        {K::audiobook, "audiobook", "import.audiobooks", MediaKind::audiobook},
        {K::unsorted, "unsorted", "import.unsorted", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VeltraneKernel::rawValue(c.kind), c.raw);
        EXPECT_EQ(containerShowID(c.kind), c.container);
        EXPECT_EQ(mediaKind(c.kind), c.media);
        EXPECT_EQ(owningImportKind(c.container), c.kind);
        EXPECT_TRUE(isImportContainer(c.container));
        EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<ImportKind>(quoted(c.raw)), c.kind);
        EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(c.kind), quoted(c.raw));
        // The hash is that of the raw text, not of the enumerator's number.
        EXPECT_EQ(std::hash<ImportKind>{}(c.kind), std::hash<std::string_view>{}(c.raw));
    }
    // Fixes the order as well as the content of the list, which follows the table of texts.
    EXPECT_EQ(allImportKinds, (std::array{K::podcast, K::music, K::audiobook, K::unsorted}));
    // Near misses: other letter case, a trailing blank, an empty text and a bare prefix.
    // Identifiers are compared exactly, with no trimming.
    for (const char* other : {"import.Music", "IMPORT.MUSIC", "import.myfiles ", "", "import"}) {
        EXPECT_EQ(owningImportKind(other), std::nullopt) << other;
        EXPECT_FALSE(isImportContainer(other)) << other;
    }
    // Raw texts are case-sensitive too. An unknown one gives nullopt here but a dataCorrupted
    // error when it comes from JSON.
    EXPECT_EQ(VeltraneKernel::fromRawValue<ImportKind>("Music"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::decodeFailure<ImportKind>("\"sorted\"").kind(),
              VeltraneKernel::DecodingError::Kind::dataCorrupted);

    EXPECT_EQ(importKind(MediaKind::podcast), K::podcast);
    EXPECT_EQ(importKind(MediaKind::music), K::music);
    EXPECT_EQ(importKind(MediaKind::audiobook), K::audiobook);
    // `other` has no import kind of its own, so it shares podcast with MediaKind::podcast.
    EXPECT_EQ(importKind(MediaKind::other), K::podcast);
}

// Facts are filled in declared order: extension, genre, album, seconds, folder. In the first row
// the album at 60 s, the folder and `last` all point to other kinds, so only the extension can
// give audiobook. Rows named "goes on" show a rule passing: at 899 s the album decides for music,
// at 900 s the answer falls to `last`. Likewise 1201 s without an album gives podcast, while 1200
// s leaves music from `last`.
TEST(ImportKindSuggestion, FirstDecidingRule) {
    struct Case {
        const char* name;
        Facts facts;
        ImportKind last;
        ImportKind kind;
    } cases[] = {
        {"m4b beats everything", {"M4B", "Music", "Album", 60, "podcasts"}, K::music, K::audiobook},
        {"m4b lower case", {"m4b"}, K::podcast, K::audiobook},
        {"genre holding audiobook", {"mp3", "Fantasy Audiobooks"}, K::music, K::audiobook},
        {"album under 900 s", {"mp3", std::nullopt, "Album", 899}, K::podcast, K::music},
        {"album at 900 s goes on", {"mp3", std::nullopt, "Album", 900}, K::audiobook, K::audiobook},
        {"album without duration goes on", {"mp3", std::nullopt, "Album"}, K::audiobook, K::audiobook},
        {"an album blocks the podcast rule", {"mp3", std::nullopt, "Album", 5000}, K::music, K::music},
        {"album then folder", {"mp3", std::nullopt, "Album", 900, "Podcasts"}, K::music, K::podcast},
        {"blank album is none", {"mp3", std::nullopt, " \n\t", 899}, K::music, K::music},
        {"blank album, long", {"mp3", std::nullopt, "  ", 1201}, K::music, K::podcast},
        {"folder music", {"mp3", std::nullopt, std::nullopt, std::nullopt, "music"}, K::podcast, K::music},
        {"folder audiobooks padded",
         {"mp3", std::nullopt, std::nullopt, 10, "  AudioBooks \n"},
         K::music,
         K::audiobook},
        {"folder audiobook", {"mp3", std::nullopt, std::nullopt, 10, "audiobook"}, K::music, K::audiobook},
        {"folder podcast", {"mp3", std::nullopt, std::nullopt, 10, "Podcast"}, K::music, K::podcast},
        {"other folder goes on", {"mp3", std::nullopt, std::nullopt, 1201, "Downloads"}, K::music, K::podcast},
        {"no album, 1201 s", {"mp3", std::nullopt, std::nullopt, 1201}, K::music, K::podcast},
        {"no album, 1200 s", {"mp3", std::nullopt, std::nullopt, 1200}, K::music, K::music},
        {"unsorted falls back to podcast", {"wav"}, K::unsorted, K::podcast},
        {"last otherwise", {"wav", "Rock"}, K::audiobook, K::audiobook},
    };
    // The row's name is printed on failure, since the facts alone would not tell which rule was
    // meant.
    for (const Case& c : cases) EXPECT_EQ(ImportKindSuggestion::suggest(c.facts, c.last), c.kind) << c.name;
}

}  // namespace
}  // namespace VeltraneModels
