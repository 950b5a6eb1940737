#pragma once
// What a private feed (one only its subscriber may fetch) may let out: the user's sharing switches,
// global and per show; whether a contribution of one of its episodes may be shared or links handed
// to AI features; by which route the feed is fetched; and which links about it may be passed on.
// Public feeds pass every check. Pure; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Core/EnumTable.h"
#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"

namespace VeltraneModels {

struct PrivateFeedSettings {
    // A show's exceptions; an absent switch leaves the global one in force.
    struct ShowOverride {
        std::optional<bool> shareFingerprints{};
        std::optional<bool> shareTranscripts{};
        std::optional<bool> shareLinksWithAI{};

        bool isEmpty() const { return !shareFingerprints && !shareTranscripts && !shareLinksWithAI; }

        bool operator==(const ShowOverride&) const = default;

        // Each key optional (missing or null reads as absent); a value that is not a boolean fails.
        static ShowOverride decode(const VeltraneKernel::JSONNode& node);
        // Only the present switches.
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    bool shareFingerprints = true;
    bool shareTranscripts = false;  // transcripts, chapters and segments
    bool shareLinksWithAI = false;
    std::map<std::string, ShowOverride> showOverrides{};  // by show key

    // true, false, false, no overrides.
    static PrivateFeedSettings defaults() { return {}; }

    // The override of the first key in the list that has one.
    std::optional<ShowOverride> override(const std::vector<std::string>& forKeys) const;
    // A copy with the override stored under the show's key, or that key's entry removed when the
    // override is empty.
    PrivateFeedSettings setting(const ShowOverride& override, const std::string& forShow) const;

    bool operator==(const PrivateFeedSettings&) const = default;

    // Lenient: each switch read when it is a boolean, else its default; "showOverrides" read whole or
    // not at all (missing, null, not an object or one bad override: empty). Only a value that is not
    // an object fails (type mismatch).
    static PrivateFeedSettings decode(const VeltraneKernel::JSONNode& node);
    // All four keys, always.
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

namespace PrivateFeedPolicy {

enum class Contribution { fingerprint, transcript, chapters, segments };
inline constexpr auto contributionTexts =
    VeltraneKernel::enumTable<Contribution>("Contribution", {{Contribution::fingerprint, "fingerprint"},
                                                             {Contribution::transcript, "transcript"},
                                                             {Contribution::chapters, "chapters"},
                                                             {Contribution::segments, "segments"}});
constexpr decltype(contributionTexts)& rawTextTable(Contribution) { return contributionTexts; }
inline constexpr auto allContributions = contributionTexts.cases();

// How the feed is fetched: through the hub (with the feed's login when sendFeedAuthorization), or
// directly from the publisher.
class KavriRoute {
public:
    enum class Kind { viaKavri, publisherDirect };

    static KavriRoute viaKavri(bool sendFeedAuthorization) { return KavriRoute(Kind::viaKavri, sendFeedAuthorization); }
    static KavriRoute publisherDirect() { return KavriRoute(Kind::publisherDirect, false); }

    Kind kind() const { return kind_; }
    // The payload of viaKavri; false for publisherDirect.
    bool sendFeedAuthorization() const { return send_; }

    bool operator==(const KavriRoute&) const = default;

private:
    KavriRoute(Kind kind, bool send) : kind_(kind), send_(send) {}
    Kind kind_;
    bool send_;
};

// True for a public feed; else the switch governing the contribution in the override of the first
// show key that has one, when it holds that switch, else the global switch.
bool allowsContribution(Contribution contribution, bool feedIsPrivate, const PrivateFeedSettings& settings,
                        const std::vector<std::string>& showKeys);
bool allowsLinksToAI(bool feedIsPrivate, const PrivateFeedSettings& settings, const std::vector<std::string>& showKeys);

// publisherDirect when the hub is not available or the preference is exactly "publisherDirect";
// otherwise through the hub, sending the login only for a private feed that has one.
KavriRoute kavriRoute(bool feedIsPrivate, bool hasFeedLogin, bool kavriAvailable, std::string_view preference);

}  // namespace PrivateFeedPolicy

struct SharedFeedLinks {
    bool isPrivate;
    std::optional<std::string> feedURL{};
    std::optional<std::string> feedHost{};
    std::optional<std::string> audioURL{};

    bool operator==(const SharedFeedLinks&) const = default;

    // A public feed, or links allowed: the feed and audio addresses. A private feed without links
    // allowed: only the feed address's host as written (none when the address is missing, no URL or
    // has no host).
    static SharedFeedLinks make(bool isPrivate, bool linksAllowed, const std::optional<std::string>& feedURL,
                                const std::optional<std::string>& enclosureURL);
};

}  // namespace VeltraneModels
