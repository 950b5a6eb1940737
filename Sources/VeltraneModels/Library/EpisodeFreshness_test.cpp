/*
 * Checks the freshness exchange against literal JSON, from a single request item up to a whole
 * response. Change entries mostly come from change(), which puts the shared components text into a
 * valid entry and appends the members under test, so such a case differs from a good entry only by
 * what it adds. Round trips compare whole values through the types' defaulted equality, and the
 * failure table checks the error kind together with the coding path.
 */
#include "VeltraneModels/Library/EpisodeFreshness.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::objectKeys;
using Kind = DecodingError::Kind;
using C = EpisodeFreshnessComponent;

// The values all differ, so a revision read into the wrong field can be told apart. The Failures
// test cuts one member out by its exact spelling, so keep the two in step.
const char* const components =
    R"({"segments":"s","contentSpans":"cs","fingerprints":"f","transcript":"t","chapters":"c","description":"d",)"
    R"("enclosure":"e","language":"l","kavriPrivate":"k","corrections":"co","ownSubmission":"o"})";

// The extra text lands just before the closing brace, so it must be empty or begin with a comma.
// With empty text the entry lacks both optional members, changedComponents and feedMoved.
std::string change(const std::string& extra) {
    return R"({"id":"e1","metaRev":"r2","components":)" + std::string(components) +
           R"(,"enclosureChanged":true,"removed":false)" + extra + "}";
}

TEST(EpisodeFreshness, RequestItems) {
    for (const char* json : {R"({"id":"e1"})", R"({"id":"e1","metaRev":null})"})
        EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessRequestItem>(json), (EpisodeFreshnessRequestItem{"e1"})) << json;
    EXPECT_EQ(JSONWriter::encodeText(EpisodeFreshnessRequestItem{"e1"}), R"({"id":"e1"})");
    EXPECT_EQ(JSONWriter::encodeText(EpisodeFreshnessRequestItem{"e1", "r1"}), R"({"id":"e1","metaRev":"r1"})");

    // One item with a revision and one without, so the round trip covers both forms.
    const EpisodeFreshnessRequest request{{{"e1", "r1"}, {"e2"}}};
    EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessRequest>(JSONWriter::encodeText(request)), request);
}

TEST(EpisodeFreshness, EmptyRequestWritesButDoesNotRead) {
    const std::string text = JSONWriter::encodeText(EpisodeFreshnessRequest{});
    EXPECT_EQ(text, R"({"episodes":[]})");
    const DecodingError e = VeltraneKernel::decodeFailure<EpisodeFreshnessRequest>(text);
    EXPECT_EQ(e.kind(), Kind::dataCorrupted);
    EXPECT_EQ(e.debugDescription(), "episodes must not be empty");
    // The path is that of the array, since the error is thrown with the array node's path.
    EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), "episodes");
}

TEST(EpisodeFreshness, ChangedComponentsKeepKnownNamesInOrder) {
    struct Case {
        std::string extra;
        std::vector<C> components;
    } cases[] = {
        {R"(,"changedComponents":["transcript","sparkles","removed"])", {C::transcript, C::removed}},
        {R"(,"changedComponents":["ownSubmission","segments","Transcript"])", {C::ownSubmission, C::segments}},
        {R"(,"changedComponents":null)", {}},
        {"", {}},
    };
    // "sparkles" is not in the table and "Transcript" differs from an entry only by case, so both
    // are dropped without an error. The second case also shows that the received order is kept:
    // ownSubmission stays ahead of segments although the enum declares it last of the revisions.
    for (const Case& c : cases)
        EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessChange>(change(c.extra)).changedComponents, c.components)
            << c.extra;
    // Eleven components with a revision text, plus removed, which has none.
    EXPECT_EQ(allEpisodeFreshnessComponents.size(), 12u);
    EXPECT_EQ(VeltraneKernel::rawValue(C::kavriPrivate), "kavriPrivate");
}

TEST(EpisodeFreshness, ChangeRoundTripsAndFeedMove) {
    const EpisodeFreshnessChange bare = JSONDecoder().decode<EpisodeFreshnessChange>(change(""));
    EXPECT_EQ(bare.components.kavriPrivate, "k");
    EXPECT_EQ(bare.components.ownSubmission, "o");
    EXPECT_TRUE(bare.enclosureChanged);
    EXPECT_FALSE(bare.feedMoved);
    // The key must be missing altogether, not present with null.
    EXPECT_FALSE(objectKeys(JSONWriter::encodeText(bare)).contains("feedMoved"));

    const EpisodeFreshnessChange moved = JSONDecoder().decode<EpisodeFreshnessChange>(
        change(R"(,"changedComponents":["chapters"],"feedMoved":{"newFeedUrl":"https://new.example.com/rss"})"));
    ASSERT_TRUE(moved.feedMoved);
    EXPECT_EQ(moved.feedMoved->newFeedUrl.absoluteString(), "https://new.example.com/rss");
    const JSONValue written = JSONValue::parse(JSONWriter::encodeText(moved));
    EXPECT_EQ(*written["feedMoved"], JSONValue::object({{"newFeedUrl", "https://new.example.com/rss"}}));
    EXPECT_EQ(*written["changedComponents"], JSONValue::array({"chapters"}));
    EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessChange>(JSONWriter::encodeText(moved)), moved);
    EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessChange>(change(R"(,"feedMoved":null)")).feedMoved, std::nullopt);
}

