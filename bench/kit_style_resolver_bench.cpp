// The style resolver over about 500 rules in three layers: building it (every selector parsed),
// cache misses (every matching block merged and clamped), cache hits from one and from eight
// threads, and the floor of a hit: one lookup of a small key under a lock.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeltraneKernel/Core/LRUCache.h"
#include "VeltraneKernel/Style/StyleResolver.h"

using namespace VeltraneKernel;

namespace {

constexpr int kIDs = 60;

// Selectors of every kind: ids, parts, placements, canvas and area, states, scoped ids and "*",
// some rules under conditions, blocks of a few fields with a decoration now and then.
Stylesheet layer(const std::string& id, int rules, int seed) {
    Stylesheet sheet = Stylesheet::empty(id);
    for (int i = 0; i < rules; ++i) {
        int n = (i * 7 + seed) % kIDs;
        std::string select;
        switch (i % 8) {
            case 0: select = "item" + std::to_string(n); break;
            case 1: select = "item" + std::to_string(n) + "/label"; break;
            case 2: select = "#slot" + std::to_string(n % 20); break;
            case 3: select = "canvas:main area:top item" + std::to_string(n); break;
            case 4: select = "item" + std::to_string(n) + " :pressed"; break;
            case 5: select = "settings.item" + std::to_string(n); break;
            case 6: select = "item" + std::to_string(n) + "/*:focused"; break;
            default: select = i % 40 == 7 ? "*" : "scope:onboarding item" + std::to_string(n); break;
        }
        StyleBlock style{.padding = Edges{.all = i % 16, .top = Length("space.md")},
                         .lineLimit = i % 5 + 1,
                         .opacity = i % 3 ? BindableNumber(0.9) : BindableNumber("audio.level", 0.2, 1),
                         .font = FontSpec{.step = i % 4, .weight = "semibold"},
                         .foreground = "color." + std::to_string(i % 12)};
        if (i % 5 == 0)
            style.decoration = PlacementDecoration{
                .shadow = PlacementDecoration::Shadow{.color = "#000", .radius = 4},
                .clip = PlacementDecoration::Clip{.shape = PlacementDecoration::Clip::Shape::rounded}};
        StyleRule rule{std::move(select), std::nullopt, std::move(style)};
        if (i % 6 == 0) rule.when.emplace().minWidth = 600;
        if (i % 11 == 0) rule.when.emplace().colorScheme = ColorSchemeValue::dark;
        sheet.rules.push_back(std::move(rule));
    }
    return sheet;
}

std::vector<Stylesheet> layers() { return {layer("base", 300, 1), layer("theme", 150, 3), layer("user", 50, 5)}; }

StyleContext context(int i) {
    StyleContext c{.id = "item" + std::to_string(i % kIDs), .width = i % 2 ? 390.0 : 820.0};
    if (i % 3 == 0) c.part = "label";
    if (i % 4 == 0) c.placementID = "slot" + std::to_string(i % 20);
    if (i % 5 == 0) {
        c.canvas = "main";
        c.area = "top";
    }
    if (i % 7 == 0) c.scope = "settings";
    if (i % 2 == 0) c.states = {"pressed", "focused"};
    return c;
}

int matchingRules(const std::vector<Stylesheet>& sheets, const StyleContext& c) {
    int n = 0;
    for (const Stylesheet& s : sheets)
        for (const StyleRule& r : s.rules) {
            auto selector = Selector::parse(r.select);
            if (selector && selector->matches(c) && (!r.when || r.when->matches(c))) ++n;
        }
    return n;
}

void BM_BuildResolver(benchmark::State& state) {
    const auto sheets = layers();
    for (auto _ : state) {
        StyleResolver resolver(sheets);
        benchmark::DoNotOptimize(resolver.digest());
    }
    state.counters["rules"] = 500;
}
BENCHMARK(BM_BuildResolver)->Unit(benchmark::kMicrosecond);

// Capacity 1 and a new context every call: each call merges.
void BM_ResolveMiss(benchmark::State& state) {
    const auto sheets = layers();
    StyleResolver resolver(sheets, 1);
    std::vector<StyleContext> contexts;
    for (int i = 0; i < 64; ++i) contexts.push_back(context(i));
    double matched = 0;
    for (const auto& c : contexts) matched += matchingRules(sheets, c);
    std::size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(contexts[next++ % contexts.size()]));
    state.counters["rules"] = 500;
    state.counters["matching"] = matched / double(contexts.size());
    state.counters["merges"] = double(resolver.mergeCount());
}
BENCHMARK(BM_ResolveMiss)->Unit(benchmark::kMicrosecond);

// 64 contexts that all stay cached; threads share one resolver.
void BM_ResolveHit(benchmark::State& state) {
    static std::unique_ptr<StyleResolver> resolver;
    static std::vector<StyleContext> contexts;
    if (state.thread_index() == 0) {
        resolver = std::make_unique<StyleResolver>(layers(), 256);
        contexts.clear();
        for (int i = 0; i < 64; ++i) contexts.push_back(context(i));
        for (const auto& c : contexts) resolver->resolve(c);
    }
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
    for (auto _ : state) benchmark::DoNotOptimize(resolver->resolve(contexts[next++ % contexts.size()]));
    if (state.thread_index() == 0) state.counters["merges"] = double(resolver->mergeCount());
}
BENCHMARK(BM_ResolveHit)->Unit(benchmark::kNanosecond)->Threads(1)->Threads(8)->UseRealTime();

// The floor of a hit: an integer key looked up under a lock, the value a shared pointer.
void BM_LockedLookupFloor(benchmark::State& state) {
    static std::mutex lock;
    static LRUCache<std::uint64_t, std::shared_ptr<const StyleBlock>> cache;
    if (state.thread_index() == 0)
        for (std::uint64_t i = 0; i < 64; ++i) cache.set(i, std::make_shared<const StyleBlock>());
    std::uint64_t next = static_cast<std::uint64_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        std::shared_ptr<const StyleBlock> hit;
        {
            std::lock_guard<std::mutex> guard(lock);
            hit = *cache.get(next++ % 64);
        }
        benchmark::DoNotOptimize(hit.get());
    }
}
BENCHMARK(BM_LockedLookupFloor)->Unit(benchmark::kNanosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
