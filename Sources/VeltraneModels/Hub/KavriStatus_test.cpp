/*
 * Pins the raw names and JSON form of hub processing statuses, the rule that picks one winner
 * among several, and how a response treats elements it cannot read. The small helpers fill in the
 * members a case does not care about, so the tables show just what differs. Valid input is
 * compared as whole values and then as exact text, which also fixes key order; bad input is
 * checked by the error's kind and, for single statuses, by the path of the offending key.
 */
#include "VeltraneModels/Hub/KavriStatus.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using State = KavriProcessingState;

// The text must be a timestamp that parses, since the result is dereferenced unchecked.
Date at(const char* text) { return *BackendDate::parse(text); }

// Node and start time are the same in each status, so a winner can depend on nothing but the
// state, the update time and the position in the list.
KavriEpisodeStatus status(std::string episode, State state, const char* updated) {
    return KavriEpisodeStatus{episode, "node", "Hub", state, {}, {}, {}, {}, at("2024-05-01T08:00:00Z"), at(updated)};
}

// The fields are spliced between two commas: pass at least one member, without a leading or
// trailing comma, such as "status":"done".
std::string statusJSON(const std::string& fields) {
    return R"({"episodeId":"ep","kavriNodeId":"hub","kavriNode":"Hub One",)" + fields +
           R"(,"stageStartedAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T09:00:00.250Z"})";
}

