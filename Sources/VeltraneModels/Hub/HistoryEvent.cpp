/*
 * Turns a JSON object into a history event and back, using the same key names both ways. The two
 * directions are not symmetric: decode takes in receivedAt and encode leaves it out, so an event
 * that is written and read again loses it.
 */
#include "VeltraneModels/Hub/HistoryEvent.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

HistoryEvent HistoryEvent::decode(const JSONNode& node) {
    // The braces matter: type has no initializer of its own and would be indeterminate until it is
    // decoded.
    HistoryEvent e{};
    e.id = node.decode<std::string>("id");
    e.type = node.decode<Kind>("type");
    e.episodeId = node.decode<std::string>("episodeId");
    e.podcastId = node.decodeIfPresent<std::string>("podcastId");
    // The instants go through the backend's timestamp text, as encode does with
    // BackendDate::format; a JSON number is a type mismatch here.
    e.occurredAt = decodeBackendDate(node, "occurredAt");
    e.deviceId = node.decodeIfPresent<std::string>("deviceId");
    e.source = node.decodeIfPresent<Source>("source");
    e.sourceDetail = node.decodeIfPresent<std::string>("sourceDetail");
    e.position = node.decodeIfPresent<double>("position");
    e.duration = node.decodeIfPresent<double>("duration");
    e.speed = node.decodeIfPresent<double>("speed");
    e.outputRoute = node.decodeIfPresent<std::string>("outputRoute");
    e.reason = node.decodeIfPresent<std::string>("reason");
    e.receivedAt = decodeBackendDateIfPresent(node, "receivedAt");
    return e;
}

void HistoryEvent::encode(JSONWriter& w) const {
    // The keys come out in the order of these calls, and a test compares the whole text, so
    // reordering them changes the result.
    w.beginObject()
        .field("id", id)
        .field("type", type)
        .field("episodeId", episodeId)
        .field("podcastId", podcastId)
        .field("occurredAt", BackendDate::format(occurredAt))
        .field("deviceId", deviceId)
        .field("source", source)
        .field("sourceDetail", sourceDetail)
        .field("position", position)
        .field("duration", duration)
        .field("speed", speed)
        .field("outputRoute", outputRoute)
        .field("reason", reason)
        .endObject();
}

}  // namespace VeltraneModels
