/*
 * Exercises timestamps first and media kinds second. The timestamp tests go from text parsing and
 * formatting to tolerant comparison and then to the keyed JSON readers, with a small record and a
 * helper that captures the error. The media kind tests contrast the lenient reading of stored
 * values with strict raw texts and strict JSON, and pin two orders, the listed one and the one by
 * text.
 */
#include "VeltraneModels/Library/BackendDate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneKernel/Text/Unicode.h"
#include "VeltraneModels/Library/MediaKind.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONValue;
using Kind = DecodingError::Kind;

TEST(BackendDate, ParsesAndFormats) {
    const auto fraction = BackendDate::parse("2024-03-05T14:07:09.250Z");
    const auto whole = BackendDate::parse("2024-03-05T14:07:09Z");
    // Stops the test here if either text failed to parse, since both results are dereferenced
    // below.
    ASSERT_TRUE(fraction && whole);
    // A quarter of a second is exact in binary, so the difference can be compared without a
    // tolerance.
    EXPECT_EQ(*fraction - *whole, 0.25);
    // 16:07:09 at two hours ahead of UTC is 14:07:09 UTC, the same instant as the whole-second
    // text.
    EXPECT_EQ(BackendDate::parse("2024-03-05T16:07:09+02:00"), whole);
    EXPECT_FALSE(BackendDate::parse("2024-03-05"));
    EXPECT_FALSE(BackendDate::parse(""));

    EXPECT_EQ(BackendDate::format(*fraction), "2024-03-05T14:07:09.250Z");
    // The fraction is written even when it is zero, so text that came in without one does not come
    // back unchanged.
    EXPECT_EQ(BackendDate::format(*whole), "2024-03-05T14:07:09.000Z");
    EXPECT_EQ(BackendDate::parse(BackendDate::format(*fraction)), fraction);
    EXPECT_EQ(BackendDate::format(Date{std::numeric_limits<double>::quiet_NaN()}), "");
    // 1e12 seconds is more than 31,000 years, which puts the date past the year 9999.
    EXPECT_EQ(BackendDate::format(Date{1e12}), "");
}

TEST(BackendDate, SameInstantAndLaterWithinAMillisecond) {
    // Near 731000000 neighbouring doubles lie about 0.00000012 apart, so adding 0.0009 or 0.002 is
    // slightly rounded. Both offsets are far enough from the 0.001 limit for that not to change
    // the outcome.
    const Date t{731000000};
    const std::optional<Date> none;
    struct Case {
        std::optional<Date> a, b;
        bool same;
    } same[] = {
        {none, none, true},    {t, none, false},      {none, t, false},      {t, t, true},
        {t, t + 0.0009, true}, {t, t + 0.002, false}, {t, t - 0.0009, true},
    };
    // The rows cover gaps in both directions, because the comparison takes the absolute
    // difference; an absent date matches another absent one but no present one.
    for (const Case& c : same) EXPECT_EQ(BackendDate::sameInstant(c.a, c.b), c.same);

    struct Later {
        Date date, than;
        bool later;
    } later[] = {
        {t + 0.002, t, true},
        {t + 0.0009, t, false},
        {t, t, false},
        {t, t + 1, false},
    };
    // Unlike the comparison above, this one has a direction: a date one second earlier is not
    // later, however large the gap.
    for (const Later& c : later) EXPECT_EQ(BackendDate::isLater(c.date, c.than), c.later);
}

// Reads {"at": …} with the keyed readers.
struct Stamp {
    std::optional<Date> at;
    // Wraps the date in an optional, so that both readers give the same type and can be compared
    // in the same way.
    static Stamp required(const JSONNode& node) { return Stamp{decodeBackendDate(node, "at")}; }
    static Stamp optional(const JSONNode& node) { return Stamp{decodeBackendDateIfPresent(node, "at")}; }
};

// Returns the error that the chosen reader raises for the given JSON text.
DecodingError failure(const char* json, bool required) {
    // Parsed outside the callable, so malformed JSON in a test row is not mistaken for a failure
    // of the reader.
    const JSONValue value = JSONValue::parse(json);
    return VeltraneKernel::decodingFailure(
        [&] {
            // The starting path holds one key, which lets the test see that the reader appends its
            // own: "stamps" becomes "stamps.at".
            const JSONNode node(value, {VeltraneKernel::CodingKey::key("stamps")});
            // The record itself is discarded; the call is made for its exception.
            required ? Stamp::required(node) : Stamp::optional(node);
        },
        json);
}

