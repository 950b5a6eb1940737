/*
 * Converts an artifact to a JSON object and back, and builds the text that identifies it. Decoding
 * takes the members one at a time in a fixed order, so the first unusable one ends it with an
 * exception and no half-filled artifact reaches the caller. Encoding writes the same keys, with
 * the payload bytes turned into base64 text.
 */
#include "VeltraneModels/Hub/ProcessingArtifact.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Text/Base64.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

std::string ProcessingArtifact::id() const {
    std::string out = episodeID;
    out += '.';
    out += kindTexts.rawValue(kind);
    return out;
}

ProcessingArtifact ProcessingArtifact::decode(const JSONNode& node) {
    ProcessingArtifact a{};
    a.episodeID = node.decode<std::string>("episodeID");
    a.kind = node.decode<Kind>("kind");
    a.schema = node.decode<std::int64_t>("schema");
    a.producer = node.decode<std::string>("producer");
    a.created = node.decode<VeltraneKernel::Date>("created");
    const JSONNode payload = node.member("payload");
    // Read in place: payloads run to megabytes.
    const std::string* text = payload.json().stringValue();
    // The next statement dereferences text, so a null pointer must not get past this line; the
    // result is dropped because the exception is what counts.
    if (text == nullptr) (void)payload.string();  // fails as the reader does for a value that is no string
    auto bytes = VeltraneKernel::Base64::decoded(*text);
    if (!bytes)
        throw VeltraneKernel::DecodingError::dataCorrupted(payload.codingPath(),
                                                           "Encountered Data is not valid Base64.");
    a.payload = std::move(*bytes);
    return a;
}

void ProcessingArtifact::encode(JSONWriter& w) const {
    w.beginObject()
        .field("episodeID", episodeID)
        .field("kind", kind)
        .field("schema", schema)
        .field("producer", producer)
        .field("created", created)
        .field("payload", VeltraneKernel::Base64::encoded(payload))
        .endObject();
}

}  // namespace VeltraneModels
