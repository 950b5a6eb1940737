/*
 * Turns listening seconds per show, together with imported baselines, into totals and rows by
 * show, category or playlist. Both entry points send the baselines through importedShows, which
 * ties entries to known shows by way of normalised feed keys and titles; rows then joins the
 * result with the app's own seconds. Own and imported seconds are tracked separately up to the
 * end, where a row's value contains its imported part. The matching step hands out pointers into
 * the caller's maps and baselines, so these must stay unchanged while a call runs.
 */
#include "VeltraneModels/Statistics/PerShowStats.h"

#include <set>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/FeedURLKey.h"
#include "VeltraneModels/Statistics/StatsAggregator.h"

namespace VeltraneModels {

using Row = StatsAggregateResult::Row;
using Placeholder = StatsAggregateResult::Placeholder;

namespace {

// Appends the scalar as UTF-8 if it is a letter, mark or number; spaces, punctuation and symbols
// are dropped.
void appendKeptScalar(std::string& out, UChar32 c) {
    constexpr std::uint32_t kept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    if ((U_GET_GC_MASK(c) & kept) == 0) return;
    char bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    // This macro checks no bounds; the buffer is large enough because U8_MAX_LENGTH covers the
    // longest encoding of one scalar.
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(bytes, static_cast<std::size_t>(length));
}

}  // namespace

// Reduces a title to lower-case letters, marks and numbers so that spelling variants compare
// equal: "The Daily!" and "the daily" both become "thedaily".
std::string StatsAggregator::normalizedTitle(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (std::size_t i = 0; i < title.size();) {
        const auto step = VeltraneKernel::Unicode::next(title, i);
        if (!step) {  // an ill-formed byte is no letter
            ++i;
            continue;
        }
        i = step->next;
        const auto c = static_cast<UChar32>(step->codePoint);
        // ASCII is handled without ICU, under the same rule of letters and digits only.
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z')
                out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                out += static_cast<char>(c);
            continue;
        }
        // The scalar's full lower-case mapping on its own (root locale, no context).
        UChar source[2];
        // A scalar above U+FFFF takes two UTF-16 units, hence the array of 2.
        std::int32_t sourceLength = 0;
        U16_APPEND_UNSAFE(source, sourceLength, c);
        UChar lower[8];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t lowerLength = u_strToLower(lower, 8, source, sourceLength, "", &status);
        if (U_FAILURE(status)) {
            appendKeptScalar(out, c);
            continue;
        }
        // One scalar can map to several: U+0130 becomes "i" and U+0307, and each is filtered on
        // its own.
        for (std::int32_t j = 0; j < lowerLength;) {
            UChar32 mapped;
            U16_NEXT(lower, j, lowerLength, mapped);
            appendKeptScalar(out, mapped);
        }
    }
    return out;
}

