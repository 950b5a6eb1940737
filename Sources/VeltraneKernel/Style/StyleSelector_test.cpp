/*
 * Checks selector parsing, selector matching, the queries on a selector, style conditions and
 * their JSON form, and the equality and hash of StyleContext. Most tests walk a table of cases and
 * print the selector text or a label on failure, so a new rule usually means a new row. The
 * matching and query tests build their selectors with Selector::parse, so a parsing fault can show
 * up there as well.
 */
#include "VeltraneKernel/Style/StyleSelector.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Kind = DecodingError::Kind;
using States = std::set<std::string, std::less<>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Callers pass the scope before the part, while the designated initialisers must follow the order
// of the fields. The width of 400 is below 700, which makes these elements compact.
StyleContext element(std::string id, std::optional<std::string> scope = std::nullopt,
                     std::optional<std::string> part = std::nullopt) {
    return StyleContext{.id = std::move(id), .part = std::move(part), .scope = std::move(scope), .width = 400};
}

TEST(SelectorParse, InvalidTexts) {
    // The rows cover empty names, unknown scopes and slashes without text on one side.
    // "scope:settings:open" fails because the whole remainder is compared with the scope names,
    // and "a /b" shows that one bad token spoils a good one.
    for (std::string_view text :
         {"", "   ", ":", "::", "#", "#::", "canvas:", "canvas::", "area:", "scope:", "scope:player",
          "scope:settings:open", "scope:Settings", "/label", "button/", "/", "a /b", "ok scope:x"})
        EXPECT_EQ(Selector::parse(text), std::nullopt) << '"' << text << '"';
}

TEST(SelectorParse, TokensSetFieldsLaterTokensReplaceAndStatesCollect) {
    struct Case {
        std::string_view text;
        Selector expected;
    };
    const Case cases[] = {
        {"*", {.isWildcard = true}},
        {"button", {.id = "button"}},
        {"#hero:pressed :focused", {.placementID = "hero", .states = {"pressed", "focused"}}},
        {"a/p b", {.id = "b", .part = "p"}},
        {"a b/*", {.id = "b", .partIsWildcard = true}},
        {"x/* x/y", {.id = "x", .part = "y", .partIsWildcard = true}},
        {"#canvas:x", {.placementID = "canvas", .states = {"x"}}},
        {"#:x", {.placementID = "x"}},
        {"canvas::x", {.canvas = "x"}},
        {"canvas:main:drag area:top:open", {.canvas = "main", .area = "top", .states = {"drag", "open"}}},
        {"canvas:a canvas:b", {.canvas = "b"}},
        {"scope:settings volume", {.id = "volume", .scope = "settings"}},
        {"scope:onboarding", {.scope = "onboarding"}},
        {"button/label/icon:hover::", {.id = "button", .part = "label/icon", .states = {"hover"}}},
        {"  a   b  ", {.id = "b"}},
        {"a\tb", {.id = "a\tb"}},
        {":a:b :a", {.states = {"a", "b"}}},
        {"* #p", {.placementID = "p", .isWildcard = true}},
        {"settings.volume", {.id = "settings.volume"}},
        {"a:b/", {.id = "a", .states = {"b/"}}},  // a slash after the first colon is part of a state
    };
    for (const Case& c : cases) {
        auto parsed = Selector::parse(c.text);
        // ASSERT_TRUE leaves the test here, because the next line dereferences the optional.
        ASSERT_TRUE(parsed) << '"' << c.text << '"';
        EXPECT_EQ(*parsed, c.expected) << '"' << c.text << '"';
    }
}

