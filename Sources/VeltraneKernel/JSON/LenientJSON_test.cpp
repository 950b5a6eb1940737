/*
 * Exercises the lenient JSON readers at three depths: turning one loose value into a number,
 * looking up members of one object, and walking a whole document of objects. The walk goes through
 * a small reader built from the number rule and the string lookup, so its expectations rest on
 * both.
 */
#include "VeltraneKernel/JSON/LenientJSON.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VeltraneKernel/JSON/CodingErrors.h"

namespace VeltraneKernel {
namespace {

TEST(LenientJSON, NumberRule) {
    struct Case {
        JSONValue value;
        std::optional<double> number;
    } cases[] = {
        {JSONValue(2.5), 2.5},
        {JSONValue(7), 7.0},
        {JSONValue(true), 1.0},
        {JSONValue(false), 0.0},
        {JSONValue("12.5"), 12.5},
        {JSONValue("5e1"), 50.0},
        {JSONValue(" 5"), std::nullopt},
        {JSONValue("5 "), std::nullopt},
        {JSONValue(""), std::nullopt},
        {JSONValue("4 apples"), std::nullopt},
        {JSONValue(nullptr), std::nullopt},
        {JSONValue::array({1}), std::nullopt},
        {JSONValue::object({{"a", 1}}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(LenientJSON::number(&c.value), c.number) << c.value.debugDescription();
    EXPECT_EQ(LenientJSON::number(nullptr), std::nullopt);
    // Infinities spelled as text pass the number rule, so a caller that needs a finite value has
    // to check for one itself.
    const JSONValue infinite("-inf");
    EXPECT_EQ(LenientJSON::number(&infinite), -std::numeric_limits<double>::infinity());
}

TEST(LenientJSON, MemberLookups) {
    const JSONValue object = JSONValue::object({{"id", "a"}, {"n", 3}, {"null", nullptr}});
    const auto& o = *object.objectValue();
    ASSERT_NE(LenientJSON::string(o, "id"), nullptr);
    EXPECT_EQ(*LenientJSON::string(o, "id"), "a");
    EXPECT_EQ(LenientJSON::string(o, "n"), nullptr);
    EXPECT_EQ(LenientJSON::string(o, "missing"), nullptr);
    // A member holding null still counts as present; only a missing key gives nullptr.
    EXPECT_NE(LenientJSON::member(o, "null"), nullptr);
    EXPECT_EQ(LenientJSON::member(o, "missing"), nullptr);
}

// Reads {"v": number} into its number; elements without one are dropped.
std::vector<std::string> readAll(std::string_view bytes) {
    return LenientJSON::decodeObjectArray<std::string>(
        bytes, "p", [](const JSONValue::Object& object, const std::string& fallbackID) -> std::optional<std::string> {
            // number() accepts the nullptr that member() gives for a missing key, so an absent v
            // and an unusable v both drop the element.
            if (!LenientJSON::number(LenientJSON::member(object, "v"))) return std::nullopt;
            const std::string* id = LenientJSON::string(object, "id");
            return id ? *id : fallbackID;
        });
}

// Positions count dropped elements: in the first case the element at position 1 has no v, yet the
// next one is still p-2. A single element that is not an object empties the whole result, even
// with good objects around it.
TEST(LenientJSON, ObjectArrayWalk) {
    struct Case {
        const char* bytes;
        std::vector<std::string> read;
    } cases[] = {
        {R"([{"v":1},{"x":1},{"v":"2"}])", {"p-0", "p-2"}},
        {R"([{"v":1,"id":"own"},{"v":2}])", {"own", "p-1"}},
        {R"([])", {}},
        {R"({"v":1})", {}},
        {R"([{"v":1},2,{"v":3}])", {}},
        {R"([{"v":1},null])", {}},
        {R"([[{"v":1}]])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(readAll(c.bytes), c.read) << c.bytes;
    // 5, "text" and null are well-formed JSON but fail like the broken texts, because the top
    // level must be an array or an object.
    for (const char* bad : {"", "[{\"v\":1}", "not json", "5", "\"text\"", "null"}) {
        try {
            readAll(bad);
            ADD_FAILURE() << "read " << bad;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << bad;
        }
    }
}

}  // namespace
}  // namespace VeltraneKernel
