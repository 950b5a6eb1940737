/*
 * Pins the rules that turn loose language labels into canonical tags and choose a transcript
 * language. The first test walks the lookup tables themselves, so a new row is covered without a
 * new case; the others list inputs next to the tag, or the absence, they must give. Matching hands
 * back an element of the offered list in its own spelling, so those cases compare raw strings and
 * not canonical tags.
 */
#include "VeltraneModels/Transcripts/TranscriptLanguage.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {
namespace {

using L = TranscriptLanguage;
using Opt = std::optional<std::string>;

// Each row of the tables is what the label rules apply: names, withdrawn and three-letter codes
// normalize in any letter case and with a region, and the default region wins a match.
TEST(TranscriptLanguageTables, EveryRowIsApplied) {
    for (const L::Table* table : {&L::names(), &L::legacy(), &L::iso3()}) {
        for (const auto& [label, language] : *table) {
            EXPECT_EQ(L::normalize(label), language) << label;
            EXPECT_EQ(L::normalize(VeltraneKernel::Unicode::uppercased(label)), language) << label;
            // A language name counts only as a whole label (english-us is refused in the next
            // test), so the region suffix is tried on the two code tables alone.
            if (table != &L::names()) {
                EXPECT_EQ(L::normalize(label + "_gb"), language + "-GB") << label;
            }
        }
    }
    for (const auto& [language, region] : L::defaultRegions()) {
        const std::string tag = language + "-" + region;
        // AA sorts below the default region and ZZ comes last, so neither the smallest-tag
        // fallback nor simply taking the first or last element would pass.
        EXPECT_EQ(L::match(language, {language + "-AA", tag, language + "-ZZ"}), tag) << language;
    }
}

TEST(TranscriptLanguageNormalize, Labels) {
    // The table nor becomes nb while no stays no; a script part such as Hant is skipped; and
    // digits may form a region but not part of a language, so es-419 passes and en1 is absent.
    const std::pair<Opt, Opt> cases[] = {
        {" EN_us ", "en-US"},  {"English", "en"},       {"eng", "en"},       {"ger-at", "de-AT"},
        {"iw-IL", "he-IL"},    {"zh-Hant-TW", "zh-TW"}, {"es-419", "es-419"}, {"en-x-gb", "en"},
        {"en-u-ca-gregory", "en-CA"}, {"nor", "nb"},    {"no", "no"},        {"fil", "fil"},
        {"--en--us-", "en-US"}, {"\tFR\n", "fr"},       {"in", "id"},        {"DEUTSCH", "de"},
        {"und", std::nullopt}, {"zxx", std::nullopt},   {"", std::nullopt},  {"   ", std::nullopt},
        {"e", std::nullopt},   {"english-us", std::nullopt}, {"en1", std::nullopt}, {"mul-US", std::nullopt},
        {std::nullopt, std::nullopt}, {"\xC3\xA9n", std::nullopt}, {"-", std::nullopt},
    };
    for (const auto& [label, tag] : cases) EXPECT_EQ(L::normalize(label), tag) << label.value_or("(absent)");
}

TEST(TranscriptLanguageBase, LanguagePart) {
    EXPECT_EQ(L::baseLanguage("pt_BR"), "pt");
    EXPECT_EQ(L::baseLanguage("es-419"), "es");
    EXPECT_EQ(L::baseLanguage(std::nullopt), std::nullopt);
    EXPECT_EQ(L::baseLanguage("und"), std::nullopt);
}

TEST(TranscriptLanguageResolve, FirstLabelThatNormalizes) {
    // The reserved und counts as no label, so the show's label is used, and the origin records
    // which one won.
    EXPECT_EQ(L::resolve("und", "fr", "de"), (L::Resolved{"fr", L::Origin::show}));
    EXPECT_EQ(L::resolve("en_gb", "fr", "de"), (L::Resolved{"en-GB", L::Origin::episode}));
    EXPECT_EQ(L::resolve(std::nullopt, " ", "German"), (L::Resolved{"de", L::Origin::device}));
    EXPECT_EQ(L::resolve(std::nullopt, std::nullopt, "zxx"), std::nullopt);
    EXPECT_EQ(caseName(L::Origin::device), "device");
}

TEST(TranscriptLanguageMatch, PicksTheBestAvailable) {
    struct Case {
        Opt wanted;
        std::vector<std::string> available;
        Opt region;
        Opt expected;
    };
    // The steps show in pairs: pt-PT takes pt-BR over the bare pt because the default region comes
    // before the smallest tag, while en-GB keeps en_gb although US is preferred, because an exact
    // tag comes first.
    const Case cases[] = {
        {"en", {"en-GB", "en-US"}, std::nullopt, "en-US"},
        {"en", {"en-GB", "en-US"}, "gb", "en-GB"},
        {"pt-PT", {"pt", "pt-BR"}, std::nullopt, "pt-BR"},
        {"de-AT", {"de", "de-CH"}, std::nullopt, "de"},
        {"en", {"English"}, std::nullopt, "English"},
        {"fr", {"en", "de"}, std::nullopt, std::nullopt},
        {std::nullopt, {"en"}, std::nullopt, std::nullopt},
        {"und", {"en"}, std::nullopt, std::nullopt},
        {"en", {"en_US", "en-us"}, std::nullopt, "en_US"},
        {"en-GB", {"en-US", "xx-", "en_gb"}, "US", "en_gb"},
        {"sv", {"sv-FI", "sv-AX"}, std::nullopt, "sv-AX"},
        {"en", {"en-AU", "en-GB"}, " gb", "en-AU"},  // the region is neither trimmed nor validated
        {"en", {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(L::match(c.wanted, c.available, c.region), c.expected) << c.wanted.value_or("(absent)");
    }
}

}  // namespace
}  // namespace VeltraneModels
