#pragma once
// One row of the activity log: what happened, when and how it ended, with optional links to an
// episode, a rule, a chain of related rows, the row that caused it, a rule-evaluation trace and a
// playback cause.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Activity/PlaybackCause.h"
#include "VeltraneModels/Activity/RuleEvaluationTrace.h"
#include "VeltraneModels/ModuleBundle.h"

namespace VeltraneModels {

struct ActivityEvent {
    // `rule` (Rules) and `rules` (Rule checks) are different kinds.
    enum class Kind {
        rule,
        webhook,
        event,
        shortcut,
        notification,
        download,
        removal,
        playback,
        system,
        remote,
        rules,
        queue,
        control,
    };
    static constexpr auto kindTexts = VeltraneKernel::enumTable<Kind>("Kind", {
                                                                                  {Kind::rule, "rule"},
                                                                                  {Kind::webhook, "webhook"},
                                                                                  {Kind::event, "event"},
                                                                                  {Kind::shortcut, "shortcut"},
                                                                                  {Kind::notification, "notification"},
                                                                                  {Kind::download, "download"},
                                                                                  {Kind::removal, "removal"},
                                                                                  {Kind::playback, "playback"},
                                                                                  {Kind::system, "system"},
                                                                                  {Kind::remote, "remote"},
                                                                                  {Kind::rules, "rules"},
                                                                                  {Kind::queue, "queue"},
                                                                                  {Kind::control, "control"},
                                                                              });
    static constexpr auto allKinds = kindTexts.cases();
    friend constexpr decltype(kindTexts)& rawTextTable(Kind) { return kindTexts; }

    enum class Result { ok, failed, blocked };
    static constexpr auto resultTexts = VeltraneKernel::enumTable<Result>(
        "Result", {{Result::ok, "ok"}, {Result::failed, "failed"}, {Result::blocked, "blocked"}});
    friend constexpr decltype(resultTexts)& rawTextTable(Result) { return resultTexts; }

    // The symbol-image name of a kind; remote and control share one.
    static std::string_view symbol(Kind kind);

    std::string id;
    VeltraneKernel::Date date;
    Kind kind;
    Result result;
    std::string title;
    std::optional<std::string> subject;
    std::optional<std::string> detail;
    std::optional<std::string> ruleName;
    std::optional<std::string> ruleID;
    std::optional<std::string> episodeID;
    std::optional<std::string> correlationID;  // groups related rows into one chain
    std::optional<std::string> causeID;        // the row that caused this one
    std::optional<std::int64_t> count;
    std::optional<RuleEvaluationTrace> trace;
    std::optional<PlaybackCause> cause;
    std::optional<std::map<std::string, std::string>> facts;

    // Without a correlation id the row takes its episode id as one (only here: reading JSON keeps
    // both as stored).
    ActivityEvent(std::string id, VeltraneKernel::Date date, Kind kind, Result result, std::string title,
                  std::optional<std::string> subject = std::nullopt, std::optional<std::string> detail = std::nullopt,
                  std::optional<std::string> ruleName = std::nullopt, std::optional<std::string> ruleID = std::nullopt,
                  std::optional<std::string> episodeID = std::nullopt,
                  std::optional<std::string> correlationID = std::nullopt,
                  std::optional<std::string> causeID = std::nullopt, std::optional<std::int64_t> count = std::nullopt,
                  std::optional<RuleEvaluationTrace> trace = std::nullopt,
                  std::optional<PlaybackCause> cause = std::nullopt,
                  std::optional<std::map<std::string, std::string>> facts = std::nullopt);

    bool operator==(const ActivityEvent&) const = default;

    // "id", "date", "kind", "result" and "title" required; a kind text naming no kind reads as system,
    // a result other than "failed" and "blocked" as ok; the rest may be missing or null. "date" takes
    // the JSON coder's date form. Writing leaves absent fields out.
    static ActivityEvent decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels

template <>
struct VeltraneKernel::LocalizedLabel<VeltraneModels::ActivityEvent::Kind> : VeltraneModels::ModuleLabel {
    static constexpr std::string_view qualifiedTypeName = "VeltraneModels.ActivityEvent.Kind";
    static std::string titleFallback(VeltraneModels::ActivityEvent::Kind kind);
};
