/*
 * Checks stylesheet JSON and the resolver through their public calls. The JSON tests cover round
 * trips and the kind and path of each failure. The resolver tests build small layers, resolve
 * contexts and compare whole blocks, while mergeCount and cachedCount reveal whether an answer
 * came from the cache. The last test compares the indexed resolver with a plain walk over the
 * rules across many contexts, so a mistake in filing or ordering rules shows up as a different
 * block.
 */
#include "VeltraneKernel/Style/StyleResolver.h"

#include <gtest/gtest.h>

#include <limits>

#include "VeltraneKernel/Style/StyleTestSupport.h"

namespace VeltraneKernel {
namespace {

using Kind = DecodingError::Kind;
using Strings = std::vector<std::string>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

StyleContext element(std::string id, double width = 400) { return StyleContext{.id = std::move(id), .width = width}; }

TEST(StylesheetJSON, DocumentsDecodeAndWriteBack) {
    Stylesheet full{"base",
                    3,
                    {StyleRule{"button", StyleCondition{.minWidth = 320}, StyleBlock{.lineLimit = 2}},
                     StyleRule{"scope:player", std::nullopt, StyleBlock{}}}};
    // The second document has its keys out of order, adds unknown keys and spells absent values as
    // null. Written back it has list order, with both the extras and the nulls gone.
    expectRoundTrips<Stylesheet>({
        {R"({"id":"empty","version":1,"rules":[]})", Stylesheet::empty("empty")},
        {R"({"rules":[{"style":{"lineLimit":2},"when":{"minWidth":320},"select":"button","note":1},)"
         R"({"select":"scope:player","when":null,"style":{"decor":null}}],"version":3,"id":"base","author":"x"})",
         full,
         R"({"id":"base","version":3,"rules":[{"select":"button","when":{"minWidth":320},"style":{"lineLimit":2}},)"
         R"({"select":"scope:player","style":{}}]})"},
    });
}

TEST(StylesheetJSON, MissingOrMistypedMembersFailTheDocument) {
    // The last column is the error's path. A missing key is reported at the object that lacks it,
    // so a rule without select fails at rules.0, while a bad value is reported at the key itself,
    // as in rules.0.select.
    expectDecodeFailures<Stylesheet>({
        {R"({"id":"a","rules":[]})", Kind::keyNotFound, ""},
        {R"({"id":"a","version":1.5,"rules":[]})", Kind::dataCorrupted, "version"},
        {R"({"id":"a","version":"1","rules":[]})", Kind::typeMismatch, "version"},
        {R"({"id":"a","version":null,"rules":[]})", Kind::valueNotFound, "version"},
        {R"({"version":1,"rules":[]})", Kind::keyNotFound, ""},
        {R"({"id":"a","version":1})", Kind::keyNotFound, ""},
        {R"({"id":"a","version":1,"rules":{}})", Kind::typeMismatch, "rules"},
        {R"({"id":"a","version":1,"rules":[{"style":{}}]})", Kind::keyNotFound, "rules.0"},
        {R"({"id":"a","version":1,"rules":[{"select":"*"}]})", Kind::keyNotFound, "rules.0"},
        {R"({"id":"a","version":1,"rules":[{"select":"*","style":{}},{"select":"*","style":{"size":{"fill":"wide"}}}]})",
         Kind::dataCorrupted, "rules.1.style.size.fill"},
        {R"({"id":"a","version":1,"rules":[{"select":"*","when":{"colorScheme":"dim"},"style":{}}]})",
         Kind::dataCorrupted, "rules.0.when.colorScheme"},
        {R"({"id":"a","version":1,"rules":[{"select":7,"style":{}}]})", Kind::typeMismatch, "rules.0.select"},
        {R"({"id":"a","version":1,"rules":[]} x)", Kind::dataCorrupted, ""},
        {"[]", Kind::typeMismatch, ""},
    });
}

Stylesheet sheet(std::string_view json) { return decoded<Stylesheet>(json); }

TEST(StyleResolverBuild, DigestDiagnosticsAndCapacity) {
    StyleResolver none({});
    EXPECT_TRUE(none.layers().empty());
    EXPECT_TRUE(none.diagnostics().empty());
    // With no rules the answer is the clamped empty block, and clamping must add nothing to it.
    EXPECT_EQ(none.resolve(element("x")), StyleBlock{});
    EXPECT_EQ(none.digest(), StyleResolver({}).digest());
    EXPECT_EQ(none.capacity(), StyleResolver::defaultCacheCapacity);

    Stylesheet base = sheet(R"({"id":"base","version":1,"rules":[
        {"select":"scope:player","style":{"lineLimit":1}},
        {"select":"*","style":{"foreground":"primary"}},
        {"select":"","style":{"lineLimit":2}}]})");
    StyleResolver resolver({base}, 0);
    EXPECT_EQ(resolver.capacity(), 1);
    // One line per bad rule, in sheet order. An empty selector is reported as well and does not
    // act as *.
    EXPECT_EQ(resolver.diagnostics(), (Strings{"[base] unparseable selector \"scope:player\" \u2014 rule skipped",
                                               "[base] unparseable selector \"\" \u2014 rule skipped"}));
    // Even an element in scope player gets no lineLimit, because both rules that set one were
    // skipped.
    EXPECT_EQ(resolver.resolve(StyleContext{.id = "x", .scope = "player"}), (StyleBlock{.foreground = "primary"}));
    EXPECT_EQ(resolver.layers(), (std::vector<Stylesheet>{base}));
    EXPECT_EQ(StyleResolver({base}, -5).capacity(), 1);

