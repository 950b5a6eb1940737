/*
 * Builds segments from JSON along two paths that meet in one constructor. The strict path, decode,
 * reads the keys that encode writes and leaves odd values as they are. The lenient path goes from
 * decodingLeniently through lenientJSON, element by element, and gives up an element whose kind,
 * source or times cannot be used. Since the constructor checks nothing, the rules that the end
 * follows the start and that confidence lies in 0…1 hold only for segments read leniently.
 */
#include "VeltraneModels/Skips/Segment.h"

#include <cmath>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/LenientJSON.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
namespace LenientJSON = VeltraneKernel::LenientJSON;

// The initializers follow the order in which the fields are declared, where confidence comes after
// underlyingSegmentIDs, not the parameter order. Many neighbouring parameters share the type
// optional string, so two swapped arguments still compile.
Segment::Segment(SegmentID id, EpisodeID episodeId, Kind kind, double startTime, double endTime, Source source,
                 double confidence, std::optional<std::string> origin, std::optional<std::string> derivation,
                 std::optional<std::string> trustStatus, std::optional<std::string> placedBy,
                 std::optional<std::string> audioIdentity, std::optional<std::vector<std::string>> underlyingSegmentIDs,
                 std::optional<std::string> matchedBy, std::optional<std::string> fingerprintKnownAs,
                 std::optional<std::string> landmarks, std::optional<bool> fileHashMatches)
    : id(std::move(id)),
      episodeId(std::move(episodeId)),
      kind(kind),
      startTime(startTime),
      endTime(endTime),
      source(source),
      origin(std::move(origin)),
      derivation(std::move(derivation)),
      trustStatus(std::move(trustStatus)),
      placedBy(std::move(placedBy)),
      audioIdentity(std::move(audioIdentity)),
      underlyingSegmentIDs(std::move(underlyingSegmentIDs)),
      confidence(confidence),
      matchedBy(std::move(matchedBy)),
      fingerprintKnownAs(std::move(fingerprintKnownAs)),
      landmarks(std::move(landmarks)),
      fileHashMatches(fileHashMatches) {}

// The arguments follow the constructor's order, not the order of the keys in the text. C++ does
// not fix the order in which they are evaluated, so when several keys are bad, which one is
// reported is not settled here.
Segment Segment::decode(const JSONNode& node) {
    return Segment(node.decode<SegmentID>("id"), node.decode<EpisodeID>("episodeId"), node.decode<Kind>("kind"),
                   node.decode<double>("startTime"), node.decode<double>("endTime"), node.decode<Source>("source"),
                   node.decode<double>("confidence"), node.decodeIfPresent<std::string>("origin"),
                   node.decodeIfPresent<std::string>("derivation"), node.decodeIfPresent<std::string>("trustStatus"),
                   node.decodeIfPresent<std::string>("placedBy"), node.decodeIfPresent<std::string>("audioIdentity"),
                   node.decodeIfPresent<std::vector<std::string>>("underlyingSegmentIDs"),
                   node.decodeIfPresent<std::string>("matchedBy"),
                   node.decodeIfPresent<std::string>("fingerprintKnownAs"),
                   node.decodeIfPresent<std::string>("landmarks"), node.decodeIfPresent<bool>("fileHashMatches"));
}

// Keys are written in field order, so confidence follows underlyingSegmentIDs.
void Segment::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("episodeId", episodeId)
        .field("kind", kind)
        .field("startTime", startTime)
        .field("endTime", endTime)
        .field("source", source)
        .field("origin", origin)
        .field("derivation", derivation)
        .field("trustStatus", trustStatus)
        .field("placedBy", placedBy)
        .field("audioIdentity", audioIdentity)
        .field("underlyingSegmentIDs", underlyingSegmentIDs)
        .field("confidence", confidence)
        .field("matchedBy", matchedBy)
        .field("fingerprintKnownAs", fingerprintKnownAs)
        .field("landmarks", landmarks)
        .field("fileHashMatches", fileHashMatches)
        .endObject();
}

