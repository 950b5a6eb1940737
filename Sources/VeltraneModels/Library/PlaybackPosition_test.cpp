/*
 * Checks the JSON form of a playback position against exact text, key sets and error kinds. Many
 * cases start from one minimal document and change a single member, so a changed result points at
 * that member. Round trips run the encoder and decoder together, while the literal texts catch a
 * mistake that both would share.
 */
#include "VeltraneModels/Library/PlaybackPosition.h"

#include <gtest/gtest.h>

#include <set>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"
#include "VeltraneModels/Library/RecordTestSupport.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::objectKeys;
using Kind = DecodingError::Kind;

// Holds the six required keys and nothing else. An optional key added here would upset the
// comparisons that take this document as the one with all optional fields absent.
const char* const minimal =
    R"({"episodeId":"e1","position":90000,"duration":3600000,"playedPercent":2.5,"isCompleted":false,)"
    R"("lastPlayedAt":"2024-03-05T14:07:09Z"})";

// Passing nullopt drops the member, while JSONValue(nullptr) writes it as null. For a required key
// the two give different errors, keyNotFound and valueNotFound.
std::string with(const char* key, std::optional<JSONValue> value) { return withMember(minimal, key, std::move(value)); }

TEST(PlaybackPosition, MillisecondsOnTheWire) {
    const PlaybackPosition p = JSONDecoder().decode<PlaybackPosition>(minimal);
    EXPECT_EQ(p.position, 90);
    EXPECT_EQ(p.duration, 3600);
    EXPECT_EQ(p.playedPercent, 2.5);
    EXPECT_EQ(p.lastPlayedAt, BackendDate::parse("2024-03-05T14:07:09Z"));
    EXPECT_EQ(p, PlaybackPosition("e1", 90, 3600, 2.5, false, *BackendDate::parse("2024-03-05T14:07:09Z")));
    const std::string written = JSONWriter::encodeText(p);
    // Not a copy of the input: "14:07:09Z" comes back with its milliseconds, as "14:07:09.000Z".
    // Since whole texts are compared, key order and number spelling count here too.
    EXPECT_EQ(written,
              R"({"episodeId":"e1","position":90000,"duration":3600000,"playedPercent":2.5,"isCompleted":false,)"
              R"("lastPlayedAt":"2024-03-05T14:07:09.000Z"})");

    struct Case {
        double seconds;
        double milliseconds;
    } cases[] = {{1.5, 1500}, {0.0005, 0.5}, {0, 0}, {3600.25, 3600250}};
    for (const Case& c : cases) {
        PlaybackPosition q = p;
        q.position = c.seconds;
        // Compared as parsed numbers, so the spelling of 0.5 or 3600250 in the text does not
        // matter.
        EXPECT_EQ(*JSONValue::parse(JSONWriter::encodeText(q))["position"], JSONValue(c.milliseconds)) << c.seconds;
    }
}

TEST(PlaybackPosition, OptionalFieldsAndReceivedAt) {
    const Date at = *BackendDate::parse("2024-03-05T14:07:09.250Z");
    PlaybackPosition p("e1", 1, 2, 50, true, at, "s1", "Title", "p1", at + 1);
    // Holds because receivedAt is unset in p; a value there would be missing from the written
    // text, and the two would differ.
    EXPECT_EQ(JSONDecoder().decode<PlaybackPosition>(JSONWriter::encodeText(p)), p);
    EXPECT_EQ(objectKeys(JSONWriter::encodeText(p)),
              (std::set<std::string>{"episodeId", "episodeShortId", "episodeTitle", "podcastId", "position", "duration",
                                     "playedPercent", "isCompleted", "lastPlayedAt", "updatedAt"}));
    EXPECT_EQ(
        objectKeys(JSONWriter::encodeText(PlaybackPosition("e1", 1, 2, 50, true, at))),
        (std::set<std::string>{"episodeId", "position", "duration", "playedPercent", "isCompleted", "lastPlayedAt"}));

    const PlaybackPosition received =
        JSONDecoder().decode<PlaybackPosition>(with("receivedAt", JSONValue("2024-03-06T00:00:00Z")));
    EXPECT_EQ(received.receivedAt, BackendDate::parse("2024-03-06T00:00:00Z"));
    const std::string written = JSONWriter::encodeText(received);
    EXPECT_FALSE(objectKeys(written).contains("receivedAt"));
    EXPECT_EQ(JSONDecoder().decode<PlaybackPosition>(written).receivedAt, std::nullopt);

    for (const char* key : {"episodeShortId", "episodeTitle", "podcastId", "updatedAt", "receivedAt"}) {
        const PlaybackPosition nulled = JSONDecoder().decode<PlaybackPosition>(with(key, JSONValue(nullptr)));
        EXPECT_EQ(nulled, JSONDecoder().decode<PlaybackPosition>(minimal)) << key;
    }
}

TEST(PlaybackPosition, Failures) {
    // Optional keys forgive absence and null, nothing more: a malformed updatedAt still fails the
    // whole decode, and so does receivedAt, although it is never written. A number sent as a
    // string is a typeMismatch, not converted.
    struct Case {
        const char* key;
        std::optional<JSONValue> value;
        Kind kind;
    } cases[] = {
        {"isCompleted", std::nullopt, Kind::keyNotFound},
        {"lastPlayedAt", std::nullopt, Kind::keyNotFound},
        {"episodeId", std::nullopt, Kind::keyNotFound},
        {"position", JSONValue("90000"), Kind::typeMismatch},
        {"duration", JSONValue("3600000"), Kind::typeMismatch},
        {"playedPercent", JSONValue("2.5"), Kind::typeMismatch},
        {"position", JSONValue(nullptr), Kind::valueNotFound},
        {"lastPlayedAt", JSONValue("2024-03-05"), Kind::dataCorrupted},
        {"updatedAt", JSONValue("later"), Kind::dataCorrupted},
        {"receivedAt", JSONValue("soon"), Kind::dataCorrupted},
        {"podcastId", JSONValue(7), Kind::typeMismatch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VeltraneKernel::decodeFailure<PlaybackPosition>(with(c.key, c.value)).kind(), c.kind) << c.key;
}

}  // namespace
}  // namespace VeltraneModels
