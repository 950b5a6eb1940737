// Vectorised reductions over host float arrays (logit rows).
#pragma once

#include <cstddef>
#include <vector>

namespace ravlin::vec {

// Sum of exp(x[i] * scale - m) over the entries whose scaled value is finite;
// the difference is taken in single precision, exp and the sum in double.
// `scratch` is the caller's, reused between calls.
double sum_exp_shifted(const float* x, size_t n, float m, float scale, std::vector<float>& scratch);

// Largest entry, NaN never taken; -inf for an empty or all-NaN array. With
// `finite_only`, infinities are skipped as well.
float max_ignoring_nan(const float* x, size_t n, bool finite_only = false);

}  // namespace ravlin::vec
