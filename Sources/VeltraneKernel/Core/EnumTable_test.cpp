/*
 * Checks enum-to-text tables using one enum at namespace scope, one nested in a class, and a
 * struct that carries both through JSON. Each enum has a constexpr table and a rawTextTable
 * overload next to it, while calls such as rawValue and fromRawValue name only the enum type or
 * value. The tests start with direct lookups, then cover strict decoding with error paths,
 * decoding with a fallback, writing, ordering by text and label keys.
 */
#include "VeltraneKernel/Core/EnumTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "VeltraneKernel/JSON/TestDecoding.h"
#include "VeltraneKernel/Text/L10n.h"

namespace Orchard {

// Case order, value order and text order all differ.
enum class Fruit : int { pear = 7, apple = -2, kiwi = 40 };
// By value the order would be apple (-2), pear (7), kiwi (40), and by text apple, kiwi, pear, so a
// result shows which order produced it.
inline constexpr auto fruitTexts =
    VeltraneKernel::enumTable<Fruit>("Fruit", {{Fruit::pear, "pear"}, {Fruit::apple, "apple"}, {Fruit::kiwi, "kiwi"}});
// The unnamed parameter only selects the overload by enum type. The return type is a reference to
// the const table, so nothing is copied.
constexpr decltype(fruitTexts)& rawTextTable(Fruit) { return fruitTexts; }

struct Hub {
    enum class Reason { notFound, rateLimited };
    static constexpr auto reasonTexts = VeltraneKernel::enumTable<Reason>(
        "Reason", {{Reason::notFound, "not_found"}, {Reason::rateLimited, "rate_limited"}});
    // A friend defined inside the class is found only by argument-dependent lookup. Hub is the
    // class that encloses Reason, so an unqualified rawTextTable call with a Reason argument
    // reaches it.
    friend constexpr decltype(reasonTexts)& rawTextTable(Reason) { return reasonTexts; }
};

// Puts one enum in a list and the other in an optional, so errors can be checked both at an array
// index and at a plain member.
struct Basket {
    std::vector<Fruit> fruits;
    std::optional<Hub::Reason> reason;

    bool operator==(const Basket&) const = default;

    static Basket decode(const VeltraneKernel::JSONNode& node) {
        // A null reason becomes nullopt, whereas a null element inside fruits is an error.
        return Basket{node.decode<std::vector<Fruit>>("fruits"), node.decodeIfPresent<Hub::Reason>("reason")};
    }
    void encode(VeltraneKernel::JSONWriter& w) const {
        // An empty reason is left out of the object, not written as null.
        w.beginObject().field("fruits", fruits).field("reason", reason).endObject();
    }
};

}  // namespace Orchard

// Supplies the prefix for label keys, which titleKey joins to the raw text with a dot. A
// specialization must be declared before the first use that would instantiate the template for
// Reason.
template <>
struct VeltraneKernel::LocalizedLabel<Orchard::Hub::Reason> {
    static constexpr std::string_view qualifiedTypeName = "Orchard.Hub.Reason";
};

using namespace VeltraneKernel;
using Orchard::Basket;
using Orchard::Fruit;
using Reason = Orchard::Hub::Reason;

TEST(EnumTable, MapsCasesAndTextsBothWaysExactly) {
    // cases() keeps the order of the table rows, not the order of values or texts.
    EXPECT_EQ(Orchard::fruitTexts.cases(), (std::array{Fruit::pear, Fruit::apple, Fruit::kiwi}));
    const std::pair<Fruit, std::string_view> rows[] = {
        {Fruit::pear, "pear"}, {Fruit::apple, "apple"}, {Fruit::kiwi, "kiwi"}};
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(rawValue(value), text);
        EXPECT_EQ(fromRawValue<Fruit>(text), value) << text;
    }
    EXPECT_EQ(rawValue(Reason::rateLimited), "rate_limited");
    EXPECT_EQ(fromRawValue<Reason>("not_found"), Reason::notFound);

    // Lookup neither folds case, trims spaces nor accepts a prefix: "pea" and "pears" both miss
    // although "pear" is listed.
    for (std::string_view other : {"Pear", " pear", "pear ", "", "pea", "pears", "rateLimited"})
        EXPECT_EQ(fromRawValue<Fruit>(other), std::nullopt) << other;
    // The C++ case name is not a raw text; only "rate_limited" maps to this case.
    EXPECT_EQ(fromRawValue<Reason>("rateLimited"), std::nullopt);
    // A value the table does not list has no text.
    EXPECT_EQ(rawValue(static_cast<Fruit>(0)), "");
}

