/*
 * Pins the search rules with literal texts and expected answers. A table drives the author form
 * under named locales; direct checks then cover the show-name form and the forms that take no
 * locale. The expected answers rest on ICU's case folding and on the helper that all forms share.
 */
#include "VeltraneModels/Library/LibrarySearch.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

TEST(LibrarySearch, Matches) {
    struct Case {
        const char* query;
        const char* title;
        std::optional<std::string_view> author;
        const char* locale;
        bool matches;
    } cases[] = {
        {"", "Anything", std::nullopt, "en-US", true},
        {" \n\t", "Anything", std::nullopt, "en-US", true},
        {"daily", "The Daily", std::nullopt, "en-US", true},
        {"  DAILY ", "The Daily", std::nullopt, "en-US", true},
        {"straße", "STRASSE Notes", std::nullopt, "de-DE", true},
        {"cafe", "Café Talk", std::nullopt, "fr-FR", false},  // accents count
        {"café", "CAFÉ TALK", std::nullopt, "fr-FR", true},
        {"cafe\u0301", "Café Talk", std::nullopt, "fr-FR", true},  // composed first
        {"smith", "Talk", "Jane Smith", "en-US", true},
        {"smith", "Talk", std::nullopt, "en-US", false},
        {"jones", "Talk", "Jane Smith", "en-US", false},
        // Turkic case rules only under Turkish and Azerbaijani.
        {"istanbul", "İstanbul Notes", std::nullopt, "tr-TR", true},
        {"ırmak", "IRMAK", std::nullopt, "tr-TR", true},
        {"ırmak", "IRMAK", std::nullopt, "az", true},
        {"ırmak", "IRMAK", std::nullopt, "en-US", false},
        {"irmak", "IRMAK", std::nullopt, "tr-TR", false},
        {"irmak", "IRMAK", std::nullopt, "en-US", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibrarySearch::matches(c.query, c.title, c.author, c.locale), c.matches)
            << c.query << " / " << c.title << " / " << c.locale;
    }
}

TEST(LibrarySearch, ShowNamesAndTheDefaultLocale) {
    EXPECT_TRUE(LibrarySearch::matchesWithShowName("ırmak", "Episode 1", "IRMAK", "tr-TR"));
    EXPECT_FALSE(LibrarySearch::matchesWithShowName("ırmak", "Episode 1", "IRMAK", "en-US"));
    EXPECT_TRUE(LibrarySearch::matchesWithShowName("episode", "Episode 1", "Morning News", "en-US"));
    EXPECT_TRUE(LibrarySearch::matches("DAILY", "the daily", std::nullopt));
    EXPECT_TRUE(LibrarySearch::matchesWithShowName("news", "Episode 1", "Morning News"));
    EXPECT_FALSE(LibrarySearch::matchesWithShowName("sports", "Episode 1", "Morning News"));
}

}  // namespace
}  // namespace VeltraneModels
