/*
 * Checks that a download record survives JSON in both directions, that its date follows the form
 * set on the coder, and that a bad field is reported with the right kind and path. The date test
 * writes ISO-8601 text and reads it twice, once with a matching reader and once through
 * decodeFailure, which has to stumble over the date.
 */
#include "VeltraneModels/Library/Download.h"

#include <gtest/gtest.h>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDateForm;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONWriter;
using Kind = DecodingError::Kind;
using Status = Download::Status;

TEST(Download, OptionalFieldsStayAbsent) {
    // Null "totalBytes" and missing "localFileUrl" stand for the same thing, so neither key may
    // come back on writing, not even as null.
    const char* json = R"({"id":"d1","episodeId":"e1","status":"paused","bytesDownloaded":10,"totalBytes":null,)"
                       R"("priority":2,"updatedAt":731000000.5})";
    const Download d = JSONDecoder().decode<Download>(json);
    EXPECT_EQ(d, (Download{"d1", "e1", Status::paused, 10, {}, {}, 2, VeltraneKernel::Date{731000000.5}}));
    EXPECT_EQ(VeltraneKernel::objectKeys(JSONWriter::encodeText(d)),
              (std::set<std::string>{"id", "episodeId", "status", "bytesDownloaded", "priority", "updatedAt"}));
}

TEST(Download, UpdatedAtFollowsTheCoderDateForm) {
    // The quarter second is exact in binary, so equality does not hang on rounding, and it shows
    // that the ISO-8601 text keeps the fraction.
    const Download d{"d1",
                     "e1",
                     Status::completed,
                     100,
                     100,
                     VeltraneKernel::URL::fromString("file:///tmp/e1.mp3"),
                     -1,
                     VeltraneKernel::Date{731000000.25}};
    EXPECT_EQ(JSONDecoder().decode<Download>(JSONWriter::encodeText(d)), d);

    JSONWriter::Options textOptions;
    textOptions.dateForm = JSONDateForm::iso8601;
    const std::string text = JSONWriter::encodeText(d, textOptions);
    // The reader has to be given the writer's date form by hand; with the default form it expects
    // a number.
    JSONDecoder textDecoder;
    textDecoder.context.dateForm = JSONDateForm::iso8601;
    EXPECT_EQ(textDecoder.decode<Download>(text), d);
    const DecodingError e = VeltraneKernel::decodeFailure<Download>(text);
    EXPECT_EQ(e.kind(), Kind::typeMismatch);
    EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), "updatedAt");
}

TEST(Download, Failures) {
    // The field text is spliced between a fixed head and tail that bring their own commas, so it
    // must neither begin nor end with one. An empty "localFileUrl" is a bad URL and not an absent
    // one.
    struct Case {
        const char* field;
        Kind kind;
        const char* path;
    } cases[] = {
        {R"("status":"cancelled","bytesDownloaded":1)", Kind::dataCorrupted, "status"},
        {R"("status":"Paused","bytesDownloaded":1)", Kind::dataCorrupted, "status"},
        {R"("status":"paused","bytesDownloaded":null)", Kind::valueNotFound, "bytesDownloaded"},
        {R"("status":"paused","bytesDownloaded":1.5)", Kind::dataCorrupted, "bytesDownloaded"},
        {R"("status":"paused","bytesDownloaded":1,"localFileUrl":"")", Kind::dataCorrupted, "localFileUrl"},
        {R"("status":"paused")", Kind::keyNotFound, ""},
    };
    for (const Case& c : cases) {
        const std::string json =
            std::string(R"({"id":"d1","episodeId":"e1",)") + c.field + R"(,"priority":0,"updatedAt":0})";
        const DecodingError e = VeltraneKernel::decodeFailure<Download>(json);
        EXPECT_EQ(e.kind(), c.kind) << json;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.path) << json;
    }
    // The order is compared too, so moving a row in the status table breaks this check.
    EXPECT_EQ(Download::allStatuses,
              (std::array{Status::queued, Status::downloading, Status::paused, Status::completed, Status::failed}));
}

}  // namespace
}  // namespace VeltraneModels