TEST(BackendDate, KeyedReaders) {
    const JSONValue value = JSONValue::parse(R"({"at":"2024-03-05T14:07:09.250Z"})");
    EXPECT_EQ(Stamp::required(JSONNode(value)).at, BackendDate::parse("2024-03-05T14:07:09.250Z"));
    EXPECT_EQ(Stamp::optional(JSONNode(value)).at, BackendDate::parse("2024-03-05T14:07:09.250Z"));
    // A missing key and an explicit null must look the same to the optional reader.
    for (const char* absent : {"{}", R"({"at":null})"})
        EXPECT_EQ(Stamp::optional(JSONNode(JSONValue::parse(absent))).at, std::nullopt) << absent;

    // The empty string counts as present, so even the optional reader fails on it. A number fails
    // in both readers, whereas a missing key or null is an error only for the required one.
    struct Case {
        const char* json;
        bool required;
        Kind kind;
        const char* description;  // for data corrupted
    } cases[] = {
        {R"({"at":""})", false, Kind::dataCorrupted, "Expected an ISO-8601 timestamp, got \"\""},
        {R"({"at":"yesterday"})", false, Kind::dataCorrupted, "Expected an ISO-8601 timestamp, got \"yesterday\""},
        {R"({"at":"2024-03-05"})", true, Kind::dataCorrupted, "Expected an ISO-8601 timestamp, got \"2024-03-05\""},
        {R"({"at":5})", false, Kind::typeMismatch, nullptr},
        {R"({"at":5})", true, Kind::typeMismatch, nullptr},
        {R"({})", true, Kind::keyNotFound, nullptr},
        {R"({"at":null})", true, Kind::valueNotFound, nullptr},
    };
    for (const Case& c : cases) {
        const DecodingError e = failure(c.json, c.required);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
        // The message and path are compared only for rows that give a description; for the others
        // the error kind is enough.
        if (c.description) {
            EXPECT_EQ(e.debugDescription(), c.description);
            EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), "stamps.at");
        }
    }
}

// Stored values are read leniently: an absent or unknown text becomes podcast, and "music " with
// its trailing space counts as unknown. Raw texts and JSON get no such fallback, so "Podcast" in
// JSON is an error.
TEST(MediaKind, StoredValuesJSONAndOrder) {
    EXPECT_EQ(mediaKindFromStoredValue(std::nullopt), MediaKind::podcast);
    for (const char* stored : {"", "Podcast", "music ", "film"})
        EXPECT_EQ(mediaKindFromStoredValue(stored), MediaKind::podcast) << stored;
    EXPECT_EQ(mediaKindFromStoredValue("music"), MediaKind::music);
    EXPECT_EQ(mediaKindFromStoredValue("audiobook"), MediaKind::audiobook);
    EXPECT_EQ(VeltraneKernel::fromRawValue<MediaKind>("Music"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::fromRawValue<MediaKind>("other"), MediaKind::other);
    EXPECT_EQ(defaultMediaKind, MediaKind::podcast);
    // This is the listed order, which differs from the sorted order checked further down.
    EXPECT_EQ(allMediaKinds,
              (std::array{MediaKind::podcast, MediaKind::music, MediaKind::audiobook, MediaKind::other}));

    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(MediaKind::audiobook), "\"audiobook\"");
    EXPECT_EQ(VeltraneKernel::JSONDecoder().decode<MediaKind>("\"music\""), MediaKind::music);
    EXPECT_EQ(VeltraneKernel::decodeFailure<MediaKind>("\"Podcast\"").kind(), Kind::dataCorrupted);
    EXPECT_EQ(VeltraneKernel::decodeFailure<MediaKind>("\"\"").kind(), Kind::dataCorrupted);

    std::vector<MediaKind> kinds{MediaKind::podcast, MediaKind::music, MediaKind::audiobook, MediaKind::other};
    // Sorting goes by raw text, not by place in the list: podcast is listed first but sorts last.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector{MediaKind::audiobook, MediaKind::music, MediaKind::other, MediaKind::podcast}));
    EXPECT_FALSE(MediaKind::music < MediaKind::music);
    EXPECT_TRUE(MediaKind::podcast > MediaKind::other);
    EXPECT_TRUE(MediaKind::audiobook <= MediaKind::music);
    EXPECT_TRUE(MediaKind::music >= MediaKind::music);
    // The hash is that of the raw text, which keeps it in step with comparison by text.
    EXPECT_EQ(std::hash<MediaKind>{}(MediaKind::music), std::hash<std::string_view>{}("music"));
    // Three values go in and two stay, since the repeated music is stored once.
    EXPECT_EQ((std::unordered_set<MediaKind>{MediaKind::music, MediaKind::music, MediaKind::other}).size(), 2u);
}

