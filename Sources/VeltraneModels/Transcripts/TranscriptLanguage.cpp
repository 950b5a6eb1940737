/*
 * Reduces free-form language labels to short tags such as "en" or "en-US", and uses those tags to
 * pick a language from several sources or to find the best entry in a list. Everything passes
 * through normalize first, so labels that differ in case, separator or code style compare equal.
 * The tables are function-local statics, built on first use and shared by all calls.
 */
#include "VeltraneModels/Transcripts/TranscriptLanguage.h"

#include <algorithm>

#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

namespace {

// True for an empty text, so callers check the size as well.
bool allOf(std::string_view text, char low, char high) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return c >= low && c <= high; });
}

// The result points into the table or is the caller's own view, so it stays valid only as long as
// those do.
std::string_view lookup(const TranscriptLanguage::Table& table, std::string_view key, std::string_view otherwise) {
    auto found = table.find(key);
    return found == table.end() ? otherwise : std::string_view(found->second);
}

// Without a hyphen find gives npos, and substr then returns the whole tag.
std::string languagePart(const std::string& tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

// Keys are lowercase because normalize lowercases the label before looking it up.
const TranscriptLanguage::Table& TranscriptLanguage::names() {
    static const Table table{
        {"english", "en"},  {"german", "de"},  {"deutsch", "de"},   {"french", "fr"},    {"spanish", "es"},
        {"italian", "it"},  {"portuguese", "pt"}, {"dutch", "nl"},  {"japanese", "ja"},  {"chinese", "zh"},
        {"korean", "ko"},   {"russian", "ru"}, {"swedish", "sv"},   {"danish", "da"},    {"norwegian", "nb"},
        {"finnish", "fi"},  {"polish", "pl"},  {"turkish", "tr"},   {"arabic", "ar"},    {"hebrew", "he"},
        {"hindi", "hi"},    {"indonesian", "id"},
    };
    return table;
}

const TranscriptLanguage::Table& TranscriptLanguage::legacy() {
    static const Table table{{"iw", "he"}, {"in", "id"}, {"ji", "yi"}};
    return table;
}

const TranscriptLanguage::Table& TranscriptLanguage::iso3() {
    static const Table table{
        {"eng", "en"}, {"deu", "de"}, {"ger", "de"}, {"fra", "fr"}, {"fre", "fr"}, {"spa", "es"}, {"ita", "it"},
        {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"}, {"jpn", "ja"}, {"zho", "zh"}, {"chi", "zh"}, {"kor", "ko"},
        {"rus", "ru"}, {"swe", "sv"}, {"dan", "da"}, {"nor", "nb"}, {"fin", "fi"}, {"pol", "pl"}, {"tur", "tr"},
        {"ara", "ar"}, {"heb", "he"}, {"hin", "hi"}, {"ind", "id"},
    };
    return table;
}

// Consulted by match alone, to choose between regions; normalize never adds a region to a tag.
const TranscriptLanguage::Table& TranscriptLanguage::defaultRegions() {
    static const Table table{
        {"en", "US"}, {"de", "DE"}, {"fr", "FR"}, {"es", "ES"}, {"it", "IT"}, {"pt", "BR"},
        {"zh", "CN"}, {"ja", "JP"}, {"ko", "KR"}, {"nl", "NL"}, {"ru", "RU"}, {"sv", "SE"},
        {"da", "DK"}, {"nb", "NO"}, {"fi", "FI"}, {"pl", "PL"}, {"tr", "TR"}, {"ar", "SA"},
    };
    return table;
}

// ISO 639 codes for undetermined, multiple, no linguistic content and uncoded: none names a
// language that could be matched.
bool TranscriptLanguage::isReserved(std::string_view language) {
    return language == "und" || language == "mul" || language == "zxx" || language == "mis";
}

// " EN_us " is trimmed, lowercased and hyphenated to "en-us", then split and rebuilt as "en-US".
// Absent, blank or unrecognisable labels give no result. Script and other subtags are dropped:
// "zh-Hant-TW" becomes "zh-TW".
std::optional<std::string> TranscriptLanguage::normalize(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    const std::string_view trimmed = VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(*label);
    if (trimmed.empty()) return std::nullopt;
    std::string text = VeltraneKernel::Unicode::lowercased(trimmed);
    std::replace(text.begin(), text.end(), '_', '-');
    if (auto found = names().find(text); found != names().end()) return found->second;

    // The pieces are views into text, so text must not change from here on.
    std::vector<std::string_view> pieces;
    const std::string_view all(text);
    // The last piece sets hyphen to the size, so at becomes size + 1 and the loop ends. Empty
    // pieces are skipped, so "en--us" reads like "en-us".
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t hyphen = all.find('-', at);
        if (hyphen == std::string_view::npos) hyphen = all.size();
        if (hyphen > at) pieces.push_back(all.substr(at, hyphen - at));
        at = hyphen + 1;
    }
    if (pieces.empty()) return std::nullopt;

    std::string_view language = pieces.front();
    if (legacy().contains(language)) {
        language = lookup(legacy(), language, language);
    } else {
        language = lookup(iso3(), language, language);
    }
    // Three-letter codes without an entry in the table pass unchanged if they are all letters.
    if (language.size() < 2 || language.size() > 3 || !allOf(language, 'a', 'z')) return std::nullopt;
    if (isReserved(language)) return std::nullopt;

    std::string tag(language);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        // "x" opens the private-use part of a tag, where a two-letter piece is no region:
        // "en-x-us" gives "en".
        if (piece == "x") break;
        if (piece.size() == 2 && allOf(piece, 'a', 'z')) return tag + "-" + VeltraneKernel::Unicode::uppercased(piece);
        // Numeric area codes are kept as they are, as in "es-419".
        if (piece.size() == 3 && allOf(piece, '0', '9')) return tag + "-" + std::string(piece);
    }
    return tag;
}