    // The digest follows each layer's id and version, in order, and not its rules.
    Stylesheet a = Stylesheet::empty("a"), b = Stylesheet::empty("b");
    Stylesheet a2 = a;
    a2.version = 2;
    Stylesheet aWithRules = a;
    aWithRules.rules.push_back(StyleRule{"*", std::nullopt, StyleBlock{.hidden = true}});
    // Rules leave the digest alone, so an edit to a sheet's rules shows in it only when the
    // version changes too.
    EXPECT_EQ(StyleResolver({a, b}).digest(), StyleResolver({aWithRules, b}).digest());
    EXPECT_NE(StyleResolver({a, b}).digest(), StyleResolver({b, a}).digest());
    EXPECT_NE(StyleResolver({a, b}).digest(), StyleResolver({a2, b}).digest());
    EXPECT_NE(StyleResolver({a}).digest(), none.digest());
}

TEST(StyleResolverMerge, LaterLayersAndLaterRulesWinAndConditionsFilter) {
    // Each kind of merge has a field here: foreground is replaced, padding merges by edge, decor
    // merges by key, and lineLimit 50 and cornerRadius 5000 lie beyond the clamp.
    Stylesheet base = sheet(R"({"id":"base","version":1,"rules":[
        {"select":"*","style":{"foreground":"base","padding":{"all":4},"decor":{"a":1,"b":{"c":1}}}},
        {"select":"button","style":{"foreground":"button","lineLimit":50}},
        {"select":"#hero","style":{"alignment":"center"}},
        {"select":"button","when":{"minWidth":700},"style":{"display":"wide"}},
        {"select":"button","style":{"cornerRadius":5000}}]})");
    // Its * rule overrides the foreground set by the button rule in base, which shows that order
    // decides and a narrower selector gains nothing.
    Stylesheet theme = sheet(R"({"id":"theme","version":1,"rules":[
        {"select":"button","style":{"padding":{"top":8},"decor":{"b":{"d":2}}}},
        {"select":"*","style":{"foreground":"theme"}},
        {"select":"button","when":{"colorScheme":"dark"},"style":{"hidden":true}}]})");
    StyleResolver resolver({base, theme});
    struct Case {
        const char* what;
        StyleContext context;
        StyleBlock expected;
    };
    // For the narrow button, foreground goes base, button, theme; 50 becomes 20 and 5000 becomes
    // 4096; width 400 misses the 700 rule. The wide, dark one also gets center through placement
    // hero, display through width 800 and hidden through the dark scheme.
    const Case cases[] = {
        {"label: only the * rules",
         element("label"),
         {.padding = Edges{.all = 4}, .foreground = "theme", .decor = JSONValue::parse(R"({"a":1,"b":{"c":1}})")}},
        {"button, narrow",
         element("button"),
         {.padding = Edges{.all = 4, .top = 8},
          .lineLimit = 20,
          .foreground = "theme",
          .cornerRadius = 4096,
          .decor = JSONValue::parse(R"({"a":1,"b":{"c":1,"d":2}})")}},
        {"button, wide and dark",
         StyleContext{.id = "button", .placementID = "hero", .width = 800, .colorScheme = ColorSchemeValue::dark},
         {.padding = Edges{.all = 4, .top = 8},
          .lineLimit = 20,
          .foreground = "theme",
          .alignment = "center",
          .cornerRadius = 4096,
          .hidden = true,
          .display = "wide",
          .decor = JSONValue::parse(R"({"a":1,"b":{"c":1,"d":2}})")}},
    };
    for (const Case& c : cases) EXPECT_EQ(resolver.resolve(c.context), c.expected) << c.what;
    // The answer is clamped also when a single rule matches.
    StyleResolver single({sheet(R"({"id":"s","version":1,"rules":[{"select":"x","style":{"opacity":3}}]})")});
    // A lone rule is copied without any overlay, yet its 3 still comes out as 1.
    EXPECT_EQ(single.resolve(element("x")), (StyleBlock{.opacity = 1}));
}

