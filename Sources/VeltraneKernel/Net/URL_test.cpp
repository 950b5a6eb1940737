/*
 * Checks URL reading at three levels: the split into parts, the accepted and refused texts, and
 * the JSON form. The first test compares each part with the exact characters of the input, so a
 * change that normalizes case, escapes or slashes fails it. The later tests go through
 * URL::fromString and the JSON coder, which add the refusal of the empty text and the kinds of
 * decoding error.
 */
#include "VeltraneKernel/Net/URL.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneKernel {
namespace {

using Part = std::optional<std::string_view>;
// Keeps absent parts apart from "" in the table, where "" means written but empty.
constexpr std::nullopt_t none = std::nullopt;

TEST(URIParts, PartsAsWritten) {
    struct Case {
        const char* text;
        Part scheme, userInfo, host, port;
        std::string_view path;
        Part query, fragment;
    } cases[] = {
        {"HTTPS://User:Pw@Example.COM:8443/A/%2f//?Q=1&r#Frag", "HTTPS", "User:Pw", "Example.COM", "8443", "/A/%2f//",
         "Q=1&r", "Frag"},
        {"http://h", "http", none, "h", none, "", none, none},
        {"http://h?", "http", none, "h", none, "", "", none},
        {"http://h/#", "http", none, "h", none, "/", none, ""},
        {"http://h:/x", "http", none, "h", "", "/x", none, none},
        {"http://@h/", "http", "", "h", none, "/", none, none},
        {"https://[::1]:443/x", "https", none, "[::1]", "443", "/x", none, none},
        {"http://[v1.x]/", "http", none, "[v1.x]", none, "/", none, none},
        {"http:///path", "http", none, "", none, "/path", none, none},
        {"//host/p?q", none, none, "host", none, "/p", "q", none},
        {"mailto:someone@example.com", "mailto", none, none, none, "someone@example.com", none, none},
        {"feed.mp3", none, none, none, none, "feed.mp3", none, none},
        {"", none, none, none, none, "", none, none},
    };
    for (const Case& c : cases) {
        auto parts = parseURIReference(c.text);
        // Stops the test here on a failed parse, because the lines below dereference parts.
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->scheme, c.scheme) << c.text;
        EXPECT_EQ(parts->userInfo, c.userInfo) << c.text;
        EXPECT_EQ(parts->host, c.host) << c.text;
        EXPECT_EQ(parts->port, c.port) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->query, c.query) << c.text;
        EXPECT_EQ(parts->fragment, c.fragment) << c.text;
    }
}

TEST(URL, KeepsNonEmptyReferencesAsWritten) {
    for (const char* good : {"https://example.com/feed.mp3", "HTTP://EXAMPLE.COM", "relative/path?x=1", "/abs", "?q",
                             "#top", "mailto:a@b", "http://h/%2F%2f"}) {
        auto url = URL::fromString(good);
        ASSERT_TRUE(url) << good;
        EXPECT_EQ(url->absoluteString(), good);
    }
    // The empty text is refused by fromString itself, the others by the parser: blanks inside and
    // in front, a wrong and a cut-off escape, raw UTF-8 bytes, quotes, angle brackets and an
    // unclosed IP literal.
    for (const char* bad : {"", "a b", "https://example.com/a b", "http://h/%zz", "http://h/%4", "http://h/caf\xC3\xA9",
                            "http://h/\"q\"", "http://h/<x>", "http://[::1/", "ht tp://h", " https://example.com"})
        EXPECT_FALSE(URL::fromString(bad)) << bad;
}

TEST(URL, JSON) {
    // The right side is an optional, so this also fails if fromString refuses the text.
    EXPECT_EQ(JSONDecoder().decode<URL>("\"https://example.com/a\""), URL::fromString("https://example.com/a"));
    // The writer escapes each "/" as "\/"; the URL itself holds plain slashes.
    EXPECT_EQ(JSONWriter::encodeText(*URL::fromString("https://example.com/a")), "\"https:\\/\\/example.com\\/a\"");
    struct Case {
        const char* json;
        DecodingError::Kind kind;
    } cases[] = {
        {"\"not a url\"", DecodingError::Kind::dataCorrupted},
        {"\"\"", DecodingError::Kind::dataCorrupted},
        {"5", DecodingError::Kind::typeMismatch},
        {"null", DecodingError::Kind::valueNotFound},
    };
    for (const Case& c : cases) {
        // The number and null fail while the string is being read, before any URL check; the two
        // strings get as far as fromString.
        const DecodingError e = decodeFailure<URL>(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
    }
    EXPECT_EQ(decodeFailure<URL>("\"a b\"").debugDescription(), "Invalid URL string.");
}

}  // namespace
}  // namespace VeltraneKernel
