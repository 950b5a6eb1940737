#pragma once
// What the rule engine looked at for one trigger and how each rule came out, carried by an activity
// row; with a fingerprint that names the same evaluation happening again, a one-line summary and a
// multi-line detail text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

namespace RuleTraceLimits {
// The most rule lines a trace lists; the others count in `omitted`.
inline constexpr std::int64_t maxRuleLines = 40;
// Seconds within which a repeated trace folds into the row logged first.
inline constexpr double coalesceWindow = 300;
}  // namespace RuleTraceLimits

struct RuleEvaluationTrace {
    enum class Verdict { matched, overridden, notMatched, disabled };
    static constexpr auto verdictTexts =
        VeltraneKernel::enumTable<Verdict>("Verdict", {{Verdict::matched, "matched"},
                                                       {Verdict::overridden, "overridden"},
                                                       {Verdict::notMatched, "notMatched"},
                                                       {Verdict::disabled, "disabled"}});
    static constexpr auto allVerdicts = verdictTexts.cases();
    friend constexpr decltype(verdictTexts)& rawTextTable(Verdict) { return verdictTexts; }

    struct RuleLine {
        std::string id;
        std::string name;
        Verdict verdict;
        std::vector<std::string> fields;

        bool operator==(const RuleLine&) const = default;

        // All four keys required; a verdict text naming no verdict reads as notMatched.
        static RuleLine decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    std::string decision;
    std::optional<std::string> trigger{};
    std::optional<std::string> event{};
    std::map<std::string, std::string> facts;     // "player.route" enters the fingerprint
    std::vector<RuleLine> rules;                  // in evaluation order
    std::int64_t omitted = 0;                     // evaluated but not listed
    std::map<std::string, std::string> deciding;  // aspect → id of the rule that decided it
    std::optional<std::string> episodeID{};
    std::optional<std::string> causeID{};

    bool operator==(const RuleEvaluationTrace&) const = default;

    // The lines with this verdict, in list order.
    std::vector<RuleLine> rulesWith(Verdict verdict) const;
    // The first line of the rule that decided `aspect`; absent when no rule did or no line has it.
    std::optional<RuleLine> decidingRule(std::string_view aspect) const;

    // Eight parts joined with "|": decision, trigger, event, episode id, the "player.route" fact and
    // cause id ("-" when absent), the lines as id=verdict joined with ",", the deciding entries as
    // aspect>rule joined with ",". Parts are not escaped.
    std::string fingerprint() const;
    // "matched: 2 · off: 1 · +3 more", or "no rules considered" (localized).
    std::string summaryLine() const;
    // Deciding rules, the lines, the omitted count and the facts, one per line.
    std::string detailText() const;

    static std::string verdictLabel(Verdict verdict);

    // "decision", "facts", "rules", "omitted" and "deciding" required; the others may be missing or
    // null. Writing leaves absent fields out.
    static RuleEvaluationTrace decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels

template <>
struct VeltraneKernel::LocalizedLabel<VeltraneModels::RuleEvaluationTrace::Verdict> : VeltraneModels::ModuleLabel {
    static constexpr std::string_view qualifiedTypeName = "VeltraneModels.RuleEvaluationTrace.Verdict";
    static std::string titleFallback(VeltraneModels::RuleEvaluationTrace::Verdict verdict);
};
