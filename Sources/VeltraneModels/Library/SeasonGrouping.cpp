/*
 * Reads season numbers out of titles, sorts items into season or year groups, and counts the
 * unplayed items of those groups. A title goes through a cheap digit check, then the patterns in
 * turn, and the first match is cut into characters from which a number is read. Grouping settles
 * on seasons or years once for the whole list, then places the items one by one and sorts the
 * groups at the end. The ICU matchers and the break iterator change while in use, so each thread
 * has its own, while the compiled patterns are shared.
 */
#include "VeltraneModels/Library/SeasonGrouping.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/ICUText.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;

namespace SeasonGrouping {

namespace {

// Tried in this order, letter case ignored.
constexpr std::array<const char*, 4> seasonPatterns{
    R"(\bs\s?\d{1,2}\s?[ex]\s?\d{1,3}\b)",
    R"(\bseason\s+\d{1,2}\b)",
    R"(\bseries\s+\d{1,2}\b)",
    R"(\b\d{1,2}x\d{1,3}\b)",
};

// Compiled once; a pattern makes matchers for any thread.
const std::array<std::unique_ptr<icu::RegexPattern>, 4>& compiledPatterns() {
    // A function-local static is initialised once even when several threads arrive together. The
    // array is allocated and not freed, so the patterns outlive the thread-local matchers that
    // refer to them.
    static const auto* patterns = [] {
        auto* out = new std::array<std::unique_ptr<icu::RegexPattern>, 4>;
        for (std::size_t i = 0; i < seasonPatterns.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where;
            (*out)[i].reset(icu::RegexPattern::compile(icu::UnicodeString(seasonPatterns[i], -1, US_INV),
                                                       UREGEX_CASE_INSENSITIVE, where, status));
            // A pattern that fails to compile leaves an empty slot, so the others keep their
            // positions and still work.
            if (U_FAILURE(status)) (*out)[i].reset();
        }
        return out;
    }();
    return *patterns;
}

// Each thread's matchers of the compiled patterns, reset to each title.
const std::array<icu::RegexMatcher*, 4>& matchersForThisThread() {
    // Owns the matchers that the raw pointers below point to. It is declared first because the
    // initialiser of the second array fills it.
    thread_local std::array<std::unique_ptr<icu::RegexMatcher>, 4> owned;
    thread_local const std::array<icu::RegexMatcher*, 4> matchers = [] {
        std::array<icu::RegexMatcher*, 4> out{};
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto& pattern = compiledPatterns()[i];
            if (!pattern) continue;
            UErrorCode status = U_ZERO_ERROR;
            owned[i].reset(pattern->matcher(status));
            // The pointer stays null unless the matcher was made; season() skips null slots.
            if (U_SUCCESS(status)) out[i] = owned[i].get();
        }
        return out;
    }();
    return matchers;
}

// Whether the text holds a decimal digit of any script (what \d matches).
bool holdsDecimalDigit(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte >= '0' && byte <= '9') return true;
            ++i;
            continue;
        }
        const auto step = VeltraneKernel::Unicode::next(text, i);
        // Where no character can be read, one byte is skipped, so the loop still reaches the end
        // of the text.
        if (!step) {
            ++i;
            continue;
        }
        if (u_charType(static_cast<UChar32>(step->codePoint)) == U_DECIMAL_DIGIT_NUMBER) return true;
        i = step->next;
    }
    return false;
}

// One iterator per thread, because setText changes it. Creation is tried once per thread; if it
// fails the result stays null and characters() falls back to code points.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return breaks.get();
}

// The text's user-perceived characters, each flagged when its first scalar is a number character.
struct Character {
    icu::UnicodeString text;
    bool isNumber;
};

std::vector<Character> characters(const icu::UnicodeString& text) {
    std::vector<Character> out;
    icu::BreakIterator* breaks = characterBreaks();
    const auto add = [&](int32_t start, int32_t end) {
        out.push_back({icu::UnicodeString(text, start, end - start),
                       VeltraneKernel::Unicode::isNumeric(static_cast<char32_t>(text.char32At(start)))});
    };
    // Steps by code point: U16_LENGTH is 2 for a surrogate pair, which is therefore not split. A
    // combining mark becomes a character of its own here, while the iterator keeps it with its
    // base.
    if (breaks == nullptr) {
        for (int32_t i = 0; i < text.length(); i += U16_LENGTH(text.char32At(i)))
            add(i, i + U16_LENGTH(text.char32At(i)));
        return out;
    }
    breaks->setText(text);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next())
        add(start, end);
    return out;
}

