/*
 * Tests JSONWriter, JSONDecoder and the JSONCoding specializations together, using two small
 * records that nest one inside the other. Writer tests compare exact text, including member order
 * and escapes, and failure tests compare the error kind and the coding path label. Several tests
 * also read written text back and expect an equal value.
 */
#include "VeltraneKernel/JSON/JSONCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltraneKernel/JSON/TestDecoding.h"

using namespace VeltraneKernel;

namespace {

// Sample record with two required members and one optional member, coded through its own decode
// and encode.
struct Word {
    std::string text;
    double start = 0;
    std::optional<std::string> speaker;

    bool operator==(const Word&) const = default;

    static Word decode(const JSONNode& node) {
        // Braced initializers run left to right, so if several members are bad, the error concerns
        // the first one in this order.
        return Word{node.decode<std::string>("text"), node.decode<double>("start"),
                    node.decodeIfPresent<std::string>("speaker")};
    }
    void encode(JSONWriter& w) const {
        w.beginObject().field("text", text).field("start", start).field("speaker", speaker).endObject();
    }
};

// Nests a vector of records and an optional vector, which gives the failure tests paths several
// steps deep.
struct Cue {
    std::vector<Word> words;
    std::optional<std::vector<std::int64_t>> marks;

    bool operator==(const Cue&) const = default;

    static Cue decode(const JSONNode& node) {
        return Cue{node.decode<std::vector<Word>>("words"), node.decodeIfPresent<std::vector<std::int64_t>>("marks")};
    }
    void encode(JSONWriter& w) const { w.beginObject().field("words", words).field("marks", marks).endObject(); }
};

}  // namespace

TEST(JSONWriter, WritesMembersInDeclaredOrderAndLeavesOutAbsentFields) {
    Word w{"a/b \"q\"\n", 1.5, std::nullopt};
    // Slashes are escaped by default, and the absent speaker leaves no member at all.
    EXPECT_EQ(JSONWriter::encodeText(w), R"({"text":"a\/b \"q\"\n","start":1.5})");
    JSONWriter::Options noSlash;
    noSlash.escapeSlashes = false;
    EXPECT_EQ(JSONWriter::encodeText(w, noSlash), R"({"text":"a/b \"q\"\n","start":1.5})");
    Word s{"x", 2, "S1"};
    EXPECT_EQ(JSONWriter::encodeText(s), R"({"text":"x","start":2,"speaker":"S1"})");
}

TEST(JSONWriter, SortedKeysOrderEveryObjectLevel) {
    JSONWriter::Options sorted;
    sorted.keyOrder = JSONWriter::KeyOrder::sorted;
    JSONWriter w(sorted);
    // Members arrive as z, b, a outside and y, a inside, so both levels have to be reordered for
    // the expected text.
    w.beginObject().key("z").number(1).key("b");
    w.beginObject().key("y").boolean(true).key("a").null().endObject();
    w.key("a").beginArray().string("q").endArray().endObject();
    EXPECT_EQ(w.text(), R"({"a":["q"],"b":{"a":null,"y":true},"z":1})");
}

TEST(JSONWriter, EscapesControlCharactersAndKeepsUnicode) {
    std::string s = "\x01\t\x1f\x7f caf\xC3\xA9 \\";
    EXPECT_EQ(JSONWriter::write(JSONValue(s)), "\"\\u0001\\t\\u001f\x7f caf\xC3\xA9 \\\\\"");
    EXPECT_EQ(JSONWriter::write(JSONValue::array({})), "[]");
    EXPECT_EQ(JSONWriter::write(JSONValue::object({})), "{}");
}

TEST(JSONWriter, RoundTripsTrees) {
    // 0.1 and 1.0 / 3.0 survive only if enough digits are written to recover the same double. The
    // tree also covers an exponent, a four-byte character and an empty member name.
    JSONValue tree = JSONValue::object({{"n", JSONValue::array({0.1, -0.0, 1e300, 42, 1.0 / 3.0})},
                                        {"s", "\xF0\x9F\x98\x80/\""},
                                        {"o", JSONValue::object({{"", nullptr}, {"t", true}})}});
    EXPECT_EQ(JSONValue::parse(JSONWriter::write(tree)), tree);
}

