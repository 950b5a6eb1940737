#pragma once
// Stretches of an episode's timeline: a chapter mark, and an aligned time range with its confidence.

#include <optional>
#include <string>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Net/URL.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels {

struct Chapter {
    // Where the chapter list came from: the episode's media, the feed, or the system itself.
    enum class Source { embedded, feed, synthetic };
    static constexpr auto sourceTexts = VeltraneKernel::enumTable<Source>(
        "Source", {{Source::embedded, "embedded"}, {Source::feed, "feed"}, {Source::synthetic, "synthetic"}});
    static constexpr auto allSources = sourceTexts.cases();
    friend constexpr decltype(sourceTexts)& rawTextTable(Source) { return sourceTexts; }

    ChapterID id;
    EpisodeID episodeId;
    std::string title;
    double startTime;  // seconds from the start of the episode
    std::optional<VeltraneKernel::URL> imageUrl{};
    std::optional<VeltraneKernel::URL> linkUrl{};
    Source source;

    bool operator==(const Chapter&) const = default;

    // Every key required but "imageUrl" and "linkUrl" (missing or null read as absent).
    static Chapter decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

struct AlignedRegion {
    double startTime;  // seconds
    double endTime;
    bool unknown;
    double alignmentConfidence;

    // endTime - startTime when that is 0 or more, else 0 (NaN included).
    double duration() const;

    bool operator==(const AlignedRegion&) const = default;

    // All four keys required; nothing relates the fields (an end before the start is kept).
    static AlignedRegion decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

}  // namespace VeltraneModels
