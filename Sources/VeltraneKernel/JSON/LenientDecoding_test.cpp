/*
 * Exercises decoding that drops faulty members, along with the path removal and message functions
 * beneath it. Two small record types supply required fields, optional fields and arrays, so that
 * errors arise at the root, in nested objects and at array elements. Each failure test checks the
 * error that finally escapes, since that shows whether a removal was tried first.
 */
#include "VeltraneKernel/JSON/LenientDecoding.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VeltraneKernel/Core/VeltraneError.h"

using namespace VeltraneKernel;

namespace {

// The id is required and the title optional, so a title can be dropped and the item still decodes,
// whereas dropping an id makes the next attempt fail.
struct Item {
    std::string id;
    std::optional<std::string> title;
    bool operator==(const Item&) const = default;
    static Item decode(const JSONNode& n) { return Item{n.decode<std::string>("id"), n.decodeIfPresent<std::string>("title")}; }
};

struct Feed {
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<std::vector<Item>> items;
    std::optional<std::vector<std::int64_t>> counts;
    static Feed decode(const JSONNode& n) {
        // Braced initializers are evaluated left to right, so a bad title is reported before a bad
        // author. The expected order of dropped paths depends on this.
        return Feed{n.decodeIfPresent<std::string>("title"), n.decodeIfPresent<std::string>("author"),
                    n.decodeIfPresent<std::vector<Item>>("items"), n.decodeIfPresent<std::vector<std::int64_t>>("counts")};
    }
};

JSONValue items(std::initializer_list<JSONValue> elements) { return JSONValue::object({{"items", JSONValue::array(elements)}}); }
JSONValue item(const char* id, JSONValue title) { return JSONValue::object({{"id", id}, {"title", std::move(title)}}); }

// Only DecodingError is turned into a value; an exception of another type passes through and fails
// the test.
template <class F>
std::optional<DecodingError> decodingFailure(F f) {
    try {
        f();
    } catch (const DecodingError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST(LenientDecoding, RemovesTheMemberAnErrorPointsAt) {
    JSONDecoder d;
    // The first attempt fails at title, which is removed; the second finds no title, and as that
    // field is optional the decode succeeds with author intact.
    auto top = LenientDecoding::decode<Feed>(JSONValue::object({{"title", 5}, {"author", "a"}}), d, 3);
    EXPECT_FALSE(top.value.title);
    EXPECT_EQ(top.value.author, "a");
    EXPECT_EQ(top.dropped, std::vector<std::string>{"title"});

    auto nested = LenientDecoding::decode<Feed>(items({item("0", "a"), item("1", "b"), item("2", 7), item("3", "d")}), d, 3);
    ASSERT_TRUE(nested.value.items);
    EXPECT_EQ(nested.value.items->size(), 4u);
    // Only the title inside the element goes. The element keeps its place, so the indexes of later
    // items do not shift.
    EXPECT_EQ((*nested.value.items)[2], (Item{"2", std::nullopt}));
    EXPECT_EQ((*nested.value.items)[3], (Item{"3", "d"}));
    EXPECT_EQ(nested.dropped, std::vector<std::string>{"items.2.title"});

    // A limit of 0 forbids removals but not decoding, so a record without errors still succeeds.
    auto clean = LenientDecoding::decode<Feed>(JSONValue::object({{"title", "t"}}), d, 0);
    EXPECT_EQ(clean.value.title, "t");
    EXPECT_TRUE(clean.dropped.empty());
}

// Covers the ways out of the retry loop other than success: the limit is used up, the error is of
// a kind that removal cannot cure, its path is empty or ends at an array element, or the tree
// cannot be written as JSON text at all.
TEST(LenientDecoding, RaisesWhatCannotBeRepaired) {
    JSONDecoder d;
    using K = DecodingError::Kind;
    // maxDrops 0 behaves as plain decoding.
    auto e = decodingFailure([&] { LenientDecoding::decode<Feed>(JSONValue::object({{"title", 5}}), d, 0); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), K::typeMismatch);
    // A required field of the wrong type is removed, then reported missing.
    e = decodingFailure([&] { LenientDecoding::decode<Feed>(items({JSONValue::object({{"id", 1}})}), d, 5); });
    ASSERT_TRUE(e);
    // The loop stops at a missing key even though four of the five removals are left, because
    // taking out more members cannot supply it.
    EXPECT_EQ(e->kind(), K::keyNotFound);
    EXPECT_EQ(LenientDecoding::describe(*e), "items.0.id: required field missing");
    // Array elements are never removed.
    JSONValue counts = JSONValue::object({{"counts", JSONValue::array({1, 2, 3, "x"})}});
    e = decodingFailure([&] { LenientDecoding::decode<Feed>(counts, d, 5); });
    ASSERT_TRUE(e);
    // The path ends at the element itself, so removing returns nullopt and the original error is
    // raised, still pointing at index 3.
    EXPECT_EQ(codingPathLabel(e->codingPath()), "counts.3");
    // Two bad members with room for one removal: the second error is raised.
    e = decodingFailure([&] { LenientDecoding::decode<Feed>(JSONValue::object({{"title", 5}, {"author", true}}), d, 1); });
    ASSERT_TRUE(e);
    // Removing title used the single allowed drop, so the error raised is that of the second
    // attempt.
    EXPECT_EQ(codingPathLabel(e->codingPath()), "author");
    auto two = LenientDecoding::decode<Feed>(JSONValue::object({{"title", 5}, {"author", true}}), d, 2);
    EXPECT_EQ(two.dropped, (std::vector<std::string>{"title", "author"}));
    // A top-level mismatch has an empty path.
    e = decodingFailure([&] { LenientDecoding::decode<Feed>(JSONValue::array({}), d, 5); });
    // There is no member to name, so the error is raised at once despite the five removals
    // allowed.
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->codingPath().empty());
    // The encoder's refusal passes up unchanged.
    EXPECT_THROW(LenientDecoding::decode<Feed>(JSONValue::object({{"x", std::nan("")}}), d, 5), EncodingError);
}

TEST(LenientDecoding, Removing) {
    auto path = [](std::initializer_list<CodingKey> keys) { return CodingPath(keys); };
    using CK = CodingKey;
    JSONValue tree = JSONValue::object({{"a", JSONValue::array({JSONValue::object({{"b", 1}, {"c", 2}})})}, {"d", 3}});
    // Only b is taken out of the inner object; its sibling c, the array element around it and d
    // all remain.
    EXPECT_EQ(LenientDecoding::removing(path({CK::key("a"), CK::index(0), CK::key("b")}), tree),
              JSONValue::object({{"a", JSONValue::array({JSONValue::object({{"c", 2}})})}, {"d", 3}}));
    EXPECT_EQ(LenientDecoding::removing(path({CK::key("d")}), tree),
              JSONValue::object({{"a", JSONValue::array({JSONValue::object({{"b", 1}, {"c", 2}})})}}));
    // In order: an empty path, a path ending at an element, an index past the one-element array, a
    // text key "0" where an array needs an index, a member that does not exist, and a path that
    // runs on into the number 3.
    for (const CodingPath& p : {path({}), path({CK::key("a"), CK::index(0)}), path({CK::key("a"), CK::index(1), CK::key("b")}),
                                path({CK::key("a"), CK::key("0"), CK::key("b")}), path({CK::key("x")}),
                                path({CK::key("d"), CK::key("e")})})
        EXPECT_EQ(LenientDecoding::removing(p, tree), std::nullopt) << codingPathLabel(p);
    EXPECT_EQ(LenientDecoding::removing(path({CK::key("a")}), std::nullopt), std::nullopt);
    // A missing member gives nullopt and not an unchanged copy, so a caller that retries can tell
    // that no progress was made.
    EXPECT_EQ(LenientDecoding::removing(path({CK::key("a")}), JSONValue::object({})), std::nullopt);
}

TEST(LenientDecoding, Describe) {
    // For a missing key the message is built from the path and the key, and the error's own text
    // "x" does not appear.
    EXPECT_EQ(LenientDecoding::describe(DecodingError::keyNotFound(CodingKey::key("id"), {CodingKey::key("items"), CodingKey::index(0)}, "x")),
              "items.0.id: required field missing");
    // An empty path gives an empty label, so the text stands without a leading colon.
    EXPECT_EQ(LenientDecoding::describe(DecodingError::dataCorrupted({}, "bad data")), "bad data");
    EXPECT_EQ(LenientDecoding::describe(DecodingError::typeMismatch({CodingKey::key("t")}, "wrong")), "t: wrong");
    // This is no DecodingError, so its what() text is used as it is, severity and code included.
    VeltraneError v("json.malformed", "not a valid JSON document", VeltraneError::Severity::error);
    EXPECT_EQ(LenientDecoding::describe(v), "error [json.malformed] not a valid JSON document");
}
