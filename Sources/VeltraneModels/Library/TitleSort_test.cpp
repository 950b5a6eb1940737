/*
 * Feeds literal titles through key, compare and isOrderedBefore and checks the answers against
 * tables of expected results. The first test settles which part of a title is left for sorting;
 * the second checks that comparing those parts gives the same order under three locale names, then
 * sorts whole titles with it. The last test compares on eight threads at once and gathers the
 * failures in a vector that is read after the joins.
 */
#include "VeltraneModels/Library/TitleSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace VeltraneModels {
namespace {

// At most one article goes, and only when text remains behind it: "A The B" keeps "The B", while
// "The" stays whole.
TEST(TitleSort, Keys) {
    struct Case {
        const char* title;
        const char* key;
    } cases[] = {
        {"The Daily", "Daily"},
        {"  the daily \n", "daily"},
        {"THE Daily", "Daily"},
        {"The", "The"},
        {"The   ", "The"},
        {"The \t ", "The"},
        {"A  Word", "Word"},
        {"A\tWord", "A\tWord"},  // an article's blank is a space
        {"An Hour", "Hour"},
        {"Another", "Another"},
        {"An", "An"},
        {"Anecdotes", "Anecdotes"},
        {"A The B", "The B"},
        {"The A B", "A B"},
        {"Theater", "Theater"},
        {"The \u0301Edge", "The \u0301Edge"},  // the mark joins the blank: no article
        {"The \u00A0News", "News"},
        {"Édition", "Édition"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TitleSort::key(c.title), c.key) << c.title;
    EXPECT_EQ(TitleSort::articles, (std::array<std::string_view, 3>{"the ", "a ", "an "}));
}

TEST(TitleSort, CompareInLocales) {
    using std::weak_ordering;
    struct Case {
        const char* a;
        const char* b;
        weak_ordering order;
    } cases[] = {
        {"Episode 9", "Episode 10", weak_ordering::less},
        {"Episode 10", "Episode 9", weak_ordering::greater},
        {"Episode 010", "Episode 10", weak_ordering::equivalent},
        {"The Daily", "Daily", weak_ordering::equivalent},
        {"The Daily", "Crime Junkie", weak_ordering::greater},
        {"The Daily", "Extra", weak_ordering::less},
        {"Édition", "edition", weak_ordering::equivalent},
        {"ÉDITION", "Edition", weak_ordering::equivalent},
        {"apple", "Banana", weak_ordering::less},
    };
    // "en_US" repeats "en-US" with an underscore, so both ways of writing a locale must give the
    // same order.
    for (const char* locale : {"en-US", "fr-FR", "en_US"}) {
        for (const Case& c : cases) {
            EXPECT_EQ(TitleSort::compare(c.a, c.b, locale), c.order) << c.a << " / " << c.b << " / " << locale;
            EXPECT_EQ(TitleSort::isOrderedBefore(c.a, c.b, locale), c.order == weak_ordering::less) << c.a;
        }
    }
    std::vector<std::string> titles{"Episode 10", "The Episode 2", "episode 1", "An Episode 9"};
    // The titles themselves are moved, not their keys: "The Episode 2" sorts as "Episode 2" and
    // lands between 1 and 9.
    std::sort(titles.begin(), titles.end(),
              [](const std::string& a, const std::string& b) { return TitleSort::isOrderedBefore(a, b, "en-US"); });
    EXPECT_EQ(titles, (std::vector<std::string>{"episode 1", "The Episode 2", "An Episode 9", "Episode 10"}));
}

TEST(TitleSort, CollatorsFromManyThreads) {
    // One counter for each thread, so the threads write to separate elements and need no lock.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            const char* locale = t % 2 ? "fr-FR" : "de-DE";
            for (int i = 0; i < 200; ++i) {
                // Steps such as 9 to 10 and 99 to 100 hold only with numeric collation, and the
                // differing first letter must not count.
                const std::string a = "Episode " + std::to_string(i), b = "episode " + std::to_string(i + 1);
                if (!TitleSort::isOrderedBefore(a, b, locale) || TitleSort::compare(a, a, locale) != 0) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace VeltraneModels
