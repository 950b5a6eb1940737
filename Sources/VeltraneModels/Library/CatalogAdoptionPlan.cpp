/*
 * Sorts the links by key, passes each through a row of filters and records those that survive as
 * adoptions. A growing set of identifiers in use links the steps, so an early adoption can rule
 * out a later link. A second function removes the adopted keys from a set of known ones.
 */
#include "VeltraneModels/Library/CatalogAdoptionPlan.h"

#include <algorithm>

namespace VeltraneModels::CatalogAdoptionPlan {

namespace {

bool isFeedDerived(const std::string& showID) { return showID.starts_with("feed."); }

}  // namespace

std::vector<Adoption> plan(const std::vector<Link>& links, const std::unordered_map<std::string, LocalFeed>& local,
                           const std::set<std::string>& existingShowIDs) {
    std::vector<const Link*> ordered;
    ordered.reserve(links.size());
    for (const Link& link : links) ordered.push_back(&link);
    // Sorting pointers leaves the caller's links untouched, and the stable sort makes ties
    // independent of chance: the earlier of two equal keys is tried first.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Link* a, const Link* b) { return a->key < b->key; });

    std::set<std::string> used = existingShowIDs;
    std::vector<Adoption> adoptions;
    for (const Link* link : ordered) {
        const auto feed = local.find(link->key);
        if (feed == local.end() || feed->second.isPrivate || link->remoteIsPrivate) continue;
        if (!isFeedDerived(feed->second.showID)) continue;
        if (link->podcastID.empty() || isFeedDerived(link->podcastID) || used.contains(link->podcastID)) continue;
        // Reached only after the filters, so a rejected link does not use up its identifier.
        used.insert(link->podcastID);
        adoptions.push_back({link->key, feed->second.showID, link->podcastID});
    }
    return adoptions;
}

std::set<std::string> baseline(const std::vector<Adoption>& afterAdopting, const std::set<std::string>& known) {
    std::set<std::string> out = known;
    for (const Adoption& adoption : afterAdopting) out.erase(adoption.key);
    return out;
}

}  // namespace VeltraneModels::CatalogAdoptionPlan
