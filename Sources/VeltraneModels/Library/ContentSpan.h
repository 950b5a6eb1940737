#pragma once
// One marked stretch of an episode with how it was verified, read strictly from its own JSON form or
// leniently from loosely typed objects, where what does not fit is repaired or dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONValue.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct ContentSpan {
    // Verified by the hub, or by crowd moderation.
    enum class Verification { kavri, crowdModerated };
    static constexpr auto verificationTexts = VeltraneKernel::enumTable<Verification>(
        "Verification", {{Verification::kavri, "kavri"}, {Verification::crowdModerated, "crowdModerated"}});
    static constexpr auto allVerifications = verificationTexts.cases();
    friend constexpr decltype(verificationTexts)& rawTextTable(Verification) { return verificationTexts; }

    SegmentID id;
    EpisodeID episodeId;
    double startTime;  // seconds
    double endTime;
    Verification verification;
    double confidence;
    std::int64_t confirmations;
    std::optional<std::string> landmarks{};

    bool operator==(const ContentSpan&) const = default;

    // Every key required but "landmarks"; nothing clamped, numbers given as text refused.
    static ContentSpan decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;

    // A span from a loosely typed object, or nullopt when it has no time range: times may be numbers,
    // booleans or numeric text, and the end must lie after the start; "crowdModerated" is the only
    // text that is not kavri; the confidence is clamped into 0…1 (0 when missing or NaN); the
    // confirmations are a number cut toward zero and at least 0 (text is not read, 0 when missing);
    // "id" when it is a string, else fallbackID; the episode is always `episodeId`. Never throws.
    static std::optional<ContentSpan> lenientJSON(const VeltraneKernel::JSONValue::Object& object,
                                                  const EpisodeID& episodeId, std::string_view fallbackID);
    // The spans of a JSON array of such objects, in order, with fallback identifiers
    // fallbackIDPrefix-<position>; elements without a span are dropped, and a document that is not an
    // array of objects only gives none. Throws the parser's DecodingError only when the bytes are not
    // a JSON array or object.
    static std::vector<ContentSpan> decodingLeniently(std::string_view bytes, const EpisodeID& episodeId,
                                                      std::string_view fallbackIDPrefix);
};

}  // namespace VeltraneModels