TEST(EpisodeFreshness, ResponseWithOnlyServerTime) {
    // The unknown key "x" is ignored, and both lists are missing rather than null.
    const auto r = JSONDecoder().decode<EpisodeFreshnessResponse>(R"({"serverTime":"2024-03-05T14:07:09Z","x":1})");
    EXPECT_EQ(r.serverTime, BackendDate::parse("2024-03-05T14:07:09Z"));
    EXPECT_TRUE(r.changed.empty());
    EXPECT_TRUE(r.unknown.empty());
    // Writing adds milliseconds: 14:07:09Z becomes 14:07:09.000Z, the same instant.
    EXPECT_EQ(JSONWriter::encodeText(r), R"({"serverTime":"2024-03-05T14:07:09.000Z","changed":[],"unknown":[]})");
    const auto nulls = JSONDecoder().decode<EpisodeFreshnessResponse>(
        R"({"serverTime":"2024-03-05T14:07:09.5Z","changed":null,"unknown":null})");
    EXPECT_TRUE(nulls.changed.empty() && nulls.unknown.empty());

    const auto full = JSONDecoder().decode<EpisodeFreshnessResponse>(
        R"({"serverTime":"2024-03-05T14:07:09.250Z","changed":[)" + change("") + R"(],"unknown":["x","y"]})");
    EXPECT_EQ(full.changed.size(), 1u);
    EXPECT_EQ(full.unknown, (std::vector<std::string>{"x", "y"}));
    // The quarter second survives because the written form keeps three fraction digits.
    EXPECT_EQ(JSONDecoder().decode<EpisodeFreshnessResponse>(JSONWriter::encodeText(full)), full);
}

TEST(EpisodeFreshness, Failures) {
    const std::string missingKavri = change("");
    std::string withoutKavri = missingKavri;
    // The member goes together with its trailing comma, so the text stays valid JSON and fails for
    // the missing key, not for its syntax. If the spelling no longer matched, find would give npos
    // and erase would throw out_of_range.
    withoutKavri.erase(withoutKavri.find(R"("kavriPrivate":"k",)"), std::string(R"("kavriPrivate":"k",)").size());
    struct Case {
        std::string json;
        bool response;  // else one change
        Kind kind;
        // A missing key is reported at the object that lacks it, so a missing kavriPrivate gives
        // "components", and a missing serverTime gives the empty root path. A bad value is
        // reported at the value itself, with array positions counted from 0: the 3 after
        // "transcript" is "changedComponents.1".
        const char* path;
    } cases[] = {
        {withoutKavri, false, Kind::keyNotFound, "components"},
        {change(R"(,"changedComponents":["transcript",3])"), false, Kind::typeMismatch, "changedComponents.1"},
        {change(R"(,"changedComponents":"transcript")"), false, Kind::typeMismatch, "changedComponents"},
        {change(R"(,"feedMoved":{"newFeedUrl":"not a url"})"), false, Kind::dataCorrupted, "feedMoved.newFeedUrl"},
        {change(R"(,"feedMoved":{})"), false, Kind::keyNotFound, "feedMoved"},
        {R"({"serverTime":"2024-03-05"})", true, Kind::dataCorrupted, "serverTime"},
        {R"({"changed":[]})", true, Kind::keyNotFound, ""},
        {R"({"serverTime":"2024-03-05T14:07:09Z","changed":[{"id":"e1"}]})", true, Kind::keyNotFound, "changed.0"},
        {R"({"serverTime":"2024-03-05T14:07:09Z","unknown":[1]})", true, Kind::typeMismatch, "unknown.0"},
    };
    for (const Case& c : cases) {
        // Paths start at the type being decoded: an entry holding only an id fails at "changed.0"
        // inside a response, where the same entry decoded alone would fail at the root.
        const DecodingError e = c.response ? VeltraneKernel::decodeFailure<EpisodeFreshnessResponse>(c.json)
                                           : VeltraneKernel::decodeFailure<EpisodeFreshnessChange>(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << c.json;
    }
}

}  // namespace
}  // namespace VeltraneModels
