/*
 * Words the recorded cause of a playback change for display, and reads and writes that cause as
 * JSON. The wording starts from the source's title, puts the rule's name in front if there is one
 * and ends with the detail. The table near the end holds the English titles, which titleFallback
 * looks up.
 */
#include "VeltraneModels/Activity/PlaybackCause.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/Placeholders.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

// In English, source queue with rule name Night and detail x gives "rule ‘Night’ matched (Up Next
// moved on) — x".
std::string PlaybackCause::becauseText() const {
    std::string text = VeltraneKernel::title(source);
    // The name decides, not the rule id: a cause with source rule and no name reads just "a rule".
    if (ruleName) {
        // The title is dropped here, as "matched (a rule)" would only repeat itself.
        if (source == Source::rule) {
            text = VeltraneKernel::L10n::fill(
                localized("VeltraneModels.PlaybackCause.ruleMatched", "rule \u2018%@\u2019 matched"), {*ruleName});
        } else {
            // The numbered placeholders let a translation put the reason before the name, so the
            // arguments must stay in this order: name, then reason. `text` still holds the title
            // when it is passed in.
            text = VeltraneKernel::L10n::fill(
                localized("VeltraneModels.PlaybackCause.ruleMatchedBecause", "rule \u2018%1$@\u2019 matched (%2$@)"),
                {*ruleName, text});
        }
    }
    if (detail) {
        text += " \u2014 ";
        text += *detail;
    }
    return text;
}

PlaybackCause PlaybackCause::decode(const JSONNode& node) {
    // The source key is required, so a cause without it fails to decode; a text naming no source
    // reads as unknown.
    PlaybackCause cause{sourceTexts.decode(node.member("source"), Source::unknown)};
    cause.ruleID = node.decodeIfPresent<std::string>("ruleID");
    cause.ruleName = node.decodeIfPresent<std::string>("ruleName");
    cause.detail = node.decodeIfPresent<std::string>("detail");
    cause.causeID = node.decodeIfPresent<std::string>("causeID");
    return cause;
}

// The keys must stay the same as those decode reads: a changed optional key would come back as an
// absent field, without an error.
void PlaybackCause::encode(JSONWriter& w) const {
    w.beginObject()
        .field("source", source)
        .field("ruleID", ruleID)
        .field("ruleName", ruleName)
        .field("detail", detail)
        .field("causeID", causeID)
        .endObject();
}

}  // namespace VeltraneModels

namespace {
using CauseSource = VeltraneModels::PlaybackCause::Source;
// The English titles, in case order.
constexpr auto sourceTitles = VeltraneKernel::enumTable<CauseSource>(
    "sourceTitles", {
                        {CauseSource::user, "you pressed it in the app"},
                        {CauseSource::remote, "a remote control (headphones, lock screen or car)"},
                        {CauseSource::carAudioReturn, "car audio came back"},
                        {CauseSource::interruption, "another app or a call interrupted"},
                        {CauseSource::interruptionEnd, "the interruption ended"},
                        {CauseSource::rule, "a rule"},
                        {CauseSource::finished, "the episode finished"},
                        {CauseSource::queue, "Up Next moved on"},
                        {CauseSource::sync, "another device"},
                        {CauseSource::mcp, "an assistant (MCP)"},
                        {CauseSource::siri, "Siri or a Shortcut"},
                        {CauseSource::system, "the system"},
                        {CauseSource::unknown, "no recorded cause (an in-app control or the system)"},
                    });
}  // namespace

// sourceTitles pairs each source with its title, so the raw value here is display text; the texts
// used in JSON come from sourceTexts. A new source needs an entry in both tables.
std::string VeltraneKernel::LocalizedLabel<VeltraneModels::PlaybackCause::Source>::titleFallback(
    VeltraneModels::PlaybackCause::Source value) {
    return std::string(sourceTitles.rawValue(value));
}