TEST(SelectorMatch, ScopeIdPartPlacementAndStates) {
    // The extra state x shows that a context may have more states than the selector asks for; the
    // next context lacks focused and so must fail the same selector.
    StyleContext hero{.id = "card", .placementID = "hero", .states = {"pressed", "focused", "x"}, .width = 400};
    StyleContext heroPressed{.id = "card", .placementID = "hero", .states = {"pressed"}, .width = 400};
    StyleContext onCanvas{.id = "tile", .canvas = "main", .area = "top", .width = 400};
    struct Case {
        std::string_view selector;
        StyleContext context;
        bool matches;
    };
    // A bare id such as "volume" matches in any scope, while "settings.volume" demands the scope
    // settings and accepts the element's id with or without the prefix. "player.volume" follows
    // the general rule: it matches the id volume only when the scope is player. "*" accepts an
    // element with a part because it sets no id, whereas "button" rejects one.
    const Case cases[] = {
        {"*", element("anything", "settings", "p"), true},
        {"button", element("button", std::nullopt, "label"), false},
        {"button/label", element("button", std::nullopt, "label"), true},
        {"button/*", element("button", std::nullopt, "label"), true},
        {"button/*", element("button"), false},
        {"button/label", element("button", std::nullopt, "icon"), false},
        {"button", element("button"), true},
        {"button", element("other"), false},
        {"settings.volume", element("volume", "settings"), true},
        {"settings.volume", element("settings.volume", "settings"), true},
        {"settings.volume", element("volume"), false},
        {"settings.volume", element("settings.volume"), false},
        {"onboarding.welcome", element("welcome", "onboarding"), true},
        {"onboarding.welcome", element("welcome", "settings"), false},
        {"player.volume", element("volume", "player"), true},
        {"player.volume", element("volume"), false},
        {"volume", element("volume", "player"), true},
        {"volume", element("volume", "settings"), true},
        {"scope:settings", element("x", "settings"), true},
        {"scope:settings", element("x"), false},
        {"scope:settings", element("x", "onboarding"), false},
        {"scope:settings volume", element("volume", "settings"), true},
        {"#hero:pressed :focused", hero, true},
        {"#hero:pressed :focused", heroPressed, false},
        {"#hero", element("card"), false},
        {"#other", hero, false},
        {":pressed", heroPressed, true},
        {":pressed", element("card"), false},
        {"canvas:main area:top", onCanvas, true},
        {"canvas:main area:bottom", onCanvas, false},
        {"canvas:main", element("tile"), false},
        {"area:top", onCanvas, true},
        {"tile canvas:main", onCanvas, true},
    };
    for (const Case& c : cases) {
        auto selector = Selector::parse(c.selector);
        ASSERT_TRUE(selector) << c.selector;
        // The message leaves out the part, placement and states, so rows that differ only in those
        // need a look at the table.
        EXPECT_EQ(selector->matches(c.context), c.matches)
            << '"' << c.selector << "\" against id " << c.context.id << " scope " << c.context.scope.value_or("-");
    }
}

