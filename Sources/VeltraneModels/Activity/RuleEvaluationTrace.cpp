/*
 * Answers questions about a recorded rule evaluation, renders it as text and converts it to and
 * from JSON. The lookups join two parts of the trace: `deciding` maps an aspect to a rule id, and
 * `rules` holds the line with that id. The fingerprint is built from raw verdict texts, while the
 * summary and the detail text use localized verdict labels. Where map entries are printed they
 * pass through one shared sort, which makes their order independent of how accented keys are
 * encoded.
 */
#include "VeltraneModels/Activity/RuleEvaluationTrace.h"

#include <algorithm>
#include <utility>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/Placeholders.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using Verdict = RuleEvaluationTrace::Verdict;

namespace {

// The entries of a map ordered by key as canonically composed code points (canonically equivalent
// keys together, then by their bytes).
std::vector<const std::pair<const std::string, std::string>*> canonicallySorted(
    const std::map<std::string, std::string>& map) {
    // Pairs a composed copy of the key, used for sorting alone, with a pointer to the original
    // entry. The pointers lead into the caller's map, so the result must not outlive it.
    std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> keyed;
    keyed.reserve(map.size());
    for (const auto& entry : map) keyed.emplace_back(VeltraneKernel::Unicode::canonicallyComposed(entry.first), &entry);
    // Byte order of UTF-8 text equals code point order. The map already yields its keys in byte
    // order, and the stable sort keeps that order where two keys compose to the same text.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const std::pair<const std::string, std::string>*> out;
    out.reserve(keyed.size());
    for (const auto& [key, entry] : keyed) out.push_back(entry);
    return out;
}

// Absent text becomes "-", while text that is present but empty adds nothing.
void appendOr(std::string& out, const std::optional<std::string>& text) { out += text ? *text : "-"; }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// Returns copies, so the result stays valid when the trace changes or goes away.
std::vector<RuleEvaluationTrace::RuleLine> RuleEvaluationTrace::rulesWith(Verdict verdict) const {
    std::vector<RuleLine> out;
    for (const RuleLine& line : rules)
        if (line.verdict == verdict) out.push_back(line);
    return out;
}

// Looks up in two steps, aspect to rule id and then id to line, and either may come up empty. The
// map's default comparison needs a std::string key, hence the conversion of `aspect`.
std::optional<RuleEvaluationTrace::RuleLine> RuleEvaluationTrace::decidingRule(std::string_view aspect) const {
    auto found = deciding.find(std::string(aspect));
    if (found == deciding.end()) return std::nullopt;
    for (const RuleLine& line : rules)
        if (line.id == found->second) return line;
    return std::nullopt;
}

// Two evaluations count as the same when these strings are equal, so changing the order of the
// parts or a separator changes what matches earlier fingerprints. Rule names, fields, the omitted
// count and facts other than "player.route" have no influence; the order of the rule lines does.
std::string RuleEvaluationTrace::fingerprint() const {
    std::string out = decision;
    out += '|';
    appendOr(out, trigger);
    out += '|';
    appendOr(out, event);
    out += '|';
    appendOr(out, episodeID);
    out += '|';
    auto route = facts.find("player.route");
    out += route != facts.end() ? route->second : "-";
    out += '|';
    appendOr(out, causeID);
    out += '|';
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) out += ',';
        out += rules[i].id;
        out += '=';
        // The raw text rather than the localized label, so the fingerprint does not depend on the
        // language.
        out += VeltraneKernel::rawValue(rules[i].verdict);
    }
    out += '|';
    bool first = true;
    for (const auto* entry : canonicallySorted(deciding)) {
        if (!first) out += ',';
        first = false;
        out += entry->first;
        out += '>';
        out += entry->second;
    }
    return out;
}

std::string RuleEvaluationTrace::summaryLine() const {
    std::vector<std::string> parts;
    // Follows the enum's order, not the order of the lines, and skips verdicts without a line.
    for (Verdict verdict : allVerdicts) {
        // The fixed 64-bit type matches the %lld in the pattern that receives the count.
        std::int64_t count = std::count_if(rules.begin(), rules.end(),
                                           [verdict](const RuleLine& line) { return line.verdict == verdict; });
        if (count > 0)
            parts.push_back(
                VeltraneKernel::L10n::fill(localized("VeltraneModels.RuleEvaluationTrace.verdictCount", "%1$@: %2$lld"),
                                           {verdictLabel(verdict), count}));
    }
    // The omitted count is enough for a summary by itself: no lines and 5 omitted gives "+5 more".
    // The "no rules considered" text needs both to be empty.
    if (omitted > 0) {
        parts.push_back(
            VeltraneKernel::L10n::fill(localized("VeltraneModels.RuleEvaluationTrace.more", "+%lld more"), {omitted}));
    } else if (parts.empty()) {
        return localized("VeltraneModels.RuleEvaluationTrace.none", "no rules considered");
    }
    return joined(parts, " \u00b7 ");
}

