/*
 * Checks the timestamp text, the JSON shape of what is sent, the strictness of what is read, and
 * the conversions between imported baselines and their wire form. Records that can be both written
 * and read are sent through a round trip and compared whole. Written-only records are checked by
 * their text, their keys or a generic JSON parse, and read-only ones are decoded from literal
 * JSON. Failure tables compare the kind of error and not its message, so wording can change
 * freely.
 */
#include "VeltraneModels/Statistics/ListeningStatsWire.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = DecodingError::Kind;

// Serves both as the zero point of the formatting test and as the expected fallback for missing or
// unreadable baseline dates.
const Date epoch = Date::fromTimeIntervalSince1970(0);

TEST(ListeningStatsTime, FormatAndParse) {
    EXPECT_EQ(ListeningStatsTime::format(epoch), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(ListeningStatsTime::parse("1970-01-01T00:00:00.000Z"), epoch);
    // The fraction .2509 would round to .251; the expected .250 shows that it is cut.
    EXPECT_EQ(ListeningStatsTime::format(Date::fromTimeIntervalSince1970(1709647629.2509)), "2024-03-05T14:07:09.250Z");
    // 16:07:09 at +02:00 is 14:07:09 UTC, so it must equal the row above it. A date without a time
    // and a space in place of the "T" are both refused.
    struct Case {
        const char* text;
        std::optional<double> since1970;
    } cases[] = {
        {"2024-03-05T14:07:09.250Z", 1709647629.25},
        {"2024-03-05T14:07:09Z", 1709647629},
        {"2024-03-05T16:07:09+02:00", 1709647629},
        {"2024-03-05", std::nullopt},
        {"", std::nullopt},
        {"2024-03-05 14:07:09Z", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = ListeningStatsTime::parse(c.text);
        // The two outcomes need separate comparisons, because the expected seconds must be turned
        // into a Date first, which is possible only when there are some.
        if (c.since1970)
            EXPECT_EQ(parsed, Date::fromTimeIntervalSince1970(*c.since1970)) << c.text;
        else
            EXPECT_EQ(parsed, std::nullopt) << c.text;
    }
}

TEST(ListeningStatsWire, RowsAndPages) {
    // mediaKind is absent and scopeId is empty: the first must drop out of the written keys, while
    // the second is still written.
    const ListeningStatsWireRow plain{8469, std::nullopt, "listenedSeconds", "", 12.5, "2024-03-10T12:00:00.000Z"};
    const std::string text = JSONWriter::encodeText(plain);
    EXPECT_EQ(VeltraneKernel::objectKeys(text),
              (std::set<std::string>{"day", "kind", "scopeId", "value", "updatedAt"}));
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsWireRow>(text), plain);
    // The same row with a media kind covers the case where the optional key is written.
    ListeningStatsWireRow music = plain;
    music.mediaKind = "music";
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsWireRow>(JSONWriter::encodeText(music)), music);

    const std::string upload = JSONWriter::encodeText(ListeningStatsUpload{"d1", {plain, music}});
    // An upload has no decoder of its own, so its text is read back as a generic JSON value.
    const auto uploaded = VeltraneKernel::JSONValue::parse(upload);
    EXPECT_EQ(uploaded["rows"]->arrayValue()->size(), 2u);
    EXPECT_EQ(*uploaded["deviceId"]->stringValue(), "d1");
    EXPECT_EQ(JSONWriter::encodeText(ListeningStatsUpload{"d1", {}}), R"({"deviceId":"d1","rows":[]})");

    // Packs three tolerances into one row: a null media kind reads as absent, the unknown "extra"
    // key is passed over, and the whole number 1 is accepted for a floating-point value.
    const char* row =
        R"({"deviceId":"d2","day":8469,"mediaKind":null,"kind":"k","scopeId":"","value":1,"updatedAt":"u",)"
        R"("receivedAt":"r","extra":[1]})";
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsPulledRow>(row),
              (ListeningStatsPulledRow{"d2", 8469, std::nullopt, "k", "", 1, "u", "r"}));

    // Leaves out both optional page keys and two of the device's optional ones, so the checks
    // below cover missing keys as opposed to null ones.
    const std::string page =
        std::string(R"({"rows":[)") + row + R"(],"resets":[],"devices":[{"deviceId":"d2","name":"Phone"}]})";
    const ListeningStatsPage read = JSONDecoder().decode<ListeningStatsPage>(page);
    EXPECT_EQ(read.rows.size(), 1u);
    EXPECT_EQ(read.devices, (std::vector<ListeningStatsDeviceInfo>{{"d2", "Phone", std::nullopt, std::nullopt}}));
    EXPECT_EQ(read.baselines, std::nullopt);
    EXPECT_EQ(read.nextCursor, std::nullopt);
    const ListeningStatsPage withEmpty = JSONDecoder().decode<ListeningStatsPage>(
        R"({"rows":[],"resets":[{"deviceId":"d","resetAt":"a","serverAt":"b"}],"devices":[],"baselines":[],"nextCursor":"c2"})");
    EXPECT_EQ(withEmpty.baselines, std::vector<ListeningStatsBaselineWire>{});
    EXPECT_NE(withEmpty.baselines, read.baselines) << "an empty list is not an absent one";
    EXPECT_EQ(withEmpty.resets, (std::vector<ListeningStatsResetMark>{{"d", "a", "b"}}));
    EXPECT_EQ(withEmpty.nextCursor, "c2");

    // The text "8469" is a type mismatch, while 1.5 for a whole-number field is corrupted data.
    // The row with the text day follows a good row, which shows that the page fails as a whole and
    // does not merely drop the bad row. The last entry is an array where an object is required.
    struct Failure {
        std::string json;
        Kind kind;
    } failures[] = {
        {R"({"rows":[],"devices":[]})", Kind::keyNotFound},
        {R"({"rows":[],"resets":null,"devices":[]})", Kind::valueNotFound},
        {std::string(R"({"rows":[)") + row +
             R"(,{"deviceId":"d2","day":"8469","kind":"k","scopeId":"","value":1,"updatedAt":"u","receivedAt":"r"}],"resets":[],"devices":[]})",
         Kind::typeMismatch},
        {R"({"rows":[{"deviceId":"d2","day":1.5,"kind":"k","scopeId":"","value":1,"updatedAt":"u","receivedAt":"r"}],"resets":[],"devices":[]})",
         Kind::dataCorrupted},
        {R"({"rows":[],"resets":[],"devices":[{"deviceId":"d","name":5}]})", Kind::typeMismatch},
        {R"({"rows":[],"resets":[],"devices":[],"baselines":[{"source":"s"}]})", Kind::keyNotFound},
        {R"({"rows":[],"resets":[],"devices":[],"nextCursor":7})", Kind::typeMismatch},
        {R"([])", Kind::typeMismatch},
    };
    for (const Failure& f : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<ListeningStatsPage>(f.json).kind(), f.kind) << f.json;
}

