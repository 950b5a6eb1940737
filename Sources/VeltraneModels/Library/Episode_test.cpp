/*
 * Checks how an episode is read from and written to JSON, working from two fixtures: a minimal
 * object that leaves out the optional members, and full(), which gives a value to each of them.
 * Reading cases change one member of the minimal object at a time through with(), so an outcome
 * can be traced to that member. Writing cases start from full() or from the decoded minimal object
 * and look at which keys appear and whether the text reads back. The date form matters there,
 * because the reader accepts only timestamp text for pubDate.
 */
#include "VeltraneModels/Library/Episode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"
#include "VeltraneModels/Library/RecordTestSupport.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDateForm;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::URL;
using Kind = DecodingError::Kind;

// There is no "duration" here, which is how the tests see its default of 0.
const char* const minimal =
    R"({"id":"e1","podcastId":"p1","shortId":"s1","title":"One","pubDate":"2024-03-05T14:07:09Z","explicit":false})";

// The minimal object with one member set (or removed, for a missing value).
std::string with(const char* key, std::optional<JSONValue> value) { return withMember(minimal, key, std::move(value)); }

// The result is dereferenced unchecked, so pass only text that parses as a URL.
URL url(const char* text) { return *URL::fromString(text); }

TEST(Episode, MinimalObjectReads) {
    const Episode e = JSONDecoder().decode<Episode>(minimal);
    EXPECT_EQ(e.id, "e1");
    EXPECT_EQ(e.podcastId, "p1");
    EXPECT_EQ(e.pubDate, BackendDate::parse("2024-03-05T14:07:09Z"));
    EXPECT_EQ(e.duration, 0);
    EXPECT_FALSE(e.hasKnownDuration());
    // Initialization goes by position: four texts, nine empty optionals, then the date, duration
    // and explicit flag, with later fields left to their defaults. A field inserted or moved in
    // Episode shifts these values and those in full(). The date is copied from e, so this
    // comparison says nothing about it; the check above does.
    const Episode bare{"e1", "p1", "s1", "One", {}, {}, {}, {}, {}, {}, {}, {}, {}, e.pubDate, 0, false};
    EXPECT_EQ(e, bare);  // every optional field absent
}

TEST(Episode, ReadingVariants) {
    struct Case {
        const char* key;
        std::optional<JSONValue> value;
    } accepted[] = {
        {"duration", JSONValue(nullptr)},
        {"duration", JSONValue(12.5)},
        {"pubDate", JSONValue("2024-03-05T14:07:09.250Z")},
        {"pubDate", JSONValue("2024-03-05T16:07:09+02:00")},
        {"author", JSONValue(nullptr)},
        {"unknownKey", JSONValue::array({1, 2})},
        {"podcast", JSONValue::object({{"id", "p1"}})},  // names and shortId default
    };
    // This shows only that the variants are accepted; a few values are checked below. The +02:00
    // case is the same instant as the minimal object's date, 16:07:09 less two hours being
    // 14:07:09Z.
    for (const Case& c : accepted) EXPECT_NO_THROW(JSONDecoder().decode<Episode>(with(c.key, c.value))) << c.key;
    EXPECT_EQ(JSONDecoder().decode<Episode>(with("duration", JSONValue(12.5))).duration, 12.5);
    const Episode nested = JSONDecoder().decode<Episode>(with("podcast", JSONValue::object({{"id", "p1"}})));
    ASSERT_TRUE(nested.podcast);
    EXPECT_EQ(nested.podcast->collectionName, "");
}

