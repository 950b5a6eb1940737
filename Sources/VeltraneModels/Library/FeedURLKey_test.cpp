/*
 * Tests normalize from three sides: single texts with their exact key or nullopt, groups of
 * spellings that have to meet in one key while the groups stay apart, and the two length limits at
 * their edges. The function keeps no state, so each expectation stands alone.
 */
#include "VeltraneModels/Library/FeedURLKey.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace VeltraneModels {
namespace {

// Pairs of rows show where a rule stops: port 80 is dropped for http but kept for https, and "/"
// vanishes alone but stays before a query, even an empty one. Dot segments and escapes pass
// through unresolved. In the IPv6 row the colons inside the brackets are not taken for a port, and
// the address is lower-cased like any host. The texts with an inner blank or a raw non-ASCII
// letter are refused, not escaped.
TEST(FeedURLKey, Normalizes) {
    struct Case {
        const char* text;
        std::optional<std::string> key;
    } cases[] = {
        {"  HTTPS://Example.COM:443/Feed/  ", "https://example.com/Feed"},
        {"\n\thttp://example.com/feed\u00A0\u2028", "http://example.com/feed"},
        {"http://example.com:80/feed", "http://example.com/feed"},
        {"http://example.com:0080/feed", "http://example.com/feed"},
        {"https://example.com:80/feed", "https://example.com:80/feed"},
        {"http://example.com:443/feed", "http://example.com:443/feed"},
        {"http://example.com:8080/feed", "http://example.com:8080/feed"},
        {"http://example.com:/feed", "http://example.com/feed"},
        {"https://example.com/", "https://example.com"},
        {"https://example.com", "https://example.com"},
        {"https://example.com/?", "https://example.com/?"},
        {"https://example.com/?a=1", "https://example.com/?a=1"},
        {"https://example.com?a=1", "https://example.com?a=1"},
        {"https://example.com/a/b//?x=1#frag", "https://example.com/a/b?x=1"},
        {"https://example.com//", "https://example.com"},
        {"https://example.com/feed#", "https://example.com/feed"},
        {"https://User:Pw@Example.com/Feed", "https://User:Pw@example.com/Feed"},
        {"https://example.com/./A/../b?B=2&a=%2f", "https://example.com/./A/../b?B=2&a=%2f"},
        {"https://[2001:DB8::1]:443/feed", "https://[2001:db8::1]/feed"},
        {"ftp://example.com/feed", std::nullopt},
        {"example.com/feed", std::nullopt},
        {"//example.com/feed", std::nullopt},
        {"http:///feed", std::nullopt},
        {"http://", std::nullopt},
        {"https:example.com/feed", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"http://example.com/a feed", std::nullopt},
        {"http://example.com/caf\u00E9", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    // Comparing optionals lets one expectation serve both outcomes: a row with nullopt fails if
    // any key comes back.
    for (const Case& c : cases) EXPECT_EQ(FeedURLKey::normalize(c.text), c.key) << c.text;
    // Escapes keep their hex case: two spellings, two keys.
    EXPECT_NE(FeedURLKey::normalize("https://example.com/a%2fb"), FeedURLKey::normalize("https://example.com/a%2Fb"));
}

// The first spelling of a group sets the key that the others must reach. The sets of keys and
// groups must then be equal in size, which would fail if two groups fell together.
TEST(FeedURLKey, SpellingsOfOneFeedShareAKey) {
    const std::vector<std::vector<const char*>> feeds{
        {"https://example.com/podcast/feed", "HTTPS://EXAMPLE.COM/podcast/feed", "https://Example.Com:443/podcast/feed",
         "https://example.com/podcast/feed/", "https://example.com/podcast/feed///#latest",
         "  hTTps://example.COM:443/podcast/feed/#x\n"},
        {"http://example.com/?id=7", "HTTP://example.com:80/?id=7#top", "http://EXAMPLE.com/?id=7"},
        {"http://example.com", "http://example.com/", "HTTP://Example.com:80/#", "http://example.com:80"},
    };
    std::set<std::string> keys;
    for (const auto& spellings : feeds) {
        const auto key = FeedURLKey::normalize(spellings.front());
        // ASSERT stops the test here, since the next line dereferences the key; without a key, the
        // spellings could also agree on nullopt and pass.
        ASSERT_TRUE(key) << spellings.front();
        keys.insert(*key);
        for (const char* spelling : spellings) EXPECT_EQ(FeedURLKey::normalize(spelling), key) << spelling;
    }
    EXPECT_EQ(keys.size(), feeds.size());  // distinct feeds stay apart
    // What makes another feed: path case, query, another port or scheme.
    for (const char* other : {"https://example.com/Podcast/feed", "https://example.com/podcast/feed?x=1",
                              "https://example.com:8443/podcast/feed", "http://example.com/podcast/feed"})
        EXPECT_NE(FeedURLKey::normalize(other), FeedURLKey::normalize("https://example.com/podcast/feed")) << other;
}

TEST(FeedURLKey, LengthLimits) {
    const std::string head = "https://example.com/";
    // Pads the 20 characters of `head` with 'a' up to the wanted total, so url(1024) adds 1004
    // letters. `characters` must not be below head.size(), or the unsigned subtraction wraps
    // round.
    const auto url = [&](std::size_t characters) { return head + std::string(characters - head.size(), 'a'); };
    EXPECT_TRUE(FeedURLKey::normalize(url(1024)));
    // Nothing in this URL is dropped or changed, so a text of 1024 characters gives a key of just
    // the limit.
    EXPECT_EQ(FeedURLKey::normalize(url(1024))->size(), 1024u);
    EXPECT_FALSE(FeedURLKey::normalize(url(1025)));  // input within 2048, key too long
    // The input limit counts before trimming, in user-perceived characters.
    const std::string short1000 = url(1000);
    // 1000 + 1048 = 2048 characters, just allowed; one blank more is refused, though trimming
    // would leave the same 1000.
    EXPECT_TRUE(FeedURLKey::normalize(short1000 + std::string(1048, ' ')));
    EXPECT_FALSE(FeedURLKey::normalize(short1000 + std::string(1049, ' ')));
    // 1000 + 1047 + 1 = 2048 characters in 2049 bytes, so a limit counted in bytes would refuse
    // it.
    EXPECT_TRUE(FeedURLKey::normalize(short1000 + std::string(1047, ' ') + "\r\n"));  // CR LF is one character
    EXPECT_TRUE(FeedURLKey::normalize(std::string(1048, ' ') + short1000));
    // Leading blanks count as well: 1 + 1048 + 1000 = 2049.
    EXPECT_FALSE(FeedURLKey::normalize(" " + std::string(1048, ' ') + short1000));
}

}  // namespace
}  // namespace VeltraneModels
