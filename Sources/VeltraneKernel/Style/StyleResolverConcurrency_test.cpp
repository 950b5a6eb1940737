// The style resolver shared by several threads. Also part of the test program built with
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Style/StyleResolver.h"

using namespace VeltraneKernel;

namespace {
// Makes two rules more than asked for: one whose selector does not parse, and a * rule that adds
// the layer's own key to decor, so a block merged from both layers carries both keys.
Stylesheet layer(const std::string& id, int rules) {
    Stylesheet sheet = Stylesheet::empty(id);
    sheet.rules.push_back(StyleRule{"scope:player", std::nullopt, StyleBlock{}});  // reported, never applies
    for (int i = 0; i < rules; ++i) {
        StyleBlock style{.padding = Edges{.top = i}, .lineLimit = i % 25, .foreground = id + std::to_string(i)};
        std::optional<StyleCondition> when;
        // Every third rule asks for a width of 500, which separates the 400 and 800 contexts
        // below.
        if (i % 3 == 0) when = StyleCondition{.minWidth = 500};
        sheet.rules.push_back(StyleRule{"item" + std::to_string(i % 7) + (i % 2 ? " :pressed" : ""), when, style});
    }
    sheet.rules.push_back(StyleRule{"*", std::nullopt, StyleBlock{.decor = JSONValue::object({{id, 1}})}});
    return sheet;
}

// Thirteen contexts, of which those from i = 2 and i = 10 are equal (item2, 800, not pressed), so
// twelve distinct keys compete for the shared cache. No rule names item7, so it gets only the *
// rules.
std::vector<StyleContext> sharedContexts() {
    std::vector<StyleContext> contexts;
    for (int i = 0; i < 12; ++i) {
        StyleContext c{.id = "item" + std::to_string(i % 8), .width = i % 2 ? 400.0 : 800.0};
        if (i % 3 == 0) c.states.insert("pressed");
        contexts.push_back(c);
    }
    StyleContext notANumber{.id = "item1", .width = std::numeric_limits<double>::quiet_NaN()};
    contexts.push_back(notANumber);
    return contexts;
}
}  // namespace

TEST(StyleResolverConcurrency, EightThreadsResolveSharedContexts) {
    const std::vector<Stylesheet> layers{layer("base", 40), layer("theme", 20)};
    const std::vector<StyleContext> contexts = sharedContexts();
    std::vector<StyleBlock> expected;
    {
        StyleResolver reference(layers);
        for (const StyleContext& c : contexts) expected.push_back(reference.resolve(c));
    }
    // A cache smaller than the set of contexts, so stores and evictions race with lookups.
    StyleResolver shared(layers, 5);
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is copied because the loop changes it; the rest can be referenced since the
            // jthreads join at the end of this block.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 400; ++i) {
                    std::size_t k = static_cast<std::size_t>(t * 7 + i) % contexts.size();
                    if (!(shared.resolve(contexts[k]) == expected[k])) wrong.fetch_add(1);
                    // One bad selector per layer makes two diagnostics. Storing and trimming
                    // happen under one lock, so no thread sees a sixth entry.
                    if (i % 50 == 0 && (shared.diagnostics().size() != 2 || shared.cachedCount() > 5))
                        wrong.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(shared.cachedCount(), 5u);
    EXPECT_GE(shared.mergeCount(), static_cast<std::int64_t>(contexts.size()));
}
