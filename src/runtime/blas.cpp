#include "runtime/blas.h"

#include <cblas.h>

#include <mutex>

namespace ravlin::blas {
namespace {

// The single-threaded OpenBLAS build shares its work buffers between calls
// without a lock, so concurrent products corrupt each other: calls take turns.
// Host products are small beside the graphs (heads, filterbanks, recurrent
// steps), so one at a time costs little.
std::mutex& blas_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void sgemm(bool trans_a, bool trans_b, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
           int ldb, float beta, float* C, int ldc) {
    if (M < 1 || N < 1) return;
    std::lock_guard<std::mutex> lock(blas_mutex());
    cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, M, N, K,
                alpha, A, lda, B, ldb, beta, C, ldc);
}

void sgemv(int M, int N, float alpha, const float* A, int lda, const float* x, float beta, float* y) {
    if (M < 1) return;
    std::lock_guard<std::mutex> lock(blas_mutex());
    cblas_sgemv(CblasRowMajor, CblasNoTrans, M, N, alpha, A, lda, x, 1, beta, y, 1);
}

}  // namespace ravlin::blas