namespace PerShowStats {

namespace {

// Seconds in matched are summed under the known show's identifier. The unmatched pointers lead
// into the baselines, which must outlive this value.
struct Matching {
    std::map<std::string, double> matched;
    std::vector<const ImportedBaseline::Show*> unmatched;
};

// Imported entries with listening, matched to a known show by identifier, feed key or normalised
// title, in that order; the first show (by identifier) holding a feed key or a title keeps it.
Matching importedShows(const std::vector<ImportedBaseline>& baselines, const std::map<std::string, StatsShowRef>& shows,
                       bool dropUnmatched) {
    Matching out;
    if (baselines.empty()) return out;
    // Both indexes point at the identifiers held as keys in shows, which stay put while that map
    // is unchanged.
    std::map<std::string, const std::string*> byFeed;
    std::map<std::string, const std::string*> byTitle;
    for (const auto& [id, show] : shows) {
        if (show.feedURL)
            if (auto key = FeedURLKey::normalize(*show.feedURL)) byFeed.try_emplace(std::move(*key), &id);
        byTitle.try_emplace(StatsAggregator::normalizedTitle(show.title), &id);
    }
    for (const ImportedBaseline& baseline : baselines) {
        for (const ImportedBaseline::Show& entry : baseline.byShow) {
            // Written as a negation so that NaN is skipped along with zero and negative values.
            if (!(entry.listenedSeconds > 0)) continue;
            const std::string* id = nullptr;
            // An identifier that is not among the known shows does not end the search; the feed
            // and then the title are still tried.
            if (entry.showID && shows.count(*entry.showID)) id = &shows.find(*entry.showID)->first;
            if (!id && entry.feedURL)
                if (auto key = FeedURLKey::normalize(*entry.feedURL))
                    if (auto found = byFeed.find(*key); found != byFeed.end()) id = found->second;
            if (!id)
                if (auto found = byTitle.find(StatsAggregator::normalizedTitle(entry.title)); found != byTitle.end())
                    id = found->second;
            if (!id) {
                if (!dropUnmatched) out.unmatched.push_back(&entry);
                continue;
            }
            // An entry that matches an excluded show is dropped here and not listed as unmatched,
            // so it cannot come back as an imported row.
            if (!shows.at(*id).included) continue;
            // Several entries, even from different baselines, may reach the same show and add up.
            out.matched[*id] += entry.listenedSeconds;
        }
    }
    return out;
}

double sumOf(const std::map<std::string, double>& values) {
    double sum = 0;
    for (const auto& [key, value] : values) sum += value;
    return sum;
}

struct Sums {
    double value = 0;
    double imported = 0;
};

}  // namespace

Outcome filteredTotal(const std::map<std::string, double>& perShow, const std::map<std::string, StatsShowRef>& shows,
                      const std::vector<ImportedBaseline>& baselines) {
    Outcome out;
    // Seconds of a show missing from shows are left out, because a filter cannot vouch for an
    // unknown show.
    for (const auto& [id, seconds] : perShow)
        if (auto show = shows.find(id); show != shows.end() && show->second.included) out.ownTotal += seconds;
    // Only the matched part is used, so the unmatched entries need not be collected.
    out.importedTotal = sumOf(importedShows(baselines, shows, true).matched);
    return out;
}

// Joins own and imported seconds per show, groups them into rows, and computes the totals apart
// from the rows.
Outcome rows(StatsGroupBy groupBy, bool hasFilter, const std::map<std::string, double>& perShow,
             const std::map<std::string, StatsShowRef>& shows, const std::vector<ImportedBaseline>& baselines) {
    Outcome out;
    std::map<std::string, double> own;
    for (const auto& [id, seconds] : perShow) {
        if (!(seconds > 0)) continue;
        const auto show = shows.find(id);
        // Unknown shows count only while no filter is set; known ones follow their included flag
        // either way.
        if (show == shows.end() ? !hasFilter : show->second.included) own.emplace(id, seconds);
    }
    const Matching matching = importedShows(baselines, shows, hasFilter);
    const auto valueOf = [](const std::map<std::string, double>& values, const std::string& id) {
        const auto found = values.find(id);
        return found == values.end() ? 0.0 : found->second;
    };
    // The union of both sources, so a show with only own or only imported listening still takes
    // part, and one with both appears once.
    std::set<std::string> showSet;
    for (const auto& [id, seconds] : own) showSet.insert(id);
    for (const auto& [id, seconds] : matching.matched) showSet.insert(id);

    switch (groupBy) {
        case StatsGroupBy::show: {
            for (const std::string& id : showSet) {
                const double imported = valueOf(matching.matched, id);
                // The value includes the imported part: 100 own and 40 imported seconds give a
                // value of 140 with 40 imported.
                const double value = valueOf(own, id) + imported;
                if (auto show = shows.find(id); show != shows.end())
                    out.rows.emplace_back(id, show->second.title, std::nullopt, value, imported);
                else
                    out.rows.emplace_back(id, std::nullopt, Placeholder::unknownShow, value, imported);
            }
            // Holds positions in out.rows, not references, because appending may move the rows.
            std::map<std::string, std::size_t> importedRows;
            for (const ImportedBaseline::Show* entry : matching.unmatched) {
                // Unmatched entries with the same normalised title share a row under the first
                // one's title: "Night Talk" with 30 and "night talk!" with 20 give one row of 50.
                std::string id = "imported:" + StatsAggregator::normalizedTitle(entry->title);
                // The key is copied, so id can still be moved into the row below; size() is the
                // index that row is about to get.
                const auto [row, created] = importedRows.try_emplace(id, out.rows.size());
                if (created) {
                    out.rows.emplace_back(std::move(id), entry->title, std::nullopt, entry->listenedSeconds,
                                          entry->listenedSeconds);
                } else {
                    out.rows[row->second].value += entry->listenedSeconds;
                    out.rows[row->second].importedValue += entry->listenedSeconds;
                }
            }
            break;
        }
        case StatsGroupBy::category: {
            std::map<std::string, Sums> categories;
            for (const std::string& id : showSet) {
                const auto show = shows.find(id);
                // Unknown shows and shows without a category both end up under the empty name,
                // which becomes the uncategorized row.
                const std::string category =
                    show == shows.end() ? std::string() : show->second.category.value_or(std::string());
                Sums& sums = categories[category];
                const double imported = valueOf(matching.matched, id);
                sums.value += valueOf(own, id) + imported;
                sums.imported += imported;
            }
            for (const auto& [category, sums] : categories) {
                if (category.empty())
                    out.rows.emplace_back("category:", std::nullopt, Placeholder::uncategorized, sums.value,
                                          sums.imported);
                else
                    out.rows.emplace_back("category:" + category, category, std::nullopt, sums.value, sums.imported);
            }
            // Unmatched entries have no category and are put into one row. With a filter the list
            // is empty, so that row does not appear.
            double unmatched = 0;
            for (const ImportedBaseline::Show* entry : matching.unmatched) unmatched += entry->listenedSeconds;
            if (unmatched > 0)
                out.rows.emplace_back("imported-other", std::nullopt, Placeholder::importedOther, unmatched, unmatched);
            break;
        }
        case StatsGroupBy::playlist: {
            std::map<std::string, Sums> playlists;
            for (const std::string& id : showSet) {
                const auto show = shows.find(id);
                if (show == shows.end()) continue;
                const double imported = valueOf(matching.matched, id);
                // A show counts in full in each of its playlists: 60 seconds in two playlists give
                // two rows of 60. Shows in no playlist, unknown shows and unmatched entries get no
                // row.
                for (const std::string& name : show->second.playlists) {
                    Sums& sums = playlists[name];
                    sums.value += valueOf(own, id) + imported;
                    sums.imported += imported;
                }
            }
            for (const auto& [name, sums] : playlists)
                out.rows.emplace_back("playlist:" + name, name, std::nullopt, sums.value, sums.imported);
            break;
        }
        default: break;
    }

    // Summed from the shows and not from the rows, so a show in two playlists is counted once and
    // one without a playlist is still included.
    out.ownTotal = sumOf(own);
    if (hasFilter) {
        out.importedTotal = sumOf(matching.matched);
    } else {
        // Without a filter the total is taken from the baselines themselves and does not depend on
        // which entries found a show.
        for (const ImportedBaseline& baseline : baselines) out.importedTotal += baseline.listenedSeconds();
    }
    return out;
}

}  // namespace PerShowStats

}  // namespace VeltraneModels
