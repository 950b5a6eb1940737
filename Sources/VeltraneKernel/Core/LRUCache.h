#pragma once
// A key/value store that remembers the order of last use. It has no capacity of its own: the owner
// bounds it by calling removeOldest while count exceeds its limit. No locking inside: an owner that
// shares a cache guards every call, reads included (get reorders).
//
// Entries live in one growable array of slots; the recency list runs through the slots by index and
// freed slots are reused last-in first-out, so every operation but removeAll and keysOldestFirst takes
// constant time on average.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VeltraneKernel {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class LRUCache {
public:
    LRUCache() = default;

    std::size_t count() const { return index_.size(); }
    bool isEmpty() const { return index_.empty(); }

    // The value, making the entry the most recent.
    std::optional<Value> get(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        moveToTail(it->second);
        return slots_[static_cast<std::size_t>(it->second)]->value;
    }

    // The value, leaving the order alone.
    std::optional<Value> peek(const Key& key) const {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return slots_[static_cast<std::size_t>(it->second)]->value;
    }

    bool contains(const Key& key) const { return index_.find(key) != index_.end(); }

    // Stores the value as the most recent entry; returns the value it replaced.
    std::optional<Value> set(const Key& key, Value value) {
        if (auto it = index_.find(key); it != index_.end()) {
            Slot& slot = *slots_[static_cast<std::size_t>(it->second)];
            std::optional<Value> old = std::exchange(slot.value, std::move(value));
            moveToTail(it->second);
            return old;
        }
        Slot slot{key, std::move(value), tail_, -1};
        std::int64_t i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
            slots_[static_cast<std::size_t>(i)] = std::move(slot);
        } else {
            i = static_cast<std::int64_t>(slots_.size());
            slots_.push_back(std::move(slot));
        }
        if (tail_ == -1)
            head_ = i;
        else
            slots_[static_cast<std::size_t>(tail_)]->next = i;
        tail_ = i;
        index_.emplace(key, i);
        return std::nullopt;
    }

    std::optional<Value> remove(const Key& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return unlink(it->second).value;
    }

    std::optional<std::pair<Key, Value>> removeOldest() {
        if (head_ == -1) return std::nullopt;
        Slot slot = unlink(head_);
        return std::pair<Key, Value>(std::move(slot.key), std::move(slot.value));
    }

    void removeAll(bool keepingCapacity = false) {
        if (keepingCapacity) {
            slots_.clear();
            free_.clear();
            index_.clear();
        } else {
            slots_ = {};
            free_ = {};
            index_ = {};
        }
        head_ = tail_ = -1;
    }

    std::vector<Key> keysOldestFirst() const {
        std::vector<Key> keys;
        keys.reserve(index_.size());
        for (std::int64_t i = head_; i != -1 && slots_[static_cast<std::size_t>(i)];
             i = slots_[static_cast<std::size_t>(i)]->next)
            keys.push_back(slots_[static_cast<std::size_t>(i)]->key);
        return keys;
    }

    // Size of the slot array, free slots included.
    std::size_t slotCount() const { return slots_.size(); }

private:
    struct Slot {
        Key key;
        Value value;
        std::int64_t prev;
        std::int64_t next;
    };

    std::vector<std::optional<Slot>> slots_;
    std::vector<std::int64_t> free_;
    std::unordered_map<Key, std::int64_t, Hash, Equal> index_;
    std::int64_t head_ = -1;
    std::int64_t tail_ = -1;

    Slot& at(std::int64_t i) { return *slots_[static_cast<std::size_t>(i)]; }

    void moveToTail(std::int64_t i) {
        if (i == tail_ || !slots_[static_cast<std::size_t>(i)]) return;
        Slot& slot = at(i);
        if (slot.prev == -1)
            head_ = slot.next;
        else
            at(slot.prev).next = slot.next;
        if (slot.next != -1) at(slot.next).prev = slot.prev;
        slot.prev = tail_;
        slot.next = -1;
        if (tail_ != -1) at(tail_).next = i;
        tail_ = i;
        if (head_ == -1) head_ = i;
    }

    Slot unlink(std::int64_t i) {
        std::optional<Slot>& entry = slots_[static_cast<std::size_t>(i)];
        if (!entry) {
            std::fputs("LRUCache: dangling slot\n", stderr);
            std::abort();
        }
        if (entry->prev == -1)
            head_ = entry->next;
        else
            at(entry->prev).next = entry->next;
        if (entry->next == -1)
            tail_ = entry->prev;
        else
            at(entry->next).prev = entry->prev;
        Slot slot = std::move(*entry);
        entry.reset();
        free_.push_back(i);
        index_.erase(slot.key);
        return slot;
    }
};

}  // namespace VeltraneKernel