TEST(Episode, FailuresNameTheKey) {
    struct Case {
        const char* key;
        // No value removes the member, which is not the same as a JSON null. With "explicit"
        // removed the error is keyNotFound at the empty root path; with null it is valueNotFound
        // at "explicit".
        std::optional<JSONValue> value;
        Kind kind;
        // Errors inside the nested podcast keep the outer key: an id of 5 fails at "podcast.id",
        // while a podcast without an id fails at "podcast", the object that lacks the key.
        const char* path;
    } cases[] = {
        {"explicit", std::nullopt, Kind::keyNotFound, ""},
        {"explicit", JSONValue(nullptr), Kind::valueNotFound, "explicit"},
        {"explicit", JSONValue("true"), Kind::typeMismatch, "explicit"},
        {"id", JSONValue(5), Kind::typeMismatch, "id"},
        {"title", std::nullopt, Kind::keyNotFound, ""},
        {"pubDate", std::nullopt, Kind::keyNotFound, ""},
        {"pubDate", JSONValue(nullptr), Kind::valueNotFound, "pubDate"},
        {"pubDate", JSONValue(731000000), Kind::typeMismatch, "pubDate"},
        {"pubDate", JSONValue("2024-03-05"), Kind::dataCorrupted, "pubDate"},
        {"duration", JSONValue("12"), Kind::typeMismatch, "duration"},
        {"enclosureUrl", JSONValue("not a url"), Kind::dataCorrupted, "enclosureUrl"},
        {"webUrl", JSONValue(""), Kind::dataCorrupted, "webUrl"},
        {"enclosureLength", JSONValue(1.5), Kind::dataCorrupted, "enclosureLength"},
        {"episodeNumber", JSONValue("3"), Kind::typeMismatch, "episodeNumber"},
        {"podcast", JSONValue::object({{"id", 5}}), Kind::typeMismatch, "podcast.id"},
        {"podcast", JSONValue::object({}), Kind::keyNotFound, "podcast"},
        {"podcast", JSONValue("p1"), Kind::typeMismatch, "podcast"},
    };
    for (const Case& c : cases) {
        const std::string json = with(c.key, c.value);
        const DecodingError e = VeltraneKernel::decodeFailure<Episode>(json);
        EXPECT_EQ(e.kind(), c.kind) << json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << json;
    }
    // The message quotes the refused text; a day without a time is not enough.
    EXPECT_EQ(VeltraneKernel::decodeFailure<Episode>(with("pubDate", JSONValue("2024-03-05"))).debugDescription(),
              "Expected an ISO-8601 timestamp, got \"2024-03-05\"");
}

// 123456789012 does not fit in 32 bits, so a narrowed integer would break the round trip. The
// fractions .25 and .5 are exact in binary, so comparing for equality after a trip through text is
// sound.
Episode full() {
    Podcast podcast{"p1", "ps", "Publisher", "Show"};
    podcast.genres = std::vector<Podcast::Genre>{{1, "News", true}};
    return Episode{"e1",
                   "p1",
                   "s1",
                   "One",
                   "Author",
                   url("https://example.com/art.jpg"),
                   "Sub",
                   "Desc",
                   "Sum",
                   "<p>Desc</p>",
                   "Desc text",
                   "<p>Sum</p>",
                   "Sum text",
                   *BackendDate::parse("2024-03-05T14:07:09.250Z"),
                   1800.5,
                   true,
                   url("https://example.com/one.mp3"),
                   "audio/mpeg",
                   123456789012,
                   7,
                   "full",
                   url("https://example.com/one"),
                   podcast,
                   "en",
                   "feed",
                   "en-US"};
}

TEST(Episode, WrittenInTheTextDateFormReadsBack) {
    JSONWriter::Options text;
    // Unlike the server time of a freshness response, pubDate follows the writer's options, so
    // whoever writes an episode to be read back must choose this form.
    text.dateForm = JSONDateForm::iso8601;
    const std::string written = JSONWriter::encodeText(full(), text);
    EXPECT_EQ(JSONDecoder().decode<Episode>(written), full());
    // One key for each of the 26 values given in full(), so no set field is skipped.
    EXPECT_EQ(VeltraneKernel::objectKeys(written).size(), 26u);
    EXPECT_NE(written.find(R"("pubDate":"2024-03-05T14:07:09.250Z")"), std::string::npos) << written;

    // The default writer puts a number under "pubDate", which the reader refuses.
    const std::string numeric = JSONWriter::encodeText(full());
    const DecodingError e = VeltraneKernel::decodeFailure<Episode>(numeric);
    EXPECT_EQ(e.kind(), Kind::typeMismatch);
    EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), "pubDate");
}

TEST(Episode, AbsentFieldsAreLeftOut) {
    Episode e = full();
    e.author.reset();
    e.podcast.reset();
    EXPECT_FALSE(VeltraneKernel::objectKeys(JSONWriter::encodeText(e)).contains("author"));
    const Episode bare = JSONDecoder().decode<Episode>(minimal);
    // Six members were read but seven are written: duration is a plain number, not an optional, so
    // the 0 it got by default is written as well.
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(bare)),
              (std::set<std::string>{"id", "podcastId", "shortId", "title", "pubDate", "duration", "explicit"}));
}

TEST(Episode, KnownDuration) {
    Episode e = full();
    // Zero matters most, as a missing duration reads as 0. NaN compares false with everything, so
    // a check written as "not at or below zero" would wrongly let it through.
    for (double d : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        e.duration = d;
        EXPECT_FALSE(e.hasKnownDuration()) << d;
    }
    // Any positive length counts, even one that would round to zero seconds.
    e.duration = 0.001;
    EXPECT_TRUE(e.hasKnownDuration());
}

}  // namespace
}  // namespace VeltraneModels