// A run of number characters read as decimal ASCII digits; nullopt for anything else in it, or a
// value past the signed 64-bit range.
std::optional<std::int64_t> integer(const icu::UnicodeString& run) {
    // An empty run means that the caller found no number character.
    if (run.isEmpty()) return std::nullopt;
    std::int64_t value = 0;
    for (int32_t i = 0; i < run.length(); ++i) {
        const char16_t c = run.charAt(i);
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, a digit of 7 passes and gives the largest 64-bit value, while an 8
        // lowers the limit to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Takes the first unbroken run of number characters: "s01e05" gives "01", so 1. Without one, the
// run stays empty and integer() returns nullopt.
std::optional<std::int64_t> firstNumber(const std::vector<Character>& chars) {
    auto it = std::find_if(chars.begin(), chars.end(), [](const Character& c) { return c.isNumber; });
    icu::UnicodeString run;
    for (; it != chars.end() && it->isNumber; ++it) run += it->text;
    return integer(run);
}

// Joins the number characters across the letters between them: "s00e05" gives "0005", so 5, while
// "s01e05" would give 105.
std::optional<std::int64_t> allDigitsJoined(const std::vector<Character>& chars) {
    icu::UnicodeString run;
    for (const Character& c : chars)
        if (c.isNumber) run += c.text;
    return integer(run);
}

bool isSeasonNumber(const std::optional<std::int64_t>& n) { return n && *n >= 1 && *n <= 99; }

std::string labelled(std::string_view prefix, std::int64_t number) {
    std::string text(prefix);
    text += std::to_string(number);
    return text;
}

}  // namespace

// For each pattern just the first match is tried, with two readings of it. "Season 0 then Season
// 3" therefore gives nullopt: the season pattern stops at "Season 0", both readings give 0, and no
// other pattern matches.
std::optional<std::int64_t> season(std::string_view inTitle) {
    if (!holdsDecimalDigit(inTitle)) return std::nullopt;  // every pattern needs one
    const icu::UnicodeString title = ICUText::unicode(inTitle);
    for (icu::RegexMatcher* matcher : matchersForThisThread()) {
        if (matcher == nullptr) continue;
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to title instead of copying it, so title has to live as long as the
        // loop, and the reset has to come before find, which would otherwise search the previous
        // title.
        matcher->reset(title);
        if (!matcher->find(status) || U_FAILURE(status)) continue;
        icu::UnicodeString match = matcher->group(status);
        if (U_FAILURE(status)) continue;
        const std::vector<Character> chars = characters(match.toLower(icu::Locale::getRoot()));
        // The first number goes before the joined digits, so "S01E05" is season 1. The joined
        // reading matters when the first number is out of range, as in "S00E05".
        if (auto n = firstNumber(chars); isSeasonNumber(n)) return n;
        if (auto n = allDigitsJoined(chars); isSeasonNumber(n)) return n;
    }
    return std::nullopt;
}

bool hasSeasons(const std::vector<Item>& items) {
    // Stated seasons are looked for in the whole list first, so one of them settles the answer
    // without a title being searched. Presence is enough: a stated 0 counts.
    if (std::any_of(items.begin(), items.end(), [](const Item& item) { return item.season.has_value(); })) return true;
    int titled = 0;
    for (const Item& item : items)
        if (season(item.title) && ++titled == 2) return true;
    return false;
}

std::vector<Group> groups(const std::vector<Item>& items, const Calendar& calendar,
                          std::optional<bool> hasSeasonsOverride) {
    // Decided once for the list, so seasons and years do not mix in one result. In seasons mode an
    // item without a season goes to the undated group even if it has a date.
    const bool seasonsMode = hasSeasonsOverride.value_or(hasSeasons(items));
    std::vector<Group> out;
    // Maps a group identifier to its index in out. Indices stay valid when out grows; pointers to
    // its elements would not.
    std::unordered_map<std::string, std::size_t> byID;
    for (const Item& item : items) {
        std::optional<Group::Kind> kind;
        if (seasonsMode) {
            if (const auto n = item.season ? item.season : season(item.title)) kind = Group::Kind::season(*n);
        } else if (item.pubDate) {
            // A date the calendar gives no components for leaves kind empty, which leads to the
            // undated group.
            if (const auto local = calendar.components(*item.pubDate)) kind = Group::Kind::year(local->year);
        }
        std::string id = "undated";
        std::string title = "Other episodes";
        if (kind && kind->tag() == Group::Kind::Tag::season) {
            id = labelled("s", *kind->number());
            title = labelled("Season ", *kind->number());
        } else if (kind) {
            id = labelled("y", *kind->number());
            title = std::to_string(*kind->number());
        }
        // out.size() is the index a new group is about to get, so the group must be appended right
        // away when the key was new. For a known key try_emplace changes nothing and at leads to
        // the existing group.
        auto [at, made] = byID.try_emplace(id, out.size());
        if (made) out.push_back({id, std::move(title), kind.value_or(Group::Kind::undated()), {}});
        // Taken after push_back, which may move the elements and would leave an earlier reference
        // dangling.
        Group& group = out[at->second];
        group.itemIDs.push_back(item.id);
        if (item.pubDate && (!group.newest || *item.pubDate > *group.newest)) group.newest = item.pubDate;
    }
    // Highest season or newest year first, the undated group last.
    std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
        const auto x = a.kind.number(), y = b.kind.number();
        // Keeps the ordering strict: a numbered group goes before an undated one, and two undated
        // ones compare as equal.
        if (!x || !y) return x.has_value() && !y.has_value();
        return *x > *y;
    });
    return out;
}

}  // namespace SeasonGrouping

