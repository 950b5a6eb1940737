/*
 * Covers how a podcast entry is read, written and asked for its artwork. Tables of JSON texts
 * exercise the name fallbacks and the decoding errors, including where in the document an error is
 * placed. The last test joins encoder and decoder, first on an entry with required data only, then
 * on one with every field filled.
 */
#include "VeltraneModels/Library/Podcast.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::URL;
using Kind = DecodingError::Kind;

// Dereferences the parse result unchecked, so pass only text that is a valid URL.
URL url(const char* text) { return *URL::fromString(text); }

TEST(Podcast, NamesFromEitherScheme) {
    // The second row gives both schemes different values, to show which key wins; the third sets
    // the preferred keys to null, which must fall through to the others just as a missing key
    // does.
    struct Case {
        const char* json;
        const char* collectionName;
        const char* artistName;
    } cases[] = {
        {R"({"id":"p1","title":"Show","author":"Pub"})", "Show", "Pub"},
        {R"({"id":"p1","collectionName":"Coll","title":"Show","artistName":"Art","author":"Pub"})", "Coll", "Art"},
        {R"({"id":"p1","collectionName":null,"title":"Show","artistName":null,"author":"Pub"})", "Show", "Pub"},
        {R"({"id":"p1","collectionName":null,"title":null})", "", ""},
        {R"({"id":"p1"})", "", ""},
    };
    for (const Case& c : cases) {
        const Podcast p = JSONDecoder().decode<Podcast>(c.json);
        EXPECT_EQ(p.collectionName, c.collectionName) << c.json;
        EXPECT_EQ(p.title(), c.collectionName) << c.json;
        EXPECT_EQ(p.artistName, c.artistName) << c.json;
        EXPECT_EQ(p.author(), c.artistName) << c.json;
        EXPECT_EQ(p.shortId, "") << c.json;
    }
}

TEST(Podcast, Failures) {
    // The path shows where decoding stopped. A missing key is charged to the object that lacks it:
    // the root gives "", and the second genre without "isPrimary" gives "genres.1". A null or
    // wrongly typed value is charged to the key itself, as in "genres.0.name".
    struct Case {
        const char* json;
        Kind kind;
        const char* path;
    } cases[] = {
        {R"({"title":"Show"})", Kind::keyNotFound, ""},
        {R"({"id":null})", Kind::valueNotFound, "id"},
        {R"({"id":"p1","collectionName":5,"title":"Show"})", Kind::typeMismatch, "collectionName"},
        {R"({"id":"p1","title":5})", Kind::typeMismatch, "title"},
        {R"({"id":"p1","artistName":true,"author":"Pub"})", Kind::typeMismatch, "artistName"},
        {R"({"id":"p1","shortId":5})", Kind::typeMismatch, "shortId"},
        {R"({"id":"p1","feedUrl":"a b"})", Kind::dataCorrupted, "feedUrl"},
        {R"({"id":"p1","rankScore":"0.5"})", Kind::typeMismatch, "rankScore"},
        {R"({"id":"p1","genres":[{"id":1,"name":"News","isPrimary":true},{"id":2,"name":"Tech"}]})", Kind::keyNotFound,
         "genres.1"},
        {R"({"id":"p1","genres":[{"id":1,"name":null,"isPrimary":true}]})", Kind::valueNotFound, "genres.0.name"},
        {R"({"id":"p1","genres":{"id":1}})", Kind::typeMismatch, "genres"},
    };
    for (const Case& c : cases) {
        const DecodingError e = VeltraneKernel::decodeFailure<Podcast>(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << c.json;
    }
}

TEST(Podcast, BestArtwork) {
    Podcast p{"p1", "", "", ""};
    EXPECT_EQ(p.bestArtwork(), std::nullopt);
    // Artwork is added from the least preferred upwards, so that each check sees the newest URL
    // displace the earlier winner: 100 beats 30, the one without a size beats 100, and 600 beats
    // them all.
    p.artworkUrl30 = url("https://example.com/30.jpg");
    p.artworkUrl100 = url("https://example.com/100.jpg");
    EXPECT_EQ(p.bestArtwork(), p.artworkUrl100);
    p.artworkUrl = url("https://example.com/any.jpg");
    EXPECT_EQ(p.bestArtwork(), p.artworkUrl);
    p.artworkUrl600 = url("https://example.com/600.jpg");
    EXPECT_EQ(p.bestArtwork(), p.artworkUrl600);
    // Needs a fresh podcast, since the larger images already set on p would hide the choice
    // between 60 and 30.
    Podcast small{"p1", "", "", ""};
    small.artworkUrl30 = url("https://example.com/30.jpg");
    small.artworkUrl60 = url("https://example.com/60.jpg");
    EXPECT_EQ(small.bestArtwork(), small.artworkUrl60);
}

TEST(Podcast, WritesOneNamingSchemeAndReadsBack) {
    const Podcast read = JSONDecoder().decode<Podcast>(R"({"id":"p1","title":"Show","author":"Pub"})");
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(read)),
              (std::set<std::string>{"id", "shortId", "artistName", "collectionName"}));

    // Filled by position, in the order the members are declared. The image URLs share a type, so
    // each has its own text; a key mixed up between encoder and decoder then shows as an
    // inequality.
    Podcast full{"p1",
                 "ps",
                 "Pub",
                 "Show",
                 "Track",
                 "About",
                 url("https://example.com/feed.xml"),
                 url("https://example.com/30.jpg"),
                 url("https://example.com/60.jpg"),
                 url("https://example.com/100.jpg"),
                 url("https://example.com/600.jpg"),
                 std::vector<Podcast::Genre>{{1, "News", true}, {-2, "Tech", false}},
                 url("https://example.com/a.jpg"),
                 0.75,
                 url("https://example.com/"),
                 "en"};
    const std::string written = JSONWriter::encodeText(full);
    // Four keys that are always written plus the twelve optional ones. A new field that is written
    // changes this count once it is set here.
    EXPECT_EQ(VeltraneKernel::objectKeys(written).size(), 16u);
    EXPECT_EQ(JSONDecoder().decode<Podcast>(written), full);
}

}  // namespace
}  // namespace VeltraneModels