TEST(StyleResolverCache, HitsMissesCapacityAndWidthsThatAreNotNumbers) {
    Stylesheet base = sheet(R"({"id":"base","version":1,"rules":[{"select":"*","style":{"lineLimit":3}}]})");
    const StyleBlock expected{.lineLimit = 3};

    StyleResolver one({base}, 0);
    for (const char* id : {"A", "B", "A"}) EXPECT_EQ(one.resolve(element(id)), expected);
    // With one place, B pushes A out, so the second A has to be merged again.
    EXPECT_EQ(one.mergeCount(), 3);
    EXPECT_EQ(one.cachedCount(), 1u);

    StyleResolver two({base}, 2);
    for (const char* id : {"A", "B", "A"}) EXPECT_EQ(two.resolve(element(id)), expected);
    // With two places the second A is a hit, which also makes it more recent than B.
    EXPECT_EQ(two.mergeCount(), 2);
    // States and widths make separate entries; the least recently used leaves first.
    StyleContext pressed = element("A");
    pressed.states.insert("pressed");
    two.resolve(pressed);            // evicts B
    two.resolve(element("A", 401));  // evicts A
    two.resolve(pressed);            // hit
    // Two merges so far, plus one each for pressed and width 401, make four; the last call adds
    // none.
    EXPECT_EQ(two.mergeCount(), 4);
    EXPECT_EQ(two.cachedCount(), 2u);
    EXPECT_EQ(two.resolve(element("A")), expected);
    // Plain A at width 400 left when width 401 came in, so asking for it again is the fifth merge.
    EXPECT_EQ(two.mergeCount(), 5);

    // A width that is not a number is one key: the second call is a hit and the cache stays bounded.
    for (std::int64_t capacity : {1, 3}) {
        StyleResolver r({base}, capacity);
        EXPECT_EQ(r.resolve(element("A", nan)), expected);
        // Negating flips the sign bit, so the two NaNs differ in their bits and must still find
        // one entry.
        EXPECT_EQ(r.resolve(element("A", -nan)), expected);
        EXPECT_EQ(r.mergeCount(), 1);
        r.resolve(element("B", nan));
        r.resolve(element("C"));
        r.resolve(element("A", nan));
        EXPECT_LE(r.cachedCount(), static_cast<std::size_t>(capacity));
        // Capacity 1 merges A, B, C and then A again, four in all; capacity 3 holds all three, so
        // the last A is a hit.
        EXPECT_EQ(r.mergeCount(), capacity == 1 ? 4 : 3);
    }
    // 0 and -0 are one key too.
    StyleResolver zero({base}, 4);
    zero.resolve(element("A", 0.0));
    zero.resolve(element("A", -0.0));
    // The two zeros compare equal but differ in their bits, so the context's hash has to give them
    // one value.
    EXPECT_EQ(zero.mergeCount(), 1);
}

