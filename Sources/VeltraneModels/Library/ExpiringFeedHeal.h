#pragma once
// The repair of subscriptions stored under an expiring signed feed URL: each is paired with an
// entry of a remote list of shows that has the same title (letter case, accents and surrounding
// blanks aside) and a lasting URL that is not a local subscription already. Pure; safe from any
// thread.

#include <string>
#include <vector>

namespace VeltraneModels::ExpiringFeedHeal {

struct Local {
    std::string showID;
    std::string title;
    std::string feedURL;

    bool operator==(const Local&) const = default;
};

struct Remote {
    std::string title;
    std::string feedURL;

    bool operator==(const Remote&) const = default;
};

struct Fix {
    std::string showID;
    std::string newFeedURL;  // the remote URL exactly as given
    std::string oldKey;      // FeedURLKey of the local URL, for retiring what is stored under it

    bool operator==(const Fix&) const = default;
};

// One fix per local entry whose URL is expiring and keyed and whose title matches a remaining
// candidate, in local order; the first matching candidate repairs it and is used up. Candidates are
// the remote entries whose URL is not expiring, keys, and keys to no local entry.
std::vector<Fix> plan(const std::vector<Local>& local, const std::vector<Remote>& remote);

}  // namespace VeltraneModels::ExpiringFeedHeal