namespace {

// The number under `key`, or under `fallbackKey` only when `key` is missing.
std::optional<double> timeValue(const JSONValue::Object& object, std::string_view key, std::string_view fallbackKey) {
    // Presence decides, not usability: with "startTime" set to "abc" and "start" set to 5, the
    // result is absent, not 5.
    const JSONValue* value = LenientJSON::member(object, key);
    return LenientJSON::number(value != nullptr ? value : LenientJSON::member(object, fallbackKey));
}

std::optional<std::string> text(const JSONValue::Object& object, std::string_view key) {
    const std::string* value = LenientJSON::string(object, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// An array of strings only; anything else reads as absent.
std::optional<std::vector<std::string>> texts(const JSONValue::Object& object, std::string_view key) {
    const JSONValue* value = LenientJSON::member(object, key);
    const JSONValue::Array* array = value ? value->arrayValue() : nullptr;
    // A missing key and a value that is no array both end here, whereas an empty array goes on and
    // gives a present, empty list.
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const JSONValue& element : *array) {
        const std::string* s = element.stringValue();
        // One element of another type discards the whole list: ["a", 5] reads as absent, not as
        // ["a"], so a partial list never passes for a full one.
        if (s == nullptr) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

}  // namespace

// The four required values are checked first, each returning at once on failure; what follows can
// only fall back to a default or to absent, so it no longer rejects the object.
std::optional<Segment> Segment::lenientJSON(const JSONValue::Object& object, const EpisodeID& episodeId,
                                            std::string_view fallbackID) {
    const std::string* kindText = LenientJSON::string(object, "kind");
    const std::optional<Kind> kind = kindText ? kindTexts.fromRawValue(*kindText) : std::nullopt;
    if (!kind) return std::nullopt;
    const std::string* sourceText = LenientJSON::string(object, "source");
    const std::optional<Source> source = sourceText ? sourceTexts.fromRawValue(*sourceText) : std::nullopt;
    if (!source) return std::nullopt;
    const std::optional<double> startTime = timeValue(object, "startTime", "start");
    if (!startTime) return std::nullopt;
    const std::optional<double> endTime = timeValue(object, "endTime", "end");
    // The comparison is negated so that NaN is refused as well, since any comparison with NaN is
    // false. Equal times, such as 10 and 10, are refused too.
    if (!endTime || !(*endTime > *startTime)) return std::nullopt;

    double confidence = LenientJSON::number(LenientJSON::member(object, "confidence")).value_or(0);
    // NaN has to be tested by name: it is neither below 0 nor above 1 and would otherwise come
    // through unchanged. So 1.7 becomes 1, -0.2 becomes 0 and 0.4 stays.
    confidence = std::isnan(confidence) || confidence < 0 ? 0 : confidence > 1 ? 1 : confidence;
    const std::string* id = LenientJSON::string(object, "id");
    const JSONValue* fileHashMatches = LenientJSON::member(object, "fileHashMatches");

    // An "id" that is an empty string is still taken; the fallback serves only when there is no
    // string at all. An "episodeId" in the object is not read, so the caller's episode wins even
    // if the two differ.
    return Segment(SegmentID(id ? *id : std::string(fallbackID)), episodeId, *kind, *startTime, *endTime, *source,
                   confidence, text(object, "origin"), text(object, "derivation"), text(object, "trustStatus"),
                   text(object, "placedBy"), text(object, "audioIdentity"), texts(object, "underlyingSegmentIDs"),
                   text(object, "matchedBy"), text(object, "fingerprintKnownAs"), text(object, "landmarks"),
                   fileHashMatches ? fileHashMatches->boolValue() : std::nullopt);
}

std::vector<Segment> Segment::decodingLeniently(std::string_view bytes, const EpisodeID& episodeId,
                                                std::string_view fallbackIDPrefix) {
    // The lambda adds the episode, which the array reader does not know, and returns nullopt to
    // drop an element. It captures by reference, so it must not outlive this call.
    return LenientJSON::decodeObjectArray<Segment>(
        bytes, fallbackIDPrefix, [&](const JSONValue::Object& object, const std::string& fallbackID) {
            return lenientJSON(object, episodeId, fallbackID);
        });
}

}  // namespace VeltraneModels
