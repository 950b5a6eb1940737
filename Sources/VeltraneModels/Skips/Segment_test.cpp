/*
 * Checks the two ways a segment is read from JSON, along with its constructor and its kind and
 * source lists. The strict form goes through JSONWriter and JSONDecoder and must round-trip or
 * fail with a precise error and path. The lenient form goes through lenientJSON for single objects
 * and decodingLeniently for arrays, where unusable objects are dropped and many odd values are
 * converted. The helpers full, lenient and plain supply a fully populated segment, a reader with
 * fixed caller arguments, and the results expected from it.
 */
#include "VeltraneModels/Skips/Segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using Kind = Segment::Kind;
using Source = Segment::Source;
using ErrorKind = DecodingError::Kind;

// Sets every optional field, so a field lost in writing or reading breaks the round trip.
// fileHashMatches is false rather than true because that tells a present false apart from an
// absent value.
Segment full() {
    return Segment("s1", "e1", Kind::sponsorRead, 12.5, 70.25, Source::acousticAlignment, 0.75, "crowd", "merged",
                   "verified", "device", "sha:1", std::vector<std::string>{"a", "b"}, "fingerprint", "known-as",
                   "lm", false);
}

TEST(Segment, ConstructorTakesConfidenceAfterSource) {
    const Segment s = full();
    EXPECT_EQ(s.confidence, 0.75);
    EXPECT_EQ(s.origin, "crowd");
    EXPECT_EQ(s.audioIdentity, "sha:1");
    EXPECT_EQ(s.underlyingSegmentIDs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.matchedBy, "fingerprint");
    EXPECT_EQ(s.fileHashMatches, false);
    // Nothing is checked.
    const Segment odd("x", "e", Kind::intro, 9, 3, Source::userMarked, 4);
    // An end before the start and a confidence above 1 come back as given, so code that builds
    // segments directly must not count on the constructor to order or clamp them.
    EXPECT_EQ(odd.endTime, 3);
    EXPECT_EQ(odd.confidence, 4);
    // These operands are optionals, so the test is whether a value is present; a stored false in
    // fileHashMatches would count as present.
    EXPECT_FALSE(odd.origin || odd.underlyingSegmentIDs || odd.fileHashMatches);
}

TEST(Segment, StrictFormKeepsDeclarationOrderAndRoundTrips) {
    const std::string written = JSONWriter::encodeText(full());
    // In the text confidence follows underlyingSegmentIDs, while the constructor takes it right
    // after source, so the two orders must not be confused when a field is added.
    EXPECT_EQ(written,
              R"({"id":"s1","episodeId":"e1","kind":"sponsorRead","startTime":12.5,"endTime":70.25,)"
              R"("source":"acousticAlignment","origin":"crowd","derivation":"merged","trustStatus":"verified",)"
              R"("placedBy":"device","audioIdentity":"sha:1","underlyingSegmentIDs":["a","b"],"confidence":0.75,)"
              R"("matchedBy":"fingerprint","fingerprintKnownAs":"known-as","landmarks":"lm","fileHashMatches":false})");
    EXPECT_EQ(JSONDecoder().decode<Segment>(written), full());

    const Segment bare("s2", "e1", Kind::intro, 10, 5, Source::userMarked, 1.7);  // stored unchanged
    const std::string bareText = JSONWriter::encodeText(bare);
    // Optional fields without a value are left out of the text instead of being written as null.
    EXPECT_EQ(bareText,
              R"({"id":"s2","episodeId":"e1","kind":"intro","startTime":10,"endTime":5,"source":"userMarked",)"
              R"("confidence":1.7})");
    EXPECT_EQ(JSONDecoder().decode<Segment>(bareText), bare);
    // Null reads as absent.
    EXPECT_EQ(JSONDecoder().decode<Segment>(
                  R"({"id":"s2","episodeId":"e1","kind":"intro","startTime":10,"endTime":5,"source":"userMarked",)"
                  R"("confidence":1.7,"origin":null,"fileHashMatches":null})"),
              bare);
}

