// The host-side relative sinusoidal position table of the Conformer encoders'
// relative-position attention.
#pragma once

#include <cstdint>
#include <vector>

namespace ravlin::conformer {

// `rows` x d floats (row-major) for `rows` = 2T - 1 relative positions: row r
// holds position p = (rows + 1) / 2 - 1 - r, so rows run from T - 1 down to
// -(T - 1); element 2i is sin(p w_i) and element 2i + 1 cos(p w_i) with
// w_i = exp(2i (-ln 10000 / d)) for i < d / 2 (an odd width leaves its last
// column 0). Computed in single precision; `inv_freq` receives the d / 2
// frequencies. Both vectors are resized, so a caller may keep them across runs.
void relative_position_table(int32_t d, int32_t rows, std::vector<float>& table, std::vector<float>& inv_freq);

}  // namespace ravlin::conformer