TEST(ListeningStatsWire, AnswersAndRequests) {
    EXPECT_EQ(
        JSONDecoder().decode<ListeningStatsUploadResult>(R"({"success":true,"synced":3,"skipped":0,"rejected":1})"),
        (ListeningStatsUploadResult{true, 3, 0, 1}));
    // The number 1 is not taken for true, and in the next check the text "3" is not taken for a
    // number.
    EXPECT_EQ(VeltraneKernel::decodeFailure<ListeningStatsUploadResult>(
                  R"({"success":1,"synced":3,"skipped":0,"rejected":1})")
                  .kind(),
              Kind::typeMismatch);
    EXPECT_EQ(VeltraneKernel::decodeFailure<ListeningStatsUploadResult>(
                  R"({"success":true,"synced":"3","skipped":0,"rejected":1})")
                  .kind(),
              Kind::typeMismatch);
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsBaselineAck>(R"({"success":true})"),
              (ListeningStatsBaselineAck{true, std::nullopt, std::nullopt, std::nullopt}));
    // An explicit false stays false, while null becomes nullopt, just like the missing keys in the
    // check before.
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsBaselineAck>(
                  R"({"success":false,"written":false,"stale":true,"removed":null})"),
              (ListeningStatsBaselineAck{false, false, true, std::nullopt}));
    EXPECT_EQ(JSONDecoder().decode<ListeningStatsResetAck>(R"({"resetAt":"a","serverAt":"b","x":1})"),
              (ListeningStatsResetAck{"a", "b"}));
    EXPECT_EQ(VeltraneKernel::decodeFailure<ListeningStatsResetAck>(R"({"resetAt":"a"})").kind(), Kind::keyNotFound);

    // Compares the exact text, which works here because there is a single key and so no key order
    // to depend on.
    EXPECT_EQ(JSONWriter::encodeText(ListeningStatsBaselineRemoval{"2024-03-10T00:00:00.000Z"}),
              R"({"updatedAt":"2024-03-10T00:00:00.000Z"})");
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(ListeningStatsResetRequest{"all", "d1", "t"})),
              (std::set<std::string>{"scope", "deviceId", "requestedAt"}));
}

