/*
 * Reads content spans from JSON by two routes and writes them by one. The strict decode takes the
 * form that encode writes and lets a wrong value fail, while decodingLeniently hands the objects
 * of an array to lenientJSON, which repairs what it can and returns nullopt where no usable time
 * range exists. On the lenient route the episode comes from the caller, and an "episodeId" in the
 * object is ignored.
 */
#include "VeltraneModels/Library/ContentSpan.h"

#include <cmath>
#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/LenientJSON.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
namespace LenientJSON = VeltraneKernel::LenientJSON;

ContentSpan ContentSpan::decode(const JSONNode& node) {
    ContentSpan s{node.decode<SegmentID>("id"),
                  node.decode<EpisodeID>("episodeId"),
                  node.decode<double>("startTime"),
                  node.decode<double>("endTime"),
                  node.decode<Verification>("verification"),
                  node.decode<double>("confidence"),
                  node.decode<std::int64_t>("confirmations")};
    s.landmarks = node.decodeIfPresent<std::string>("landmarks");
    return s;
}

void ContentSpan::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("episodeId", episodeId)
        .field("startTime", startTime)
        .field("endTime", endTime)
        .field("verification", verification)
        .field("confidence", confidence)
        .field("confirmations", confirmations)
        .field("landmarks", landmarks)
        .endObject();
}

namespace {

// A JSON number (or boolean) cut toward zero; beyond the 64-bit range it saturates. Text is not read.
std::int64_t confirmationsOf(const JSONValue* value) {
    // Text is turned away before LenientJSON::number sees it, because that call also reads numeric
    // text: "4" counts as 0 here, whereas a confidence of "0.8" is accepted.
    if (value == nullptr || value->stringValue() != nullptr) return 0;
    const std::optional<double> number = LenientJSON::number(value);
    if (!number || std::isnan(*number) || *number <= 0) return 0;
    // As a double the literal rounds to 2^63, the first value too large for the type, so >= keeps
    // the cast below from overflowing, which would be undefined; 1e30 becomes the maximum.
    if (*number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(*number);
}

}  // namespace

std::optional<ContentSpan> ContentSpan::lenientJSON(const JSONValue::Object& object, const EpisodeID& episodeId,
                                                    std::string_view fallbackID) {
    const auto startTime = LenientJSON::number(LenientJSON::member(object, "startTime"));
    if (!startTime) return std::nullopt;
    const auto endTime = LenientJSON::number(LenientJSON::member(object, "endTime"));
    // Written as a negated > so that NaN on either side is refused too; a plain <= test would let
    // it pass.
    if (!endTime || !(*endTime > *startTime)) return std::nullopt;

    const std::string* verification = LenientJSON::string(object, "verification");
    double confidence = LenientJSON::number(LenientJSON::member(object, "confidence")).value_or(0);
    // NaN needs its own test, since it is neither below 0 nor above 1 and would come through
    // unclamped.
    confidence = std::isnan(confidence) || confidence < 0 ? 0 : confidence > 1 ? 1 : confidence;
    // A null pointer means there is no string under the key; an empty "id" is still a string and
    // is kept.
    const std::string* id = LenientJSON::string(object, "id");
    const std::string* landmarks = LenientJSON::string(object, "landmarks");

    ContentSpan span{
        SegmentID(id ? *id : std::string(fallbackID)),
        episodeId,
        *startTime,
        *endTime,
        verification && *verification == "crowdModerated" ? Verification::crowdModerated : Verification::kavri,
        confidence,
        confirmationsOf(LenientJSON::member(object, "confirmations"))};
    if (landmarks) span.landmarks = *landmarks;
    return span;
}

std::vector<ContentSpan> ContentSpan::decodingLeniently(std::string_view bytes, const EpisodeID& episodeId,
                                                        std::string_view fallbackIDPrefix) {
    return LenientJSON::decodeObjectArray<ContentSpan>(
        bytes, fallbackIDPrefix, [&](const JSONValue::Object& object, const std::string& fallbackID) {
            return lenientJSON(object, episodeId, fallbackID);
        });
}

}  // namespace VeltraneModels
