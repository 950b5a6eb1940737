/*
 * Checks plan on small lists of local and remote entries, first for how titles pair up and then
 * for remote URLs that must not be offered. Both tests share one signed URL and the key expected
 * for it, and compare whole Fix lists, so order, count and the exact URL text matter.
 */
#include "VeltraneModels/Library/ExpiringFeedHeal.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using ExpiringFeedHeal::Fix;
using ExpiringFeedHeal::Local;
using ExpiringFeedHeal::Remote;

// Counts as expiring because the query names both a signature and a lifetime; the capital letter
// and the explicit port are there to make its key differ from its text.
const char* const signedURL = "https://Bucket.example.com:443/show.xml?X-Amz-Signature=a&X-Amz-Expires=60";
// The key has the host in lower case and no default port, while the query keeps its order and
// letter case.
const char* const signedKey = "https://bucket.example.com/show.xml?X-Amz-Signature=a&X-Amz-Expires=60";

// Where two local entries are expiring, the second URL adds "&n=2" to give it a key of its own.
// The ftp URL has the names sig, se and sv, so it passes the expiring test and is dropped only for
// having no key.
TEST(ExpiringFeedHeal, RepairsByFoldedTitle) {
    struct Case {
        const char* name;
        std::vector<Local> local;
        std::vector<Remote> remote;
        std::vector<Fix> fixes;
    } cases[] = {
        {"plain match, URL kept as given",
         {{"feed.1", "Daily News", signedURL}},
         {{"Daily News", " https://news.example.com/rss "}},
         {{"feed.1", " https://news.example.com/rss ", signedKey}}},
        {"case, accents and blanks aside",
         {{"feed.1", "  L'ÉDITION du Soir\n", signedURL}},
         {{"l'edition DU soir", "https://soir.example.com/rss"}},
         {{"feed.1", "https://soir.example.com/rss", signedKey}}},
        {"inner punctuation counts",
         {{"feed.1", "Daily News", signedURL}},
         {{"Daily-News", "https://news.example.com/rss"}},
         {}},
        {"one remote repairs one local",
         {{"feed.1", "Show", signedURL}, {"feed.2", "Show", std::string(signedURL) + "&n=2"}},
         {{"Show", "https://show.example.com/rss"}},
         {{"feed.1", "https://show.example.com/rss", signedKey}}},
        {"the first matching remote wins, the next serves the next local",
         {{"feed.1", "Show", signedURL}, {"feed.2", "show", std::string(signedURL) + "&n=2"}},
         {{"Other", "https://other.example.com/rss"},
          {"Show", "https://a.example.com/rss"},
          {"SHOW", "https://b.example.com/rss"}},
         {{"feed.1", "https://a.example.com/rss", signedKey},
          {"feed.2", "https://b.example.com/rss", std::string(signedKey) + "&n=2"}}},
        {"a lasting local URL needs no repair",
         {{"feed.1", "Show", "https://show.example.com/old"}},
         {{"Show", "https://show.example.com/rss"}},
         {}},
        {"an expiring URL that does not key is skipped",
         {{"feed.1", "Show", "ftp://bucket.example.com/show.xml?sig=1&se=2&sv=3"}},
         {{"Show", "https://show.example.com/rss"}},
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpiringFeedHeal::plan(c.local, c.remote), c.fixes) << c.name;
}

TEST(ExpiringFeedHeal, UnusableRemotes) {
    const std::vector<Local> local{{"feed.1", "Show", signedURL}, {"feed.2", "Kept", "HTTPS://Kept.example.com/rss/"}};
    const char* unusable[] = {
        "https://blob.example.com/rss?sv=1&se=2&sig=3",  // expiring itself
        "not a url",                                     // no key
        "ftp://show.example.com/rss",                    // no key
        "https://kept.example.com/rss#top",              // a local entry's key
        signedURL,                                       // expiring, and the local entry's own key
    };
    // Each URL is tried alone under the title that feed.1 wants, so only the URL can keep it from
    // being used.
    for (const char* feedURL : unusable)
        EXPECT_EQ(ExpiringFeedHeal::plan(local, {{"Show", feedURL}}), std::vector<Fix>{}) << feedURL;
    // The unusable entries do not use up a later good one.
    std::vector<Remote> remote;
    // Placed ahead of the good entry under the same title: one wrongly kept as a candidate would
    // be taken first and change the fix.
    for (const char* feedURL : unusable) remote.push_back({"Show", feedURL});
    remote.push_back({"Show", "https://show.example.com/rss"});
    EXPECT_EQ(ExpiringFeedHeal::plan(local, remote),
              (std::vector<Fix>{{"feed.1", "https://show.example.com/rss", signedKey}}));
    // Without local entries no remote key is barred, yet there is nothing to repair.
    EXPECT_EQ(ExpiringFeedHeal::plan({}, remote), std::vector<Fix>{});
}

}  // namespace
}  // namespace VeltraneModels
