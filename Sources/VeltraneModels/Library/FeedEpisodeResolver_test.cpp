/*
 * Covers the parsing of both reference forms, resolution over one small library, and simultaneous
 * calls on a shared resolver. References are built from URLs with StableID's digest, so the cases
 * also require the resolver's own digests to agree with it. The library is arranged so that some
 * enclosures are unique, some are repeated within a show and some across shows.
 */
#include "VeltraneModels/Library/FeedEpisodeResolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {
namespace {

using Resolution = FeedEpisodeResolver::Resolution;
using Reference = FeedEpisodeResolver::Reference;
using VeltraneKernel::StableID::digest;

const std::string feedA = "https://example.com/a/feed.xml";
const std::string a1 = "https://cdn.example.com/a1.mp3";
// Carried by a2 in show-a and b1 in show.b.with.periods, so it is ambiguous unless the reference
// narrows the show.
const std::string shared = "https://cdn.example.com/shared.mp3";
const std::string twin = "https://cdn.example.com/twin.mp3";
// Appears only inside a show identifier; that show has no feed URL, so a feed reference can reach
// it by its identifier alone.
const std::string cDigest = digest("https://example.net/c");

std::string upper(const std::string& text) { return VeltraneKernel::Unicode::uppercased(text); }
std::string feedRef(const std::string& show, const std::string& episode) { return "feed." + show + "." + episode; }

// The resolver can be neither copied nor moved, so this must return a freshly constructed value
// directly. Show-d repeats both the identifier and the enclosure of a1, and show-f lists its
// episodes out of order, one with blanks before the URL.
FeedEpisodeResolver library() {
    return FeedEpisodeResolver({
        {"show-a", feedA, {{"a1", a1}, {"a2", shared}, {"a3"}, {"a4", ""}}},
        {"show.b.with.periods",
         "https://example.org/b.rss",
         {{"b1", shared}, {"b2", "https://cdn.example.com/b2.mp3"}}},
        {"feed." + upper(cDigest), std::nullopt, {{"c1", "https://example.net/c1.mp3"}}},
        {"show-d", "", {{"a1", a1}}},
        {"show-e", "https://example.com/e.xml"},
        {"show-f", std::nullopt, {{"z-ep", twin}, {"a-ep", twin}, {"m-ep", "  " + twin}}},
    });
}

TEST(FeedEpisodeResolver, ParsesBothReferenceForms) {
    // Expected digests are in lower case whichever case the text uses, while a catalog show part
    // such as "FEED.<32>" is kept as written.
    const std::string d = digest("x"), D = upper(d);
    // A faulty feed reference may still be a catalog one: if its show part has 31 digits, the last
    // period is still followed by 32, and "feed.<31>" becomes the show identifier. If the episode
    // part is the short one, both forms fail.
    struct Case {
        std::string text;
        std::optional<Reference> feed;
        std::optional<Reference> catalog;
    } cases[] = {
        {feedRef(d, d), Reference{d, d}, std::nullopt},
        {feedRef(D, D), Reference{d, d}, std::nullopt},
        {"FEED." + d + "." + D, std::nullopt, Reference{"FEED." + d, d}},
        {feedRef(d, d) + ".x", std::nullopt, std::nullopt},
        {feedRef(d, d) + "." + d, std::nullopt, Reference{feedRef(d, d), d}},
        {feedRef(d.substr(1), d), std::nullopt, Reference{"feed." + d.substr(1), d}},
        {feedRef(d + "0", d), std::nullopt, Reference{"feed." + d + "0", d}},
        {feedRef(d, d.substr(1)), std::nullopt, std::nullopt},
        {feedRef("g" + d.substr(1), d), std::nullopt, Reference{"feed.g" + d.substr(1), d}},
        {"a.b.c." + D, std::nullopt, Reference{"a.b.c", d}},
        {"." + d, std::nullopt, std::nullopt},
        {"show." + d.substr(0, 31) + "x", std::nullopt, std::nullopt},
        {d, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // No case expects both forms, since parseCatalog refuses whatever parse accepts.
    for (const Case& c : cases) {
        EXPECT_EQ(FeedEpisodeResolver::parse(c.text), c.feed) << c.text;
        EXPECT_EQ(FeedEpisodeResolver::parseCatalog(c.text), c.catalog) << c.text;
        EXPECT_EQ(FeedEpisodeResolver::canResolve(c.text), c.feed || c.catalog) << c.text;
    }
}

TEST(FeedEpisodeResolver, Resolves) {
    // One resolver serves every case, so later references meet the indexes that earlier ones left
    // behind and must not be affected by them.
    FeedEpisodeResolver resolver = library();
    const auto match = [](const char* id) { return Resolution::match(id); };
    // The b2 enclosure exists in the library but under another feed, so its case shows that a
    // known feed is not widened to other shows. "FEED.<32>" and "feed.<31>" name no show, so every
    // show is searched; a1 turns up in show-a and show-d under one identifier and counts as a
    // single match.
    struct Case {
        const char* name;
        std::string reference;
        Resolution expected;
    } cases[] = {
        {"feed and enclosure", feedRef(digest(feedA), digest(a1)), match("a1")},
        {"upper-case digests", feedRef(upper(digest(feedA)), upper(digest(a1))), match("a1")},
        {"other spellings of both URLs",
         feedRef(digest("HTTPS://EXAMPLE.COM:443/a/feed.xml"), digest("http://cdn.example.com:80/a1.mp3")),
         match("a1")},
        {"feed narrows a shared enclosure", feedRef(digest(feedA), digest(shared)), match("a2")},
        {"show found by its own identifier", feedRef(cDigest, digest("https://example.net/c1.mp3")), match("c1")},
        {"unknown feed", feedRef(digest("https://example.com/other.xml"), digest(a1)), Resolution::noMatch()},
        {"known feed, unknown episode", feedRef(digest(feedA), digest("https://cdn.example.com/b2.mp3")),
         Resolution::noMatch()},
        {"feed without episodes", feedRef(digest("https://example.com/e.xml"), digest(a1)), Resolution::noMatch()},
        {"catalog", "show-a." + digest(a1), match("a1")},
        {"catalog show with periods", "show.b.with.periods." + digest(shared), match("b1")},
        {"catalog, unknown show searches all", "unknown." + digest(shared), Resolution::ambiguous({"a2", "b1"})},
        {"one identifier in two shows counts once", "unknown." + upper(digest(a1)), match("a1")},
        {"upper-case first piece is a catalog reference", "FEED." + digest(feedA) + "." + digest(a1), match("a1")},
        {"31 hex digits: still a catalog reference", feedRef(digest(feedA).substr(1), digest(a1)), match("a1")},
        {"one show, two episodes, sorted", "show-f." + digest(twin), Resolution::ambiguous({"a-ep", "m-ep", "z-ep"})},
        {"show without enclosures", "show-e." + digest(a1), Resolution::noMatch()},
        {"neither form", "hello", Resolution::noMatch()},
        {"four pieces", feedRef(digest(feedA), digest(a1)) + ".x", Resolution::noMatch()},
    };
    for (const Case& c : cases) EXPECT_EQ(resolver.resolve(c.reference), c.expected) << c.name;
    EXPECT_EQ(resolver.resolve(feedRef(digest(feedA), digest(a1))).episodeID(), "a1");
    EXPECT_EQ(Resolution::noMatch().episodeID(), std::nullopt);
    // Without shows, the fallback to every show still yields no candidates.
    EXPECT_EQ(FeedEpisodeResolver({}).resolve("show-a." + digest(a1)), Resolution::noMatch());
}

TEST(FeedEpisodeResolver, OneCallAtATime) {
    // Starts with nothing indexed, so the first builds happen while the threads compete.
    FeedEpisodeResolver resolver = library();
    // Mixes feed and catalog references, so that the feed index, the search of every show and
    // single episode maps are all in use at once.
    const std::string references[] = {feedRef(digest(feedA), digest(a1)), "unknown." + digest(shared),
                                      "show-f." + digest(twin), feedRef(cDigest, digest("https://example.net/c1.mp3"))};
    const Resolution expected[] = {Resolution::match("a1"), Resolution::ambiguous({"a2", "b1"}),
                                   Resolution::ambiguous({"a-ep", "m-ep", "z-ep"}), Resolution::match("c1")};
    std::vector<std::thread> threads;
    // Threads only count mismatches here; the expectation is checked once, after they have
    // finished.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                // Shifts the starting reference by thread: thread 0 takes 0, 1, 2, 3 and thread 1
                // takes 1, 2, 3, 0, so each thread tries every reference once and neighbours begin
                // with different ones.
                const int k = (t + i) % 4;
                if (!(resolver.resolve(references[k]) == expected[k])) ++wrong;
            }
        });
    }
    // Must come before the count is read and before the resolver and arrays that the threads refer
    // to go out of scope.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace VeltraneModels
