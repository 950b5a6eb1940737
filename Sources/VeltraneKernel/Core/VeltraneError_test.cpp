/*
 * Pins the text form, JSON form, equality and hashing of document positions and of the errors that
 * carry them. A position is a list of key and index components grown through appending, and an
 * error takes one by assignment to its position field after construction. The JSON tests write an
 * error with JSONWriter, compare the exact text, then read it back with JSONDecoder, so member
 * order and spelling are part of the contract.
 */
#include "VeltraneKernel/Core/VeltraneError.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace VeltraneKernel;

// A dot is written only before a key that is not first, and an index is bracketed without one, so
// key a, index 0, key b gives a[0].b. The last case shows that the text is for display only: keys
// "a.b" and "c" print like three separate keys, so a path cannot be recovered from it.
TEST(DocumentPosition, TextForm) {
    using P = PathComponent;
    struct Case {
        std::vector<P> path;
        const char* text;
    } cases[] = {
        {{}, "$"},
        {{P::key("a")}, "a"},
        {{P::index(3)}, "[3]"},
        {{P::index(1), P::index(2)}, "[1][2]"},
        {{P::key("a"), P::index(0), P::key("b")}, "a[0].b"},
        {{P::index(0), P::key("a")}, "[0].a"},
        {{P::key("a.b"), P::key("c")}, "a.b.c"},
    };
    for (const auto& c : cases) EXPECT_EQ(DocumentPosition{c.path}.description(), c.text);
}

TEST(DocumentPosition, AppendingLeavesTheReceiverAndHashesByPath) {
    DocumentPosition root = DocumentPosition::root();
    DocumentPosition a = root.appending("a");
    EXPECT_TRUE(root.path.empty());
    ASSERT_EQ(a.path.size(), 1u);
    EXPECT_EQ(a.appending(2), (DocumentPosition{{PathComponent::key("a"), PathComponent::index(2)}}));
    // A key made of digits stays distinct from the index with the same number.
    EXPECT_NE(PathComponent::key("0"), PathComponent::index(0));
    // The two positions holding key "a" are built by separate calls yet count once, so hash and
    // equality must both follow the path; index 0 is the second element.
    std::unordered_set<DocumentPosition> set{a, root.appending("a"), root.appending(0)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(VeltraneError, DescriptionAndEquality) {
    VeltraneError e("json.malformed", "not a valid JSON document", VeltraneError::Severity::error);
    EXPECT_EQ(e.description(), "error [json.malformed] not a valid JSON document");
    EXPECT_STREQ(e.what(), "error [json.malformed] not a valid JSON document");
    // The position goes on a copy, so the comparison below shows that position alone makes two
    // errors unequal.
    VeltraneError at = e;
    at.position = DocumentPosition::root().appending("items").appending(2);
    EXPECT_EQ(at.description(), "error [json.malformed] not a valid JSON document at items[2]");
    EXPECT_NE(e, at);
    VeltraneError w("a.b", "m", VeltraneError::Severity::warning);
    EXPECT_EQ(w.description(), "warning [a.b] m");
    EXPECT_EQ(VeltraneError::severityFromRawValue("warning"), VeltraneError::Severity::warning);
    // Raw severity texts are matched case-sensitively.
    EXPECT_EQ(VeltraneError::severityFromRawValue("Error"), std::nullopt);
}

TEST(VeltraneError, JSONForm) {
    VeltraneError e("json.malformed", "not a valid JSON document", VeltraneError::Severity::error);
    std::string text = JSONWriter::encodeText(e);
    // Without a position the member is left out rather than written as null.
    EXPECT_EQ(text, R"({"code":"json.malformed","message":"not a valid JSON document","severity":"error"})");
    EXPECT_EQ(JSONDecoder().decode<VeltraneError>(text), e);

    e.position = DocumentPosition{{PathComponent::key("a"), PathComponent::index(1)}};
    text = JSONWriter::encodeText(e);
    EXPECT_EQ(text, R"({"code":"json.malformed","message":"not a valid JSON document","severity":"error",)"
                    R"("position":{"path":[{"key":"a"},{"index":1}]}})");
    EXPECT_EQ(JSONDecoder().decode<VeltraneError>(text), e);

    EXPECT_THROW(JSONDecoder().decode<VeltraneError>(R"({"code":"c","message":"m","severity":"fatal"})"),
                 DecodingError);
    EXPECT_THROW(JSONDecoder().decode<VeltraneError>(R"({"code":"c","severity":"error"})"), DecodingError);
}

TEST(PathComponent, JSONReading) {
    JSONDecoder d;
    EXPECT_EQ(d.decode<PathComponent>(R"({"key":"a","index":1})"), PathComponent::key("a"));
    // A null key counts as absent, so reading falls through to the index.
    EXPECT_EQ(d.decode<PathComponent>(R"({"key":null,"index":1})"), PathComponent::index(1));
    EXPECT_EQ(d.decode<PathComponent>(R"({"index":1})"), PathComponent::index(1));
    try {
        d.decode<PathComponent>("{}");
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
        // The key is optional on reading and the index is the fallback, so an empty object is
        // reported as lacking "index".
        EXPECT_EQ(e.missingKey()->stringValue, "index");
    }
    EXPECT_THROW(d.decode<PathComponent>(R"({"key":1})"), DecodingError);
    EXPECT_THROW(d.decode<PathComponent>(R"({"index":1.5})"), DecodingError);
}