std::optional<std::string> TranscriptLanguage::baseLanguage(const std::optional<std::string>& label) {
    auto tag = normalize(label);
    if (!tag) return std::nullopt;
    return languagePart(*tag);
}

// A label that is present but can't be normalised is treated like a missing one, so the next
// source is tried.
std::optional<TranscriptLanguage::Resolved> TranscriptLanguage::resolve(const std::optional<std::string>& episode,
                                                                        const std::optional<std::string>& show,
                                                                        const std::optional<std::string>& device) {
    if (auto tag = normalize(episode)) return Resolved{*tag, Origin::episode};
    if (auto tag = normalize(show)) return Resolved{*tag, Origin::show};
    if (auto tag = normalize(device)) return Resolved{*tag, Origin::device};
    return std::nullopt;
}

// Tries the exact tag, then the same language in the preferred region, then in its default region,
// then any entry of that language. It returns the element as spelled in available, not its
// normalised tag.
std::optional<std::string> TranscriptLanguage::match(const std::optional<std::string>& wanted,
                                                     const std::vector<std::string>& available,
                                                     const std::optional<std::string>& preferredRegion) {
    const auto want = normalize(wanted);
    if (!want) return std::nullopt;

    struct Candidate {
        std::string tag;
        const std::string* element;
    };
    std::vector<Candidate> candidates;
    for (const std::string& element : available) {
        if (auto tag = normalize(element)) candidates.push_back({std::move(*tag), &element});
    }
    // Sorting makes the final fallback independent of the caller's order; stability means that of
    // "en_US" and "en-US", which share a tag, the one listed first wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.tag < b.tag; });

    for (const auto& candidate : candidates) {
        if (candidate.tag == *want) return *candidate.element;
    }
    const std::string base = languagePart(*want);
    std::vector<const Candidate*> sameLanguage;
    for (const auto& candidate : candidates) {
        if (languagePart(candidate.tag) == base) sameLanguage.push_back(&candidate);
    }
    if (sameLanguage.empty()) return std::nullopt;

    auto withRegion = [&](const std::string& region) -> const Candidate* {
        const std::string tag = base + "-" + region;
        for (const Candidate* candidate : sameLanguage) {
            if (candidate->tag == tag) return candidate;
        }
        return nullptr;
    };
    if (preferredRegion) {
        if (const Candidate* hit = withRegion(VeltraneKernel::Unicode::uppercased(*preferredRegion))) return *hit->element;
    }
    if (auto region = defaultRegions().find(base); region != defaultRegions().end()) {
        if (const Candidate* hit = withRegion(region->second)) return *hit->element;
    }
    // The lowest tag wins: for "en-AU" with "en-NZ" and "en-GB" available and no preferred region,
    // "en-US" isn't found and "en-GB" is returned. A bare "en" would sort before both.
    return *sameLanguage.front()->element;
}

}  // namespace VeltraneModels