TEST(EnumTable, JSONReadsStrictlyWithThePath) {
    // The second kiwi must survive in its place, as the list keeps duplicates and order.
    Basket basket = JSONDecoder().decode<Basket>(R"({"fruits":["kiwi","pear","kiwi"],"reason":"rate_limited"})");
    EXPECT_EQ(basket, (Basket{{Fruit::kiwi, Fruit::pear, Fruit::kiwi}, Reason::rateLimited}));
    EXPECT_EQ(JSONDecoder().decode<Basket>(R"({"fruits":[],"reason":null})"), (Basket{{}, std::nullopt}));

    using K = DecodingError::Kind;
    // In the expected path an array index is a bare number after a dot, so fruits.1 is the second
    // element. An unlisted string is dataCorrupted, a value of another JSON type is typeMismatch,
    // and null is valueNotFound.
    struct Case {
        const char* text;
        K kind;
        const char* path;
        const char* description;  // checked when set
    } cases[] = {
        {R"({"fruits":["pear","Apple"]})", K::dataCorrupted, "fruits.1",
         "cannot initialize Fruit from invalid String value Apple"},
        {R"({"fruits":[],"reason":"notFound"})", K::dataCorrupted, "reason",
         "cannot initialize Reason from invalid String value notFound"},
        {R"({"fruits":["pear",7]})", K::typeMismatch, "fruits.1", nullptr},
        {R"({"fruits":[null]})", K::valueNotFound, "fruits.0", nullptr},
        {R"({"fruits":[],"reason":["not_found"]})", K::typeMismatch, "reason", nullptr},
    };
    for (const auto& c : cases) {
        DecodingError e = decodeFailure<Basket>(c.text);
        EXPECT_EQ(e.kind(), c.kind) << c.text;
        EXPECT_EQ(codingPathLabel(e.codingPath()), c.path) << c.text;
        if (c.description) {
            EXPECT_EQ(e.debugDescription(), c.description) << c.text;
        }
    }
}

TEST(EnumTable, FallbackReadsOnlyUnknownTextsAsTheFallback) {
    // Decodes a bare top-level value through the table itself, with kiwi as the fallback, instead
    // of going through the strict generic decode.
    auto read = [](const char* text) {
        JSONValue root = JSONValue::parse(text);
        return Orchard::fruitTexts.decode(JSONNode(root), Fruit::kiwi);
    };
    EXPECT_EQ(read(R"("apple")"), Fruit::apple);
    EXPECT_EQ(read(R"("banana")"), Fruit::kiwi);
    EXPECT_EQ(read(R"("")"), Fruit::kiwi);
    using K = DecodingError::Kind;
    // The fallback replaces an unlisted string only. A number or a null still throws, with the
    // same kinds as strict decoding.
    const std::pair<const char*, K> failures[] = {{"3", K::typeMismatch}, {"null", K::valueNotFound}};
    for (const auto& [text, kind] : failures)
        EXPECT_EQ(decodingFailure([&] { read(text); }, text).kind(), kind) << text;
}

TEST(EnumTable, WritesTheTextAndRefusesAValueWithoutOne) {
    EXPECT_EQ(JSONWriter::encodeText(Basket{{Fruit::apple, Fruit::pear}, Reason::notFound}),
              R"({"fruits":["apple","pear"],"reason":"not_found"})");
    EXPECT_EQ(JSONWriter::encodeText(Basket{{}, std::nullopt}), R"({"fruits":[]})");
    try {
        // Fruit has a fixed underlying type of int, so casting 8 is well defined even though no
        // row lists it. It follows a valid kiwi, which makes the expected path fruits.1.
        JSONWriter::encodeText(Basket{{Fruit::kiwi, static_cast<Fruit>(8)}, std::nullopt});
        // Reached only when encoding did not throw.
        ADD_FAILURE() << "wrote a value without a text";
    } catch (const EncodingError& e) {
        EXPECT_EQ(codingPathLabel(e.codingPath()), "fruits.1");
        EXPECT_EQ(e.debugDescription(), "cannot encode Fruit value 8, which has no raw text");
    }
}

TEST(EnumTable, OrdersByRawText) {
    std::vector<Fruit> fruits{Fruit::pear, Fruit::kiwi, Fruit::apple, Fruit::kiwi};
    // By text kiwi precedes pear; by value kiwi (40) would come after pear (7).
    std::sort(fruits.begin(), fruits.end(), RawTextOrder{});
    EXPECT_EQ(fruits, (std::vector{Fruit::apple, Fruit::kiwi, Fruit::kiwi, Fruit::pear}));
    const std::set<Fruit, RawTextOrder> set{Fruit::pear, Fruit::apple, Fruit::kiwi};
    EXPECT_EQ(std::vector(set.begin(), set.end()), (std::vector{Fruit::apple, Fruit::kiwi, Fruit::pear}));

    const auto& t = Orchard::fruitTexts;
    // The values 7 and 40 would compare as less, so greater proves that the texts are compared.
    EXPECT_EQ(t.compare(Fruit::pear, Fruit::kiwi), std::strong_ordering::greater);
    EXPECT_EQ(t.compare(Fruit::apple, Fruit::kiwi), std::strong_ordering::less);
    EXPECT_EQ(t.compare(Fruit::kiwi, Fruit::kiwi), std::strong_ordering::equal);
    EXPECT_EQ(Orchard::Hub::reasonTexts.compare(Reason::rateLimited, Reason::notFound), std::strong_ordering::greater);
}

TEST(EnumTable, LabelKeysUseTheRawText) {
    EXPECT_EQ(titleKey(Reason::rateLimited), "Orchard.Hub.Reason.rate_limited");
    EXPECT_EQ(titleKey(Reason::notFound), "Orchard.Hub.Reason.not_found");
}