// Checks that each kind and its raw text map to each other exactly, that near misses are refused,
// and that a separate comparator gives the text order.
TEST(MediaKind, ExactRawValuesStrictJSONAndTextOrder) {
    struct Case {
        MediaKind kind;
        const char* raw;
    } cases[] = {{MediaKind::podcast, "podcast"},
                 {MediaKind::music, "music"},
                 {MediaKind::audiobook, "audiobook"},
                 {MediaKind::other, "other"}};
    for (const Case& c : cases) {
        EXPECT_EQ(VeltraneKernel::rawValue(c.kind), c.raw);
        EXPECT_EQ(VeltraneKernel::fromRawValue<MediaKind>(c.raw), c.kind);
        // Uppercasing changes the whole text, so "MUSIC" must not be found.
        EXPECT_EQ(VeltraneKernel::fromRawValue<MediaKind>(VeltraneKernel::Unicode::uppercased(c.raw)), std::nullopt);
        EXPECT_EQ(std::hash<MediaKind>{}(c.kind), std::hash<std::string_view>{}(c.raw));
    }
    for (const char* raw : {"", " music", "Other", "audio book", "podcasts"})
        EXPECT_EQ(VeltraneKernel::fromRawValue<MediaKind>(raw), std::nullopt) << raw;

    // No fallback in JSON: any other text or JSON type fails, and fails what encloses it.
    struct Failure {
        const char* json;
        Kind kind;
    } failures[] = {{"\"Music\"", Kind::dataCorrupted},  {"\"unknown\"", Kind::dataCorrupted},
                    {"3", Kind::typeMismatch},           {"true", Kind::typeMismatch},
                    {"[\"music\"]", Kind::typeMismatch}, {"null", Kind::valueNotFound}};
    // Text that names no kind is corrupted data, another JSON type is a mismatch, and null is a
    // missing value.
    for (const Failure& f : failures)
        EXPECT_EQ(VeltraneKernel::decodeFailure<MediaKind>(f.json).kind(), f.kind) << f.json;
    // The first element decodes and the second does not, so the whole array fails and the path
    // names index 1.
    const DecodingError enclosing = VeltraneKernel::decodeFailure<std::vector<MediaKind>>(R"(["music","Podcast"])");
    EXPECT_EQ(enclosing.kind(), Kind::dataCorrupted);
    EXPECT_EQ(VeltraneKernel::codingPathLabel(enclosing.codingPath()), "1");
    EXPECT_EQ(VeltraneKernel::JSONWriter::encodeText(std::vector{MediaKind::other, MediaKind::podcast}),
              R"(["other","podcast"])");

    // Filled in listed order, the set hands its elements back in text order, which shows the
    // comparator at work.
    const std::set<MediaKind, VeltraneKernel::RawTextOrder> byText(allMediaKinds.begin(), allMediaKinds.end());
    EXPECT_EQ(std::vector(byText.begin(), byText.end()),
              (std::vector{MediaKind::audiobook, MediaKind::music, MediaKind::other, MediaKind::podcast}));
    EXPECT_TRUE(VeltraneKernel::RawTextOrder{}(MediaKind::other, MediaKind::podcast));
    // A value must not sort before itself; std::set relies on this to recognise duplicates.
    EXPECT_FALSE(VeltraneKernel::RawTextOrder{}(MediaKind::podcast, MediaKind::podcast));
}

}  // namespace
}  // namespace VeltraneModels
