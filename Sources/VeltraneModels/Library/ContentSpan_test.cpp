/*
 * Exercises both ways of reading a content span: the strict form has to reproduce odd values and
 * refuse wrong types, the lenient form has to repair or drop them. The lenient helper runs one
 * object through lenientJSON with a fixed episode and fallback identifier, so a table row shows
 * what came from the object and what was filled in. The array test compares only identifiers,
 * gathered by ids, which checks the episode of each span on the way.
 */
#include "VeltraneModels/Library/ContentSpan.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/JSON/TestDecoding.h"

namespace VeltraneModels {
namespace {

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONDecoder;
using VeltraneKernel::JSONValue;
using VeltraneKernel::JSONWriter;
using Kind = DecodingError::Kind;
using Verification = ContentSpan::Verification;

TEST(ContentSpan, StrictForm) {
    // The end lies before the start, the confidence is above 1 and the count is negative.
    // lenientJSON would reject or alter each of these, so a round trip that keeps them shows that
    // the strict form clamps nothing.
    const ContentSpan span{"s1", "e1", 10, 5, Verification::crowdModerated, 1.7, -3, "lm"};  // stored unchanged
    const std::string written = JSONWriter::encodeText(span);
    EXPECT_EQ(JSONDecoder().decode<ContentSpan>(written), span);
    ContentSpan bare = span;
    bare.landmarks.reset();
    EXPECT_FALSE(VeltraneKernel::objectKeys(JSONWriter::encodeText(bare)).contains("landmarks"));

    // The kind tells how a value is wrong: text where a number belongs is a typeMismatch, 2.5 is a
    // number that an integer field cannot hold and so dataCorrupted, and null in a required field
    // is valueNotFound. Being optional does not excuse "landmarks" from having the right type.
    struct Case {
        const char* key;
        JSONValue value;
        Kind kind;
    } cases[] = {
        {"startTime", JSONValue("12.5"), Kind::typeMismatch},   {"verification", JSONValue("hub"), Kind::dataCorrupted},
        {"confirmations", JSONValue(2.5), Kind::dataCorrupted}, {"confidence", JSONValue(nullptr), Kind::valueNotFound},
        {"landmarks", JSONValue(3), Kind::typeMismatch},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each row, so the object carries one wrong value and no failure can
        // stem from an earlier row.
        JSONValue object = JSONValue::parse(written);
        (*object.objectValue())[c.key] = c.value;
        const DecodingError e = VeltraneKernel::decodeFailure<ContentSpan>(JSONWriter::write(object));
        EXPECT_EQ(e.kind(), c.kind) << c.key;
        EXPECT_EQ(VeltraneKernel::codingPathLabel(e.codingPath()), c.key);
    }
}

std::optional<ContentSpan> lenient(const char* json) {
    // The object belongs to value, which has to stay alive during the call; json must hold an
    // object, since the pointer is dereferenced straight away.
    const JSONValue value = JSONValue::parse(json);
    return ContentSpan::lenientJSON(*value.objectValue(), "ep", "fallback");
}

TEST(ContentSpan, LenientObjectsAreRepaired) {
    // Times accept false and true as 0 and 1, and "12.5" as text, but not " 1" with its leading
    // space. A confidence of 1.7 becomes 1 and -0.2 becomes 0; a count of 2.9 becomes 2, and true
    // counts as 1 while "4" is skipped as text.
    struct Case {
        const char* json;
        std::optional<ContentSpan> span;
    } cases[] = {
        {R"({"startTime":"12.5","endTime":30})", ContentSpan{"fallback", "ep", 12.5, 30, Verification::kavri, 0, 0}},
        {R"({"startTime":1,"endTime":1})", std::nullopt},
        {R"({"startTime":1})", std::nullopt},
        {R"({"endTime":3})", std::nullopt},
        {R"({"startTime":" 1","endTime":3})", std::nullopt},
        {R"({"startTime":null,"endTime":3})", std::nullopt},
        {R"({"startTime":false,"endTime":true})", ContentSpan{"fallback", "ep", 0, 1, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":"nan"})", std::nullopt},
        {R"({"startTime":0,"endTime":2,"confidence":1.7,"confirmations":2.9})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 1, 2}},
        {R"({"startTime":0,"endTime":2,"confidence":-0.2,"confirmations":-3})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"confidence":"0.8","confirmations":"4"})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0.8, 0}},
        {R"({"startTime":0,"endTime":2,"confidence":"nan","confirmations":true})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 1}},
        {R"({"startTime":0,"endTime":2,"confirmations":1e30})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, std::numeric_limits<std::int64_t>::max()}},
        {R"({"startTime":0,"endTime":2,"confirmations":-1e30})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"verification":"crowdModerated"})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::crowdModerated, 0, 0}},
        {R"({"startTime":0,"endTime":2,"verification":"kavri"})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"verification":"CrowdModerated"})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"verification":1})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"id":"own","episodeId":"other","landmarks":"lm"})",
         ContentSpan{"own", "ep", 0, 2, Verification::kavri, 0, 0, "lm"}},
        {R"({"startTime":0,"endTime":2,"id":7,"landmarks":7})",
         ContentSpan{"fallback", "ep", 0, 2, Verification::kavri, 0, 0}},
        {R"({"startTime":0,"endTime":2,"id":""})", ContentSpan{"", "ep", 0, 2, Verification::kavri, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(lenient(c.json), c.span) << c.json;
}

std::vector<std::string> ids(const std::vector<ContentSpan>& spans) {
    std::vector<std::string> out;
    for (const ContentSpan& s : spans) {
        // A mismatch is reported here without ending the test, so the identifiers are still
        // collected and compared.
        EXPECT_EQ(s.episodeId, "ep");
        out.push_back(s.id.rawValue);
    }
    return out;
}

TEST(ContentSpan, LenientArrays) {
    // In the first row the middle object has no start and is dropped, yet the last one keeps its
    // position and becomes p-2. The lone 5 in the fourth row acts differently: it is no object,
    // and the whole array then gives nothing.
    struct Case {
        const char* bytes;
        std::vector<std::string> ids;
    } cases[] = {
        {R"([{"startTime":0,"endTime":1},{"endTime":2},{"startTime":2,"endTime":3}])", {"p-0", "p-2"}},
        {R"([{"startTime":0,"endTime":1,"id":"a"},{"startTime":"x","endTime":2}])", {"a"}},
        {R"({"startTime":0,"endTime":1})", {}},
        {R"([{"startTime":0,"endTime":1},5,{"startTime":2,"endTime":3}])", {}},
        {R"([])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(ContentSpan::decodingLeniently(c.bytes, "ep", "p")), c.ids) << c.bytes;
    // The text 12 is valid JSON but neither an array nor an object, so it throws like broken text,
    // whereas the single object above only gives an empty list.
    for (const char* bad : {"", "[", "not json", "{\"a\":}", "12"})
        EXPECT_THROW(ContentSpan::decodingLeniently(bad, "ep", "p"), DecodingError) << bad;
}

}  // namespace
}  // namespace VeltraneModels
