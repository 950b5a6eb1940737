// Library list text: sorting 10,000 show titles with TitleSort (en-US), and next to it the floor it
// cannot beat, the same collator (primary strength, numeric) over keys made in advance
// ("floor_" figures); the season read out of 10,000 episode titles; a search over 10,000 titles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "VeltraneModels/Library/LibrarySearch.h"
#include "VeltraneModels/Library/SeasonGrouping.h"
#include "VeltraneModels/Library/TitleSort.h"

namespace {

namespace TitleSort = VeltraneModels::TitleSort;

// Titles as libraries hold them: some with articles, accents and numbers.
std::vector<std::string> titles(std::size_t count) {
    // The loop below picks with % 8 and % 9, the lengths of these two arrays; changing a list
    // means changing its modulus. Three of the eight heads are empty, so about three titles in
    // eight start directly with a word.
    const char* heads[] = {"The ", "A ", "An ", "", "", "Édition ", "Le ", ""};
    const char* words[] = {"Daily", "Morning", "Crime", "História", "Science", "Über", "News", "Tech", "Café"};
    // The fixed seed gives every benchmark here the same titles, so the sort and its floor work on
    // matching data.
    std::mt19937 random(42);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string title = heads[random() % 8];
        title += words[random() % 9];
        title += ' ';
        title += words[random() % 9];
        title += " Episode ";
        title += std::to_string(random() % 500);
        out.push_back(std::move(title));
    }
    return out;
}

void BM_TitleSortSort10k(benchmark::State& state) {
    const std::vector<std::string> source = titles(10000);
    for (auto _ : state) {
        // Sorting happens in place, so each pass needs a fresh copy; otherwise later passes would
        // sort titles already in order. The floor makes a similar copy inside its loop.
        std::vector<std::string> sorted = source;
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return TitleSort::isOrderedBefore(a, b, "en-US"); });
        benchmark::DoNotOptimize(sorted.data());
    }
    state.counters["titles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * source.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TitleSortSort10k)->Unit(benchmark::kMillisecond);

void BM_FloorCollatorSortOfKeys10k(benchmark::State& state) {
    std::vector<std::string> keys;
    // Keys are made before timing starts, so the loop pays for the collator's comparisons and the
    // copying and moving of strings, but not for deriving keys.
    for (const std::string& title : titles(10000)) keys.push_back(TitleSort::key(title));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale("en", "US"), status));
    // At primary strength case and accents do not count, so "Café" and "cafe" compare equal.
    // Numeric collation below reads digit runs as numbers and puts "Episode 9" before "Episode
    // 10".
    collator->setStrength(icu::Collator::PRIMARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    for (auto _ : state) {
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
            // ICU calls do nothing when handed a status that already holds a failure, so each
            // comparison starts with a fresh one.
            UErrorCode s = U_ZERO_ERROR;
            return collator->compareUTF8(a, b, s) == UCOL_LESS;
        });
        benchmark::DoNotOptimize(sorted.data());
    }
    state.counters["titles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * keys.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FloorCollatorSortOfKeys10k)->Unit(benchmark::kMillisecond);

void BM_SeasonInTitles10k(benchmark::State& state) {
    std::vector<std::string> source = titles(10000);
    // Tags every third title, 3,334 of 10,000. As i is a multiple of 3, i % 9 is only 0, 3 or 6,
    // so the tags are S01E12, S04E12 and S07E12. The other titles exercise the path without a
    // season tag.
    for (std::size_t i = 0; i < source.size(); i += 3) source[i] += " S0" + std::to_string(i % 9 + 1) + "E12";
    for (auto _ : state)
        for (const std::string& title : source) benchmark::DoNotOptimize(VeltraneModels::SeasonGrouping::season(title));
    state.counters["titles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * source.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SeasonInTitles10k)->Unit(benchmark::kMillisecond);

// The query has two words, one accented, and both occur in the word list with other capitals.
// "Jane" appears in no generated title.
void BM_LibrarySearch10k(benchmark::State& state) {
    const std::vector<std::string> source = titles(10000);
    for (auto _ : state)
        for (const std::string& title : source)
            benchmark::DoNotOptimize(VeltraneModels::LibrarySearch::matches("café news", title, "Jane", "en-US"));
    state.counters["titles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * source.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibrarySearch10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