TEST(Segment, StrictReaderFailsOnMissingOrWrongValues) {
    // Each row below spoils one key of this valid text, so the error can only come from that key.
    const std::string written = JSONWriter::encodeText(full());
    struct Case {
        const char* key;
        // JSONValue(nullptr) is different from nullopt: it keeps the key with a null value, and a
        // required field then fails with valueNotFound instead of keyNotFound.
        std::optional<JSONValue> value;  // nullopt removes the key
        ErrorKind kind;
        const char* path;
    } cases[] = {
        {"confidence", std::nullopt, ErrorKind::keyNotFound, ""},
        {"episodeId", JSONValue(nullptr), ErrorKind::valueNotFound, "episodeId"},
        {"kind", JSONValue("Intro"), ErrorKind::dataCorrupted, "kind"},
        {"source", JSONValue("crowd"), ErrorKind::dataCorrupted, "source"},
        {"startTime", JSONValue("12.5"), ErrorKind::typeMismatch, "startTime"},
        {"id", JSONValue(7), ErrorKind::typeMismatch, "id"},
        {"underlyingSegmentIDs", JSONValue::array({"a", 1}), ErrorKind::typeMismatch, "underlyingSegmentIDs.1"},
        {"fileHashMatches", JSONValue("true"), ErrorKind::typeMismatch, "fileHashMatches"},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each row, so one row's change does not carry over into the next.
        JSONValue object = JSONValue::parse(written);
        if (c.value)
            (*object.objectValue())[c.key] = *c.value;
        else
            object.objectValue()->erase(c.key);
        const DecodingError e = VeltraneKernel::decodeFailure<Segment>(JSONWriter::write(object));
        EXPECT_EQ(e.kind(), c.kind) << c.key;
        // For a bad array element the path goes on to its index: the 1 in ["a", 1] is reported at
        // underlyingSegmentIDs.1.
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << c.key;
    }
}

// The text must hold a JSON object, since the result of objectValue() is dereferenced unchecked.
// The value is kept in a local so that the object stays alive during the call.
std::optional<Segment> lenient(const char* json) {
    const JSONValue value = JSONValue::parse(json);
    return Segment::lenientJSON(*value.objectValue(), "ep", "fallback");
}

// The defaults are what the lenient reader gives when the object has no usable confidence or
// identifier: 0 and the caller's fallback.
Segment plain(double start, double end, double confidence = 0, const char* id = "fallback") {
    return Segment(id, "ep", Kind::intro, start, end, Source::userMarked, confidence);
}

TEST(Segment, LenientObjects) {
    // nullopt means the whole object is rejected. Times may be numbers, numeric text without
    // surrounding spaces, or booleans read as 0 and 1, and the end must lie after the start: 10 to
    // 10 fails, 10 to 10.001 passes, "inf" passes and "nan" fails. An unusable confidence does not
    // reject the object but becomes 0, and a readable one is clamped, so 1.7 gives 1 and -0.2
    // gives 0.
    struct Case {
        const char* json;
        std::optional<Segment> segment;
    } cases[] = {
        {R"({"kind":"intro","source":"userMarked","start":"12.5","end":30})", plain(12.5, 30)},
        // A present "startTime" decides, even when it cannot be read.
        {R"({"kind":"intro","source":"userMarked","startTime":"soon","start":5,"end":30})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":null,"start":5,"end":30})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":1,"start":5,"end":30})", plain(1, 30)},
        {R"({"kind":"intro","source":"userMarked","start":1,"endTime":8,"end":30})", plain(1, 8)},
        {R"({"kind":"intro","source":"userMarked","startTime":10,"endTime":10})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":10,"endTime":10.001})", plain(10, 10.001)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":"nan"})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":false,"endTime":true})", plain(0, 1)},
        {R"({"kind":"intro","source":"userMarked","startTime":" 5","endTime":9})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":"5 ","endTime":9})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":"5e1","endTime":90})", plain(50, 90)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":"inf"})",
         plain(0, std::numeric_limits<double>::infinity())},
        {R"({"kind":"intro","source":"userMarked","endTime":9})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":1.7})", plain(0, 2, 1)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":-0.2})", plain(0, 2, 0)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":"0.8"})", plain(0, 2, 0.8)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":true})", plain(0, 2, 1)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":null})", plain(0, 2, 0)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"confidence":"nan"})", plain(0, 2, 0)},
        {R"({"kind":"Intro","source":"userMarked","startTime":0,"endTime":2})", std::nullopt},
        {R"({"kind":"intro","source":"crowd","startTime":0,"endTime":2})", std::nullopt},
        {R"({"kind":7,"source":"userMarked","startTime":0,"endTime":2})", std::nullopt},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"id":5})", plain(0, 2)},
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"id":""})", plain(0, 2, 0, "")},
        // The episode always comes from the caller.
        {R"({"kind":"intro","source":"userMarked","startTime":0,"endTime":2,"episodeId":"other"})", plain(0, 2)},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lenient(c.json), c.segment) << c.json;
}

