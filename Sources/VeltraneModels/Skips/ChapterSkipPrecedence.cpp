/*
 * Turns a user's choice and a rule's outcome into one Resolution, then words that decision for the
 * activity log and converts it to a PlaybackCause. The text and cause functions work from the
 * Resolution alone and do not weigh the rule again, so whatever resolve leaves out of it cannot
 * appear later. The functions keep no state of their own; wording goes through localized lookups
 * with English fallbacks, and titles and rule names are filled in afterwards.
 */
#include "VeltraneModels/Skips/ChapterSkipPrecedence.h"

#include <utility>

#include "VeltraneKernel/Text/L10n.h"
#include "VeltraneKernel/Text/Placeholders.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

using Action = SkipPlan::Action;
using Basis = ChapterSkipPrecedence::Basis;
using Resolution = ChapterSkipPrecedence::Resolution;

Resolution ChapterSkipPrecedence::resolve(std::optional<bool> override, std::optional<Action> ruleAction,
                                          std::optional<std::string> ruleID, std::optional<std::string> ruleName) {
    if (!override) {
        // Without an action the rule's identifier and name are dropped, even if the caller passed
        // them, so a rule that decided nothing is not credited.
        if (!ruleAction) return Resolution{std::nullopt, Basis::none, "no_rule"};
        return Resolution{ruleAction, Basis::rule, "rule_action", std::move(ruleID), std::move(ruleName)};
    }
    if (*override) {
        Resolution r{Action::skip, Basis::userSkip, "user_skip"};
        // An empty optional compares unequal to Action::skip, so a rule with an identifier but no
        // action also counts as overridden here.
        if (ruleID && ruleAction != Action::skip) {
            r.overriddenRuleID = std::move(ruleID);
            r.overriddenRuleName = std::move(ruleName);
        }
        return r;
    }
    Resolution r{Action::none, Basis::userPlay, "user_play"};
    // Here an empty optional equals none of the three actions, so a missing action records
    // nothing, and neither does Action::none, which already lets the chapter play.
    if (ruleAction == Action::skip || ruleAction == Action::mute || ruleAction == Action::speedUp) {
        r.overriddenRuleID = std::move(ruleID);
        r.overriddenRuleName = std::move(ruleName);
    }
    return r;
}

std::optional<bool> ChapterSkipPrecedence::toggled(bool willSkip, bool ruleSkips) {
    // Differing flags mean an override is in force, and clearing it hands the chapter back to the
    // rule. With equal flags, true and true give false, an override to play; false and false give
    // true.
    if (willSkip != ruleSkips) return std::nullopt;
    return !willSkip;
}

namespace {

std::string filled(std::string_view key, std::string_view fallback, std::string_view argument) {
    return VeltraneKernel::L10n::fill(localized(key, fallback), {argument});
}

}  // namespace

std::string ChapterSkipActivity::title(bool skipped, std::string_view chapterTitle) {
    return skipped ? filled("VeltraneModels.ChapterSkip.skipped", "Skipped \u201c%@\u201d", chapterTitle)
                   : filled("VeltraneModels.ChapterSkip.played", "Played \u201c%@\u201d", chapterTitle);
}

std::optional<std::string> ChapterSkipActivity::because(const Resolution& resolution) {
    switch (resolution.basis) {
        case Basis::userSkip:
            return localized("VeltraneModels.ChapterSkip.because.userSkip", "you chose to skip it");
        case Basis::userPlay:
            // The name alone selects this sentence, so an overridden rule known just by its
            // identifier gets the plain wording below.
            if (resolution.overriddenRuleName)
                return filled("VeltraneModels.ChapterSkip.because.userPlayOverRule", "you overrode rule \u2018%@\u2019",
                              *resolution.overriddenRuleName);
            return localized("VeltraneModels.ChapterSkip.because.userPlay", "you chose to play it");
        case Basis::rule:
            if (resolution.winningRuleName)
                return filled("VeltraneModels.PlaybackCause.ruleMatched", "rule \u2018%@\u2019 matched",
                              *resolution.winningRuleName);
            // A rule without a name is described by the general title of the rule source, "a rule"
            // in English.
            return VeltraneKernel::title(PlaybackCause::Source::rule);
        case Basis::none:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string ChapterSkipActivity::line(bool skipped, std::string_view chapterTitle, const Resolution& resolution) {
    std::string text = title(skipped, chapterTitle);
    // The pattern's numbered placeholders let a translation put the reason before the title;
    // joining the two pieces in code would fix the English order.
    if (std::optional<std::string> reason = because(resolution))
        return VeltraneKernel::L10n::fill(localized("VeltraneModels.ChapterSkip.line", "%1$@ because %2$@"),
                                          {text, *reason});
    return text;
}

std::string ChapterSkipActivity::overrideTitle(std::optional<bool> skip, std::string_view chapterTitle) {
    if (!skip) return filled("VeltraneModels.ChapterSkip.reset", "Reset \u201c%@\u201d to the rule default", chapterTitle);
    return *skip ? filled("VeltraneModels.ChapterSkip.setSkip", "Set \u201c%@\u201d to skip", chapterTitle)
                 : filled("VeltraneModels.ChapterSkip.setPlay", "Set \u201c%@\u201d to play", chapterTitle);
}

PlaybackCause ChapterSkipActivity::cause(const Resolution& resolution, std::optional<std::string> causeID) {
    switch (resolution.basis) {
        case Basis::userSkip:
        case Basis::userPlay:
            // The overridden rule's name is not passed as a field. It survives just inside the
            // reason text, and there only for a play choice.
            return PlaybackCause{PlaybackCause::Source::user, resolution.overriddenRuleID, std::nullopt,
                                 because(resolution), std::move(causeID)};
        case Basis::rule:
            return PlaybackCause{PlaybackCause::Source::rule, resolution.winningRuleID, resolution.winningRuleName,
                                 std::nullopt, std::move(causeID)};
        case Basis::none:
            break;
    }
    return PlaybackCause{PlaybackCause::Source::unknown, std::nullopt, std::nullopt, std::nullopt, std::move(causeID)};
}

}  // namespace VeltraneModels
