/*
 * Checks the JSON form of chapters and aligned regions in both directions, and the length computed
 * from a region. The good cases compare whole structs after decoding or after a round trip, while
 * the chapter failures compare the error's kind and coding path. Each row of that failure table
 * has one defect, so the reported error can be traced to it.
 */
#include "VeltraneModels/Library/Chapter.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = DecodingError::Kind;

TEST(Chapter, ReadsAndWrites) {
    const Chapter plain =
        JSONDecoder().decode<Chapter>(R"({"id":"c1","episodeId":"e1","title":"Intro","startTime":0,"source":"feed"})");
    EXPECT_EQ(plain, (Chapter{"c1", "e1", "Intro", 0, {}, {}, Chapter::Source::feed}));
    // The two links are absent, so their keys must be missing from the output altogether; a null
    // would still show up as a key.
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(plain)),
              (std::set<std::string>{"id", "episodeId", "title", "startTime", "source"}));

    Chapter linked = plain;
    linked.imageUrl = VeltraneKernel::URL::fromString("https://example.com/c.jpg");
    linked.linkUrl = VeltraneKernel::URL::fromString("https://example.com/c");
    linked.source = Chapter::Source::synthetic;
    EXPECT_EQ(JSONDecoder().decode<Chapter>(JSONWriter::encodeText(linked)), linked);
    EXPECT_EQ(Chapter::allSources,
              (std::array{Chapter::Source::embedded, Chapter::Source::feed, Chapter::Source::synthetic}));
    // Raw texts match by exact case, which is why the failure table below expects dataCorrupted
    // for "Feed".
    EXPECT_EQ(VeltraneKernel::fromRawValue<Chapter::Source>("Feed"), std::nullopt);
}

TEST(Chapter, Failures) {
    // For a missing key the path is empty, since it names the enclosing object and not the key;
    // for a bad value it names the key itself.
    struct Case {
        const char* json;
        Kind kind;
        const char* path;
    } cases[] = {
        {R"({"id":"c1","episodeId":"e1","title":"Intro","startTime":0})", Kind::keyNotFound, ""},
        {R"({"id":"c1","episodeId":"e1","title":"Intro","startTime":0,"source":"Feed"})", Kind::dataCorrupted,
         "source"},
        {R"({"id":"c1","episodeId":"e1","title":"Intro","startTime":"0","source":"feed"})", Kind::typeMismatch,
         "startTime"},
        {R"({"id":"c1","episodeId":"e1","title":"Intro","startTime":0,"imageUrl":"a b","source":"feed"})",
         Kind::dataCorrupted, "imageUrl"},
        {R"({"id":"c1","title":"Intro","startTime":0,"source":"feed"})", Kind::keyNotFound, ""},
    };
    for (const Case& c : cases) {
        const DecodingError e = VeltraneKernel::decodeFailure<Chapter>(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << c.json;
    }
}

TEST(AlignedRegion, DurationAndJSON) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double start, end, duration;
    } cases[] = {{10, 12.5, 2.5}, {12, 10, 0}, {5, 5, 0}, {nan, 1, 0}, {0, nan, 0}};
    for (const Case& c : cases) EXPECT_EQ((AlignedRegion{c.start, c.end, false, 1}.duration()), c.duration);

    // NaN could not be used in this round trip, because it never equals itself and the defaulted
    // comparison would fail.
    const AlignedRegion backwards{12, 10, true, 0.25};
    EXPECT_EQ(JSONDecoder().decode<AlignedRegion>(JSONWriter::encodeText(backwards)), backwards);
    // The first text leaves "unknown" out, the second sets it to null; the two may differ in error
    // kind, so the check only excludes dataCorrupted.
    for (const char* json : {R"({"startTime":1,"endTime":2,"alignmentConfidence":0.5})",
                             R"({"startTime":1,"endTime":2,"unknown":null,"alignmentConfidence":0.5})"})
        EXPECT_NE(VeltraneKernel::decodeFailure<AlignedRegion>(json).kind(), Kind::dataCorrupted) << json;
}

}  // namespace
}  // namespace VeltraneModels
