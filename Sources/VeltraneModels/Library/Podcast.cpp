/*
 * Reads and writes a podcast's directory entry and picks its artwork. Decoding builds the entry
 * with empty names, then settles each name from two possible keys before filling the optional
 * fields. Encoding uses one naming scheme, so an entry read from "title" and "author" is written
 * under other keys yet reads back equal.
 */
#include "VeltraneModels/Library/Podcast.h"

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneModels {

using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::URL;

// Braced initialisers run left to right, so with several bad keys the error is for the first in
// this order.
Podcast::Genre Podcast::Genre::decode(const JSONNode& node) {
    return Genre{node.decode<std::int64_t>("id"), node.decode<std::string>("name"), node.decode<bool>("isPrimary")};
}

void Podcast::Genre::encode(JSONWriter& w) const {
    w.beginObject().field("id", id).field("name", name).field("isPrimary", isPrimary).endObject();
}

const std::optional<URL>& Podcast::bestArtwork() const {
    // Pointers avoid copying the URLs and let the result refer to a member, so the reference is
    // valid only while the podcast lives.
    for (const auto* candidate : {&artworkUrl600, &artworkUrl, &artworkUrl100, &artworkUrl60})
        if (*candidate) return *candidate;
    // Reached when the other four are absent. It may be absent too, which tells the caller there
    // is no artwork.
    return artworkUrl30;
}

namespace {

// The first of two keys that holds a string, else the empty text.
std::string name(const JSONNode& node, std::string_view key, std::string_view fallbackKey) {
    // An empty string counts as present and stops the search. The fallback key is then not read at
    // all, so a wrongly typed "title" beside a good "collectionName" goes unnoticed.
    if (auto value = node.decodeIfPresent<std::string>(key)) return *value;
    return node.decodeIfPresent<std::string>(fallbackKey).value_or(std::string());
}

}  // namespace

Podcast Podcast::decode(const JSONNode& node) {
    Podcast p{node.decode<PodcastID>("id"), node.decodeIfPresent<std::string>("shortId").value_or(std::string()), "",
              ""};
    p.collectionName = name(node, "collectionName", "title");
    p.artistName = name(node, "artistName", "author");
    p.trackName = node.decodeIfPresent<std::string>("trackName");
    p.summary = node.decodeIfPresent<std::string>("summary");
    p.feedUrl = node.decodeIfPresent<URL>("feedUrl");
    p.artworkUrl = node.decodeIfPresent<URL>("artworkUrl");
    p.artworkUrl30 = node.decodeIfPresent<URL>("artworkUrl30");
    p.artworkUrl60 = node.decodeIfPresent<URL>("artworkUrl60");
    p.artworkUrl100 = node.decodeIfPresent<URL>("artworkUrl100");
    p.artworkUrl600 = node.decodeIfPresent<URL>("artworkUrl600");
    // One genre that does not decode fails the whole podcast, not just its own entry.
    p.genres = node.decodeIfPresent<std::vector<Genre>>("genres");
    p.rankScore = node.decodeIfPresent<double>("rankScore");
    p.webUrl = node.decodeIfPresent<URL>("webUrl");
    p.language = node.decodeIfPresent<std::string>("language");
    return p;
}

void Podcast::encode(JSONWriter& w) const {
    w.beginObject()
        .field("id", id)
        .field("shortId", shortId)
        .field("artistName", artistName)
        .field("collectionName", collectionName)
        .field("trackName", trackName)
        .field("summary", summary)
        .field("feedUrl", feedUrl)
        .field("artworkUrl30", artworkUrl30)
        .field("artworkUrl60", artworkUrl60)
        .field("artworkUrl100", artworkUrl100)
        .field("artworkUrl600", artworkUrl600)
        .field("genres", genres)
        .field("artworkUrl", artworkUrl)
        .field("rankScore", rankScore)
        .field("webUrl", webUrl)
        .field("language", language)
        .endObject();
}

}  // namespace VeltraneModels
