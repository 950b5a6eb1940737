#pragma once
// A show's episodes in groups: by season when the show has seasons (stated, or read from at least
// two titles), otherwise by publication year, with one group for what fits neither; and the numbers
// shown next to the groups. The calendar is passed in; group titles are fixed English texts. Pure;
// safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

namespace SeasonGrouping {

struct Item {
    std::string id;
    std::string title;  // searched for a season number
    std::optional<VeltraneKernel::Date> pubDate{};
    std::optional<std::int64_t> season{};  // as stated for the episode

    bool operator==(const Item&) const = default;
};

struct Group {
    // season(number), year(number) or undated.
    class Kind {
    public:
        enum class Tag { season, year, undated };

        static Kind season(std::int64_t number) { return Kind(Tag::season, number); }
        static Kind year(std::int64_t number) { return Kind(Tag::year, number); }
        static Kind undated() { return Kind(Tag::undated, 0); }

        Tag tag() const { return tag_; }
        // The season or the year; nullopt for undated.
        std::optional<std::int64_t> number() const {
            return tag_ == Tag::undated ? std::nullopt : std::optional(number_);
        }

        bool operator==(const Kind&) const = default;

    private:
        Kind(Tag tag, std::int64_t number) : tag_(tag), number_(number) {}
        Tag tag_;
        std::int64_t number_;
    };

    std::string id;     // "s3", "y2024" or "undated": the group's identity
    std::string title;  // "Season 3", "2024" or "Other episodes"
    Kind kind;
    std::vector<std::string> itemIDs;              // in input order
    std::optional<VeltraneKernel::Date> newest{};  // latest pubDate of the items

    std::size_t count() const { return itemIDs.size(); }

    bool operator==(const Group&) const = default;
};

// The season a title names: the first of "S01E05"-like, "Season 3", "Series 2" and "2x05"-like
// matches (letter case ignored) that yields a number in 1 to 99, from its first number or else from
// all its digits joined ("S00E05" gives 5).
std::optional<std::int64_t> season(std::string_view inTitle);

// An item states a season, or the titles of at least two items yield one.
bool hasSeasons(const std::vector<Item>& items);

// Season groups (highest first) or year groups (newest first), then the undated group. An item's
// stated season wins over its title's and is used without a range check.
std::vector<Group> groups(const std::vector<Item>& items, const VeltraneKernel::Calendar& calendar,
                          std::optional<bool> hasSeasonsOverride = std::nullopt);

}  // namespace SeasonGrouping

struct SeasonGroupingSummary {
    struct Episode {
        std::string id;
        std::optional<VeltraneKernel::Date> publishedAt{};
        bool isPlayed = false;

        bool operator==(const Episode&) const = default;
    };

    // The dated episodes' years lie two or more apart.
    bool spansMultipleYears = false;
    // Unplayed items per group identifier; a group without one has no entry.
    std::map<std::string, std::size_t, std::less<>> unplayedByGroup{};

    static SeasonGroupingSummary empty() { return {}; }

    // Items with no episode in the list count as unplayed; a later group with the same identifier
    // replaces an earlier one's count.
    static SeasonGroupingSummary make(const std::vector<SeasonGrouping::Group>& groups,
                                      const std::vector<Episode>& episodes, const VeltraneKernel::Calendar& calendar);
    // A copy with the counts made again and spansMultipleYears kept.
    SeasonGroupingSummary updatingUnplayed(const std::vector<SeasonGrouping::Group>& groups,
                                           const std::vector<Episode>& episodes) const;
    // 0 for a group without an entry.
    std::size_t unplayed(std::string_view in) const;

    bool operator==(const SeasonGroupingSummary&) const = default;
};

}  // namespace VeltraneModels
