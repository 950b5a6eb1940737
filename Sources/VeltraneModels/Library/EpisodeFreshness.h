#pragma once
// The exchange that asks the backend which episodes changed: the request lists the device's episodes
// with the metadata revision each holds; the response carries the backend's time, one change entry
// per changed episode (new revisions per component, the components that changed, enclosure, removal
// and feed-move flags) and the identifiers the backend does not know.

#include <optional>
#include <string>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

struct EpisodeFreshnessRequestItem {
    std::string id;
    std::optional<std::string> metaRev{};

    bool operator==(const EpisodeFreshnessRequestItem&) const = default;

    // "id" required; "metaRev" missing or null reads as absent and is left out when absent.
    static EpisodeFreshnessRequestItem decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct EpisodeFreshnessRequest {
    std::vector<EpisodeFreshnessRequestItem> episodes;

    bool operator==(const EpisodeFreshnessRequest&) const = default;

    // An empty "episodes" array fails as data corrupted at "episodes": "episodes must not be empty".
    // Writing does not check: an empty request is written, and then does not read back.
    static EpisodeFreshnessRequest decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

// One opaque revision text per component of an episode's data, every key required.
struct EpisodeFreshnessComponents {
    std::string segments;
    std::string contentSpans;
    std::string fingerprints;
    std::string transcript;
    std::string chapters;
    std::string description;
    std::string enclosure;
    std::string language;
    std::string kavriPrivate;
    std::string corrections;
    std::string ownSubmission;

    bool operator==(const EpisodeFreshnessComponents&) const = default;

    static EpisodeFreshnessComponents decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

enum class EpisodeFreshnessComponent {
    segments,
    contentSpans,
    fingerprints,
    transcript,
    chapters,
    description,
    enclosure,
    language,
    kavriPrivate,
    corrections,
    ownSubmission,
    removed,
};

inline constexpr auto episodeFreshnessComponentTexts = VeltraneKernel::enumTable<EpisodeFreshnessComponent>(
    "EpisodeFreshnessComponent", {{EpisodeFreshnessComponent::segments, "segments"},
                                  {EpisodeFreshnessComponent::contentSpans, "contentSpans"},
                                  {EpisodeFreshnessComponent::fingerprints, "fingerprints"},
                                  {EpisodeFreshnessComponent::transcript, "transcript"},
                                  {EpisodeFreshnessComponent::chapters, "chapters"},
                                  {EpisodeFreshnessComponent::description, "description"},
                                  {EpisodeFreshnessComponent::enclosure, "enclosure"},
                                  {EpisodeFreshnessComponent::language, "language"},
                                  {EpisodeFreshnessComponent::kavriPrivate, "kavriPrivate"},
                                  {EpisodeFreshnessComponent::corrections, "corrections"},
                                  {EpisodeFreshnessComponent::ownSubmission, "ownSubmission"},
                                  {EpisodeFreshnessComponent::removed, "removed"}});
constexpr decltype(episodeFreshnessComponentTexts)& rawTextTable(EpisodeFreshnessComponent) {
    return episodeFreshnessComponentTexts;
}
inline constexpr auto allEpisodeFreshnessComponents = episodeFreshnessComponentTexts.cases();

struct EpisodeFeedMoved {
    VeltraneKernel::URL newFeedUrl;

    bool operator==(const EpisodeFeedMoved&) const = default;

    // "newFeedUrl" required; a text that is no URL fails as data corrupted.
    static EpisodeFeedMoved decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct EpisodeFreshnessChange {
    std::string id;
    std::string metaRev;
    EpisodeFreshnessComponents components;
    std::vector<EpisodeFreshnessComponent> changedComponents;  // in the order received
    bool enclosureChanged = false;
    bool removed = false;
    std::optional<EpisodeFeedMoved> feedMoved{};

    bool operator==(const EpisodeFreshnessChange&) const = default;

    // "changedComponents" missing or null reads as empty; texts that name no component are dropped,
    // an element that is not a text fails. "feedMoved" missing or null reads as absent.
    static EpisodeFreshnessChange decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct EpisodeFreshnessResponse {
    VeltraneKernel::Date serverTime;
    std::vector<EpisodeFreshnessChange> changed;
    std::vector<std::string> unknown;

    bool operator==(const EpisodeFreshnessResponse&) const = default;

    // "serverTime" a required backend timestamp; "changed" and "unknown" missing or null read as
    // empty. One bad change entry fails the whole response. All three keys are always written,
    // "serverTime" as backend timestamp text.
    static EpisodeFreshnessResponse decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
