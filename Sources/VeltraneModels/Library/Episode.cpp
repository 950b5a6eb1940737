/*
 * Turns an episode record into JSON and back, one call per key. The two directions differ in the
 * date: pubDate is read by decodeBackendDate but written as an ordinary date field, so its written
 * form depends on the writer's options. An absent optional field stays absent both ways, while a
 * missing duration becomes 0 and is then written as 0.
 */
#include "VeltraneModels/Library/Episode.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::URL;

Episode Episode::decode(const JSONNode& node) {
    // A new member has to be added here and in encode; one left out here keeps its initial value
    // without any error.
    Episode e{};
    e.id = node.decode<EpisodeID>("id");
    e.podcastId = node.decode<PodcastID>("podcastId");
    e.shortId = node.decode<std::string>("shortId");
    e.title = node.decode<std::string>("title");
    e.author = node.decodeIfPresent<std::string>("author");
    // Being optional covers only a missing or null key: a present value that is no valid URL still
    // fails the whole episode.
    e.artworkUrl = node.decodeIfPresent<URL>("artworkUrl");
    e.subtitle = node.decodeIfPresent<std::string>("subtitle");
    e.description = node.decodeIfPresent<std::string>("description");
    e.summary = node.decodeIfPresent<std::string>("summary");
    e.descriptionHtml = node.decodeIfPresent<std::string>("descriptionHtml");
    e.descriptionText = node.decodeIfPresent<std::string>("descriptionText");
    e.summaryHtml = node.decodeIfPresent<std::string>("summaryHtml");
    e.summaryText = node.decodeIfPresent<std::string>("summaryText");
    // Does not go through the plain date decoding that a download's updatedAt uses.
    e.pubDate = decodeBackendDate(node, "pubDate");
    // Only absence is mapped to 0. A negative length is kept as it stands, and hasKnownDuration
    // then reports it as unknown.
    e.duration = node.decodeIfPresent<double>("duration").value_or(0);
    // The member has a trailing underscore because explicit is a C++ keyword; the JSON key has
    // none, here and in encode.
    e.explicit_ = node.decode<bool>("explicit");
    e.enclosureUrl = node.decodeIfPresent<URL>("enclosureUrl");
    e.enclosureType = node.decodeIfPresent<std::string>("enclosureType");
    e.enclosureLength = node.decodeIfPresent<std::int64_t>("enclosureLength");
    e.episodeNumber = node.decodeIfPresent<std::int64_t>("episodeNumber");
    e.episodeType = node.decodeIfPresent<std::string>("episodeType");
    e.webUrl = node.decodeIfPresent<URL>("webUrl");
    // Nothing here compares the nested podcast with podcastId above, so code that needs the two to
    // agree must check it.
    e.podcast = node.decodeIfPresent<Podcast>("podcast");
    e.language = node.decodeIfPresent<std::string>("language");
    e.languageSource = node.decodeIfPresent<std::string>("languageSource");
    e.detectedLanguage = node.decodeIfPresent<std::string>("detectedLanguage");
    return e;
}

void Episode::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("podcastId", podcastId)
        .field("shortId", shortId)
        .field("title", title)
        .field("author", author)
        .field("artworkUrl", artworkUrl)
        .field("subtitle", subtitle)
        .field("description", description)
        .field("summary", summary)
        .field("descriptionHtml", descriptionHtml)
        .field("descriptionText", descriptionText)
        .field("summaryHtml", summaryHtml)
        .field("summaryText", summaryText)
        .field("pubDate", pubDate)
        .field("duration", duration)
        .field("explicit", explicit_)
        .field("enclosureUrl", enclosureUrl)
        .field("enclosureType", enclosureType)
        .field("enclosureLength", enclosureLength)
        .field("episodeNumber", episodeNumber)
        .field("episodeType", episodeType)
        .field("webUrl", webUrl)
        .field("podcast", podcast)
        .field("language", language)
        .field("languageSource", languageSource)
        .field("detectedLanguage", detectedLanguage)
        .endObject();
}

}  // namespace VeltraneModels