TEST(KavriStatus, StatesAndReasons) {
    // The order counts too, as arrays compare element by element.
    EXPECT_EQ(allKavriProcessingStates, (std::array{State::queued, State::downloading, State::transcribing,
                                                    State::analyzing, State::done, State::failed, State::skipped}));
    for (State state : allKavriProcessingStates)
        EXPECT_EQ(isTerminal(state), state == State::done || state == State::failed || state == State::skipped);
    // Raw values are snake_case while the enumerators are camelCase; the lookups below show that
    // the enumerator's spelling and a different letter case are both unknown.
    EXPECT_EQ(VeltraneKernel::rawValue(KavriStatusReasonCode::noTranscriptProduced), "no_transcript_produced");
    EXPECT_EQ(VeltraneKernel::fromRawValue<KavriStatusReasonCode>("excluded_by_policy"),
              KavriStatusReasonCode::excludedByPolicy);
    EXPECT_EQ(VeltraneKernel::fromRawValue<KavriStatusReasonCode>("budgetExhausted"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::fromRawValue<State>("Done"), std::nullopt);
    // The id joins episode and node id; the node's display name, here "x", takes no part.
    EXPECT_EQ((KavriEpisodeStatus{"ep", "hub", "x", State::done, {}, {}, {}, {}, Date{}, Date{}}.id()), "ep#hub");
}

TEST(KavriStatus, Winning) {
    // The state outranks recency: transcribing at 09:00 beats queued at 12:00, and done beats a
    // later failed. In the last case downloading wins although its update is the oldest of the
    // four. When state and time are both equal, the first in the list stays the winner.
    struct Case {
        std::vector<KavriEpisodeStatus> among;
        std::optional<std::size_t> winner;
    } cases[] = {
        {{}, std::nullopt},
        {{status("a", State::skipped, "2024-05-01T09:00:00Z")}, 0},
        {{status("a", State::queued, "2024-05-01T12:00:00Z"), status("b", State::transcribing, "2024-05-01T09:00:00Z")},
         1},
        {{status("a", State::done, "2024-05-01T09:00:00Z"), status("b", State::failed, "2024-05-01T12:00:00Z")}, 0},
        {{status("a", State::transcribing, "2024-05-01T09:00:00Z"),
          status("b", State::analyzing, "2024-05-01T10:00:00Z")},
         1},
        {{status("a", State::done, "2024-05-01T09:00:00Z"), status("b", State::done, "2024-05-01T09:00:00Z")}, 0},
        {{status("a", State::skipped, "2024-05-01T12:00:00Z"), status("b", State::failed, "2024-05-01T01:00:00Z"),
          status("c", State::downloading, "2024-05-01T00:00:00Z"), status("d", State::queued, "2024-05-01T23:00:00Z")},
         2},
    };
    for (const Case& c : cases) {
        auto won = KavriEpisodeStatus::winning(c.among);
        if (c.winner) {
            // Also fails when there is no winner, as an empty optional equals no status.
            EXPECT_EQ(won, c.among[*c.winner]);
        } else {
            EXPECT_EQ(won, std::nullopt);
        }
    }
}

TEST(KavriStatus, StatusJSON) {
    const KavriEpisodeStatus read = JSONDecoder().decode<KavriEpisodeStatus>(
        statusJSON(R"("status":"failed","progress":0.5,"position":3,"reasonCode":"provider_error",)"
                   R"("reasonDetail":"429","stage":"transcribe")"));
    EXPECT_EQ(read,
              (KavriEpisodeStatus{"ep", "hub", "Hub One", State::failed, 0.5, 3, KavriStatusReasonCode::providerError,
                                  "429", at("2024-05-01T08:00:00Z"), at("2024-05-01T09:00:00.250Z"), "transcribe"}));
    // The quarter second in updatedAt has to survive writing for this to hold.
    EXPECT_EQ(JSONDecoder().decode<KavriEpisodeStatus>(JSONWriter::encodeText(read)), read);

    // An unusable stage reads as absent instead of failing the status, unlike an unknown
    // reasonCode, which is an error below.
    for (const char* stage : {R"("stage":7)", R"("stage":null)", R"("stage":["x"])"})
        EXPECT_EQ(
            JSONDecoder().decode<KavriEpisodeStatus>(statusJSON(std::string(R"("status":"done",)") + stage)).stage,
            std::nullopt)
            << stage;

    // Absent optionals are left out of the text, not written as null, and dates always get three
    // fractional digits, so 08:00:00Z comes back as 08:00:00.000Z.
    const KavriEpisodeStatus bare = JSONDecoder().decode<KavriEpisodeStatus>(statusJSON(R"("status":"queued")"));
    EXPECT_EQ(JSONWriter::encodeText(bare),
              R"({"episodeId":"ep","kavriNodeId":"hub","kavriNode":"Hub One","status":"queued",)"
              R"("stageStartedAt":"2024-05-01T08:00:00.000Z","updatedAt":"2024-05-01T09:00:00.250Z"})");

    using K = DecodingError::Kind;
    // A string for progress has the wrong type, whereas 1.5 for position is a number that does not
    // fit an integer, hence dataCorrupted. Null for the required status is a missing value.
    struct Case {
        const char* fields;
        K kind;
        const char* path;
    } failures[] = {
        {R"("status":"paused")", K::dataCorrupted, "status"},
        {R"("status":"done","reasonCode":"gone")", K::dataCorrupted, "reasonCode"},
        {R"("status":"done","progress":"0.5")", K::typeMismatch, "progress"},
        {R"("status":"done","position":1.5)", K::dataCorrupted, "position"},
        {R"("status":null)", K::valueNotFound, "status"},
    };
    for (const Case& c : failures)
        VeltraneKernel::expectDecodeFailure<KavriEpisodeStatus>(statusJSON(c.fields), c.kind, c.path);
    // Spelled out in full because statusJSON supplies a valid stageStartedAt itself.
    const DecodingError badDate = VeltraneKernel::decodeFailure<KavriEpisodeStatus>(
        R"({"episodeId":"e","kavriNodeId":"n","kavriNode":"x","status":"done","stageStartedAt":"yesterday",)"
        R"("updatedAt":"2024-05-01T09:00:00Z"})");
    EXPECT_EQ(badDate.debugDescription(), "Expected an ISO-8601 timestamp, got \"yesterday\"");
}

TEST(KavriStatus, ResponseDropsBadStatuses) {
    const std::string good1 = statusJSON(R"("status":"done")");
    // A null reasonCode counts as absent, so this status is kept.
    const std::string good2 = statusJSON(R"("status":"analyzing","reasonCode":null)");
    // Each unreadable element is dropped alone, be it an unknown state, an unknown reason, a
    // number or null; its neighbours stay in order. A null list reads as empty.
    struct Case {
        std::string statuses;
        std::size_t kept;
    } cases[] = {
        {"[" + good1 + "," + statusJSON(R"("status":"uploading")") + "," + good2 + "]", 2},
        {"[" + good1 + "," + statusJSON(R"("status":"done","reasonCode":"gone")") + ",7,null," + good2 + "]", 2},
        {"[]", 0},
        {"null", 0},
    };
    for (const Case& c : cases) {
        const auto r = JSONDecoder().decode<KavriStatusResponse>(R"({"serverTime":"2024-05-01T10:00:00Z","statuses":)" +
                                                                 c.statuses + "}");
        // An assertion that ends the test, because the indexing below needs both elements.
        ASSERT_EQ(r.statuses.size(), c.kept) << c.statuses;
        if (c.kept == 2) {
            EXPECT_EQ(r.statuses[0].status, State::done);
            EXPECT_EQ(r.statuses[1].status, State::analyzing);
        }
    }
    // A missing list is empty as well, and 10:00 at +02:00 is the instant 08:00 UTC, the form in
    // which it is written back.
    const auto without = JSONDecoder().decode<KavriStatusResponse>(R"({"serverTime":"2024-05-01T10:00:00+02:00"})");
    EXPECT_EQ(without, (KavriStatusResponse{at("2024-05-01T08:00:00Z"), {}}));
    EXPECT_EQ(JSONWriter::encodeText(without), R"({"serverTime":"2024-05-01T08:00:00.000Z","statuses":[]})");

    using K = DecodingError::Kind;
    // The server time is required, unlike the list.
    EXPECT_EQ(VeltraneKernel::decodeFailure<KavriStatusResponse>(R"({"statuses":[]})").kind(), K::keyNotFound);
    // Leniency covers the elements, not the container: an object in place of the array fails the
    // response.
    EXPECT_EQ(
        VeltraneKernel::decodeFailure<KavriStatusResponse>(R"({"serverTime":"2024-05-01T10:00:00Z","statuses":{}})")
            .kind(),
        K::typeMismatch);
    EXPECT_EQ(VeltraneKernel::decodeFailure<KavriStatusResponse>(R"({"serverTime":"noon"})").kind(), K::dataCorrupted);
}

}  // namespace
}  // namespace VeltraneModels