TEST(SelectorQueries, CatalogIDAndExplicitTargets) {
    struct Case {
        std::string_view selector;
        std::optional<std::string> catalogID;
        bool targetsSettings;
    };
    // A prefix needs the dot, so the id "settings" stays whole and targets nothing.
    // "scope:settings volume" targets settings through its scope token although its id has no
    // prefix, and the prefix of "player.volume" stays because only settings and onboarding are
    // removed.
    const Case cases[] = {
        {"settings.volume", "volume", true},       {"onboarding.welcome", "welcome", false},
        {"player.volume", "player.volume", false}, {"volume", "volume", false},
        {"scope:settings", std::nullopt, true},    {"scope:settings volume", "volume", true},
        {"settings", "settings", false},           {"#p", std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto selector = Selector::parse(c.selector);
        ASSERT_TRUE(selector) << c.selector;
        EXPECT_EQ(selector->catalogID(), c.catalogID) << c.selector;
        EXPECT_EQ(selector->explicitlyTargets("settings"), c.targetsSettings) << c.selector;
    }
    EXPECT_TRUE(Selector::parse("onboarding.welcome")->explicitlyTargets("onboarding"));
    // The query accepts any scope name as an id prefix, even player, which a scope token would
    // reject.
    EXPECT_TRUE(Selector::parse("player.volume")->explicitlyTargets("player"));
}

TEST(StyleConditionMatch, WidthBoundsSchemeTypeAndIdiom) {
    StyleCondition band{.minWidth = 320, .maxWidth = 700};
    StyleCondition regular{.idiomClass = IdiomClass::regular};
    StyleCondition compact{.idiomClass = IdiomClass::compact};
    StyleCondition dark{.colorScheme = ColorSchemeValue::dark};
    StyleCondition large{.dynamicType = DynamicTypeBand::large};
    // The defaults are light and standard, so a row names only the values it is about.
    auto at = [](double width, ColorSchemeValue scheme = ColorSchemeValue::light,
                 DynamicTypeBand type = DynamicTypeBand::standard) {
        return StyleContext{.id = "x", .width = width, .dynamicType = type, .colorScheme = scheme};
    };
    struct Case {
        const char* what;
        // Points at one of the conditions declared in this test, which must outlive the table.
        const StyleCondition* condition;
        StyleContext context;
        bool holds;
    };
    const StyleCondition none;
    // Every comparison with NaN is false, and matches rejects only on a true comparison, so these
    // bounds let a width of 10 through.
    const StyleCondition nanBound{.minWidth = nan, .maxWidth = nan};
    // The band rows sit on both sides of each bound: 320 is inside and 319.9 is not, 699.5 is
    // inside and 700 is not. A NaN width passes the band yet fails regular, since NaN >= 700 is
    // false and the idiom becomes compact.
    const Case cases[] = {
        {"320 in band", &band, at(320), true},
        {"699.5 in band", &band, at(699.5), true},
        {"319.9 below", &band, at(319.9), false},
        {"700 above", &band, at(700), false},
        {"NaN width passes bounds", &band, at(nan), true},
        {"NaN bounds pass", &nanBound, at(10), true},
        {"regular at 700", &regular, at(700), true},
        {"regular at 699.99", &regular, at(699.99), false},
        {"regular at NaN", &regular, at(nan), false},
        {"compact at NaN", &compact, at(nan), true},
        {"compact at 100", &compact, at(100), true},
        {"dark", &dark, at(100, ColorSchemeValue::dark), true},
        {"dark in light", &dark, at(100), false},
        {"large", &large, at(100, ColorSchemeValue::light, DynamicTypeBand::large), true},
        {"large at accessibility", &large, at(100, ColorSchemeValue::light, DynamicTypeBand::accessibility), false},
        {"no fields", &none, at(nan, ColorSchemeValue::dark), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.condition->matches(c.context), c.holds) << c.what;
}

TEST(StyleConditionJSON, ReadsFiveOptionalKeys) {
    // The second row gives the keys in reverse and expects them written in field order. Its value
    // is filled by position, so reordering the fields of StyleCondition would break it. In the
    // third row null and an unknown key both read as absent.
    expectRoundTrips<StyleCondition>({
        {"{}", StyleCondition{}},
        {R"({"idiomClass":"regular","dynamicType":"accessibility","colorScheme":"dark","maxWidth":700,"minWidth":320})",
         StyleCondition{320, 700, ColorSchemeValue::dark, DynamicTypeBand::accessibility, IdiomClass::regular},
         R"({"minWidth":320,"maxWidth":700,"colorScheme":"dark","dynamicType":"accessibility","idiomClass":"regular"})"},
        {R"({"minWidth":null,"colorScheme":null,"platform":"ios"})", StyleCondition{}, "{}"},
    });
    // A value of the wrong JSON type is a typeMismatch, while a string that is not one of the
    // enum's texts is dataCorrupted; the texts are case-sensitive, so "Dark" fails.
    expectDecodeFailures<StyleCondition>({
        {R"({"minWidth":"320"})", Kind::typeMismatch, "minWidth"},
        {R"({"colorScheme":"Dark"})", Kind::dataCorrupted, "colorScheme"},
        {R"({"dynamicType":"huge"})", Kind::dataCorrupted, "dynamicType"},
        {R"({"idiomClass":1})", Kind::typeMismatch, "idiomClass"},
        {"[]", Kind::typeMismatch, ""},
    });
}

TEST(StyleContextEquality, NumericWidthsAndHashesThatAgree) {
    StyleContext a = element("x");
    StyleContext b = a;
    EXPECT_EQ(a, b);
    b.states.insert("s");
    EXPECT_NE(a, b);
    // The two zeros compare equal but differ in their sign bit, so a hash taken straight from the
    // bits would break the rule that equal contexts hash alike.
    StyleContext zero = element("x"), negativeZero = element("x");
    zero.width = 0;
    negativeZero.width = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<StyleContext>{}(zero), std::hash<StyleContext>{}(negativeZero));
    StyleContext n1 = element("x"), n2 = element("x");
    n1.width = nan;
    // Negation gives a NaN with another bit pattern, so this checks that the hash treats NaN as a
    // class and does not read its bits.
    n2.width = -nan;
    EXPECT_NE(n1, n1);  // the record's own equality stays numeric
    EXPECT_EQ(std::hash<StyleContext>{}(n1), std::hash<StyleContext>{}(n2));
    EXPECT_EQ(element("x").idiomClass(), IdiomClass::compact);
}

}  // namespace
}  // namespace VeltraneKernel
