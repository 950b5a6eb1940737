#pragma once
// Host matrix products (row-major) through OpenBLAS, safe to call from any
// thread: products made by concurrent sessions or split over the engine's
// threads never share BLAS state mid-call. Call these, never cblas_* directly.
namespace ravlin::blas {

// C (M x N) = alpha * op(A) * op(B) + beta * C, op(X) = X or X transposed.
void sgemm(bool trans_a, bool trans_b, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
           int ldb, float beta, float* C, int ldc);

// y (M) = alpha * A (M x N) * x + beta * y, contiguous vectors.
void sgemv(int M, int N, float alpha, const float* A, int lda, const float* x, float beta, float* y);

}  // namespace ravlin::blas
