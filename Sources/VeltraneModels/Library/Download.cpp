/*
 * Reads and writes the JSON object of a download record field by field, with the same keys on both
 * sides. An exception from one field leaves decode at once, so a caller never receives a
 * half-filled record. The date takes the form set on the reader or writer, and a round trip needs
 * the same setting on both.
 */
#include "VeltraneModels/Library/Download.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

Download Download::decode(const JSONNode& node) {
    // The braces zero the members that have no default, such as status and priority, until the
    // reads below set them.
    Download d{};
    d.id = node.decode<DownloadID>("id");
    d.episodeId = node.decode<EpisodeID>("episodeId");
    d.status = node.decode<Status>("status");
    d.bytesDownloaded = node.decode<std::int64_t>("bytesDownloaded");
    d.totalBytes = node.decodeIfPresent<std::int64_t>("totalBytes");
    d.localFileUrl = node.decodeIfPresent<VeltraneKernel::URL>("localFileUrl");
    d.priority = node.decode<std::int64_t>("priority");
    d.updatedAt = node.decode<VeltraneKernel::Date>("updatedAt");
    return d;
}

void Download::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("episodeId", episodeId)
        .field("status", status)
        .field("bytesDownloaded", bytesDownloaded)
        .field("totalBytes", totalBytes)
        .field("localFileUrl", localFileUrl)
        .field("priority", priority)
        .field("updatedAt", updatedAt)
        .endObject();
}

}  // namespace VeltraneModels
