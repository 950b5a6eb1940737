/*
 * Tests how seasons are read from titles, how items fall into groups and what the summary counts.
 * Single titles come first, because the grouping tests use titles as their source of seasons. The
 * expected groups are written out in full, so identifier, title, kind, item order and newest date
 * are compared together. Dates are made in UTC, except for one case that groups by another time
 * zone.
 */
#include "VeltraneModels/Library/SeasonGrouping.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace VeltraneModels {
namespace {

using SeasonGrouping::Group;
using SeasonGrouping::Item;
using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::TimeZone;
using Tag = Group::Kind::Tag;

const Calendar utc{TimeZone::utc()};

// Dereferences the calendar's answer at once, so it must be given dates that exist.
Date day(int year, int month, int d) { return *utc.date(year, month, d); }

TEST(SeasonGrouping, SeasonsInTitles) {
    // Some rows need both readings of a match. "S00E05" has 0 as its first number, out of range,
    // and the joined digits 0005 give 5; "S0E0" gives 0 both ways and so nothing. "Season 100"
    // does not match at all, since a word boundary must follow at most two digits.
    struct Case {
        const char* title;
        std::optional<std::int64_t> season;
    } cases[] = {
        {"Show S01E05", 1},
        {"Season 12 finale", 12},
        {"Series 2 Episode 4", 2},
        {"3x07 Pilot", 3},
        {"SEASON 4", 4},
        {"S00E05", 5},
        {"S0E0", std::nullopt},
        {"Season 100", std::nullopt},
        {"Episode 5", std::nullopt},
        {"Season one", std::nullopt},
        {"Season 0", std::nullopt},
        {"s1 e5 recap", 1},
        {"S2x7", 2},
        {"s 3 e 12", 3},
        {"Best of S1E100", 1},
        {"S01E1234", std::nullopt},  // three episode digits at most before a word boundary
        {"Season 0 then 2x05", 2},   // pattern 2 yields nothing, pattern 4 goes on
        {"S00E00 then Season 7", 7},
        {"Season\t\n9", 9},
        {"Season 5\u0301", std::nullopt},  // a mark is a word character: no boundary after the 5
        {"Season \u0663", std::nullopt},   // a digit of another script is a number but no ASCII digit
        {"Staffel 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SeasonGrouping::season(c.title), c.season) << c.title;
}

TEST(SeasonGrouping, SeasonsFromManyThreads) {
    // Matching and failing titles alternate, so a result carried over from the previous title
    // through a thread's reused matchers would show up as a wrong answer.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> titles{
        {"Show S01E05", 1}, {"S00E05", 5}, {"Season 100", std::nullopt}, {"3x07 Pilot", 3}, {"Plain", std::nullopt}};
    // One counter per thread, sized beforehand: the threads write to different elements, so no
    // lock is needed. Failures are counted here and checked once, after the threads have ended.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The repetition makes the threads overlap, both in the first use of the shared
            // patterns and in the searches after it: 8 threads with 300 rounds of 5 titles make
            // 12000 calls.
            for (int i = 0; i < 300; ++i)
                for (const auto& [title, expected] : titles)
                    if (SeasonGrouping::season(title) != expected) ++wrong[t];
        });
    // Joining must come before wrong is read, and before the thread objects are destroyed, as
    // destroying a joinable thread ends the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(SeasonGrouping, HasSeasons) {
    // Two titles are enough even when they name the same season, one is not, and a single stated
    // season decides alone, even with the value 0. "Episode 1" holds a digit but fits no pattern.
    struct Case {
        const char* name;
        std::vector<Item> items;
        bool hasSeasons;
    } cases[] = {
        {"one titled", {{"1", "S01E01"}, {"2", "Bonus"}}, false},
        {"two titled, same season", {{"1", "S01E01"}, {"2", "S01E02"}}, true},
        {"one explicit", {{"1", "Bonus", std::nullopt, 0}}, true},
        {"none", {{"1", "Episode 1"}}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(SeasonGrouping::hasSeasons(c.items), c.hasSeasons) << c.name;
}

TEST(SeasonGrouping, SeasonGroupsHighestFirstThenUndated) {
    // The two season 1 items stand apart in the input, to show that they meet in one group in
    // input order. The bonus item has the latest date of all and must still end up last, since
    // dates do not place items in seasons mode.
    const std::vector<Item> items{
        {"e1", "Pilot", day(2020, 1, 1), 1},   {"e3", "Finale", day(2022, 1, 1), 3},
        {"e2", "Middle", day(2021, 1, 1), 2},  {"bonus", "Bonus", day(2023, 5, 5)},
        {"e1b", "Second", day(2020, 6, 1), 1},
    };
    const auto groups = SeasonGrouping::groups(items, utc);
    ASSERT_EQ(groups.size(), 4u);
    std::vector<std::string> ids;
    for (const Group& g : groups) ids.push_back(g.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s3", "s2", "s1", "undated"}));
    // The newest date comes from e1b, the later of the group's two items.
    EXPECT_EQ(groups[2], (Group{"s1", "Season 1", Group::Kind::season(1), {"e1", "e1b"}, day(2020, 6, 1)}));
    EXPECT_EQ(groups[2].count(), 2u);
    EXPECT_EQ(groups[3], (Group{"undated", "Other episodes", Group::Kind::undated(), {"bonus"}, day(2023, 5, 5)}));

    // An explicit season wins over the title's and has no range check.
    const auto stated =
        SeasonGrouping::groups({{"x", "S05E01", std::nullopt, 0}, {"y", "S05E02", std::nullopt, -2}}, utc);
    ASSERT_EQ(stated.size(), 2u);
    // The title alone would give season 5; the stated 0 replaces it. With no dates in the input,
    // newest stays empty.
    EXPECT_EQ(stated[0], (Group{"s0", "Season 0", Group::Kind::season(0), {"x"}}));
    // Sorting is by number, so 0 comes before -2, and the minus sign goes into both the identifier
    // and the title.
    EXPECT_EQ(stated[1], (Group{"s-2", "Season -2", Group::Kind::season(-2), {"y"}}));
    EXPECT_EQ(stated[1].kind.number(), -2);
}

TEST(SeasonGrouping, YearGroupsNewestFirstThenUndated) {
    const std::vector<Item> items{
        {"a", "One", day(2022, 3, 1)},    {"b", "Two", day(2024, 1, 1)},  {"c", "Three"},
        {"d", "Four", day(2024, 12, 31)}, {"e", "Five", day(2022, 1, 1)},
    };
    const auto groups = SeasonGrouping::groups(items, utc);
    ASSERT_EQ(groups.size(), 3u);
    // The first and the last day of 2024 share a group, whose newest date is that of the later
    // item.
    EXPECT_EQ(groups[0], (Group{"y2024", "2024", Group::Kind::year(2024), {"b", "d"}, day(2024, 12, 31)}));
    // Here the newest item comes first, so the earlier date of "e" must not replace it.
    EXPECT_EQ(groups[1], (Group{"y2022", "2022", Group::Kind::year(2022), {"a", "e"}, day(2022, 3, 1)}));
    EXPECT_EQ(groups[2], (Group{"undated", "Other episodes", Group::Kind::undated(), {"c"}}));
    EXPECT_EQ(groups[2].kind.number(), std::nullopt);

    // Years follow the calendar's time zone.
    const Calendar tokyo{*TimeZone::named("Asia/Tokyo")};
    // Twenty hours after midnight UTC on 31 December it is 05:00 on 1 January in Tokyo, nine hours
    // ahead, so the item belongs to 2024 and not to 2023.
    const auto shifted = SeasonGrouping::groups({{"n", "New Year", day(2023, 12, 31) + 20 * 3600}}, tokyo);
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted[0].id, "y2024");
}

TEST(SeasonGrouping, Overrides) {
    // Both titles name a season, so without the override this list would be grouped as s2 and s1.
    const std::vector<Item> seasoned{{"a", "S01E01", day(2021, 1, 1)}, {"b", "S02E01", day(2022, 1, 1)}};
    const auto byYear = SeasonGrouping::groups(seasoned, utc, false);
    ASSERT_EQ(byYear.size(), 2u);
    EXPECT_EQ(byYear[0].kind, Group::Kind::year(2022));

    const std::vector<Item> plain{{"a", "One", day(2021, 1, 1)}, {"b", "Two"}};
    const auto forced = SeasonGrouping::groups(plain, utc, true);
    // No title names a season, so both items share the undated group; the date of the first still
    // sets newest.
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0], (Group{"undated", "Other episodes", Group::Kind::undated(), {"a", "b"}, day(2021, 1, 1)}));
    // No items means no groups, not an empty undated group.
    EXPECT_TRUE(SeasonGrouping::groups({}, utc).empty());
    EXPECT_TRUE(SeasonGrouping::groups({}, utc, true).empty());
}

