#pragma once
// An edit of the play queue as a short list of changes: episodes added (and where), removed, and
// moved. The episodes that kept their relative order form the backbone; only the others count as
// moved, so the moves are as few as possible.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace VeltraneModels::QueueEditDiff {

// Positions are 1-based places in the whole queue: `position` and `to` in the after-list, `from` in
// the before-list.
struct Change {
    enum class Kind { added, removed, moved };

    Kind kind;
    std::string episodeID;
    std::int64_t position = 0;  // added
    std::int64_t from = 0;      // moved
    std::int64_t to = 0;        // moved

    static Change added(std::string episodeID, std::int64_t position) {
        return {Kind::added, std::move(episodeID), position, 0, 0};
    }
    static Change removed(std::string episodeID) { return {Kind::removed, std::move(episodeID), 0, 0, 0}; }
    static Change moved(std::string episodeID, std::int64_t from, std::int64_t to) {
        return {Kind::moved, std::move(episodeID), 0, from, to};
    }

    bool operator==(const Change&) const = default;
};

struct Diff {
    std::vector<Change> changes;  // the first `limit` changes
    std::int64_t total = 0;       // all changes found

    bool operator==(const Diff&) const = default;
};

// Additions in after-order, then removals in before-order, then moves in after-order. A list that
// names an id twice counts it at its first place; a limit below 0 acts as 0.
Diff diff(std::span<const std::string> before, std::span<const std::string> after, std::int64_t limit);

// The indices, ascending, of one longest strictly increasing subsequence: the one the patience method
// ends at its last tail, which favours later elements ([1, 0] gives {1}).
std::vector<std::size_t> longestIncreasing(std::span<const std::int64_t> values);

}  // namespace VeltraneModels::QueueEditDiff
