#include "VeltraneModels/Activity/QueueEditDiff.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace VeltraneModels::QueueEditDiff {

namespace {

// Each id's first place in the list, and the ids in the order of those places.
struct Places {
    std::unordered_map<std::string_view, std::size_t> first;
    std::vector<std::string_view> ids;

    explicit Places(std::span<const std::string> list) {
        first.reserve(list.size());
        ids.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            if (first.try_emplace(list[i], i).second) ids.push_back(list[i]);
    }
    bool contains(std::string_view id) const { return first.contains(id); }
    std::int64_t place(std::string_view id) const { return static_cast<std::int64_t>(first.at(id)) + 1; }
};

}  // namespace

std::vector<std::size_t> longestIncreasing(std::span<const std::int64_t> values) {
    if (values.empty()) return {};
    std::vector<std::size_t> tails;
    std::vector<std::ptrdiff_t> previous(values.size(), -1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t v = values[i];
        auto at = std::lower_bound(tails.begin(), tails.end(), v,
                                   [&](std::size_t tail, std::int64_t value) { return values[tail] < value; });
        const std::size_t p = static_cast<std::size_t>(at - tails.begin());
        if (p > 0) previous[i] = static_cast<std::ptrdiff_t>(tails[p - 1]);
        if (p == tails.size()) {
            tails.push_back(i);
        } else {
            tails[p] = i;
        }
    }
    std::vector<std::size_t> out;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tails.back()); i != -1; i = previous[i])
        out.push_back(static_cast<std::size_t>(i));
    std::reverse(out.begin(), out.end());
    return out;
}

Diff diff(std::span<const std::string> before, std::span<const std::string> after, std::int64_t limit) {
    const Places was(before), is(after);
    std::vector<Change> changes;
    for (std::string_view id : is.ids)
        if (!was.contains(id)) changes.push_back(Change::added(std::string(id), is.place(id)));
    for (std::string_view id : was.ids)
        if (!is.contains(id)) changes.push_back(Change::removed(std::string(id)));

    // The ids in both lists, in each list's order, and the before-order index of each in after-order.
    std::unordered_map<std::string_view, std::int64_t> keptIndex;
    for (std::string_view id : was.ids)
        if (is.contains(id)) keptIndex.emplace(id, static_cast<std::int64_t>(keptIndex.size()));
    std::vector<std::string_view> keptAfter;
    std::vector<std::int64_t> sequence;
    for (std::string_view id : is.ids) {
        if (auto found = keptIndex.find(id); found != keptIndex.end()) {
            keptAfter.push_back(id);
            sequence.push_back(found->second);
        }
    }
    const bool sameOrder = std::is_sorted(sequence.begin(), sequence.end());
    if (!sameOrder) {
        std::vector<bool> backbone(sequence.size(), false);
        for (std::size_t j : longestIncreasing(sequence)) backbone[j] = true;
        for (std::size_t j = 0; j < keptAfter.size(); ++j)
            if (!backbone[j])
                changes.push_back(
                    Change::moved(std::string(keptAfter[j]), was.place(keptAfter[j]), is.place(keptAfter[j])));
    }

    Diff out;
    out.total = static_cast<std::int64_t>(changes.size());
    const std::size_t keep = std::min(changes.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
    changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(keep), changes.end());
    out.changes = std::move(changes);
    return out;
}

}  // namespace VeltraneModels::QueueEditDiff