std::string RuleEvaluationTrace::detailText() const {
    std::vector<std::string> lines;
    for (const auto* entry : canonicallySorted(deciding)) {
        std::string line = entry->first + " \u2190 ";
        auto named =
            std::find_if(rules.begin(), rules.end(), [&](const RuleLine& rule) { return rule.id == entry->second; });
        // Falls back to the id when the deciding rule has no line in the list, so the entry still
        // says what decided.
        line += named != rules.end() ? named->name : entry->second;
        lines.push_back(std::move(line));
    }
    for (const RuleLine& rule : rules)
        lines.push_back(verdictLabel(rule.verdict) + ": " + rule.name + " [" + rule.id + "]");
    if (omitted > 0) lines.push_back("(+" + std::to_string(omitted) + " more rules)");
    // Without this check an empty facts map would add an empty line at the end.
    if (!facts.empty()) {
        std::string line;
        bool first = true;
        for (const auto* entry : canonicallySorted(facts)) {
            if (!first) line += ", ";
            first = false;
            line += entry->first;
            line += '=';
            line += entry->second;
        }
        lines.push_back(std::move(line));
    }
    return joined(lines, "\n");
}

std::string RuleEvaluationTrace::verdictLabel(Verdict verdict) { return VeltraneKernel::title(verdict); }

RuleEvaluationTrace::RuleLine RuleEvaluationTrace::RuleLine::decode(const JSONNode& node) {
    // notMatched fills the slot until the next statement reads the real verdict; it is also the
    // value used for a text that names no verdict.
    RuleLine line{node.decode<std::string>("id"), node.decode<std::string>("name"), Verdict::notMatched, {}};
    line.verdict = verdictTexts.decode(node.member("verdict"), Verdict::notMatched);
    line.fields = node.decode<std::vector<std::string>>("fields");
    return line;
}

void RuleEvaluationTrace::RuleLine::encode(JSONWriter& w) const {
    w.beginObject().field("id", id).field("name", name).field("verdict", verdict).field("fields", fields).endObject();
}

// Reads the optional texts with decodeIfPresent, which accepts a missing or null key; the other
// keys go through decode and fail without a value. An empty map or list must therefore be present
// in the JSON as such.
RuleEvaluationTrace RuleEvaluationTrace::decode(const JSONNode& node) {
    RuleEvaluationTrace t;
    t.decision = node.decode<std::string>("decision");
    t.trigger = node.decodeIfPresent<std::string>("trigger");
    t.event = node.decodeIfPresent<std::string>("event");
    t.facts = node.decode<std::map<std::string, std::string>>("facts");
    t.rules = node.decode<std::vector<RuleLine>>("rules");
    t.omitted = node.decode<std::int64_t>("omitted");
    t.deciding = node.decode<std::map<std::string, std::string>>("deciding");
    t.episodeID = node.decodeIfPresent<std::string>("episodeID");
    t.causeID = node.decodeIfPresent<std::string>("causeID");
    return t;
}

// The order of the calls is the order of the keys in the output. Empty containers are written too,
// because decode requires their keys.
void RuleEvaluationTrace::encode(JSONWriter& w) const {
    w.beginObject()
        .field("decision", decision)
        .field("trigger", trigger)
        .field("event", event)
        .field("facts", facts)
        .field("rules", rules)
        .field("omitted", omitted)
        .field("deciding", deciding)
        .field("episodeID", episodeID)
        .field("causeID", causeID)
        .endObject();
}

}  // namespace VeltraneModels

namespace {
using TraceVerdict = VeltraneModels::RuleEvaluationTrace::Verdict;
// The English titles, in case order.
constexpr auto verdictTitles =
    VeltraneKernel::enumTable<TraceVerdict>("verdictTitles", {
                                                                 {TraceVerdict::matched, "matched"},
                                                                 {TraceVerdict::overridden, "overridden"},
                                                                 {TraceVerdict::notMatched, "not matched"},
                                                                 {TraceVerdict::disabled, "off"},
                                                             });
}  // namespace

// Supplies the label used when no translation exists. These titles are separate from the raw
// texts, for example "off" against "disabled", so rewording one affects neither the JSON nor the
// fingerprint.
std::string VeltraneKernel::LocalizedLabel<VeltraneModels::RuleEvaluationTrace::Verdict>::titleFallback(
    VeltraneModels::RuleEvaluationTrace::Verdict value) {
    return std::string(verdictTitles.rawValue(value));
}
