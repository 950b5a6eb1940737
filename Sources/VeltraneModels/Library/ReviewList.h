#pragma once
// The model behind the review list: the problems that need the user's attention, their kinds and the
// actions each kind supports, the sections by kind, and a selection of entries with the actions it
// offers and the entries each action applies to. The selection holds identifiers only, so it
// survives the list being rebuilt. No texts; pure.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"

namespace VeltraneModels {

// Declaration order is the order of the cases, of the sections and of offered actions.
enum class ReviewAction { dismiss, accept, retry, updateRules };
inline constexpr auto reviewActionTexts =
    VeltraneKernel::enumTable<ReviewAction>("ReviewAction", {{ReviewAction::dismiss, "dismiss"},
                                                             {ReviewAction::accept, "accept"},
                                                             {ReviewAction::retry, "retry"},
                                                             {ReviewAction::updateRules, "updateRules"}});
constexpr decltype(reviewActionTexts)& rawTextTable(ReviewAction) { return reviewActionTexts; }
inline constexpr auto allReviewActions = reviewActionTexts.cases();

enum class ReviewKind { rulesNeedUpdate, feedMoved, feedAuth, feedGone, feedUnreachable, feedNotAFeed };
inline constexpr auto reviewKindTexts =
    VeltraneKernel::enumTable<ReviewKind>("ReviewKind", {{ReviewKind::rulesNeedUpdate, "rulesNeedUpdate"},
                                                         {ReviewKind::feedMoved, "feedMoved"},
                                                         {ReviewKind::feedAuth, "feedAuth"},
                                                         {ReviewKind::feedGone, "feedGone"},
                                                         {ReviewKind::feedUnreachable, "feedUnreachable"},
                                                         {ReviewKind::feedNotAFeed, "feedNotAFeed"}});
constexpr decltype(reviewKindTexts)& rawTextTable(ReviewKind) { return reviewKindTexts; }
inline constexpr auto allReviewKinds = reviewKindTexts.cases();

// 0 for rulesNeedUpdate to 5 for feedNotAFeed.
constexpr int order(ReviewKind kind) { return static_cast<int>(kind); }
// rulesNeedUpdate: updateRules, accept, dismiss; feedAuth: dismiss; every other kind: retry, dismiss.
std::span<const ReviewAction> supportedActions(ReviewKind kind);
// The first supported action that is retry or updateRules; none for feedAuth.
std::optional<ReviewAction> primaryAction(ReviewKind kind);

struct ReviewEntry {
    std::string id;
    ReviewKind kind;
    std::string title;
    std::optional<std::string> subtitle{};

    bool operator==(const ReviewEntry&) const = default;
};

struct ReviewSection {
    ReviewKind kind;
    std::vector<ReviewEntry> entries;

    // The kind's raw text.
    std::string_view id() const { return reviewKindTexts.rawValue(kind); }
    std::size_t count() const { return entries.size(); }

    bool operator==(const ReviewSection&) const = default;
};

namespace ReviewGrouping {

// One section per kind that has entries, in kind order; entries keep their input order.
std::vector<ReviewSection> sections(const std::vector<ReviewEntry>& entries);

}  // namespace ReviewGrouping

// Queries ignore identifiers that match no given entry.
struct ReviewSelection {
    std::set<std::string> ids{};

    bool isEmpty() const { return ids.empty(); }
    std::size_t count() const { return ids.size(); }
    bool contains(const std::string& id) const { return ids.contains(id); }

    void toggle(const std::string& id);
    // Adds; what was selected stays selected.
    void selectAll(const std::vector<ReviewEntry>& entries);
    void select(const ReviewSection& section);
    void clear() { ids.clear(); }
    // Keeps only the identifiers of the given entries.
    void prune(const std::vector<ReviewEntry>& to);

    // False for no entries or an empty selection; else whether every entry is selected.
    bool isAllSelected(const std::vector<ReviewEntry>& in) const;
    // In list order.
    std::vector<ReviewEntry> selected(const std::vector<ReviewEntry>& in) const;
    // The actions some selected entry's kind supports, in declaration order.
    std::vector<ReviewAction> availableActions(const std::vector<ReviewEntry>& in) const;
    // The selected entries whose kind supports the action, in list order.
    std::vector<ReviewEntry> targets(ReviewAction for_, const std::vector<ReviewEntry>& in) const;

    bool operator==(const ReviewSelection&) const = default;
};

}  // namespace VeltraneModels

template <>
struct std::hash<VeltraneModels::ReviewKind> {
    std::size_t operator()(VeltraneModels::ReviewKind kind) const noexcept {
        return std::hash<std::string_view>{}(VeltraneModels::reviewKindTexts.rawValue(kind));
    }
};

template <>
struct std::hash<VeltraneModels::ReviewAction> {
    std::size_t operator()(VeltraneModels::ReviewAction action) const noexcept {
        return std::hash<std::string_view>{}(VeltraneModels::reviewActionTexts.rawValue(action));
    }
};
