#pragma once
// Whether a chapter is skipped: the user's choice for the chapter first, then the rule's action, with
// which rule won or was overridden and why; and the activity-log sentences and playback cause that
// record such a decision.

#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneModels/Activity/PlaybackCause.h"
#include "VeltraneModels/Skips/SkipPlan.h"

namespace VeltraneModels {

struct ChapterSkipPrecedence {
    // Who decided.
    enum class Basis { userSkip, userPlay, rule, none };
    static constexpr auto basisTexts = VeltraneKernel::enumTable<Basis>(
        "Basis", {{Basis::userSkip, "userSkip"}, {Basis::userPlay, "userPlay"}, {Basis::rule, "rule"}, {Basis::none, "none"}});
    friend constexpr decltype(basisTexts)& rawTextTable(Basis) { return basisTexts; }

    struct Resolution {
        std::optional<SkipPlan::Action> action{};  // absent when nothing decides
        Basis basis;
        std::string reasonCode;  // "user_skip", "user_play", "rule_action" or "no_rule"
        std::optional<std::string> winningRuleID{};
        std::optional<std::string> winningRuleName{};
        std::optional<std::string> overriddenRuleID{};
        std::optional<std::string> overriddenRuleName{};

        bool operator==(const Resolution&) const = default;
    };

    // `override`: true when the user chose to skip the chapter, false to play it, absent for no choice.
    // The user's skip overrides a rule that has an identifier and does not skip; the user's play
    // overrides a rule that skips, mutes or speeds up (its name is kept even without an identifier).
    // Without a choice the rule's action applies, or nothing.
    static Resolution resolve(std::optional<bool> override, std::optional<SkipPlan::Action> ruleAction,
                              std::optional<std::string> ruleID, std::optional<std::string> ruleName);

    // The user's override after toggling a chapter: an override in force (what happens differs from
    // what the rule alone does) is removed; otherwise one doing the opposite of what happens now.
    static std::optional<bool> toggled(bool willSkip, bool ruleSkips);
};

// Texts of the models module's "Localizable" table, with English fallbacks.
struct ChapterSkipActivity {
    // Skipped “title”, or Played “title”.
    static std::string title(bool skipped, std::string_view chapterTitle);
    // Why, as a phrase after "because"; absent when nothing decided.
    static std::optional<std::string> because(const ChapterSkipPrecedence::Resolution& resolution);
    // The title, followed by " because " and the reason when there is one.
    static std::string line(bool skipped, std::string_view chapterTitle,
                            const ChapterSkipPrecedence::Resolution& resolution);
    // Set “title” to skip / to play, or Reset “title” to the rule default when `skip` is absent.
    static std::string overrideTitle(std::optional<bool> skip, std::string_view chapterTitle);
    // The playback cause of the decision: the user's with the overridden rule and the reason, the
    // rule's with its identifier and name, or unknown; always with `causeID`.
    static PlaybackCause cause(const ChapterSkipPrecedence::Resolution& resolution, std::optional<std::string> causeID);
};

}  // namespace VeltraneModels
