/*
 * Pins down the spellings that variants yields, their order, and the digests made from them. Short
 * inputs are compared with complete lists; longer ones are checked for the presence, absence or
 * relative position of single texts through has and position. Since the list is cut at its end
 * once it is full, order is part of what is tested. The tests go from plain URLs and parse through
 * percent escapes, ports and embedded URLs to the limit and the digests.
 */
#include "VeltraneModels/Library/URLSpelling.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneModels {
namespace {

using URLSpelling::Parts;
using URLSpelling::variants;
using Texts = std::vector<std::string>;

bool has(const Texts& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// An absent text gives texts.size(), so a position below the size also proves that the text is
// there.
std::ptrdiff_t position(const Texts& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
}

// Three schemes (https, HTTPS, http) by two hosts by two authorities, without and with the default
// port, make twelve; the host-only spelling is the thirteenth. The path has no escapes and nothing
// to escape, so its five forms collapse into one.
TEST(URLSpelling, PlainURLGivesThirteenSpellingsInOrder) {
    EXPECT_EQ(variants("https://example.com/feed.mp3"), (Texts{
                                                            "https://example.com/feed.mp3",
                                                            "https://example.com:443/feed.mp3",
                                                            "https://EXAMPLE.COM/feed.mp3",
                                                            "https://EXAMPLE.COM:443/feed.mp3",
                                                            "HTTPS://example.com/feed.mp3",
                                                            "HTTPS://example.com:443/feed.mp3",
                                                            "HTTPS://EXAMPLE.COM/feed.mp3",
                                                            "HTTPS://EXAMPLE.COM:443/feed.mp3",
                                                            "http://example.com/feed.mp3",
                                                            "http://example.com:80/feed.mp3",
                                                            "http://EXAMPLE.COM/feed.mp3",
                                                            "http://EXAMPLE.COM:80/feed.mp3",
                                                            "example.com/feed.mp3",
                                                        }));
}

// When parse refuses a text, only the input and its trimmed form are left. The cases cover a
// missing "://", an empty scheme, a character not allowed in a scheme, and an empty host, with or
// without a user or port around it.
TEST(URLSpelling, TextsThatAreNoURLGiveThemselves) {
    struct Case {
        const char* text;
        Texts variants;
    } cases[] = {
        {"example.com/feed.mp3", {"example.com/feed.mp3"}},
        {"  example.com/feed.mp3\n", {"  example.com/feed.mp3\n", "example.com/feed.mp3"}},
        {"ht_tp://example.com/x", {"ht_tp://example.com/x"}},
        {"://example.com/x", {"://example.com/x"}},
        {"https:///feed.mp3", {"https:///feed.mp3"}},
        {"https://user@/feed.mp3", {"https://user@/feed.mp3"}},
        {"https://:443/feed.mp3", {"https://:443/feed.mp3"}},
        {"", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(variants(c.text), c.variants) << c.text;
    // A trimmed URL also leads with the input as given.
    const Texts padded = variants(" https://example.com/feed.mp3 ");
    EXPECT_EQ(padded.front(), " https://example.com/feed.mp3 ");
    EXPECT_EQ(padded[1], "https://example.com/feed.mp3");
    // The thirteen spellings of the plain URL and the padded input before them.
    EXPECT_EQ(padded.size(), 14u);
}

TEST(URLSpelling, Parse) {
    struct Case {
        const char* text;
        std::optional<Parts> parts;
    } cases[] = {
        {"https://a@b@Host:81/p/q?x=1?y#f?z", Parts{"https", "a@b", "Host", "81", "/p/q", "x=1?y"}},
        {"https://host:/p", Parts{"https", std::nullopt, "host", std::nullopt, "/p", std::nullopt}},
        {"https://host?", Parts{"https", std::nullopt, "host", std::nullopt, "", ""}},
        {"https://host#frag/x?y", Parts{"https", std::nullopt, "host", std::nullopt, "", std::nullopt}},
        {"https://host:8a/x", Parts{"https", std::nullopt, "host:8a", std::nullopt, "/x", std::nullopt}},
        {"https://host:\uFF18\uFF10/x", Parts{"https", std::nullopt, "host", "\uFF18\uFF10", "/x", std::nullopt}},
        {"https://[::1]:443/x", Parts{"https", std::nullopt, "[::1]:443", std::nullopt, "/x", std::nullopt}},
        {"https://h:1:2/x", Parts{"https", std::nullopt, "h:1", "2", "/x", std::nullopt}},
        {"svn+ssh.1-x://h", Parts{"svn+ssh.1-x", std::nullopt, "h", std::nullopt, "", std::nullopt}},
        {"h ttp://h/x", std::nullopt},
        {"https://@/x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(URLSpelling::parse(c.text), c.parts) << c.text;
}

TEST(URLSpelling, PercentForms) {
    // Raw blanks are also escaped; lower-case escapes are also upper-cased and decoded.
    const Texts blank = variants("https://example.com/my file.mp3");
    // Index 0 is the input. Its decoded form is equal to it and drops out, so the escaped form
    // comes next.
    EXPECT_EQ(blank[1], "https://example.com/my%20file.mp3");
    const Texts lower = variants("https://example.com/caf%c3%a9.mp3");
    // Decoding and encoding "%c3%a9" already gives the upper-case "%C3%A9", so five forms shrink
    // to three, and the fourth text starts over with the port written out.
    EXPECT_EQ((Texts(lower.begin(), lower.begin() + 4)),
              (Texts{"https://example.com/caf%c3%a9.mp3", "https://example.com/caf\u00E9.mp3",
                     "https://example.com/caf%C3%A9.mp3", "https://example.com:443/caf%c3%a9.mp3"}));
    // A malformed escape or bytes that are not UTF-8 stand for their own decoding (and "%" is escaped).
    struct Undecodable {
        const char* url;
        Texts next;
    } undecodable[] = {
        {"https://example.com/100%.mp3", {"https://example.com/100%25.mp3", "https://example.com:443/100%.mp3"}},
        {"https://example.com/%ff.mp3",
         {"https://example.com/%25ff.mp3", "https://example.com/%FF.mp3", "https://example.com:443/%ff.mp3"}},
    };
    // Compared from index 1 on, up to the first spelling with ":443", which shows that no further
    // path form lies between. "100%" has no hex digits to recase, while "%ff" gains "%FF".
    for (const Undecodable& c : undecodable) {
        const Texts forms = variants(c.url);
        EXPECT_EQ((Texts(forms.begin() + 1, forms.begin() + 1 + static_cast<std::ptrdiff_t>(c.next.size()))), c.next);
    }
    // Sub-delimiters, ":" and "@" stay in paths; the query set also keeps "?".
    const Texts kept = variants("https://example.com/a%3Ab%40c%21?d%3Fe");
    // The decoded path and the decoded query are both second in their lists, so they meet in one
    // spelling.
    EXPECT_TRUE(has(kept, "https://example.com/a:b@c!?d?e"));
}

TEST(URLSpelling, PathAndQueryFormsPairByPosition) {
    // Both lists keep all five forms: as written, decoded, escaped again, upper- and lower-case hex.
    const Texts path{"/%7e%2F x", "/~/ x", "/~/%20x", "/%7E%2F x", "/%7e%2f x"};
    const Texts query{"%7e%2F x", "~/ x", "~/%20x", "%7E%2F x", "%7e%2f x"};
    // Two hosts, three schemes and two authorities by 14 endings, plus ten host-only texts, make
    // 178, so the limit removes nothing and an absent text was really never made.
    const Texts all = variants("https://example.com/%7e%2F x?%7e%2F x");
    for (std::size_t i = 0; i < path.size(); ++i) {
        EXPECT_TRUE(has(all, "https://example.com" + path[i])) << path[i];
        EXPECT_TRUE(has(all, "https://example.com" + path[i] + "?" + query[0])) << path[i];
        // Starts at 1 because the query as written goes with every path form; the others appear
        // only beside the path form at the same position.
        for (std::size_t j = 1; j < query.size(); ++j)
            EXPECT_EQ(has(all, "https://example.com" + path[i] + "?" + query[j]), i == j) << path[i] << "?" << query[j];
    }
    // Host-only spellings join the path forms with the query as written only.
    EXPECT_TRUE(has(all, "example.com/~/ x?%7e%2F x"));
    EXPECT_FALSE(has(all, "example.com/~/ x?~/ x"));

    // Duplicates go before pairing: "/a b" is the second path form and meets the second query form.
    const Texts fewer = variants("https://example.com/a%20b?q=%7e");
    // The path without its query is a spelling too, and comes before the ones with a query.
    EXPECT_EQ((Texts(fewer.begin(), fewer.begin() + 5)),
              (Texts{"https://example.com/a%20b?q=%7e", "https://example.com/a%20b", "https://example.com/a b",
                     "https://example.com/a b?q=~", "https://example.com/a b?q=%7e"}));
    EXPECT_FALSE(has(fewer, "https://example.com/a%20b?q=~"));
    // The query has a third form, "q=%7E", but the path has only two, so it is never paired.
    EXPECT_FALSE(has(fewer, "https://example.com/a%20b?q=%7E"));
}

TEST(URLSpelling, AuthoritiesAndPorts) {
    // A written port is tried under each scheme, also with none and with the scheme's default:
    // 8443, nothing, and 443 or 80.
    const Texts withUser = variants("https://me@Example.com:8443/x");
    for (const char* text :
         {"https://me@Example.com:8443/x", "https://me@example.com/x", "https://me@EXAMPLE.COM:443/x",
          "http://me@example.com:8443/x", "http://me@example.com:80/x", "example.com/x", "Example.com/x"})
        EXPECT_TRUE(has(withUser, text)) << text;
    EXPECT_FALSE(has(withUser, "me@example.com/x"));         // host-only spellings carry no user
    EXPECT_FALSE(has(withUser, "example.com:8443/x"));       // nor a port
    EXPECT_FALSE(has(withUser, "HTTP://me@example.com/x"));  // upper-cased schemes only from the one written
    // A port that is not all numbers stays in the host; so does any port of a bracketed host.
    EXPECT_TRUE(has(variants("https://example.com:8a/x"), "https://EXAMPLE.COM:8A/x"));
    EXPECT_TRUE(has(variants("https://[::1]:443/x"), "https://[::1]:443:443/x"));
    // Other schemes get no default port.
    const Texts ftp = variants("ftp://example.com/x");
    // With neither a written nor a default port there is one authority for each host, so the
    // upper-case host follows at once.
    EXPECT_EQ(ftp[1], "ftp://EXAMPLE.COM/x");
    // The http and https spellings are added to a URL of any scheme, with their own default ports.
    EXPECT_TRUE(has(ftp, "https://example.com:443/x"));
}

TEST(URLSpelling, EmbeddedURLsComeAfterTheOuterOnes) {
    const std::string outer = "https://media.example/play/https://cdn.example.com/ep.mp3";
    const Texts all = variants(outer);
    const auto inner = position(all, "https://cdn.example.com/ep.mp3");
    ASSERT_LT(inner, static_cast<std::ptrdiff_t>(all.size()));
    // The host-only spelling is the last one made from the outer URL, so the inner URL has to come
    // after the whole outer group.
    EXPECT_GT(inner, position(all, "media.example/play/https://cdn.example.com/ep.mp3"));
    EXPECT_TRUE(has(all, "http://CDN.EXAMPLE.COM:80/ep.mp3"));
    EXPECT_TRUE(has(all, "cdn.example.com/ep.mp3"));

    // https is looked for first, wherever it stands; an embedded URL is not unwrapped again.
    const Texts both = variants("https://media.example/x/http://a.example/1?u=https://b.example/2/http://c.example/3");
    EXPECT_TRUE(has(both, "https://b.example/2/http://c.example/3"));
    EXPECT_FALSE(has(both, "http://a.example/1?u=https://b.example/2/http://c.example/3"));
    EXPECT_FALSE(has(both, "http://c.example/3"));
    // The query is searched as well as the path, and the scheme is found in any letter case but
    // kept as written.
    EXPECT_TRUE(has(variants("https://media.example/x?u=HTTP://a.example/1"), "HTTP://a.example/1"));
}

TEST(URLSpelling, MeasurementRedirectsHideTheURLAfterTheFirstPiece) {
    // Checked with ASSERT because the next line reads the first element. The number changes with
    // the table.
    ASSERT_EQ(URLSpelling::trackerHosts().size(), 15u);
    // The set has no fixed order, so this may be any of the hosts; the cases must hold for each.
    const std::string host = *URLSpelling::trackerHosts().begin();
    struct Case {
        std::string path;
        std::optional<std::string> hidden;
    } cases[] = {
        {"/redirect.mp3/cdn.example.com/show/ep.mp3", "cdn.example.com/show/ep.mp3"},
        {"/cdn.example.com/ep.mp3", std::nullopt},  // the first piece never counts
        {"/a/b.mp3/c.example/e", "c.example/e"},
        {"/a/b.M4A/c.example/e", "c.example/e"},
        {"/a/localhost/e", std::nullopt},
        {"/a/cdn..com/e", std::nullopt},
        {"/a/cdn_x.com/e", std::nullopt},
        {"/a/.com/e", std::nullopt},
        {"/a/cdn.example.com:8080/e", "cdn.example.com:8080/e"},
        {"/a/::cdn.example.com/e", "::cdn.example.com/e"},
        {"//a//cdn.example.com//e?x=1", "cdn.example.com/e?x=1"},
        {"/a?u=cdn.example.com", std::nullopt},
    };
    // The refused pieces fail for different reasons: "localhost" has a single label, "cdn..com"
    // and ".com" have an empty one, "cdn_x.com" holds an underscore, and "b.mp3" ends in an audio
    // extension. "/a?u=cdn.example.com" is one piece, since only slashes split.
    for (const Case& c : cases) {
        // The upper-case host checks that the lookup ignores letter case.
        for (const std::string& written : {host, VeltraneKernel::Unicode::uppercased(host)}) {
            const Texts all = variants("https://" + written + c.path);
            if (c.hidden) {
                // Both schemes must appear, https first; the second check below proves the
                // presence of the http text and, with the first, of the https one.
                const auto https = position(all, "https://" + *c.hidden);
                EXPECT_LT(https, position(all, "http://" + *c.hidden)) << c.path;
                EXPECT_LT(position(all, "http://" + *c.hidden), static_cast<std::ptrdiff_t>(all.size())) << c.path;
            } else {
                // With nothing unwrapped, each spelling still contains the tracker's host in some
                // letter case; a text without it would have come from an inner URL.
                const bool onlyOuter = std::all_of(all.begin(), all.end(), [&](const std::string& t) {
                    return VeltraneKernel::Unicode::lowercased(t).find(host) != std::string::npos;
                });
                EXPECT_TRUE(onlyOuter) << c.path;
            }
        }
    }
    // Another host's path is not searched.
    EXPECT_FALSE(
        has(variants("https://media.example/redirect.mp3/cdn.example.com/ep.mp3"), "https://cdn.example.com/ep.mp3"));
}

TEST(URLSpelling, AtMostFourHundredAndTheirDigests) {
    // Four schemes (HTTPs, https, HTTPS, http), three hosts, three ports and 14 endings would make
    // 504 spellings. The first three schemes take 378 places, leaving 22 for http and none for the
    // host-only texts.
    const std::string many = "HTTPs://User@Example.Com:8443/%7e%2F x?%7e%2F x";
    const Texts all = variants(many);
    ASSERT_EQ(all.size(), URLSpelling::maxVariants);
    EXPECT_EQ(all.front(), many);
    EXPECT_TRUE(all.back().starts_with("http://"));  // the last scheme's spellings go first
    EXPECT_FALSE(has(all, "example.com/%7e%2F x"));  // and so do the host-only ones
    // A std::set drops equal texts, so equal sizes mean that the list holds no duplicates.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());

    // A list cut at the limit, an ordinary URL, and a text that parse refuses and that yields a
    // single key.
    for (const std::string& url : {many, std::string("https://example.com/feed.mp3"), std::string("not a url")}) {
        std::unordered_set<std::string> expected;
        for (const std::string& text : variants(url)) expected.insert(VeltraneKernel::StableID::digest(text));
        EXPECT_EQ(URLSpelling::digests(url), expected) << url;
        const auto keys = URLSpelling::digestKeys(url);
        // An ASSERT, since the next line reads the first key, which must belong to the input
        // itself.
        ASSERT_EQ(keys.size(), variants(url).size());
        EXPECT_EQ(VeltraneKernel::hexString(keys.front()), VeltraneKernel::StableID::digest(url));
    }
}

}  // namespace
}  // namespace VeltraneModels