TEST(SeasonGroupingSummary, YearsAndUnplayedCounts) {
    using Episode = SeasonGroupingSummary::Episode;
    struct Case {
        const char* name;
        std::vector<Episode> episodes;
        bool spans;
    } spans[] = {
        {"adjacent years", {{"a", day(2023, 1, 1)}, {"b", day(2024, 12, 31)}}, false},
        {"two years apart", {{"a", day(2022, 12, 31)}, {"b", day(2024, 1, 1)}, {"c"}}, true},
        {"no dates", {{"a"}, {"b"}}, false},
        {"empty", {}, false},
    };
    // Calendar years count, not elapsed time: 1 January 2023 to 31 December 2024 is nearly two
    // years and does not span, while 31 December 2022 to 1 January 2024 is 366 days and does.
    for (const Case& c : spans)
        EXPECT_EQ(SeasonGroupingSummary::make({}, c.episodes, utc).spansMultipleYears, c.spans) << c.name;

    const std::vector<Group> groups{
        {"s2", "Season 2", Group::Kind::season(2), {"a", "b", "ghost"}},
        {"s1", "Season 1", Group::Kind::season(1), {"c"}},
    };
    std::vector<Episode> episodes{{"a", day(2022, 1, 1), true}, {"b", day(2024, 1, 1)}, {"c", std::nullopt, true}};
    const SeasonGroupingSummary summary = SeasonGroupingSummary::make(groups, episodes, utc);
    EXPECT_TRUE(summary.spansMultipleYears);
    // In s2 "a" is played, "b" is not and "ghost" has no episode, which makes 2. In s1 the one
    // item is played, so the group has no entry.
    EXPECT_EQ(summary.unplayedByGroup, (std::map<std::string, std::size_t, std::less<>>{{"s2", 2}}));
    EXPECT_EQ(summary.unplayed("s2"), 2u);
    EXPECT_EQ(summary.unplayed("s1"), 0u);
    EXPECT_EQ(summary.unplayed("nowhere"), 0u);

    episodes[1].isPlayed = true;
    const SeasonGroupingSummary updated = summary.updatingUnplayed(groups, episodes);
    // With "b" played as well, "ghost" alone is left.
    EXPECT_EQ(updated.unplayed("s2"), 1u);
    EXPECT_TRUE(updated.spansMultipleYears);
    // The flag comes from the summary that is updated, not from the episodes: it stays false here
    // although they lie in 2022 and 2024.
    EXPECT_FALSE(SeasonGroupingSummary::empty().updatingUnplayed(groups, episodes).spansMultipleYears);

    // A later group with the same identifier replaces the earlier count.
    const std::vector<Group> twice{{"u", "Other episodes", Group::Kind::undated(), {"x", "y"}},
                                   {"u", "Other episodes", Group::Kind::undated(), {"z"}}};
    // The first group would count 2 and the second 1; the result is 1, not the sum 3.
    EXPECT_EQ(SeasonGroupingSummary::make(twice, {}, utc).unplayed("u"), 1u);
    EXPECT_EQ(SeasonGroupingSummary::empty(), (SeasonGroupingSummary{false, {}}));
}

}  // namespace
}  // namespace VeltraneModels
