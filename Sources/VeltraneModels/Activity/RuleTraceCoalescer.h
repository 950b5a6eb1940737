#pragma once
// Folds repeats of a rule evaluation into the activity row logged first: a fingerprint seen again
// within the window of its latest occurrence is a repeat of that row; at most `capacity`
// fingerprints are remembered, the oldest registered leaving first. One owner uses a coalescer at a
// time (no lock).

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

class RuleTraceCoalescer {
public:
    // The verdict on one occurrence: a repeat of a logged row (its id and the occurrences so far, the
    // logged one included), or a new row to log.
    class Admission {
    public:
        static Admission repeatOf(std::string id, std::int64_t count) { return Admission(false, std::move(id), count); }
        static Admission newEntry() { return Admission(true, {}, 0); }

        bool isNew() const { return isNew_; }
        // For a repeat: the row id and the count; empty and 0 for a new row.
        const std::string& id() const { return id_; }
        std::int64_t count() const { return count_; }

        bool operator==(const Admission&) const = default;

    private:
        Admission(bool isNew, std::string id, std::int64_t count) : isNew_(isNew), id_(std::move(id)), count_(count) {}
        bool isNew_;
        std::string id_;
        std::int64_t count_;
    };

    struct Slot {
        std::string id;             // the row registered for the fingerprint
        std::int64_t count = 1;     // occurrences folded so far, the registered one included
        VeltraneKernel::Date last;  // the latest occurrence
    };

    // Both stored as given; a capacity below 0 remembers nothing, as 0 does.
    RuleTraceCoalescer(double window, std::int64_t capacity) : window_(window), capacity_(capacity) {}

    double window() const { return window_; }
    std::int64_t capacity() const { return capacity_; }

    // A repeat when the fingerprint's slot saw an occurrence at most `window` seconds from `at` (either
    // side); the slot then counts this one and moves its time to `at`. Otherwise new, changing nothing.
    Admission admit(std::string_view fingerprint, VeltraneKernel::Date at);
    // Starts the fingerprint's slot afresh at count 1; a fingerprint already remembered keeps its place
    // in the eviction order.
    void registerEntry(std::string_view fingerprint, std::string entryID, VeltraneKernel::Date at);
    std::size_t trackedCount() const { return slots_.size(); }

private:
    double window_;
    std::int64_t capacity_;
    std::unordered_map<std::string, Slot> slots_;
    std::deque<std::string> order_;  // first registered first
};

}  // namespace VeltraneModels
