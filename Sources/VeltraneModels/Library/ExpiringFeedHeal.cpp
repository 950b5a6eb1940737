/*
 * Pairs local entries whose feed URL is expiring with remote entries by title, in three passes:
 * collect the keys of the local entries, keep the usable remote entries as candidates, then let
 * each local entry in need take the first candidate with its title. Titles are folded by the same
 * function on both sides, so plain string equality decides.
 */
#include "VeltraneModels/Library/ExpiringFeedHeal.h"

#include <optional>
#include <set>

#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/FeedRedirectPolicy.h"
#include "VeltraneModels/Library/FeedURLKey.h"
#include "VeltraneModels/Library/ICUText.h"

namespace VeltraneModels::ExpiringFeedHeal {

namespace {

std::string foldedTitle(std::string_view title) {
    return ICUText::foldingCaseAndDiacritics(VeltraneKernel::Unicode::trimmingWhitespaceAndNewlines(title));
}

struct Candidate {
    // Points into the caller's `remote`, so a candidate must not outlive the call to plan.
    const Remote* remote;
    std::string title;  // folded
};

}  // namespace

std::vector<Fix> plan(const std::vector<Local>& local, const std::vector<Remote>& remote) {
    // Filled completely before a remote entry is judged, since a later local entry may hold that
    // entry's URL.
    std::set<std::string, std::less<>> localKeys;
    for (const Local& entry : local)
        if (auto key = FeedURLKey::normalize(entry.feedURL)) localKeys.insert(std::move(*key));

    std::vector<Candidate> candidates;
    for (const Remote& entry : remote) {
        if (FeedRedirectPolicy::isExpiringSigned(entry.feedURL)) continue;
        const std::optional<std::string> key = FeedURLKey::normalize(entry.feedURL);
        if (!key || localKeys.contains(*key)) continue;
        candidates.push_back({&entry, foldedTitle(entry.title)});
    }

    std::vector<Fix> fixes;
    for (const Local& entry : local) {
        if (candidates.empty()) break;
        if (!FeedRedirectPolicy::isExpiringSigned(entry.feedURL)) continue;
        std::optional<std::string> oldKey = FeedURLKey::normalize(entry.feedURL);
        if (!oldKey) continue;
        const std::string title = foldedTitle(entry.title);
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            if (it->title != title) continue;
            // Moves from oldKey, and the erase then invalidates `it`; the break leaves before
            // either is used again.
            fixes.push_back({entry.showID, it->remote->feedURL, std::move(*oldKey)});
            candidates.erase(it);
            break;
        }
    }
    return fixes;
}

}  // namespace VeltraneModels::ExpiringFeedHeal
