/*
 * Checks the JSON form of a history event in both directions, then the ways decoding can fail. The
 * first test compares exact text for a sparse event and takes a full one through reading, writing
 * and reading again. The second feeds in faulty objects and expects a given error kind and path
 * for each.
 */
#include "VeltraneModels/Hub/HistoryEvent.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = HistoryEvent::Kind;
using Source = HistoryEvent::Source;

TEST(HistoryEvent, WritesPresentFieldsAndNeverReceivedAt) {
    // Skips podcastId with nullopt because occurredAt follows it in the positional initializer.
    // The instant is parsed without a fraction yet written with three digits, as 10:00:00.000Z.
    const HistoryEvent bare{"h1", Kind::markedPlayed, "e1", std::nullopt, *BackendDate::parse("2024-05-01T10:00:00Z")};
    EXPECT_EQ(JSONWriter::encodeText(bare),
              R"({"id":"h1","type":"markedPlayed","episodeId":"e1","occurredAt":"2024-05-01T10:00:00.000Z"})");

    // The fraction .5 in receivedAt has to equal .500 in the expected event.
    const HistoryEvent read = JSONDecoder().decode<HistoryEvent>(
        R"({"id":"h2","type":"segmentSkipped","episodeId":"e1","podcastId":"p1","occurredAt":"2024-05-01T10:00:00Z",)"
        R"("deviceId":"d","source":"auto","sourceDetail":"rule 4","position":12.5,"duration":3600,"speed":1.5,)"
        R"("outputRoute":"carplay","reason":"ad","receivedAt":"2024-05-01T10:00:02.5Z"})");
    EXPECT_EQ(read, (HistoryEvent{"h2", Kind::segmentSkipped, "e1", "p1", *BackendDate::parse("2024-05-01T10:00:00Z"),
                                  "d", Source::automatic, "rule 4", 12.5, 3600, 1.5, "carplay", "ad",
                                  *BackendDate::parse("2024-05-01T10:00:02.500Z")}));
    const std::string written = JSONWriter::encodeText(read);
    EXPECT_EQ(VeltraneKernel::objectKeys(written).count("receivedAt"), 0u);
    HistoryEvent again = JSONDecoder().decode<HistoryEvent>(written);
    EXPECT_EQ(again.receivedAt, std::nullopt);
    // Putting the one dropped field back must restore equality, which shows that the other fields
    // survive the round trip.
    again.receivedAt = read.receivedAt;
    EXPECT_EQ(again, read);

    // An explicit null reads the same as a missing key for optional fields.
    const HistoryEvent nulls = JSONDecoder().decode<HistoryEvent>(
        R"({"id":"h","type":"starred","episodeId":"e","occurredAt":"2024-05-01T10:00:00Z","position":null,)"
        R"("source":null,"receivedAt":null})");
    EXPECT_EQ(nulls.position, std::nullopt);
    EXPECT_EQ(nulls.receivedAt, std::nullopt);
}

TEST(HistoryEvent, Failures) {
    using K = DecodingError::Kind;
    // Each row has a single fault, so the reported error can't depend on the order of decoding.
    // For occurredAt, a date without a time is the right JSON type with bad content, hence
    // dataCorrupted, while a number is a typeMismatch. A missing key is reported at the enclosing
    // object, so its path is empty.
    struct Case {
        const char* fields;
        K kind;
        const char* path;
    } cases[] = {
        {R"("type":"liked","occurredAt":"2024-05-01T10:00:00Z")", K::dataCorrupted, "type"},
        {R"("type":"starred","occurredAt":"2024-05-01T10:00:00Z","source":"User")", K::dataCorrupted, "source"},
        {R"("type":"starred","occurredAt":"2024-05-01T10:00:00Z","position":"12")", K::typeMismatch, "position"},
        {R"("type":"starred","occurredAt":"2024-05-01")", K::dataCorrupted, "occurredAt"},
        {R"("type":"starred","occurredAt":731000000)", K::typeMismatch, "occurredAt"},
        {R"("type":"starred","occurredAt":"2024-05-01T10:00:00Z","receivedAt":"soon")", K::dataCorrupted, "receivedAt"},
        {R"("type":"starred")", K::keyNotFound, ""},
    };
    for (const Case& c : cases) {
        // Supplies the id and episodeId that the rows leave out.
        VeltraneKernel::expectDecodeFailure<HistoryEvent>(std::string(R"({"id":"h","episodeId":"e",)") + c.fields + "}",
                                                          c.kind, c.path);
    }
    // Pins the order of the cases as well as their number.
    EXPECT_EQ(HistoryEvent::allSources,
              (std::array{Source::user, Source::automatic, Source::rule, Source::agent, Source::sync}));
    EXPECT_EQ(HistoryEvent::allKinds.front(), Kind::playbackStarted);
    EXPECT_EQ(HistoryEvent::allKinds.back(), Kind::chapterSkipped);
}

}  // namespace
}  // namespace VeltraneModels
