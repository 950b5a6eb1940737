/*
 * Decides which actions each kind of review problem allows, groups entries into sections by kind,
 * and answers what a selection can do. supportedActions is the single source for this:
 * primaryAction, availableActions and targets all draw on it, so a new kind or action needs a
 * change there first. The selection stores only identifiers, and its queries match them against
 * the list the caller passes in.
 */
#include "VeltraneModels/Library/ReviewList.h"

#include <algorithm>

namespace VeltraneModels {

namespace {

// Order matters to primaryAction, which takes the first match. The arrays have static storage, so
// the spans handed out stay valid.
constexpr std::array<ReviewAction, 3> rulesActions{ReviewAction::updateRules, ReviewAction::accept,
                                                   ReviewAction::dismiss};
constexpr std::array<ReviewAction, 1> authActions{ReviewAction::dismiss};
constexpr std::array<ReviewAction, 2> feedActions{ReviewAction::retry, ReviewAction::dismiss};

}  // namespace

std::span<const ReviewAction> supportedActions(ReviewKind kind) {
    switch (kind) {
        case ReviewKind::rulesNeedUpdate: return rulesActions;
        case ReviewKind::feedAuth: return authActions;
        case ReviewKind::feedMoved:
        case ReviewKind::feedGone:
        case ReviewKind::feedUnreachable:
        case ReviewKind::feedNotAFeed: return feedActions;
    }
    // Reached only for a value outside the enum; the empty span then supports no action.
    return {};
}

std::optional<ReviewAction> primaryAction(ReviewKind kind) {
    for (ReviewAction action : supportedActions(kind))
        if (action == ReviewAction::retry || action == ReviewAction::updateRules) return action;
    return std::nullopt;
}

namespace {

bool supports(ReviewKind kind, ReviewAction action) {
    const auto actions = supportedActions(kind);
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace

namespace ReviewGrouping {

std::vector<ReviewSection> sections(const std::vector<ReviewEntry>& entries) {
    std::vector<ReviewSection> out;
    // The outer loop sets the section order: entries of kinds feedGone, rulesNeedUpdate, feedGone
    // give a rulesNeedUpdate section with one entry, then a feedGone section with two.
    for (ReviewKind kind : allReviewKinds) {
        ReviewSection section{kind, {}};
        for (const ReviewEntry& entry : entries)
            if (entry.kind == kind) section.entries.push_back(entry);
        if (!section.entries.empty()) out.push_back(std::move(section));
    }
    return out;
}

}  // namespace ReviewGrouping

void ReviewSelection::toggle(const std::string& id) {
    // erase returns how many it removed, so 0 means the identifier was not selected and has to be
    // added.
    if (!ids.erase(id)) ids.insert(id);
}

void ReviewSelection::selectAll(const std::vector<ReviewEntry>& entries) {
    for (const ReviewEntry& entry : entries) ids.insert(entry.id);
}

void ReviewSelection::select(const ReviewSection& section) { selectAll(section.entries); }

// An empty list clears the whole selection.
void ReviewSelection::prune(const std::vector<ReviewEntry>& to) {
    std::set<std::string> kept;
    for (const ReviewEntry& entry : to)
        if (ids.contains(entry.id)) kept.insert(entry.id);
    ids = std::move(kept);
}

bool ReviewSelection::isAllSelected(const std::vector<ReviewEntry>& in) const {
    // all_of is true for an empty range, so the empty list needs its own answer.
    if (in.empty() || ids.empty()) return false;
    return std::all_of(in.begin(), in.end(), [&](const ReviewEntry& entry) { return ids.contains(entry.id); });
}

std::vector<ReviewEntry> ReviewSelection::selected(const std::vector<ReviewEntry>& in) const {
    std::vector<ReviewEntry> out;
    for (const ReviewEntry& entry : in)
        if (ids.contains(entry.id)) out.push_back(entry);
    return out;
}

std::vector<ReviewAction> ReviewSelection::availableActions(const std::vector<ReviewEntry>& in) const {
    const std::vector<ReviewEntry> chosen = selected(in);
    std::vector<ReviewAction> out;
    // An action is offered when at least one chosen entry supports it, not all: feedAuth and
    // feedGone together offer dismiss and retry, though retry suits only the second. targets
    // narrows the entries accordingly.
    for (ReviewAction action : allReviewActions)
        if (std::any_of(chosen.begin(), chosen.end(), [&](const ReviewEntry& e) { return supports(e.kind, action); }))
            out.push_back(action);
    return out;
}

std::vector<ReviewEntry> ReviewSelection::targets(ReviewAction for_, const std::vector<ReviewEntry>& in) const {
    std::vector<ReviewEntry> out;
    // The same two conditions as in availableActions, so an action offered for a list has at least
    // one target in that list.
    for (const ReviewEntry& entry : in)
        if (ids.contains(entry.id) && supports(entry.kind, for_)) out.push_back(entry);
    return out;
}

}  // namespace VeltraneModels
