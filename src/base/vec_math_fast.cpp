// Compiled with fast math (see src/CMakeLists.txt): its inputs are always finite,
// so exp vectorises without changing results beyond the summation order.
#include <cmath>
#include <cstddef>

namespace ravlin::vec {

double sum_exp_finite(const float* d, size_t n) {
    double s = 0.0;
#pragma omp simd reduction(+ : s)
    for (size_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(d[i]));
    return s;
}

}  // namespace ravlin::vec
