/*
 * Moves the statistics service's records between JSON and plain structs, and imported baselines
 * between their in-memory and wire forms. Most decoders fill a struct by position from reads by
 * key, so the reads must stay in the order of the struct's fields; two neighbours of one type can
 * be swapped without a compile error. Nested records are read through their own decode functions,
 * so an error in an inner one ends the outer read. Timestamps stay unchecked texts while decoding
 * and are parsed only when a wire baseline is turned into an imported one.
 */
#include "VeltraneModels/Statistics/ListeningStatsWire.h"

#include "VeltraneKernel/Core/IntegerConversion.h"
#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

namespace ListeningStatsTime {

std::string format(Date date) { return BackendDate::format(date); }

// A text that is no full date-time, such as "2024-03-05", gives nullopt; the caller picks the
// fallback.
std::optional<Date> parse(std::string_view text) { return BackendDate::parse(text); }

}  // namespace ListeningStatsTime

// Braced initialisers are evaluated from left to right, so when several keys are bad, the first in
// this order is the one reported.
ListeningStatsWireRow ListeningStatsWireRow::decode(const JSONNode& node) {
    return {node.decode<std::int64_t>("day"), node.decodeIfPresent<std::string>("mediaKind"),
            node.decode<std::string>("kind"), node.decode<std::string>("scopeId"),
            node.decode<double>("value"),     node.decode<std::string>("updatedAt")};
}

void ListeningStatsWireRow::encode(JSONWriter& w) const {
    w.beginObject()
        .field("day", day)
        .field("mediaKind", mediaKind)
        .field("kind", kind)
        .field("scopeId", scopeId)
        .field("value", value)
        .field("updatedAt", updatedAt)
        .endObject();
}

void ListeningStatsUpload::encode(JSONWriter& w) const {
    w.beginObject().field("deviceId", deviceId).field("rows", rows).endObject();
}

// The three counts share one type: exchanging two reads would still compile and report, say,
// rejected rows as skipped.
ListeningStatsUploadResult ListeningStatsUploadResult::decode(const JSONNode& node) {
    return {node.decode<bool>("success"), node.decode<std::int64_t>("synced"), node.decode<std::int64_t>("skipped"),
            node.decode<std::int64_t>("rejected")};
}

// Reads the same JSON object twice: the six shared keys through the uploaded row's decoder, which
// passes over keys it does not know, then the two keys only a pulled row has. A new field in the
// uploaded row must also be carried over here by hand.
ListeningStatsPulledRow ListeningStatsPulledRow::decode(const JSONNode& node) {
    ListeningStatsWireRow row = ListeningStatsWireRow::decode(node);
    return {node.decode<std::string>("deviceId"),
            row.day,
            std::move(row.mediaKind),
            std::move(row.kind),
            std::move(row.scopeId),
            row.value,
            std::move(row.updatedAt),
            node.decode<std::string>("receivedAt")};
}

ListeningStatsResetMark ListeningStatsResetMark::decode(const JSONNode& node) {
    return {node.decode<std::string>("deviceId"), node.decode<std::string>("resetAt"),
            node.decode<std::string>("serverAt")};
}

ListeningStatsDeviceInfo ListeningStatsDeviceInfo::decode(const JSONNode& node) {
    return {node.decode<std::string>("deviceId"), node.decodeIfPresent<std::string>("name"),
            node.decodeIfPresent<std::string>("platform"), node.decodeIfPresent<std::string>("formFactor")};
}

// ---- baselines -------------------------------------------------------------------------------------

ListeningStatsBaselineWire::Show ListeningStatsBaselineWire::Show::decode(const JSONNode& node) {
    // The count is read as a floating-point number, so 1.5 is accepted here although
    // ImportedBaseline::Show rejects it; baseline() cuts the fraction later. The keys "feedUrl"
    // and "showId" also differ in case from that type's "feedURL" and "showID", so the two JSON
    // forms are not interchangeable.
    return {node.decode<std::string>("title"), node.decodeIfPresent<std::string>("feedUrl"),
            node.decodeIfPresent<std::string>("showId"), node.decode<double>("listenedSeconds"),
            node.decodeIfPresent<double>("episodes")};
}

void ListeningStatsBaselineWire::Show::encode(JSONWriter& w) const {
    w.beginObject()
        .field("title", title)
        .field("feedUrl", feedUrl)
        .field("showId", showId)
        .field("listenedSeconds", listenedSeconds)
        .field("episodes", episodes)
        .endObject();
}

// Declaring constructors stops the struct from being an aggregate, so this one stands in for
// field-by-field initialisation. Inside each pair of parentheses the name means the parameter, not
// the member, and each parameter is moved from just once.
ListeningStatsBaselineWire::ListeningStatsBaselineWire(std::string source, std::string periodStart,
                                                       std::string periodEnd, std::map<std::string, double> totals,
                                                       std::optional<std::vector<Show>> byShow,
                                                       std::optional<std::string> importedAt,
                                                       std::optional<std::string> updatedAt,
                                                       std::optional<std::string> deletedAt)
    : source(std::move(source)),
      periodStart(std::move(periodStart)),
      periodEnd(std::move(periodEnd)),
      totals(std::move(totals)),
      byShow(std::move(byShow)),
      importedAt(std::move(importedAt)),
      updatedAt(std::move(updatedAt)),
      deletedAt(std::move(deletedAt)) {}

