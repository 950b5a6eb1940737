// Podcast library lookups: the digests of every spelling of one 200-character enclosure URL, and
// the episode maps a feed episode resolver builds for 10,000 episodes (100 shows of 100). Next to
// each, the floor it cannot beat: SHA-256 of the same spelling texts alone ("floor_" figures), since
// every spelling is hashed once.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "VeltraneKernel/Hashing/Hashing.h"
#include "VeltraneModels/Library/FeedEpisodeResolver.h"
#include "VeltraneModels/Library/URLSpelling.h"

namespace {

using VeltraneModels::FeedEpisodeResolver;
namespace URLSpelling = VeltraneModels::URLSpelling;

// An enclosure URL of exactly 200 characters with a query and lower-case escapes, as hosting
// services hand them out.
std::string longURL() {
    std::string url =
        "https://Media.Example-Host.com/podcasts/the-long-show/2024/03/episode%2d0123-a-rather-long-title"
        ".mp3?token=abc%2fdef&expires=1709647629&sig=";
    while (url.size() < 200) url += static_cast<char>('a' + url.size() % 26);
    return url;
}

void BM_URLSpellingDigests200(benchmark::State& state) {
    const std::string url = longURL();
    for (auto _ : state) benchmark::DoNotOptimize(URLSpelling::digests(url));
    state.counters["variants"] = static_cast<double>(URLSpelling::variants(url).size());
    state.counters["urls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_URLSpellingDigests200)->Unit(benchmark::kMicrosecond);

void BM_FloorSHA256OfTheSpellings(benchmark::State& state) {
    const std::vector<std::string> texts = URLSpelling::variants(longURL());
    for (auto _ : state)
        for (const std::string& text : texts)
            benchmark::DoNotOptimize(VeltraneKernel::SHA256::hash(VeltraneKernel::bytesOf(text)));
    state.counters["variants"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_FloorSHA256OfTheSpellings)->Unit(benchmark::kMicrosecond);

std::vector<FeedEpisodeResolver::Show> library(int shows, int episodesPerShow) {
    std::vector<FeedEpisodeResolver::Show> out;
    for (int s = 0; s < shows; ++s) {
        FeedEpisodeResolver::Show show{"show-" + std::to_string(s),
                                       "https://feeds.example.com/show-" + std::to_string(s) + "/rss.xml"};
        for (int e = 0; e < episodesPerShow; ++e)
            show.episodes.push_back(
                {"ep-" + std::to_string(s) + "-" + std::to_string(e),
                 "https://cdn.example.com/show-" + std::to_string(s) + "/episode-" + std::to_string(e) + ".mp3"});
        out.push_back(std::move(show));
    }
    return out;
}

// A catalog reference naming no show reaches every show, so one resolve builds every episode map.
void BM_EpisodeMaps10000(benchmark::State& state) {
    const auto shows = library(100, 100);
    const std::string reference = "no-such-show." + VeltraneKernel::StableID::digest("https://cdn.example.com/x.mp3");
    std::size_t spellings = 0;
    for (const auto& show : shows)
        for (const auto& episode : show.episodes) spellings += URLSpelling::variants(*episode.enclosureURL).size();
    for (auto _ : state) {
        state.PauseTiming();
        auto resolver = std::make_unique<FeedEpisodeResolver>(shows);
        state.ResumeTiming();
        benchmark::DoNotOptimize(resolver->resolve(reference));
        state.PauseTiming();
        resolver.reset();
        state.ResumeTiming();
    }
    state.counters["episodes"] = 10000;
    state.counters["spellings"] = static_cast<double>(spellings);
    state.counters["episodes_per_s"] =
        benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EpisodeMaps10000)->Unit(benchmark::kMillisecond);

void BM_FloorSHA256OfTheEpisodeSpellings(benchmark::State& state) {
    std::vector<std::string> texts;
    for (const auto& show : library(100, 100))
        for (const auto& episode : show.episodes)
            for (std::string& text : URLSpelling::variants(*episode.enclosureURL)) texts.push_back(std::move(text));
    for (auto _ : state)
        for (const std::string& text : texts)
            benchmark::DoNotOptimize(VeltraneKernel::SHA256::hash(VeltraneKernel::bytesOf(text)));
    state.counters["spellings"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_FloorSHA256OfTheEpisodeSpellings)->Unit(benchmark::kMillisecond);

// A resolve once the maps exist: a map lookup per candidate show.
void BM_ResolveWithBuiltMaps(benchmark::State& state) {
    FeedEpisodeResolver resolver(library(100, 100));
    const std::string reference =
        "no-such-show." + VeltraneKernel::StableID::digest("https://cdn.example.com/show-7/episode-42.mp3");
    resolver.resolve(reference);
    for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(reference));
}
BENCHMARK(BM_ResolveWithBuiltMaps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