// Every rule tried in order, with nothing skipped ahead of the selector test.
StyleBlock everyRuleInOrder(const std::vector<Stylesheet>& layers, const StyleContext& context) {
    // A reference for the resolver with no index and no cache: each selector is parsed afresh and
    // blocks combine through StyleBlock::merging. Rules that fail a test are passed over, the rest
    // stack by layer and then by rule, and the total is clamped once at the end.
    std::optional<StyleBlock> block;
    for (const Stylesheet& sheet : layers)
        for (const StyleRule& rule : sheet.rules) {
            auto selector = Selector::parse(rule.select);
            if (!selector || !selector->matches(context) || (rule.when && !rule.when->matches(context))) continue;
            block = block ? block->merging(rule.style) : rule.style;
        }
    return block.value_or(StyleBlock{}).clamped();
}

TEST(StyleResolverMerge, AgreesWithTryingEveryRuleInOrder) {
    // Ids bare and scoped, parts, placements, states and rules without an id, interleaved across layers
    // so that the order of rules from different groups decides.
    const char* selects[] = {"*",
                             "a",
                             "player.a",
                             "settings.a",
                             "a/p",
                             "a/*",
                             "#h",
                             ":on",
                             "b",
                             "scope:settings a",
                             "onboarding.b",
                             "scope:settings",
                             "a:on",
                             "canvas:c",
                             "b/p:on",
                             "a b",
                             "settings.b"};
    std::vector<Stylesheet> layers;
    // Runs on across both layers, 0 to 33 for 17 selectors each, so every foreground is unique and
    // tells which matching rule came last.
    int n = 0;
    for (const char* id : {"one", "two"}) {
        Stylesheet sheet = Stylesheet::empty(id);
        for (const char* select : selects) {
            StyleBlock style{.lineLimit = n % 20 + 1, .foreground = std::to_string(n)};
            if (n % 3 == 0) style.padding = Edges{.top = n};
            // Keys repeat as n grows, so later rules overwrite as well as add: n = 0 and n = 20
            // both write key "0".
            if (n % 4 == 0) style.decor = JSONValue::object({{std::to_string(n % 5), n}});
            std::optional<StyleCondition> when;
            if (n % 5 == 0) when = StyleCondition{.maxWidth = 500};
            sheet.rules.push_back(StyleRule{select, when, style});
            ++n;
        }
        layers.push_back(sheet);
    }
    StyleResolver resolver(layers);
    // Four ids, four scopes, two parts, two widths and two values of on make 128 contexts. The id
    // settings.a without a scope and the id a in scope settings both reach the rules filed under
    // settings.a, while no selector names c.
    for (const char* id : {"a", "b", "settings.a", "c"})
        for (std::optional<std::string> scope :
             {std::optional<std::string>(), std::optional<std::string>("settings"),
              std::optional<std::string>("player"), std::optional<std::string>("onboarding")})
            for (std::optional<std::string> part : {std::optional<std::string>(), std::optional<std::string>("p")})
                for (double width : {300.0, 900.0})
                    for (bool on : {false, true}) {
                        StyleContext c{
                            .id = id, .part = part, .placementID = on ? "h" : "x", .scope = scope, .width = width};
                        // The same flag sets the state here and the placement above, so the :on
                        // and #h rules are exercised together.
                        if (on) c.states.insert("on");
                        EXPECT_EQ(resolver.resolve(c), everyRuleInOrder(layers, c))
                            << id << " scope " << scope.value_or("-") << " part " << part.value_or("-") << " width "
                            << width << " on " << on;
                    }
}

}  // namespace
}  // namespace VeltraneKernel