namespace {

// Collects the played identifiers first, so each item costs one set lookup. With several episodes
// of one identifier, a single played one marks it as played.
std::map<std::string, std::size_t, std::less<>> unplayedCounts(
    const std::vector<SeasonGrouping::Group>& groups, const std::vector<SeasonGroupingSummary::Episode>& episodes) {
    std::set<std::string, std::less<>> played;
    for (const auto& episode : episodes)
        if (episode.isPlayed) played.insert(episode.id);
    std::map<std::string, std::size_t, std::less<>> counts;
    for (const SeasonGrouping::Group& group : groups) {
        const auto unplayed = static_cast<std::size_t>(std::count_if(
            group.itemIDs.begin(), group.itemIDs.end(), [&](const std::string& id) { return !played.contains(id); }));
        // A count of zero is not stored; unplayed() answers 0 for the absent key.
        if (unplayed > 0) counts[group.id] = unplayed;
    }
    return counts;
}

}  // namespace

SeasonGroupingSummary SeasonGroupingSummary::make(const std::vector<SeasonGrouping::Group>& groups,
                                                  const std::vector<Episode>& episodes, const Calendar& calendar) {
    std::optional<int> earliest, latest;
    for (const Episode& episode : episodes) {
        if (!episode.publishedAt) continue;
        const auto local = calendar.components(*episode.publishedAt);
        if (!local) continue;
        earliest = std::min(earliest.value_or(local->year), local->year);
        latest = std::max(latest.value_or(local->year), local->year);
    }
    // earliest and latest are set together, so testing one covers both. 2022 and 2024 differ by 2
    // and span; 2023 and 2024 do not. Without a readable date the result is false.
    return {earliest && *latest - *earliest >= 2, unplayedCounts(groups, episodes)};
}

// Takes no calendar and does not look at the dates, so it suits changes of the played state; after
// changed dates, make() is needed.
SeasonGroupingSummary SeasonGroupingSummary::updatingUnplayed(const std::vector<SeasonGrouping::Group>& groups,
                                                              const std::vector<Episode>& episodes) const {
    return {spansMultipleYears, unplayedCounts(groups, episodes)};
}

// The map's std::less<> lets find take the string_view without building a string.
std::size_t SeasonGroupingSummary::unplayed(std::string_view in) const {
    const auto it = unplayedByGroup.find(in);
    return it == unplayedByGroup.end() ? 0 : it->second;
}

}  // namespace VeltraneModels
