// Compiled with fast math (see src/CMakeLists.txt): the differences it sums
// are finite and at most 0, so the single-precision exp vectorises.
#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ravlin::ctc_detail {

// Sum of exp(d[i]): single-precision terms added in runs of 256, the runs in double.
double sum_expf_nonpositive(const float* d, size_t n) {
    constexpr size_t kRun = 256;
    double total = 0.0;
    for (size_t i0 = 0; i0 < n; i0 += kRun) {
        const size_t end = std::min(n, i0 + kRun);
        float s = 0.0f;
#pragma omp simd reduction(+ : s)
        for (size_t i = i0; i < end; ++i) s += std::exp(d[i]);
        total += s;
    }
    return total;
}

}  // namespace ravlin::ctc_detail
