/*
 * Decides whether an occurrence repeats a logged row and keeps the slots that answer this. slots_
 * and order_ hold the same keys, since registration adds to and evicts from both.
 */
#include "VeltraneModels/Activity/RuleTraceCoalescer.h"

#include <cmath>

namespace VeltraneModels {

RuleTraceCoalescer::Admission RuleTraceCoalescer::admit(std::string_view fingerprint, VeltraneKernel::Date at) {
    auto found = slots_.find(std::string(fingerprint));
    // The negated <= also makes a NaN difference or window a new entry, where a plain > would let
    // it through as a repeat.
    if (found == slots_.end() || !(std::fabs(at - found->second.last) <= window_)) return Admission::newEntry();
    Slot& slot = found->second;
    slot.count += 1;
    slot.last = at;
    return Admission::repeatOf(slot.id, slot.count);
}

void RuleTraceCoalescer::registerEntry(std::string_view fingerprint, std::string entryID, VeltraneKernel::Date at) {
    auto [slot, inserted] = slots_.try_emplace(std::string(fingerprint));
    if (inserted) order_.push_back(slot->first);
    slot->second = Slot{std::move(entryID), 1, at};
    const std::size_t keep = capacity_ > 0 ? static_cast<std::size_t>(capacity_) : 0;
    while (order_.size() > keep) {
        slots_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace VeltraneModels
