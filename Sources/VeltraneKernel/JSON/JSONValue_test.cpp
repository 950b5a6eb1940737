/*
 * Checks construction, typed access, comparison, merging and parsing of the JSON tree through its
 * public calls. The merge and parse tests compare whole trees with the equality operator, which
 * has its own test here. Parse failures are caught and returned as values, so that their kind and
 * coding path can be inspected. The tests share no state and can run in any order.
 */
#include "VeltraneKernel/JSON/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VeltraneKernel/JSON/CodingErrors.h"

using VeltraneKernel::DecodingError;
using VeltraneKernel::JSONValue;

// The bounds are lopsided because -2^63 is itself an std::int64_t while 2^63 is one more than the
// largest, and both are exact doubles. Negative zero yields plain 0, and neither true nor the text
// "3" is converted to a number.
TEST(JSONValue, IntValueOnlyForIntegralNumbersInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        JSONValue value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {3.0, 3},
        {3.5, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::nan(""), std::nullopt},
        {-0.0, 0},
        {true, std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.intValue(), c.expected) << c.value.debugDescription();
}

TEST(JSONValue, AccessorsYieldOnlyTheirOwnKind) {
    JSONValue t = true;
    EXPECT_EQ(t.boolValue(), true);
    EXPECT_FALSE(t.doubleValue());
    // An int argument selects the integral constructor template, so 1 is stored as the number 1.0
    // and not as true.
    EXPECT_FALSE(JSONValue(1).boolValue());
    EXPECT_EQ(JSONValue(7).doubleValue(), 7.0);
    EXPECT_EQ(*JSONValue("s").stringValue(), "s");
    EXPECT_EQ(JSONValue(nullptr).stringValue(), nullptr);
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_FALSE(JSONValue(0).isNull());
    EXPECT_EQ(JSONValue::array({1, 2}).arrayValue()->size(), 2u);
    EXPECT_EQ(JSONValue::array({}).objectValue(), nullptr);
}

TEST(JSONValue, SubscriptsAreAbsentOutsideTheirKindAndRange) {
    JSONValue arr = JSONValue::array({10, 20});
    JSONValue obj = JSONValue::object({{"a", 1}});
    EXPECT_EQ(*arr[1], JSONValue(20));
    EXPECT_EQ(arr[-1], nullptr);
    EXPECT_EQ(arr[2], nullptr);
    EXPECT_EQ(arr["a"], nullptr);
    EXPECT_EQ(*obj["a"], JSONValue(1));
    EXPECT_EQ(obj["b"], nullptr);
    // A literal 0 could also convert to a null const char*, but the integral template is an exact
    // match and wins, so this asks an object for an element by index.
    EXPECT_EQ(obj[0], nullptr);
    // Both sides are pointers, so this demands the very same element for either index type, not
    // merely an equal one.
    EXPECT_EQ(arr[std::size_t{1}], arr[1]);
}

TEST(JSONValue, EqualityFollowsPayloads) {
    EXPECT_EQ(JSONValue::object({{"a", 1}, {"a", 2}}), JSONValue::object({{"a", 2}}));
    EXPECT_EQ(JSONValue(1), JSONValue(1.0));
    // Values held in different variant alternatives are unequal, although C++ itself would convert
    // true to 1.
    EXPECT_NE(JSONValue(1), JSONValue(true));
    EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
    EXPECT_EQ(JSONValue::object({{"a", 1}, {"b", 2}}), JSONValue::object({{"b", 2}, {"a", 1}}));
    EXPECT_EQ(JSONValue(), JSONValue(nullptr));
}

// Arrays are replaced whole, and a null in the overlay overwrites the member instead of deleting
// it. In the first case a.x stays 1, a.y goes from 2 to 3, b is kept and c is added.
TEST(JSONValue, DeepMerge) {
    using O = std::optional<JSONValue>;
    struct Case {
        O base, overlay, expected;
    } cases[] = {
        {JSONValue::object({{"a", JSONValue::object({{"x", 1}, {"y", 2}})}, {"b", 1}}),
         JSONValue::object({{"a", JSONValue::object({{"y", 3}})}, {"c", 4}}),
         JSONValue::object({{"a", JSONValue::object({{"x", 1}, {"y", 3}})}, {"b", 1}, {"c", 4}})},
        {JSONValue::object({{"a", JSONValue::array({1, 2})}}), JSONValue::object({{"a", JSONValue::array({3})}}),
         JSONValue::object({{"a", JSONValue::array({3})}})},
        {JSONValue::object({{"a", 1}}), JSONValue::object({{"a", nullptr}}), JSONValue::object({{"a", nullptr}})},
        {std::nullopt, JSONValue("s"), JSONValue("s")},
        {JSONValue(1), std::nullopt, JSONValue(1)},
        {std::nullopt, std::nullopt, std::nullopt},
        {JSONValue::object({{"a", 1}}), JSONValue(2), JSONValue(2)},
        {JSONValue(2), JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}})},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONValue::deepMerge(c.base, c.overlay), c.expected);
}

TEST(JSONValue, ParseReadsEveryKind) {
    EXPECT_EQ(JSONValue::parse("1"), JSONValue(1.0));
    EXPECT_EQ(JSONValue::parse("1").kind(), JSONValue::Kind::number);
    EXPECT_EQ(JSONValue::parse("\"1\"").kind(), JSONValue::Kind::string);
    EXPECT_EQ(JSONValue::parse("[1, \"s\", null]"), JSONValue::array({1, "s", nullptr}));
    EXPECT_EQ(JSONValue::parse(" {\"a\": {\"b\": [true, false]}, \"c\": -2.5e3} "),
              JSONValue::object({{"a", JSONValue::object({{"b", JSONValue::array({true, false})}})}, {"c", -2500}}));
    // The surrogate pair must be joined into one code point: 0x10000 + (0x3d << 10) + 0x200 =
    // 0x1f600, which takes four UTF-8 bytes.
    EXPECT_EQ(JSONValue::parse("\"caf\\u00e9 \\ud83d\\ude00\""), JSONValue("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_EQ(JSONValue::parse("18446744073709551616"), JSONValue(18446744073709551616.0));
}

TEST(JSONValue, ParseRefusesBadInputWithCodingPath) {
    auto failure = [](std::string_view text) -> std::optional<DecodingError> {
        try {
            JSONValue::parse(text);
        } catch (const DecodingError& e) {
            return e;
        }
        return std::nullopt;
    };
    for (std::string_view bad : {"", "tru", "[1,]", "{\"a\" 1}", "01", "\"\\q\"", "\"a\tb\"", "1 2",
                                 "\"\xC3\x28\"", "\"\\ud800\""}) {
        auto e = failure(bad);
        ASSERT_TRUE(e) << bad;
        EXPECT_EQ(e->kind(), DecodingError::Kind::dataCorrupted);
        EXPECT_TRUE(e->codingPath().empty());
    }

    // The syntax is valid, but 1e400 exceeds the largest double (about 1.8e308), and the error
    // names the element: member a, index 1.
    auto huge = failure("{\"a\": [1, 1e400]}");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(VeltraneKernel::codingPathLabel(huge->codingPath()), "a.1");

    std::string deep(JSONValue::maxNestingDepth, '[');
    deep += std::string(JSONValue::maxNestingDepth, ']');
    EXPECT_NO_THROW(JSONValue::parse(deep));
    // The 513th bracket is refused while 512 arrays are open, so the path holds one index for each
    // open array.
    std::string tooDeep(100000, '[');
    auto e = failure(tooDeep);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codingPath().size(), static_cast<std::size_t>(JSONValue::maxNestingDepth));
}
