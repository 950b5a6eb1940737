/*
 * Checks the decision, its texts and its playback cause as one chain: the text and cause tests
 * build their inputs with resolve instead of writing Resolutions by hand, so a change in resolve
 * can fail them too. Most checks are tables of cases run by a loop, with a name or text streamed
 * into the failure message to identify the row. The English tests rely on the fallback strings,
 * while the translation test supplies entries of its own through a TestBundle.
 */
#include "VeltraneModels/Skips/ChapterSkipPrecedence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VeltraneModels/TestBundle.h"

namespace VeltraneModels {
namespace {

using Action = SkipPlan::Action;
using Basis = ChapterSkipPrecedence::Basis;
using Resolution = ChapterSkipPrecedence::Resolution;
using Source = PlaybackCause::Source;
// Stands for an absent value of whichever optional type a table column has. It differs from
// Action::none, which is a present action that leaves the chapter playing.
constexpr auto none = std::nullopt;

// The rows pair each kind of user choice with skipping, silent and missing rule actions, and with
// or without an identifier. The two muting rows without an identifier show the asymmetry: a skip
// choice drops the name "Quiet", a play choice keeps it.
TEST(ChapterSkipPrecedence, UserChoiceFirstThenRule) {
    struct Case {
        const char* name;
        std::optional<bool> override;
        std::optional<Action> ruleAction;
        std::optional<std::string> ruleID;
        std::optional<std::string> ruleName;
        // The braces below fill action, basis, reason code, winning identifier and name, then
        // overridden identifier and name. Two none values before "r1" therefore mean that no rule
        // won and r1 was overridden. Trailing fields left out are empty and are still compared, so
        // a short row also proves that nothing extra was recorded.
        Resolution resolution;
    } cases[] = {
        {"a skipping rule decides", none, Action::skip, "r1", "Ads",
         {Action::skip, Basis::rule, "rule_action", "r1", "Ads"}},
        {"a muting rule without an identifier", none, Action::mute, none, "Quiet",
         {Action::mute, Basis::rule, "rule_action", none, "Quiet"}},
        {"no rule action: the rule fields are dropped", none, none, "r1", "Ads", {none, Basis::none, "no_rule"}},
        {"skip over a skipping rule overrides nothing", true, Action::skip, "r1", "Ads",
         {Action::skip, Basis::userSkip, "user_skip"}},
        {"skip over a playing rule", true, Action::none, "r1", "Keep",
         {Action::skip, Basis::userSkip, "user_skip", none, none, "r1", "Keep"}},
        {"skip with no rule action but an identifier", true, none, "r1", none,
         {Action::skip, Basis::userSkip, "user_skip", none, none, "r1", none}},
        {"skip over a muting rule without an identifier drops the name", true, Action::mute, none, "Quiet",
         {Action::skip, Basis::userSkip, "user_skip"}},
        {"play over a skipping rule", false, Action::skip, "r1", "Ads",
         {Action::none, Basis::userPlay, "user_play", none, none, "r1", "Ads"}},
        {"play over a muting rule keeps the name without an identifier", false, Action::mute, none, "Quiet",
         {Action::none, Basis::userPlay, "user_play", none, none, none, "Quiet"}},
        {"play over a speeding rule", false, Action::speedUp, "r2", none,
         {Action::none, Basis::userPlay, "user_play", none, none, "r2", none}},
        {"play over a playing rule overrides nothing", false, Action::none, "r1", "Keep",
         {Action::none, Basis::userPlay, "user_play"}},
        {"play with no rule action", false, none, "r1", "Keep", {Action::none, Basis::userPlay, "user_play"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChapterSkipPrecedence::resolve(c.override, c.ruleAction, c.ruleID, c.ruleName), c.resolution)
            << c.name;
}

// The four rows are the whole truth table. Equal flags create the opposite override, and unequal
// flags remove the one in force.
TEST(ChapterSkipPrecedence, ToggleRemovesOrCreatesAnOverride) {
    struct Case {
        bool willSkip;
        bool ruleSkips;
        std::optional<bool> toggled;
    } cases[] = {{true, true, false}, {false, false, true}, {true, false, none}, {false, true, none}};
    // The two flags are streamed as digits, so a failure labelled 10 is the row with willSkip true
    // and ruleSkips false.
    for (const Case& c : cases)
        EXPECT_EQ(ChapterSkipPrecedence::toggled(c.willSkip, c.ruleSkips), c.toggled) << c.willSkip << c.ruleSkips;
}

TEST(ChapterSkipActivity, EnglishTexts) {
    // The rule "Keep" is recorded as overridden in this Resolution, yet the expected sentence does
    // not mention it: the skip wording has no place for a rule name.
    const Resolution userSkip = ChapterSkipPrecedence::resolve(true, Action::none, "r1", "Keep");
    const Resolution userPlay = ChapterSkipPrecedence::resolve(false, none, none, none);
    const Resolution overRule = ChapterSkipPrecedence::resolve(false, Action::skip, "r1", "Ads");
    const Resolution rule = ChapterSkipPrecedence::resolve(none, Action::skip, "r1", "Ads");
    // Has an identifier but no name, which leads to the general "a rule" in place of a quoted
    // name; the identifier itself must not reach the text.
    const Resolution unnamedRule = ChapterSkipPrecedence::resolve(none, Action::skip, "r1", none);
    const Resolution nothing = ChapterSkipPrecedence::resolve(none, none, none, none);

    struct Case {
        // A reference to one of the locals above, which have to stay declared before the table and
        // outlive it.
        const Resolution& resolution;
        bool skipped;
        std::optional<std::string> because;
        std::string line;
    } cases[] = {
        {userSkip, true, "you chose to skip it", "Skipped \u201cIntro\u201d because you chose to skip it"},
        {userPlay, false, "you chose to play it", "Played \u201cIntro\u201d because you chose to play it"},
        {overRule, false, "you overrode rule \u2018Ads\u2019", "Played \u201cIntro\u201d because you overrode rule \u2018Ads\u2019"},
        {rule, true, "rule \u2018Ads\u2019 matched", "Skipped \u201cIntro\u201d because rule \u2018Ads\u2019 matched"},
        {unnamedRule, true, "a rule", "Skipped \u201cIntro\u201d because a rule"},
        {nothing, false, none, "Played \u201cIntro\u201d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChapterSkipActivity::because(c.resolution), c.because) << c.line;
        // With no reason, as in the last row, the line must be the bare title without a dangling
        // "because".
        EXPECT_EQ(ChapterSkipActivity::line(c.skipped, "Intro", c.resolution), c.line);
    }
    EXPECT_EQ(ChapterSkipActivity::title(true, "Intro"), "Skipped \u201cIntro\u201d");
    EXPECT_EQ(ChapterSkipActivity::overrideTitle(none, "Intro"), "Reset \u201cIntro\u201d to the rule default");
    EXPECT_EQ(ChapterSkipActivity::overrideTitle(true, "Intro"), "Set \u201cIntro\u201d to skip");
    EXPECT_EQ(ChapterSkipActivity::overrideTitle(false, "Intro"), "Set \u201cIntro\u201d to play");
    // A title goes in as it is, never read as a format.
    EXPECT_EQ(ChapterSkipActivity::title(false, "100% %@"), "Played \u201c100% %@\u201d");
}

TEST(ChapterSkipActivity, TranslationsFillTheirPlaceholders) {
    // The bundle is not passed to any call below; the expected texts show that the lookups pick up
    // its entries while it is in scope. The line pattern deliberately has its placeholders in
    // reverse order, to prove that they are filled by number and not by position.
    TestBundle bundle({{"VeltraneModels.ChapterSkip.skipped", "\u201e%@\u201c \u00fcbersprungen"},
                       {"VeltraneModels.ChapterSkip.line", "%2$@: %1$@"},
                       {"VeltraneModels.ChapterSkip.because.userPlayOverRule", "Regel \u201a%@\u2018 \u00fcbergangen"},
                       {"VeltraneModels.ChapterSkip.setPlay", "\u201e%@\u201c abspielen"},
                       {"VeltraneModels.PlaybackCause.Source.rule", "eine Regel"}});
    const Resolution overRule = ChapterSkipPrecedence::resolve(false, Action::skip, "r1", "Ads");
    // The flag says skipped although the Resolution is a choice to play: line takes the title from
    // the flag and the reason from the Resolution, without checking that they agree. The reason is
    // argument 2 and so comes first here, before the colon.
    EXPECT_EQ(ChapterSkipActivity::line(true, "Intro", overRule),
              "Regel \u201aAds\u2018 \u00fcbergangen: \u201eIntro\u201c \u00fcbersprungen");
    // A rule with neither identifier nor name takes its wording from the Source.rule entry, so
    // that title is translated as well.
    EXPECT_EQ(ChapterSkipActivity::because(ChapterSkipPrecedence::resolve(none, Action::mute, none, none)), "eine Regel");
    EXPECT_EQ(ChapterSkipActivity::overrideTitle(false, "Intro"), "\u201eIntro\u201c abspielen");
    // Keys without a translation keep their English fallbacks.
    EXPECT_EQ(ChapterSkipActivity::overrideTitle(true, "Intro"), "Set \u201cIntro\u201d to skip");
}

// The expected braces hold source, rule identifier, rule name, reason and cause identifier. For
// user decisions the name stays empty and the reason is text; for a rule it is the other way
// round. In the last row resolve has already dropped r1, so the unknown cause keeps nothing but
// "row-3".
TEST(ChapterSkipActivity, CauseByBasis) {
    struct Case {
        Resolution resolution;
        std::optional<std::string> causeID;
        PlaybackCause cause;
    } cases[] = {
        {ChapterSkipPrecedence::resolve(true, Action::none, "r1", "Keep"), "row-1",
         {Source::user, "r1", none, "you chose to skip it", "row-1"}},
        {ChapterSkipPrecedence::resolve(false, Action::skip, "r1", "Ads"), none,
         {Source::user, "r1", none, "you overrode rule \u2018Ads\u2019", none}},
        {ChapterSkipPrecedence::resolve(none, Action::skip, "r1", "Ads"), "row-2", {Source::rule, "r1", "Ads", none, "row-2"}},
        {ChapterSkipPrecedence::resolve(none, none, "r1", "Ads"), "row-3", {Source::unknown, none, none, none, "row-3"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChapterSkipActivity::cause(c.resolution, c.causeID), c.cause) << c.resolution.reasonCode;
}

}  // namespace
}  // namespace VeltraneModels