TEST(JSONWriter, RefusesWhatJSONCannotHoldWithThePath) {
    auto pathOf = [](const JSONValue& v) -> std::string {
        try {
            JSONWriter::write(v);
        } catch (const EncodingError& e) {
            return codingPathLabel(e.codingPath());
        }
        // Distinguishes success from a failure at the root, whose label is the empty string.
        return "written";
    };
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(pathOf(JSONValue::object({{"a", JSONValue::array({1, std::nan("")})}})), "a.1");
    EXPECT_EQ(pathOf(JSONValue(-inf)), "");
    EXPECT_EQ(pathOf(JSONValue::array({JSONValue::array({JSONValue::object({{"k", inf}})})})), "0.0.k");
    EXPECT_EQ(pathOf(JSONValue::array({JSONValue("\xFF")})), "0");
    // A member name that is not UTF-8 is reported at the object holding it, here the root, since
    // the name itself cannot serve as a label.
    EXPECT_EQ(pathOf(JSONValue::object({{"\xC0\xAF", 1}})), "");

    JSONValue deep = 1;
    for (int i = 0; i < JSONValue::maxNestingDepth + 10; ++i) deep = JSONValue(JSONValue::Array{deep});
    EXPECT_EQ(pathOf(deep).size() > 0, true);
}

TEST(JSONDecoder, ReadsRecordsStrictly) {
    // A null speaker reads as absent, and the unknown member "extra" is ignored.
    Cue cue = JSONDecoder().decode<Cue>(
        R"({"words":[{"text":"hi","start":0.5,"speaker":null,"extra":1},{"text":"yo","start":1,"speaker":"A"}]})");
    EXPECT_EQ(cue, (Cue{{{"hi", 0.5, std::nullopt}, {"yo", 1, "A"}}, std::nullopt}));
    EXPECT_EQ(JSONDecoder().decode<Cue>(JSONWriter::encodeText(cue)), cue);
    // An empty vector is not an absent one: it is written as [] and comes back as present, whereas
    // the cue above leaves marks out.
    Cue empty{{}, std::vector<std::int64_t>{}};
    EXPECT_EQ(JSONWriter::encodeText(empty), R"({"words":[],"marks":[]})");
    EXPECT_EQ(JSONDecoder().decode<Cue>(JSONWriter::encodeText(empty)), empty);
}

TEST(JSONDecoder, FailuresCarryKindAndPath) {
    using K = DecodingError::Kind;
    // For a missing key the path ends at the object that lacks it, as in words.1; for a bad value
    // it ends at the value, as in words.0.start. A fraction where an integer is wanted is
    // corrupted data, not a type mismatch. Malformed text has an empty path because parsing fails
    // before any member is visited.
    struct Case {
        const char* text;
        K kind;
        const char* path;
    } cases[] = {
        {R"({"words":[{"text":"a","start":0},{"start":1}]})", K::keyNotFound, "words.1"},
        {R"({"words":[{"text":"a","start":"0"}]})", K::typeMismatch, "words.0.start"},
        {R"({"words":[{"text":null,"start":0}]})", K::valueNotFound, "words.0.text"},
        {R"({"words":{}})", K::typeMismatch, "words"},
        {R"({"words":[],"marks":[1,2.5]})", K::dataCorrupted, "marks.1"},
        {R"({"words":[],"marks":[1,"2"]})", K::typeMismatch, "marks.1"},
        {R"([])", K::typeMismatch, ""},
        {R"({"words":[})", K::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        DecodingError e = decodeFailure<Cue>(c.text);
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(codingPathLabel(e.codingPath()), c.path) << c.text;
    }
    DecodingError missing = decodeFailure<Cue>(R"({"words":[{"start":1}]})");
    ASSERT_TRUE(missing.missingKey());
    EXPECT_EQ(missing.missingKey()->stringValue, "text");
}

TEST(JSONCoding, IntegersAndLiterals) {
    JSONWriter w;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its exact output proves that
    // signed integers are not written through double.
    w.beginObject()
        .field("status", "ok")
        .field("big", std::int64_t{9007199254740993})
        .field("u", std::uint64_t{18446744073709551615u})
        .field("small", std::int8_t{-5})
        .field("f", 0.5f)
        .endObject();
    EXPECT_EQ(w.text(), R"({"status":"ok","big":9007199254740993,"u":18446744073709551616,"small":-5,"f":0.5})");

    JSONDecoder d;
    EXPECT_EQ(d.decode<std::uint8_t>("255"), 255);
    EXPECT_EQ(d.decode<int>("-7"), -7);
    EXPECT_EQ(d.decode<std::size_t>("12"), 12u);
    // 256 and -1 are integers outside the range of std::uint8_t, 1.5 is not integral, "1" in
    // quotes is a string, and 1e300 is far too large for the 64-bit step that comes first.
    for (const char* bad : {"256", "-1", "1.5", "\"1\"", "1e300"}) {
        EXPECT_THROW(d.decode<std::uint8_t>(bad), DecodingError) << bad;
    }
    using Counts = std::map<std::string, int>;
    EXPECT_EQ(d.decode<Counts>(R"({"a":1,"b":2})"), (Counts{{"a", 1}, {"b", 2}}));
    // The entries are given as b, a but come out sorted, because std::map orders its keys.
    EXPECT_EQ(JSONWriter::encodeText(Counts{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
}
