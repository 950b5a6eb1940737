// End of turn: threshold resolution.
#pragma once

#include "core/roles.h"
#include "ravlin.h"

namespace ravlin {

// The threshold a run compares against: 14 for a short record, 20 for a model
// without the role, 1 for NaN or above 1; negative takes the model's own.
ravlin_status resolve_turn_threshold(const ravlin_model* model, const ravlin_turn_params* params, double& out);

}  // namespace ravlin
