/*
 * Exercises JSONDocument from the outside: which texts it accepts, how its structural check
 * differs from strict reading, and exactly which bytes an edit changes. Expected results are
 * compared as whole strings, so any stray change to whitespace or spelling fails. Failures are
 * checked by error code, mostly through failureCode.
 */
#include "VeltraneKernel/JSON/JSONDocument.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VeltraneKernel/Core/VeltraneError.h"

using VeltraneKernel::JSONDocument;
using VeltraneKernel::JSONValue;
using VeltraneKernel::VeltraneError;

namespace {
// Returns "none" when nothing is thrown, so a missing failure shows up as a code mismatch. It also
// checks that the error has severity error and no position; exceptions of other types pass through
// and fail the test.
std::string failureCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.severity, VeltraneError::Severity::error);
        EXPECT_FALSE(e.position);
        return e.code;
    }
    return "none";
}
}  // namespace

TEST(JSONDocument, ParsingKeepsTheTextVerbatim) {
    for (const char* text : {"  {\"a\":1}\n", "{\r\n  \"a\": [1, 2.50, -0e+1]\r\n}\r\n", "5", "\"s\"", "[]",
                             "{\"\\u0061\": \"\\/\"}", "null"}) {
        EXPECT_EQ(JSONDocument::parsing(text).text(), text);
    }
    EXPECT_EQ(JSONDocument::parsing("{\"a\":1}"), JSONDocument::parsing("{\"a\":1}"));
    // Equality compares text, so one extra space makes two documents with the same content differ.
    EXPECT_NE(JSONDocument::parsing("{\"a\":1}"), JSONDocument::parsing("{\"a\": 1}"));
}

TEST(JSONDocument, ParsingRefusesMalformedStructure) {
    // One bracket pair more than the limit, correctly closed, so depth is the only reason for
    // refusal.
    std::string deep(JSONValue::maxNestingDepth + 1, '[');
    deep += std::string(JSONValue::maxNestingDepth + 1, ']');
    for (std::string text : {"", "   ", "{\"a\":1,}", "[1,2,]", "{\"a\" 1}", "{} x", "tru", "1.", "1e", "-", "+1",
                             ".5", "\"abc", "\"ab\\", "{\"a\":1", "[1 2]", "{1:2}", "\"\xFF\"", "nul"}) {
        EXPECT_EQ(failureCode([&] { JSONDocument::parsing(text); }), "json.malformed") << text;
    }
    EXPECT_EQ(failureCode([&] { JSONDocument::parsing(deep); }), "json.malformed");
}

TEST(JSONDocument, StructuralScanIsLooserThanStrictValue) {
    // Leading zeros, unknown escapes, raw control characters and other numerals pass the scan only.
    for (const char* text : {"01", "\"\\q\"", "\"a\tb\"", "\xD9\xA3", "[\xE2\x85\xA0]"}) {
        JSONDocument doc = JSONDocument::parsing(text);
        EXPECT_EQ(failureCode([&] { doc.value(); }), "json.malformed") << text;
    }
    EXPECT_EQ(JSONDocument::parsing(" {\"a\": [1, {\"b\": null}]} ").value(),
              JSONValue::object({{"a", JSONValue::array({1, JSONValue::object({{"b", nullptr}})})}}));
}

TEST(JSONDocument, SettingObjectKeyEditsOnlyThatMember) {
    // Each row gives the text, the name and value to set, and the full expected text. Among them,
    // a nested member of the same name is left alone, a repeated name changes at its first
    // occurrence, and names match by decoded or canonically equivalent form while keeping their
    // written spelling. The writer escapes the slash in a/b.
    struct Case {
        const char* text;
        const char* name;
        JSONValue value;
        const char* expected;
    } cases[] = {
        {"{\n  \"a\": 1\n}", "b", 2, "{\n  \"a\": 1,\"b\":2\n}"},
        {"{ \"a\" : 1 , \"b\":2 }", "a", true, "{ \"a\" : true , \"b\":2 }"},
        {"{}", "x", 1, "{\"x\":1}"},
        {"{   }", "x", 1, "{\"x\":1   }"},
        {"{}", "q\"k", 1, "{\"q\\\"k\":1}"},
        {"{\"o\":{\"a\":1}}", "a", 2, "{\"o\":{\"a\":1},\"a\":2}"},
        {"{\"a\":1,\"a\":2}", "a", 3, "{\"a\":3,\"a\":2}"},
        {"{\"\\u0061\":1}", "a", 5, "{\"\\u0061\":5}"},
        {"{\"caf\xC3\xA9\":1}", "cafe\xCC\x81", 0, "{\"caf\xC3\xA9\":0}"},
        {"{\"n\": 1.50E+2, \"s\": \"x\\/y\"}", "s", "a/b", "{\"n\": 1.50E+2, \"s\": \"a\\/b\"}"},
        {"  {\"a\": [1,\n 2]}  \n", "b", JSONValue::object({{"k", JSONValue::array({})}}),
         "  {\"a\": [1,\n 2],\"b\":{\"k\":[]}}  \n"},
    };
    for (const auto& c : cases) {
        JSONDocument doc = JSONDocument::parsing(c.text);
        EXPECT_EQ(doc.settingObjectKey(c.name, c.value).text(), c.expected) << c.text;
        // The edit must leave the document it was called on unchanged.
        EXPECT_EQ(doc.text(), c.text);
    }
}

TEST(JSONDocument, SettingObjectKeyFailures) {
    EXPECT_EQ(failureCode([] { JSONDocument::parsing("[1]").settingObjectKey("a", 1); }), "json.notAnObject");
    EXPECT_EQ(failureCode([] { JSONDocument::parsing("5").settingObjectKey("a", 1); }), "json.notAnObject");
    // This name passes the structural scan but not the strict parse done while listing members, so
    // the failure comes from the edit.
    EXPECT_EQ(failureCode([] { JSONDocument::parsing("{\"\\q\":1}").settingObjectKey("a", 1); }), "json.malformed");
    // Caught by hand because the message is checked as well as the code; the rendered value in the
    // middle is left open.
    try {
        JSONDocument::parsing("{}").settingObjectKey("a", JSONValue::array({std::nan("")}));
        FAIL();
    } catch (const VeltraneError& e) {
        EXPECT_EQ(e.code, "json.encodeFailed");
        EXPECT_EQ(e.message.rfind("could not encode ", 0), 0u);
        EXPECT_TRUE(e.message.ends_with(" as JSON"));
    }
    // The name cannot be encoded, so it is inserted raw and the UTF-8 check on the result reports
    // malformed, not encodeFailed.
    EXPECT_EQ(failureCode([] { JSONDocument::parsing("{}").settingObjectKey("\xFF", 1); }), "json.malformed");
}
