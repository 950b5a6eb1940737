/*
 * Decides what may leave the device for a private feed and by which route a feed is reached. The
 * settings hold general switches plus overrides per show; the policy functions look up an override
 * first and fall back to the general switch. Public feeds bypass the settings altogether. Links
 * are shared whole, or cut down to the feed's host when a private feed's links are not allowed.
 */
#include "VeltraneModels/Library/PrivateFeedPolicy.h"

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Net/URL.h"

namespace VeltraneModels {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;

PrivateFeedSettings::ShowOverride PrivateFeedSettings::ShowOverride::decode(const JSONNode& node) {
    return {node.decodeIfPresent<bool>("shareFingerprints"), node.decodeIfPresent<bool>("shareTranscripts"),
            node.decodeIfPresent<bool>("shareLinksWithAI")};
}

void PrivateFeedSettings::ShowOverride::encode(JSONWriter& w) const {
    w.beginObject()
        .field("shareFingerprints", shareFingerprints)
        .field("shareTranscripts", shareTranscripts)
        .field("shareLinksWithAI", shareLinksWithAI)
        .endObject();
}

// The order of the keys sets the priority: the first with an entry wins, and entries under later
// keys are not merged in. Returns a copy, so later changes to the map do not affect it.
std::optional<PrivateFeedSettings::ShowOverride> PrivateFeedSettings::override(
    const std::vector<std::string>& forKeys) const {
    for (const std::string& key : forKeys)
        if (auto it = showOverrides.find(key); it != showOverrides.end()) return it->second;
    return std::nullopt;
}

PrivateFeedSettings PrivateFeedSettings::setting(const ShowOverride& override, const std::string& forShow) const {
    PrivateFeedSettings copy = *this;
    // An empty override is erased, not stored, because override() would still find it and stop
    // there, hiding an entry under a later key. The change is made to the copy, so the caller must
    // keep the result.
    if (override.isEmpty())
        copy.showOverrides.erase(forShow);
    else
        copy.showOverrides[forShow] = override;
    return copy;
}

namespace {

// An absent key and a value that yields no bool both end at the fallback, so a bad switch does not
// fail the decode.
bool switchOr(const JSONValue::Object& object, std::string_view key, bool fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return it->second.boolValue().value_or(fallback);
}

}  // namespace

PrivateFeedSettings PrivateFeedSettings::decode(const JSONNode& node) {
    const JSONValue::Object& object = node.object();
    PrivateFeedSettings s;
    // The fallbacks are the values a new settings object starts with, so the defaults are not
    // repeated here.
    s.shareFingerprints = switchOr(object, "shareFingerprints", s.shareFingerprints);
    s.shareTranscripts = switchOr(object, "shareTranscripts", s.shareTranscripts);
    s.shareLinksWithAI = switchOr(object, "shareLinksWithAI", s.shareLinksWithAI);
    try {
        s.showOverrides =
            node.decodeIfPresent<std::map<std::string, ShowOverride>>("showOverrides").value_or(s.showOverrides);
    } catch (const DecodingError&) {
        // One override that does not read empties them all.
        s.showOverrides.clear();
    }
    return s;
}

void PrivateFeedSettings::encode(JSONWriter& w) const {
    w.beginObject()
        .field("shareFingerprints", shareFingerprints)
        .field("shareTranscripts", shareTranscripts)
        .field("shareLinksWithAI", shareLinksWithAI)
        .field("showOverrides", showOverrides)
        .endObject();
}

namespace PrivateFeedPolicy {

bool allowsContribution(Contribution contribution, bool feedIsPrivate, const PrivateFeedSettings& settings,
                        const std::vector<std::string>& showKeys) {
    if (!feedIsPrivate) return true;
    const auto found = settings.override(showKeys);
    // The override may exist yet leave this switch unset; the general switch then applies, not the
    // next key's override. With keys a and b, where a sets only transcripts and b sets
    // fingerprints, a fingerprint follows the general setting.
    if (contribution == Contribution::fingerprint)
        return found && found->shareFingerprints ? *found->shareFingerprints : settings.shareFingerprints;
    return found && found->shareTranscripts ? *found->shareTranscripts : settings.shareTranscripts;
}

bool allowsLinksToAI(bool feedIsPrivate, const PrivateFeedSettings& settings,
                     const std::vector<std::string>& showKeys) {
    if (!feedIsPrivate) return true;
    const auto found = settings.override(showKeys);
    return found && found->shareLinksWithAI ? *found->shareLinksWithAI : settings.shareLinksWithAI;
}

KavriRoute kavriRoute(bool feedIsPrivate, bool hasFeedLogin, bool kavriAvailable, std::string_view preference) {
    // Any preference text other than "publisherDirect", even an unknown one, leads to viaKavri
    // when that is available.
    if (!kavriAvailable || preference == "publisherDirect") return KavriRoute::publisherDirect();
    // True only for a private feed that also has a login; a login on a public feed gives false.
    return KavriRoute::viaKavri(feedIsPrivate && hasFeedLogin);
}

}  // namespace PrivateFeedPolicy

SharedFeedLinks SharedFeedLinks::make(bool isPrivate, bool linksAllowed, const std::optional<std::string>& feedURL,
                                      const std::optional<std::string>& enclosureURL) {
    if (!isPrivate || linksAllowed) return {isPrivate, feedURL, std::nullopt, enclosureURL};
    // From here at most the host is added. The enclosure URL is not consulted, and a feed URL that
    // does not parse or has an empty host adds nothing, leaving just the private mark.
    SharedFeedLinks links{true};
    if (feedURL) {
        const auto parts = VeltraneKernel::parseURIReference(*feedURL);
        if (parts && parts->host && !parts->host->empty()) links.feedHost = std::string(*parts->host);
    }
    return links;
}

}  // namespace VeltraneModels
