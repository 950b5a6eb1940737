/*
 * Builds activity rows, reads and writes them as JSON, and gives each kind a symbol name and an
 * English title. Decoding goes through the constructor for the five leading fields and assigns the
 * optional ones afterwards, so what the constructor derives applies to rows made in code, while
 * decoded rows keep what was stored.
 */
#include "VeltraneModels/Activity/ActivityEvent.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using Kind = ActivityEvent::Kind;

// Without a correlation id the row takes its episode id: episode "e1" alone gives correlation
// "e1", while a given "c1" stays. The fallback reads the member through this->, because the
// parameter of the same name has already been moved from. That needs episodeID to be declared
// before correlationID in the class, since members are initialised in declaration order.
ActivityEvent::ActivityEvent(std::string id, Date date, Kind kind, Result result, std::string title,
                             std::optional<std::string> subject, std::optional<std::string> detail,
                             std::optional<std::string> ruleName, std::optional<std::string> ruleID,
                             std::optional<std::string> episodeID, std::optional<std::string> correlationID,
                             std::optional<std::string> causeID, std::optional<std::int64_t> count,
                             std::optional<RuleEvaluationTrace> trace, std::optional<PlaybackCause> cause,
                             std::optional<std::map<std::string, std::string>> facts)
    : id(std::move(id)),
      date(date),
      kind(kind),
      result(result),
      title(std::move(title)),
      subject(std::move(subject)),
      detail(std::move(detail)),
      ruleName(std::move(ruleName)),
      ruleID(std::move(ruleID)),
      episodeID(std::move(episodeID)),
      correlationID(correlationID ? std::move(correlationID) : this->episodeID),
      causeID(std::move(causeID)),
      count(count),
      trace(std::move(trace)),
      cause(std::move(cause)),
      facts(std::move(facts)) {}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new kind. The views refer to string literals and stay valid for the whole program. Kinds remote
// and control share one symbol.
std::string_view ActivityEvent::symbol(Kind kind) {
    switch (kind) {
        case Kind::rule: return "slider.horizontal.3";
        case Kind::webhook: return "arrow.up.forward.app";
        case Kind::event: return "bolt";
        case Kind::shortcut: return "square.stack.3d.up";
        case Kind::notification: return "bell";
        case Kind::download: return "arrow.down.circle";
        case Kind::removal: return "trash";
        case Kind::playback: return "play.circle";
        case Kind::system: return "gearshape";
        case Kind::remote: return "dot.radiowaves.left.and.right";
        case Kind::rules: return "checklist";
        case Kind::queue: return "list.bullet";
        case Kind::control: return "dot.radiowaves.left.and.right";
    }
    // Reached only by a value outside the enumeration, which gets an empty name.
    return {};
}

ActivityEvent ActivityEvent::decode(const JSONNode& node) {
    // Kind and result are decoded with a fallback, system and ok, while id, date and title have
    // none.
    ActivityEvent row(node.decode<std::string>("id"), node.decode<Date>("date"),
                      kindTexts.decode(node.member("kind"), Kind::system),
                      resultTexts.decode(node.member("result"), Result::ok), node.decode<std::string>("title"));
    row.subject = node.decodeIfPresent<std::string>("subject");
    row.detail = node.decodeIfPresent<std::string>("detail");
    row.ruleName = node.decodeIfPresent<std::string>("ruleName");
    row.ruleID = node.decodeIfPresent<std::string>("ruleID");
    row.episodeID = node.decodeIfPresent<std::string>("episodeID");
    // Assigned as stored, without the constructor's fallback: a row with an episode id but no
    // correlation id in the JSON stays without one.
    row.correlationID = node.decodeIfPresent<std::string>("correlationID");
    row.causeID = node.decodeIfPresent<std::string>("causeID");
    row.count = node.decodeIfPresent<std::int64_t>("count");
    row.trace = node.decodeIfPresent<RuleEvaluationTrace>("trace");
    row.cause = node.decodeIfPresent<PlaybackCause>("cause");
    row.facts = node.decodeIfPresent<std::map<std::string, std::string>>("facts");
    return row;
}

void ActivityEvent::encode(JSONWriter& w) const {
    // The keys must match those in decode; if an optional one changed on one side only, its value
    // would be lost on reading. The date takes the form set in the writer's options, and the
    // decoder has to be set to the same form to read it back.
    w.beginObject()
        .field("id", id)
        .field("date", date)
        .field("kind", kind)
        .field("result", result)
        .field("title", title)
        .field("subject", subject)
        .field("detail", detail)
        .field("ruleName", ruleName)
        .field("ruleID", ruleID)
        .field("episodeID", episodeID)
        .field("correlationID", correlationID)
        .field("causeID", causeID)
        .field("count", count)
        .field("trace", trace)
        .field("cause", cause)
        .field("facts", facts)
        .endObject();
}

}  // namespace VeltraneModels

namespace {
using EventKind = VeltraneModels::ActivityEvent::Kind;
// The English titles, in case order.
constexpr auto kindTitles =
    VeltraneKernel::enumTable<EventKind>("kindTitles", {
                                                           {EventKind::rule, "Rules"},
                                                           {EventKind::webhook, "Webhooks"},
                                                           {EventKind::event, "Events"},
                                                           {EventKind::shortcut, "Shortcuts"},
                                                           {EventKind::notification, "Notifications"},
                                                           {EventKind::download, "Downloads"},
                                                           {EventKind::removal, "Removed"},
                                                           {EventKind::playback, "Playback"},
                                                           {EventKind::system, "System"},
                                                           {EventKind::remote, "Remote control"},
                                                           {EventKind::rules, "Rule checks"},
                                                           {EventKind::queue, "Up Next"},
                                                           {EventKind::control, "Controls"},
                                                       });
}  // namespace

// These titles are kept apart from kindTexts, which decode uses, so rewording one does not affect
// stored rows. Take care with the similar names: Kind::rule is titled "Rules", while Kind::rules
// is titled "Rule checks".
std::string VeltraneKernel::LocalizedLabel<VeltraneModels::ActivityEvent::Kind>::titleFallback(
    VeltraneModels::ActivityEvent::Kind value) {
    return std::string(kindTitles.rawValue(value));
}
