/*
 * Turns two versions of a queue into added, removed and moved entries. Both lists are first
 * reduced to the first place of each id; the ids found in both then get ranks from their order
 * before the edit. Reading those ranks in the new order gives a sequence whose longest increasing
 * part is taken as unmoved, and the remaining kept ids become moves. The limit shortens the result
 * only after the full count is taken.
 */
#include "VeltraneModels/Activity/QueueEditDiff.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace VeltraneModels::QueueEditDiff {

namespace {

// Each id's first place in the list, and the ids with those places in list order.
struct Places {
    struct Place {
        // A view into the caller's list, as are the keys of `first`, so the strings must outlive
        // this object.
        std::string_view id;
        std::size_t index;
    };
    std::unordered_map<std::string_view, std::size_t> first;
    std::vector<Place> ids;

    explicit Places(std::span<const std::string> list) {
        first.reserve(list.size());
        ids.reserve(list.size());
        // try_emplace leaves an existing entry alone, so a repeat changes neither container: ["a",
        // "b", "a"] gives a at 0 and b at 1.
        for (std::size_t i = 0; i < list.size(); ++i)
            if (first.try_emplace(list[i], i).second) ids.push_back({list[i], i});
    }
};

}  // namespace

std::vector<std::size_t> longestIncreasing(std::span<const std::int64_t> values) {
    if (values.empty()) return {};
    // tails[p] is the index of the smallest value seen so far that ends an increasing run of p + 1
    // elements, so the values behind `tails` ascend and can be searched by halving.
    std::vector<std::size_t> tails;
    std::vector<std::ptrdiff_t> previous(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t v = values[i];
        // Finds the first tail not less than v. An equal tail is replaced rather than extended,
        // which keeps the runs strict and prefers the later element: [2, 2, 2] ends with index 2.
        auto at = std::lower_bound(tails.begin(), tails.end(), v,
                                   [&](std::size_t tail, std::int64_t value) { return values[tail] < value; });
        const std::size_t p = static_cast<std::size_t>(at - tails.begin());
        // The link is stored now because later elements may replace tails[p - 1]. For [2, 0, 3, 1]
        // the last element links to index 1, and the result is {1, 3}.
        if (p > 0) previous[i] = static_cast<std::ptrdiff_t>(tails[p - 1]);
        if (p == tails.size()) {
            tails.push_back(i);
        } else {
            tails[p] = i;
        }
    }
    std::vector<std::size_t> out;
    // `tails` has an entry here because empty input returned earlier. The links run from the end
    // of the run to its start, hence the reversal below.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tails.back()); i != -1; i = previous[i])
        out.push_back(static_cast<std::size_t>(i));
    std::reverse(out.begin(), out.end());
    return out;
}

Diff diff(std::span<const std::string> before, std::span<const std::string> after, std::int64_t limit) {
    const Places was(before), is(after);
    std::vector<Change> changes, removals;

    // The 0-based rank of each kept id among the kept ids of `before`, by its place there.
    std::vector<std::int64_t> keptRank(before.size(), -1);
    std::int64_t kept = 0;
    for (const auto& [id, index] : was.ids) {
        if (is.first.contains(id)) {
            keptRank[index] = kept++;
        } else {
            // Held apart because removals are found before additions but reported after them.
            removals.push_back(Change::removed(std::string(id)));
        }
    }
    // The kept ids in after-order with their places, and their ranks in before-order.
    struct Kept {
        std::string_view id;
        std::size_t from, to;
    };
    std::vector<Kept> keptAfter;
    std::vector<std::int64_t> sequence;
    keptAfter.reserve(static_cast<std::size_t>(kept));
    sequence.reserve(static_cast<std::size_t>(kept));
    for (const auto& [id, index] : is.ids) {
        auto found = was.first.find(id);
        if (found == was.first.end()) {
            changes.push_back(Change::added(std::string(id), static_cast<std::int64_t>(index) + 1));
        } else {
            keptAfter.push_back({id, found->second, index});
            sequence.push_back(keptRank[found->second]);
        }
    }
    changes.insert(changes.end(), std::make_move_iterator(removals.begin()), std::make_move_iterator(removals.end()));

    // Ranks are distinct, so a sorted sequence means no kept id changed its relative order and
    // there are no moves to look for.
    if (!std::is_sorted(sequence.begin(), sequence.end())) {
        std::vector<bool> backbone(sequence.size(), false);
        for (std::size_t j : longestIncreasing(sequence)) backbone[j] = true;
        // From a b c d to d a b c the sequence is 3 0 1 2; the backbone covers a, b and c, so d
        // alone moves, from 4 to 1.
        for (std::size_t j = 0; j < keptAfter.size(); ++j)
            if (!backbone[j])
                changes.push_back(Change::moved(std::string(keptAfter[j].id),
                                                static_cast<std::int64_t>(keptAfter[j].from) + 1,
                                                static_cast<std::int64_t>(keptAfter[j].to) + 1));
    }

    Diff out;
    out.total = static_cast<std::int64_t>(changes.size());
    // Raise a negative limit to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number and keep the whole list.
    const std::size_t keep = std::min(changes.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(keep), changes.end());
    out.changes = std::move(changes);
    return out;
}

}  // namespace VeltraneModels::QueueEditDiff
