/*
 * Checks how a subscription is read from JSON, written back and shown as text. Most cases add
 * members to one minimal object, decode it and compare the record or its rewritten JSON. Equality
 * covers the remembered nulls as well, so a round trip that lost one would fail. The remaining
 * tests pin the error kind and path of bad input, the table of metadata fields and the redaction
 * of the login.
 */
#include "VeltraneModels/Library/Subscription.h"

#include <gtest/gtest.h>

#include <sstream>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::Date;
using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDateForm;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using VeltraneKernel::objectKeys;
using Field = Subscription::MetadataField;
using Kind = DecodingError::Kind;

// Holds just the three required keys. The text has to end in its closing brace, because with()
// cuts off the last character.
const char* const minimal =
    R"({"subscribedAt":"2024-03-05T14:07:09Z","notificationsEnabled":true,"autoDownload":false})";

// The minimal object with members added (a JSON object's text without its braces).
std::string with(const std::string& members) {
    // Swaps the closing brace for a comma, the members and a new brace, so "title":5 ends up after
    // "autoDownload":false. Empty members would leave a trailing comma, which is not valid JSON.
    std::string text = minimal;
    text.pop_back();
    return text + "," + members + "}";
}

Subscription read(const std::string& json) { return JSONDecoder().decode<Subscription>(json); }
std::string write(const Subscription& s) { return JSONWriter::encodeText(s); }
// Dereferences the parse result unchecked, so it must only be given text that parses.
Date at(const char* text) { return *BackendDate::parse(text); }