TEST(ListeningStatsWire, BaselineConversions) {
    // The values are picked to stress the round trip: an import date finer than a millisecond, a
    // total with an unknown key and a negative value, and one show with and one without its
    // optional fields.
    const ImportedBaseline baseline{"overcast",
                                    "2024-01-01",
                                    "2024-03-10",
                                    {{"listenedSeconds", 3600}, {"unknown", -1}},
                                    {{"Show", "https://a.example/feed", "s1", 1200, 42}, {"Other", {}, {}, 5, {}}},
                                    Date::fromTimeIntervalSince1970(1709647629.2509),
                                    Date::fromTimeIntervalSince1970(1709647700)};
    const ListeningStatsBaselineWire wire(baseline);
    EXPECT_EQ(wire.importedAt, "2024-03-05T14:07:09.250Z");
    EXPECT_EQ(wire.deletedAt, std::nullopt);
    // An assertion that stops the test, because the following lines dereference the list.
    ASSERT_TRUE(wire.byShow.has_value());
    EXPECT_EQ((*wire.byShow)[0],
              (ListeningStatsBaselineWire::Show{"Show", "https://a.example/feed", "s1", 1200, 42.0}));
    EXPECT_EQ((*wire.byShow)[1].episodes, std::nullopt);

    // There and back: only the dates lose what lies below the millisecond.
    const std::string text = JSONWriter::encodeText(wire);
    // A live baseline must not carry the key at all, since even an empty deletedAt text marks it
    // as removed.
    EXPECT_EQ(VeltraneKernel::objectKeys(text).count("deletedAt"), 0u);
    const ListeningStatsBaselineWire read = JSONDecoder().decode<ListeningStatsBaselineWire>(text);
    EXPECT_EQ(read, wire);
    ImportedBaseline expected = baseline;
    // Only the import date changes, from .2509 to .25. The update date is a whole second and
    // returns exactly, as does the unknown total of -1.
    expected.importedAt = Date::fromTimeIntervalSince1970(1709647629.25);
    EXPECT_EQ(read.baseline(), expected);

    const ListeningStatsBaselineWire noShows(ImportedBaseline{"s", "a", "b", {}, {}, epoch, epoch});
    EXPECT_NE(JSONWriter::encodeText(noShows).find(R"("byShow":[])"), std::string::npos);

    using Show = ListeningStatsBaselineWire::Show;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
    // 9007199254740992 before any conversion. 1e19 is finite but above the 64-bit limit of about
    // 9.2e18, so it is dropped like infinity and NaN.
    struct Case {
        std::optional<double> episodes;
        std::optional<std::int64_t> expected;
    } cases[] = {{2.9, 2},
                 {-2.9, -2},
                 {std::nullopt, std::nullopt},
                 {9007199254740993.0, 9007199254740992},
                 {1e19, std::nullopt},
                 {std::numeric_limits<double>::infinity(), std::nullopt},
                 {std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
    for (const Case& c : cases) {
        const ListeningStatsBaselineWire one("s", "a", "b", {}, std::vector<Show>{{"T", {}, {}, 1, c.episodes}}, {}, {},
                                             {});
        const auto converted = one.baseline();
        ASSERT_TRUE(converted.has_value());
        // The -1 only labels the row without a count in a failure message; it takes no part in the
        // comparison.
        EXPECT_EQ(converted->byShow.at(0).episodes, c.expected) << c.episodes.value_or(-1);
    }

    // No shows and no dates, or dates that do not read: no shows and the Unix epoch.
    for (const ListeningStatsBaselineWire& bare :
         {ListeningStatsBaselineWire("s", "a", "b", {{"x", 1}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
          ListeningStatsBaselineWire("s", "a", "b", {{"x", 1}}, std::nullopt, "yesterday", "", std::nullopt)}) {
        // The second baseline has the texts "yesterday" and "" as dates; they must end up exactly
        // like the missing dates of the first and not make the conversion fail.
        EXPECT_EQ(bare.baseline(), (ImportedBaseline{"s", "a", "b", {{"x", 1}}, {}, epoch, epoch}));
    }
    // Presence alone decides: an empty text and an unreadable one remove the baseline just as a
    // proper timestamp does.
    for (const char* deleted : {"", "2024-03-10T00:00:00.000Z", "garbage"}) {
        const ListeningStatsBaselineWire gone("s", "a", "b", {}, std::nullopt, std::nullopt, std::nullopt, deleted);
        EXPECT_EQ(gone.baseline(), std::nullopt) << deleted;
    }
    // Decoding must keep the empty text and not turn it into an absent value, or baseline() would
    // treat a removed baseline as live.
    EXPECT_EQ(JSONDecoder()
                  .decode<ListeningStatsBaselineWire>(
                      R"({"source":"s","periodStart":"a","periodEnd":"b","totals":{},"deletedAt":""})")
                  .deletedAt,
              "");
    // Although the wire count may have a fraction, it must still be a JSON number: the text "2" in
    // one show fails the whole baseline.
    EXPECT_EQ(
        VeltraneKernel::decodeFailure<ListeningStatsBaselineWire>(
            R"({"source":"s","periodStart":"a","periodEnd":"b","totals":{},"byShow":[{"title":"T","listenedSeconds":1,"episodes":"2"}]})")
            .kind(),
        Kind::typeMismatch);
}

}  // namespace
}  // namespace VeltraneModels
