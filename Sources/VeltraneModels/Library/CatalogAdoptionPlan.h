#pragma once
// Which local shows known only by their feed (show identifiers beginning with "feed.") take over the
// catalog identifier the backend links to the same feed: never a private feed, and never one catalog
// identifier for two shows. Pure; safe from any thread.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace VeltraneModels::CatalogAdoptionPlan {

struct LocalFeed {
    std::string key;  // the feed's key
    std::string showID;
    bool isPrivate;

    bool operator==(const LocalFeed&) const = default;
};

struct Link {
    std::string key;
    std::string podcastID;  // the catalog identifier the backend links to the feed
    bool remoteIsPrivate;

    bool operator==(const Link&) const = default;
};

struct Adoption {
    std::string key;
    std::string showID;     // the local show that adopts
    std::string catalogID;  // the identifier it adopts

    bool operator==(const Adoption&) const = default;
};

// Links taken in ascending key order (equal keys in input order); each adopts when its local feed
// exists, is public and feed-derived, the link is public and names a catalog identifier that no show
// and no earlier adoption holds yet.
std::vector<Adoption> plan(const std::vector<Link>& links, const std::unordered_map<std::string, LocalFeed>& local,
                           const std::set<std::string>& existingShowIDs);

// `known` without the keys of the adoptions.
std::set<std::string> baseline(const std::vector<Adoption>& afterAdopting, const std::set<std::string>& known);

}  // namespace VeltraneModels::CatalogAdoptionPlan
