// Stops and cleans decoder output that fell into a loop of one repeated block.
#pragma once

#include <cstdint>
#include <vector>

#include "ravlin.h"

namespace ravlin {

// Called after each new token. True when the list ends in enough copies of one
// block: the copies but one were dropped and a message logged at `level`.
// The caller stops decoding and reports status 19.
bool stop_on_repetition(std::vector<int32_t>& tokens, const char* name, ravlin_log_level level);

// Called once when decoding stopped at its token budget: drops the repeated
// copies of a block at the end (a lower threshold than the stop check).
void trim_repetition_at_budget_stop(std::vector<int32_t>& tokens, const char* name, ravlin_log_level level);

}  // namespace ravlin