TEST(Segment, LenientProvenanceFieldsTakeOnlyTheirOwnType) {
    const auto read = lenient(
        R"({"kind":"promo","source":"recurrence","startTime":0,"endTime":2,"origin":"crowd","derivation":3,)"
        R"("trustStatus":"ok","placedBy":null,"audioIdentity":"sha","matchedBy":"fp","fingerprintKnownAs":["x"],)"
        R"("landmarks":"lm","fileHashMatches":true,"underlyingSegmentIDs":["a","b"]})");
    ASSERT_TRUE(read);
    // The number in derivation, the null in placedBy and the array in fingerprintKnownAs each
    // leave their own field absent, while the segment and its other fields are kept.
    EXPECT_EQ(*read, Segment("fallback", "ep", Kind::promo, 0, 2, Source::recurrence, 0, "crowd", std::nullopt, "ok",
                             std::nullopt, "sha", std::vector<std::string>{"a", "b"}, "fp", std::nullopt, "lm", true));

    // The identifier list is taken whole or not at all: a single number among the strings discards
    // it. An empty list stays present instead of becoming absent, and duplicates are kept.
    struct Case {
        const char* ids;
        std::optional<std::vector<std::string>> read;
    } idCases[] = {
        {R"(["a",1,"b"])", std::nullopt}, {R"([])", std::vector<std::string>{}}, {R"("a")", std::nullopt},
        {R"(["a","a"])", std::vector<std::string>{"a", "a"}},
    };
    for (const Case& c : idCases) {
        const std::string json = std::string(R"({"kind":"promo","source":"recurrence","startTime":0,"endTime":2,)") +
                                 R"("underlyingSegmentIDs":)" + c.ids + "}";
        const auto segment = lenient(json.c_str());
        ASSERT_TRUE(segment) << c.ids;
        EXPECT_EQ(segment->underlyingSegmentIDs, c.read) << c.ids;
    }
    // The strict reader needs a confidence, the lenient one does not.
    const char* noConfidence = R"({"id":"s","episodeId":"ep","kind":"intro","source":"userMarked","startTime":0,"endTime":2})";
    // Both readers get the same text, so the differing outcome comes from the readers alone.
    EXPECT_EQ(VeltraneKernel::decodeFailure<Segment>(noConfidence).kind(), ErrorKind::keyNotFound);
    EXPECT_EQ(lenient(noConfidence), plain(0, 2, 0, "s"));
}

TEST(Segment, LenientArrays) {
    // The first three objects are dropped and the fourth is named ep1-3: the generated identifier
    // uses the zero-based position in the input, not the number of segments kept so far. An object
    // with its own identifier keeps it.
    const std::vector<Segment> read = Segment::decodingLeniently(
        R"([{"kind":"intro"},{},{},{"kind":"intro","source":"userMarked","start":"12.5","end":30},)"
        R"({"kind":"outro","source":"userMarked","start":40,"end":41,"id":"own"}])",
        "ep", "ep1");
    EXPECT_EQ(read, (std::vector<Segment>{Segment("ep1-3", "ep", Kind::intro, 12.5, 30, Source::userMarked, 0),
                                          Segment("own", "ep", Kind::outro, 40, 41, Source::userMarked, 0)}));

    // Broken JSON and a bare string throw, but a single top-level object reads as no segments. A
    // number or null among the elements empties the whole result, even with a valid object beside
    // it, unlike an unusable object, which drops only itself.
    struct Case {
        const char* bytes;
        bool throws;
    } cases[] = {
        {R"({"kind":"intro","source":"userMarked","start":0,"end":1})", false},
        {R"([{"kind":"intro","source":"userMarked","start":0,"end":1},3])", false},
        {R"([{"kind":"intro","source":"userMarked","start":0,"end":1},null])", false},
        {R"([])", false},
        {R"([{"kind":)", true},
        {R"("text")", true},
        {"", true},
    };
    for (const Case& c : cases) {
        if (c.throws) {
            EXPECT_THROW(Segment::decodingLeniently(c.bytes, "ep", "p"), DecodingError) << c.bytes;
        } else {
            EXPECT_TRUE(Segment::decodingLeniently(c.bytes, "ep", "p").empty()) << c.bytes;
        }
    }
}

TEST(Segment, KindsAndSources) {
    // The ad kinds are listed here independently of isAd, so the loop catches a kind wrongly
    // included as well as one wrongly left out.
    const std::vector<Kind> ads{Kind::adPreRoll, Kind::adMidRoll, Kind::adPostRoll, Kind::sponsorRead, Kind::promo};
    // A kind missing from allKinds would go unchecked by the loop, so the size is pinned first; a
    // new kind has to change this number.
    ASSERT_EQ(Segment::allKinds.size(), 11u);
    for (Kind kind : Segment::allKinds)
        EXPECT_EQ(Segment::isAd(kind), std::find(ads.begin(), ads.end(), kind) != ads.end())
            << VeltraneKernel::rawValue(kind);
    EXPECT_EQ(Segment::allKinds.front(), Kind::intro);
    EXPECT_EQ(Segment::allKinds.back(), Kind::musicBed);
    EXPECT_EQ(Segment::allSources.front(), Source::transcriptPattern);
    EXPECT_EQ(Segment::allSources.back(), Source::recurrence);
    EXPECT_EQ(VeltraneKernel::fromRawValue<Source>("audioSplice"), Source::audioSplice);
    // Raw values are matched with case, so a capital first letter gives no source.
    EXPECT_EQ(VeltraneKernel::fromRawValue<Source>("AudioSplice"), std::nullopt);
}

}  // namespace
}  // namespace VeltraneModels
