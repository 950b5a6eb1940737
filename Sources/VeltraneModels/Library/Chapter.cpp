/*
 * Converts chapter marks and aligned time ranges between structs and JSON objects. Each decode and
 * encode pair shares its key strings, so a key renamed on one side alone stops written data from
 * reading back. Neither side compares fields with each other.
 */
#include "VeltraneModels/Library/Chapter.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::URL;

Chapter Chapter::decode(const JSONNode& node) {
    Chapter c{};
    c.id = node.decode<ChapterID>("id");
    c.episodeId = node.decode<EpisodeID>("episodeId");
    c.title = node.decode<std::string>("title");
    c.startTime = node.decode<double>("startTime");
    c.imageUrl = node.decodeIfPresent<URL>("imageUrl");
    c.linkUrl = node.decodeIfPresent<URL>("linkUrl");
    c.source = node.decode<Source>("source");
    return c;
}

void Chapter::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("episodeId", episodeId)
        .field("title", title)
        .field("startTime", startTime)
        .field("imageUrl", imageUrl)
        .field("linkUrl", linkUrl)
        .field("source", source)
        .endObject();
}

double AlignedRegion::duration() const {
    const double length = endTime - startTime;
    // A NaN on either end makes the difference NaN, which fails >= and lands on 0; turning the
    // test round to length < 0 would let NaN out.
    return length >= 0 ? length : 0;
}

AlignedRegion AlignedRegion::decode(const JSONNode& node) {
    // The values fill the struct by position, so their order has to follow the member order;
    // swapping the two times would still compile.
    return AlignedRegion{node.decode<double>("startTime"), node.decode<double>("endTime"), node.decode<bool>("unknown"),
                         node.decode<double>("alignmentConfidence")};
}

void AlignedRegion::encode(JSONWriter& w) const {
    w.beginObject()
        .field("startTime", startTime)
        .field("endTime", endTime)
        .field("unknown", unknown)
        .field("alignmentConfidence", alignmentConfidence)
        .endObject();
}

}  // namespace VeltraneModels
