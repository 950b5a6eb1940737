/*
 * Converts the freshness exchange between JSON and C++ values, with a decode and encode pair per
 * type. Decoding runs from the outside in: a response reads its change entries, an entry reads its
 * component revisions and optional feed move, and an error thrown at the innermost value leaves
 * through all of them, so no partly filled value is returned. Encoding takes the same path but
 * checks nothing. The directions differ in one respect: component names outside the table are lost
 * on reading.
 */
#include "VeltraneModels/Library/EpisodeFreshness.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

EpisodeFreshnessRequestItem EpisodeFreshnessRequestItem::decode(const JSONNode& node) {
    // Braced initializers run left to right, so a bad "id" is reported before a bad "metaRev".
    return {node.decode<std::string>("id"), node.decodeIfPresent<std::string>("metaRev")};
}

void EpisodeFreshnessRequestItem::encode(JSONWriter& w) const {
    w.beginObject().field("id", id).field("metaRev", metaRev).endObject();
}

EpisodeFreshnessRequest EpisodeFreshnessRequest::decode(const JSONNode& node) {
    // The array's node is kept because the check below reports the array's path, not the
    // request's.
    const JSONNode episodes = node.member("episodes");
    EpisodeFreshnessRequest request{episodes.as<std::vector<EpisodeFreshnessRequestItem>>()};
    if (request.episodes.empty())
        throw DecodingError::dataCorrupted(episodes.codingPath(), "episodes must not be empty");
    return request;
}

void EpisodeFreshnessRequest::encode(JSONWriter& w) const { w.beginObject().field("episodes", episodes).endObject(); }

namespace {

// Each component's key and field, in order.
template <class Components, class Visit>
void eachComponent(Components& c, Visit&& visit) {
    // Decode and encode both walk this list, so a component added to the struct must be added here
    // too, or it stays empty on reading and is missing from the output. The removed enumerator has
    // no revision text and so no entry.
    visit("segments", c.segments);
    visit("contentSpans", c.contentSpans);
    visit("fingerprints", c.fingerprints);
    visit("transcript", c.transcript);
    visit("chapters", c.chapters);
    visit("description", c.description);
    visit("enclosure", c.enclosure);
    visit("language", c.language);
    visit("kavriPrivate", c.kavriPrivate);
    visit("corrections", c.corrections);
    visit("ownSubmission", c.ownSubmission);
}

}  // namespace

EpisodeFreshnessComponents EpisodeFreshnessComponents::decode(const JSONNode& node) {
    EpisodeFreshnessComponents c;
    eachComponent(c, [&](const char* key, std::string& field) { field = node.decode<std::string>(key); });
    return c;
}

void EpisodeFreshnessComponents::encode(JSONWriter& w) const {
    w.beginObject();
    eachComponent(*this, [&](const char* key, const std::string& field) { w.field(key, field); });
    w.endObject();
}

EpisodeFeedMoved EpisodeFeedMoved::decode(const JSONNode& node) {
    return {node.decode<VeltraneKernel::URL>("newFeedUrl")};
}

void EpisodeFeedMoved::encode(JSONWriter& w) const { w.beginObject().field("newFeedUrl", newFeedUrl).endObject(); }

EpisodeFreshnessChange EpisodeFreshnessChange::decode(const JSONNode& node) {
    EpisodeFreshnessChange c;
    c.id = node.decode<std::string>("id");
    c.metaRev = node.decode<std::string>("metaRev");
    c.components = node.decode<EpisodeFreshnessComponents>("components");
    const auto names = node.decodeIfPresent<std::vector<std::string>>("changedComponents");
    // Names must match the table exactly; repeated names are kept.
    for (const std::string& name : names.value_or(std::vector<std::string>{}))
        if (auto component = episodeFreshnessComponentTexts.fromRawValue(name))
            c.changedComponents.push_back(*component);
    c.enclosureChanged = node.decode<bool>("enclosureChanged");
    c.removed = node.decode<bool>("removed");
    c.feedMoved = node.decodeIfPresent<EpisodeFeedMoved>("feedMoved");
    return c;
}

void EpisodeFreshnessChange::encode(JSONWriter& w) const {
    // An absent feedMoved leaves its key out, while an empty changedComponents is written as [].
    w.beginObject()
        .field("id", id)
        .field("metaRev", metaRev)
        .field("components", components)
        .field("changedComponents", changedComponents)
        .field("enclosureChanged", enclosureChanged)
        .field("removed", removed)
        .field("feedMoved", feedMoved)
        .endObject();
}

EpisodeFreshnessResponse EpisodeFreshnessResponse::decode(const JSONNode& node) {
    EpisodeFreshnessResponse r;
    r.serverTime = decodeBackendDate(node, "serverTime");
    r.changed = node.decodeIfPresent<std::vector<EpisodeFreshnessChange>>("changed").value_or(
        std::vector<EpisodeFreshnessChange>{});
    r.unknown = node.decodeIfPresent<std::vector<std::string>>("unknown").value_or(std::vector<std::string>{});
    return r;
}

void EpisodeFreshnessResponse::encode(JSONWriter& w) const {
    // The time becomes text before the writer sees it, so the writer's date form cannot turn it
    // into a number that decode would refuse.
    w.beginObject()
        .field("serverTime", BackendDate::format(serverTime))
        .field("changed", changed)
        .field("unknown", unknown)
        .endObject();
}

}  // namespace VeltraneModels