// The show list is set to an empty vector, not left absent, which makes the dereferences in the
// body valid and gets an empty list written as []. deletedAt is not named and so starts absent.
ListeningStatsBaselineWire::ListeningStatsBaselineWire(const ImportedBaseline& baseline)
    : source(baseline.source),
      periodStart(baseline.periodStart),
      periodEnd(baseline.periodEnd),
      totals(baseline.totals),
      byShow(std::vector<Show>{}),
      importedAt(ListeningStatsTime::format(baseline.importedAt)),
      updatedAt(ListeningStatsTime::format(baseline.updatedAt)) {
    byShow->reserve(baseline.byShow.size());
    for (const ImportedBaseline::Show& show : baseline.byShow) {
        std::optional<double> episodes;
        // A double holds every whole number only up to 2^53, so a count of 9007199254740993 would
        // travel as 9007199254740992.
        if (show.episodes) episodes = static_cast<double>(*show.episodes);
        byShow->push_back({show.title, show.feedURL, show.showID, show.listenedSeconds, episodes});
    }
}

std::optional<ImportedBaseline> ListeningStatsBaselineWire::baseline() const {
    // Returns before any date is parsed, so a removed baseline never comes back as a live one
    // dated 1970.
    if (deletedAt) return std::nullopt;
    // Merges two cases, no text and text that does not parse, into one fallback; the caller cannot
    // tell them from a real 1970 date.
    const auto instant = [](const std::optional<std::string>& text) {
        const std::optional<Date> parsed = text ? ListeningStatsTime::parse(*text) : std::nullopt;
        return parsed.value_or(Date::fromTimeIntervalSince1970(0));
    };
    ImportedBaseline out{source, periodStart, periodEnd, totals, {}, instant(importedAt), instant(updatedAt)};
    // An absent list and an empty one give the same result, so converting back to the wire form
    // writes [] for both.
    if (byShow) {
        out.byShow.reserve(byShow->size());
        for (const Show& show : *byShow) {
            std::optional<std::int64_t> episodes;
            // 2.9 becomes 2 and -2.9 becomes -2, while 1e19 and NaN become nullopt. Only the count
            // is lost; the show itself stays in the list.
            if (show.episodes) episodes = VeltraneKernel::exactTruncatedInt64(*show.episodes);
            out.byShow.push_back({show.title, show.feedUrl, show.showId, show.listenedSeconds, episodes});
        }
    }
    return out;
}

// The language does not fix the order in which these arguments are evaluated. Each read finds its
// value by key, so only the choice of which of several errors comes first can vary.
ListeningStatsBaselineWire ListeningStatsBaselineWire::decode(const JSONNode& node) {
    return ListeningStatsBaselineWire(
        node.decode<std::string>("source"), node.decode<std::string>("periodStart"),
        node.decode<std::string>("periodEnd"), node.decode<std::map<std::string, double>>("totals"),
        node.decodeIfPresent<std::vector<Show>>("byShow"), node.decodeIfPresent<std::string>("importedAt"),
        node.decodeIfPresent<std::string>("updatedAt"), node.decodeIfPresent<std::string>("deletedAt"));
}

// The shared helper works on this type because its seven fields carry the same names as the
// imported baseline's; renaming one here breaks the build. It returns the writer with the object
// still open, so deletedAt can follow before the object is closed.
void ListeningStatsBaselineWire::encode(JSONWriter& w) const {
    detail::writeBaselineMembers(w.beginObject(), *this).field("deletedAt", deletedAt).endObject();
}

// ---- pages, answers and requests -------------------------------------------------------------------

ListeningStatsPage ListeningStatsPage::decode(const JSONNode& node) {
    // Baselines and cursor may be missing, but the first three lists may not: a page with no
    // resets still has to send an empty list.
    return {node.decode<std::vector<ListeningStatsPulledRow>>("rows"),
            node.decode<std::vector<ListeningStatsResetMark>>("resets"),
            node.decode<std::vector<ListeningStatsDeviceInfo>>("devices"),
            node.decodeIfPresent<std::vector<ListeningStatsBaselineWire>>("baselines"),
            node.decodeIfPresent<std::string>("nextCursor")};
}

// Only success must be present. The other flags stay nullopt when missing, which is a different
// answer from false.
ListeningStatsBaselineAck ListeningStatsBaselineAck::decode(const JSONNode& node) {
    return {node.decode<bool>("success"), node.decodeIfPresent<bool>("written"), node.decodeIfPresent<bool>("stale"),
            node.decodeIfPresent<bool>("removed")};
}

void ListeningStatsBaselineRemoval::encode(JSONWriter& w) const {
    w.beginObject().field("updatedAt", updatedAt).endObject();
}

// All three texts are written as given, with no check of the scope or the timestamp.
void ListeningStatsResetRequest::encode(JSONWriter& w) const {
    w.beginObject().field("scope", scope).field("deviceId", deviceId).field("requestedAt", requestedAt).endObject();
}

// Both values are required texts, so swapping the two reads would go unnoticed by the compiler.
ListeningStatsResetAck ListeningStatsResetAck::decode(const JSONNode& node) {
    return {node.decode<std::string>("resetAt"), node.decode<std::string>("serverAt")};
}

}  // namespace VeltraneModels
