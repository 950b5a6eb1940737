/*
 * Tests the recency-ordered cache mainly through keysOldestFirst, which exposes the linked order,
 * and slotCount, which exposes slot reuse. Small cases cover each operation and the empty and
 * single-entry states. The last test runs a long pseudo-random sequence against a plain vector
 * that models the same order.
 */
#include "VeltraneKernel/Core/LRUCache.h"

#include <gtest/gtest.h>

#include <string>

using VeltraneKernel::LRUCache;
using Keys = std::vector<std::string>;

namespace {
// Returns a cache ordered b, c, a: the inserts give a, b, c, and the get moves a to the newest
// end.
LRUCache<std::string, int> abcThenGetA() {
    LRUCache<std::string, int> c;
    c.set("a", 1);
    c.set("b", 2);
    c.set("c", 3);
    EXPECT_EQ(c.get("a"), 1);
    return c;
}
}  // namespace

TEST(LRUCache, EmptyCache) {
    LRUCache<std::string, int> c;
    EXPECT_EQ(c.get("a"), std::nullopt);
    EXPECT_EQ(c.peek("a"), std::nullopt);
    EXPECT_EQ(c.remove("a"), std::nullopt);
    EXPECT_EQ(c.removeOldest(), std::nullopt);
    EXPECT_TRUE(c.keysOldestFirst().empty());
    EXPECT_EQ(c.count(), 0u);
    EXPECT_TRUE(c.isEmpty());
}

TEST(LRUCache, GetReordersPeekAndContainsDoNot) {
    auto c = abcThenGetA();
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"b", "c", "a"}));
    EXPECT_EQ(c.peek("b"), 2);
    EXPECT_TRUE(c.contains("c"));
    EXPECT_FALSE(c.contains("z"));
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"b", "c", "a"}));
    EXPECT_EQ(c.removeOldest(), (std::pair<std::string, int>{"b", 2}));
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"c", "a"}));
}

TEST(LRUCache, SetOfAnExistingKeyReplacesAndRefreshes) {
    auto c = abcThenGetA();
    EXPECT_EQ(c.set("b", 20), 2);
    EXPECT_EQ(c.count(), 3u);
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"c", "a", "b"}));
    EXPECT_EQ(c.peek("b"), 20);
    // The entry is already at the tail, so the move returns early, but the value must still be
    // replaced.
    EXPECT_EQ(c.set("b", 21), 20);  // already the newest
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"c", "a", "b"}));
}

TEST(LRUCache, FreedSlotsAreReused) {
    LRUCache<std::string, int> c;
    c.set("a", 1);
    c.set("b", 2);
    c.set("c", 3);
    // Removing the middle entry links a to c and frees slot 1. The next set takes that slot, so
    // the array stays at three slots while d is still the newest.
    EXPECT_EQ(c.remove("b"), 2);
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"a", "c"}));
    c.set("d", 4);
    EXPECT_EQ(c.slotCount(), 3u);
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"a", "c", "d"}));
    EXPECT_EQ(c.get("a"), 1);
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"c", "d", "a"}));
}

TEST(LRUCache, RemovingTheOnlyEntryResetsTheList) {
    LRUCache<std::string, int> c;
    c.set("a", 1);
    // Head and tail must both return to -1, or the next set would link to a freed slot.
    EXPECT_EQ(c.remove("a"), 1);
    EXPECT_TRUE(c.isEmpty());
    c.set("b", 2);
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"b"}));
    EXPECT_EQ(c.removeOldest(), (std::pair<std::string, int>{"b", 2}));
    EXPECT_EQ(c.removeOldest(), std::nullopt);
}

TEST(LRUCache, OwnerBoundsTheCount) {
    LRUCache<std::string, int> c;
    const std::size_t capacity = 2;
    for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
        // The limit is applied after each insert: adding c makes the count 3, so a is removed.
        c.set(k, v);
        while (c.count() > capacity && !c.isEmpty()) c.removeOldest();
    }
    EXPECT_EQ(c.keysOldestFirst(), (Keys{"b", "c"}));
}

TEST(LRUCache, RemoveAllLeavesANewCache) {
    for (bool keep : {false, true}) {
        auto c = abcThenGetA();
        c.removeAll(keep);
        EXPECT_TRUE(c.isEmpty());
        // Both modes empty the slot array; keeping capacity affects only reserved memory, which
        // slotCount does not show.
        EXPECT_EQ(c.slotCount(), 0u);
        EXPECT_EQ(c.get("a"), std::nullopt);
        c.set("x", 9);
        c.set("y", 8);
        EXPECT_EQ(c.keysOldestFirst(), (Keys{"x", "y"}));
        EXPECT_EQ(c.removeOldest(), (std::pair<std::string, int>{"x", 9}));
    }
}

TEST(LRUCache, ManyOperationsKeepTheListConsistent) {
    LRUCache<int, int> c;
    std::vector<int> order;  // reference model, oldest first
    // Erasing an absent key does nothing, so this serves new keys as well as existing ones.
    auto touch = [&](int k) {
        std::erase(order, k);
        order.push_back(k);
    };
    unsigned state = 12345;
    for (int step = 0; step < 2000; ++step) {
        // Unsigned arithmetic wraps, and the fixed seed repeats the same sequence on each run. The
        // key and the operation come from different bits of the state.
        state = state * 1103515245u + 12345u;
        int k = static_cast<int>((state >> 16) % 17);
        switch ((state >> 8) % 4) {
            case 0: c.set(k, step); touch(k); break;
            // The optional tests presence, not the value, so a stored 0 still counts as a hit.
            case 1: if (c.get(k)) touch(k); break;
            case 2: if (c.remove(k)) std::erase(order, k); break;
            case 3: if (auto o = c.removeOldest()) { EXPECT_EQ(o->first, order.front()); order.erase(order.begin()); } break;
        }
        ASSERT_EQ(c.keysOldestFirst(), order);
        // Keys run from 0 to 16, and a freed slot is reused before the array grows, so 17 slots
        // are enough.
        ASSERT_LE(c.slotCount(), 17u);
    }
}