TEST(Subscription, MinimalObject) {
    const Subscription s = read(minimal);
    // Arguments go by position: after the instant come notificationsEnabled and autoDownload, the
    // only values besides it that are not absent.
    const Subscription bare(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            at("2024-03-05T14:07:09Z"), true, false, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(s, bare);
    EXPECT_TRUE(s.nullMetadataFields.empty());
    // The instant gains its milliseconds on writing, so 14:07:09Z comes back as 14:07:09.000Z and
    // the text differs from the input although the record is the same.
    EXPECT_EQ(write(s),
              R"({"subscribedAt":"2024-03-05T14:07:09.000Z","notificationsEnabled":true,"autoDownload":false})");
}

TEST(Subscription, RemembersExplicitNulls) {
    // Each written fragment includes a neighbouring key, which pins the place of the null as well
    // as its presence. In the last case the nulls belong to fields outside MetadataField: they
    // read as absent, are not remembered, and the object closes right after autoDownload.
    struct Case {
        std::string members;
        std::set<Field> nulls;
        const char* written;  // members after the three required ones, or before them for title/artworkUrl
    } cases[] = {
        {R"("title":null)", {Field::title}, R"({"title":null,"subscribedAt":)"},
        {R"("artworkUrl":null,"title":"T")", {Field::artworkUrl}, R"({"title":"T","artworkUrl":null,"subscribedAt":)"},
        {R"("importBatchId":null,"importedAt":null)",
         {Field::importBatchId, Field::importedAt},
         R"("autoDownload":false,"importBatchId":null,"importedAt":null})"},
        {R"("reviewedAt":null,"importReviewedAt":"2024-01-01T00:00:00Z")",
         {Field::reviewedAt},
         R"("autoDownload":false,"reviewedAt":null})"},
        {R"("deleted":null,"isPrivate":null,"updatedAt":null,"podcastId":null)", {}, R"("autoDownload":false})"},
    };
    for (const Case& c : cases) {
        const Subscription s = read(with(c.members));
        EXPECT_EQ(s.nullMetadataFields, c.nulls) << c.members;
        const std::string text = write(s);
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        // Reading the output again must restore the same set of nulls, not just the same values.
        EXPECT_EQ(read(text), s) << text;
    }
    const Subscription titled = read(with(R"("title":null)"));
    EXPECT_EQ(titled.title, std::nullopt);
    EXPECT_FALSE(objectKeys(write(read(minimal))).contains("title"));

    // A remembered null wins over a value.
    Subscription s = read(with(R"("title":null,"importedAt":null)"));
    // Assigning a value does not take the field out of nullMetadataFields. Code that wants the new
    // title sent must erase Field::title from the set too.
    s.title = "Shown";
    s.importedAt = at("2024-03-05T14:07:09Z");
    EXPECT_EQ(write(s), R"({"title":null,"subscribedAt":"2024-03-05T14:07:09.000Z","notificationsEnabled":true,)"
                        R"("autoDownload":false,"importedAt":null})");
}

TEST(Subscription, ReviewedAtFallsBackToTheOlderKeyOnlyWhenMissing) {
    // An explicit null under the newer key counts as present and blocks the fallback, so the third
    // case stays absent despite the older timestamp.
    struct Case {
        std::string members;
        std::optional<Date> reviewedAt;
    } cases[] = {
        {R"("importReviewedAt":"2024-01-01T00:00:00Z")", at("2024-01-01T00:00:00Z")},
        {R"("reviewedAt":"2024-02-01T00:00:00Z","importReviewedAt":"2024-01-01T00:00:00Z")",
         at("2024-02-01T00:00:00Z")},
        {R"("reviewedAt":null,"importReviewedAt":"2024-01-01T00:00:00Z")", std::nullopt},
        {R"("importReviewedAt":null)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read(with(c.members)).reviewedAt, c.reviewedAt) << c.members;
    // A value taken from the older key is written under the newer one, and .5 seconds becomes
    // .500.
    const std::string text = write(read(with(R"("importReviewedAt":"2024-01-01T00:00:00.5Z")")));
    EXPECT_NE(text.find(R"("reviewedAt":"2024-01-01T00:00:00.500Z")"), std::string::npos) << text;
    EXPECT_EQ(text.find("importReviewedAt"), std::string::npos);
    // Both keys are read: a bad older one fails even beside "reviewedAt".
    const DecodingError e = VeltraneKernel::decodeFailure<Subscription>(
        with(R"("reviewedAt":"2024-02-01T00:00:00Z","importReviewedAt":"last week")"));
    EXPECT_EQ(e.kind(), Kind::dataCorrupted);
    EXPECT_EQ(e.debugDescription(), "Expected an ISO-8601 timestamp, got \"last week\"");
}

TEST(Subscription, FullRecordRoundTripsWithMillisecondDates) {
    // The review instant is given with an offset: 16:07:11+02:00 is 14:07:11 UTC, the form
    // expected in the output.
    Subscription s(PodcastID("p1"), "https://example.com/feed", "sub-1", "Title", "https://example.com/a.png",
                   at("2024-03-05T14:07:09Z"), false, true, "batch", at("2024-03-05T14:07:10.25Z"),
                   at("2024-03-05T16:07:11+02:00"), false, at("2024-03-06T00:00:00Z"), true,
                   Subscription::PrivateAuth{"basic", "user", "pass"});
    // Both date forms must yield the same text, because the record writes its instants as backend
    // timestamps itself.
    for (JSONDateForm form : {JSONDateForm::secondsSinceReferenceDate, JSONDateForm::iso8601}) {
        JSONWriter::Options options;
        options.dateForm = form;
        // Keeps the slashes of the URLs as they are, to match the literals below.
        options.escapeSlashes = false;
        const std::string text = JSONWriter::encodeText(s, options);
        // The login is compared without being printed.
        const std::size_t login = text.find(R"(,"privateAuth":)");
        // Relies on the login being the last key, so that everything before it can be compared as
        // one prefix.
        EXPECT_EQ(text.substr(0, login),
                  R"({"podcastId":"p1","feedUrl":"https://example.com/feed","subscriptionId":"sub-1","title":"Title",)"
                  R"("artworkUrl":"https://example.com/a.png","subscribedAt":"2024-03-05T14:07:09.000Z",)"
                  R"("notificationsEnabled":false,"autoDownload":true,"importBatchId":"batch",)"
                  R"("importedAt":"2024-03-05T14:07:10.250Z","reviewedAt":"2024-03-05T14:07:11.000Z","deleted":false,)"
                  R"("updatedAt":"2024-03-06T00:00:00.000Z","isPrivate":true)");
        // The npos test must come first, since substr throws when its start lies past the end of
        // the text.
        EXPECT_TRUE(login != std::string::npos &&
                    text.substr(login) == R"(,"privateAuth":{"scheme":"basic","username":"user","password":"pass"}})");
        EXPECT_EQ(read(text), s);
    }
}

TEST(Subscription, MalformedLoginIsDropped) {
    // A missing member, a bare number, a wrongly typed password, a string and a null all lose the
    // whole login; no partial one is kept. The isPrivate flag beside it survives, so a record can
    // be private and have no login.
    for (const char* auth : {R"({"scheme":"basic"})", "5", R"({"scheme":"basic","username":"u","password":7})",
                             R"("basic u:p")", "null"}) {
        const Subscription s = read(with(std::string(R"("isPrivate":true,"privateAuth":)") + auth));
        EXPECT_EQ(s.privateAuth, std::nullopt) << auth;
        EXPECT_EQ(s.isPrivate, true) << auth;
    }
    // An unknown member does not make the login malformed.
    EXPECT_EQ(read(with(R"("privateAuth":{"scheme":"basic","username":"u","password":"p","extra":1})")).privateAuth,
              (Subscription::PrivateAuth{"basic", "u", "p"}));
}

TEST(Subscription, Failures) {
    // A missing key is reported with the path of the object that lacks it, here the empty root
    // path, while a bad value is reported under its own key. Text that is no full timestamp, such
    // as a date without a time, is corrupted data; a wrong JSON type is a mismatch.
    struct Case {
        std::string json;
        Kind kind;
        const char* path;
    } cases[] = {
        {R"({"notificationsEnabled":true,"autoDownload":false})", Kind::keyNotFound, ""},
        {R"({"subscribedAt":"2024-03-05","notificationsEnabled":true,"autoDownload":false})", Kind::dataCorrupted,
         "subscribedAt"},
        {R"({"subscribedAt":"2024-03-05T14:07:09Z","notificationsEnabled":true})", Kind::keyNotFound, ""},
        {R"({"subscribedAt":"2024-03-05T14:07:09Z","notificationsEnabled":"yes","autoDownload":false})",
         Kind::typeMismatch, "notificationsEnabled"},
        {with(R"("title":5)"), Kind::typeMismatch, "title"},
        {with(R"("podcastId":5)"), Kind::typeMismatch, "podcastId"},
        {with(R"("deleted":"no")"), Kind::typeMismatch, "deleted"},
        {with(R"("updatedAt":"now")"), Kind::dataCorrupted, "updatedAt"},
        // The first field in error, in field order.
        {R"({"feedUrl":1,"subscribedAt":"bad"})", Kind::typeMismatch, "feedUrl"},
        {"[]", Kind::typeMismatch, ""},
    };
    for (const Case& c : cases) {
        const DecodingError e = VeltraneKernel::decodeFailure<Subscription>(c.json);
        EXPECT_EQ(e.kind(), c.kind) << c.json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << c.json;
    }
}

TEST(Subscription, MetadataFields) {
    // The order matters here as well as the members, since arrays compare element by element.
    EXPECT_EQ(Subscription::allMetadataFields, (std::array{Field::title, Field::artworkUrl, Field::importBatchId,
                                                           Field::importedAt, Field::reviewedAt}));
    EXPECT_EQ(VeltraneKernel::fromRawValue<Field>("importedAt"), Field::importedAt);
    // Lookup is by exact case, and "deleted" fails below because it is a key of the record but not
    // a metadata field.
    EXPECT_EQ(VeltraneKernel::fromRawValue<Field>("Title"), std::nullopt);
    EXPECT_EQ(VeltraneKernel::fromRawValue<Field>("deleted"), std::nullopt);
    // The hash is that of the JSON key text, not of the enum's number.
    EXPECT_EQ(std::hash<Field>{}(Field::artworkUrl), std::hash<std::string_view>{}("artworkUrl"));
}

TEST(Subscription, TextFormsNeverShowTheLogin) {
    const Subscription::PrivateAuth auth{"basic", "jane@example.com", "hunter2-secret"};
    Subscription s = read(with(R"("title":null,"feedUrl":"https://example.com/feed")"));
    s.privateAuth = auth;
    std::ostringstream streamed;
    streamed << auth << ' ' << s;
    // PrintToString is what a failing gtest assertion uses to show its operands. It picks up
    // operator<<, also inside an optional; for a type without one it would dump the raw bytes.
    const std::string forms[] = {auth.description(),
                                 streamed.str(),
                                 s.description(),
                                 ::testing::PrintToString(auth),
                                 ::testing::PrintToString(s),
                                 ::testing::PrintToString(std::optional(auth))};
    for (const std::string& text : forms) {
        // Compares positions rather than the text, so a failure prints numbers and a fixed message
        // but not the login.
        EXPECT_NE(text.find("PrivateAuth(<redacted>)"), std::string::npos) << "a text form lacks the redacted login";
        EXPECT_EQ(text.find("jane"), std::string::npos) << "a text form shows the user name";
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a text form shows the password";
    }
    EXPECT_EQ(auth.description(), "PrivateAuth(<redacted>)");
    // An empty login reads the same as a filled one, so the text does not tell them apart.
    EXPECT_EQ(Subscription::PrivateAuth{}.description(), "PrivateAuth(<redacted>)");
    EXPECT_NE(s.description().find("feedUrl: \"https://example.com/feed\""), std::string::npos);
    EXPECT_NE(s.description().find("nullMetadataFields: [title]"), std::string::npos);
    // Only JSON carries the login, for the backend.
    EXPECT_NE(write(s).find("hunter2-secret"), std::string::npos);
}

}  // namespace
}  // namespace VeltraneModels
