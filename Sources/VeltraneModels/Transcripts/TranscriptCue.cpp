/*
 * Converts cues and their words to and from JSON objects. Reading a cue reads its word list
 * through the word type's own decoder, so an error in a word surfaces from the cue.
 */
#include "VeltraneModels/Transcripts/TranscriptCue.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

TranscriptCue::Word TranscriptCue::Word::decode(const JSONNode& node) {
    return Word{node.decode<std::string>("text"), node.decode<double>("startTime"), node.decode<double>("endTime")};
}

void TranscriptCue::Word::encode(JSONWriter& writer) const {
    writer.beginObject().field("text", text).field("startTime", startTime).field("endTime", endTime).endObject();
}

TranscriptCue TranscriptCue::decode(const JSONNode& node) {
    return TranscriptCue{node.decode<double>("startTime"), node.decode<double>("endTime"),
                         node.decode<std::string>("text"), node.decodeIfPresent<std::string>("speaker"),
                         node.decodeIfPresent<std::vector<Word>>("words")};
}

// Fields go out in this fixed order, whatever order they were read in; the round-trip test
// compares the written text exactly, so reordering them would fail it.
void TranscriptCue::encode(JSONWriter& writer) const {
    writer.beginObject()
        .field("startTime", startTime)
        .field("endTime", endTime)
        .field("text", text)
        .field("speaker", speaker)
        .field("words", words)
        .endObject();
}

}  // namespace VeltraneModels
