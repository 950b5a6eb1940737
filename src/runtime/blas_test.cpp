/*
 * Checks the two host products for value and for thread safety. The first test compares each
 * result with the same sum done in double precision, for all four transpose combinations of the
 * matrix product and for one matrix-vector product. The second takes results computed alone as the
 * reference and repeats the same calls on many threads at once. Inputs come from fixed seeds, so
 * the operands are the same in both settings.
 */
#include "runtime/blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace ravlin::blas {
namespace {

std::vector<float> random_values(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

// Row-major element (r, c) of X or of X transposed, X stored with leading dimension ld.
float at(const std::vector<float>& X, bool trans, int r, int c, int ld) {
    return trans ? X[static_cast<size_t>(c) * ld + r] : X[static_cast<size_t>(r) * ld + c];
}

TEST(Blas, ProductsMatchADoublePrecisionSum) {
    struct Case {
        bool ta, tb;
        int M, N, K;
    };
    const Case cases[] = {{false, false, 5, 7, 3}, {false, true, 6, 4, 9}, {true, false, 3, 8, 5}, {true, true, 7, 2, 6},
                          {false, true, 1, 33, 17}};
    for (const auto& c : cases) {
        // Storage is row-major, so a leading dimension is the column count of the matrix as
        // stored, before transposing. For the case M=3, N=8, K=5 with A transposed, A is stored 5
        // x 3 and lda is 3, while B is 5 x 8 and ldb is 8.
        const int lda = c.ta ? c.M : c.K, ldb = c.tb ? c.K : c.N;
        const auto A = random_values(static_cast<size_t>(c.M) * c.K, 1), B = random_values(static_cast<size_t>(c.K) * c.N, 2);
        auto C = random_values(static_cast<size_t>(c.M) * c.N, 3);
        // The product overwrites C, and beta = 2 makes the expected value depend on what C held
        // before.
        const auto C0 = C;
        sgemm(c.ta, c.tb, c.M, c.N, c.K, 0.5f, A.data(), lda, B.data(), ldb, 2.0f, C.data(), c.N);
        for (int r = 0; r < c.M; ++r)
            for (int col = 0; col < c.N; ++col) {
                double s = 0;
                for (int k = 0; k < c.K; ++k) s += double(at(A, c.ta, r, k, lda)) * at(B, c.tb, k, col, ldb);
                EXPECT_NEAR(C[r * c.N + col], 0.5 * s + 2.0 * C0[r * c.N + col], 1e-5)
                    << c.ta << c.tb << " " << c.M << "x" << c.N << "x" << c.K;
            }
    }
    const int M = 9, N = 13;
    const auto A = random_values(M * N, 4), x = random_values(N, 5);
    auto y = random_values(M, 6);
    const auto y0 = y;
    sgemv(M, N, 1.0f, A.data(), N, x.data(), 1.0f, y.data());
    for (int r = 0; r < M; ++r) {
        double s = y0[r];
        for (int k = 0; k < N; ++k) s += double(A[r * N + k]) * x[k];
        EXPECT_NEAR(y[r], s, 1e-5);
    }
}

// Products made on many threads at once equal the one made alone, bit for bit:
// the serial OpenBLAS build shares buffers between calls without a lock.
TEST(Blas, ConcurrentCallsEqualASingleCall) {
    const int M = 64, N = 64, K = 201;
    const auto A = random_values(M * K, 7), B = random_values(N * K, 8), x = random_values(K, 9);
    // The references must be finished before the pool starts, or they would themselves come from
    // concurrent calls.
    std::vector<float> want(M * N), want_v(M);
    sgemm(false, true, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, want.data(), N);
    sgemv(M, K, 1.0f, A.data(), K, x.data(), 0.0f, want_v.data());
    constexpr int kThreads = 8, kRounds = 200;
    // One slot per thread, written by that thread alone and read after the joins, so the counters
    // need no lock.
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            std::vector<float> got(M * N), got_v(M);
            for (int r = 0; r < kRounds; ++r) {
                sgemm(false, true, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, got.data(), N);
                sgemv(M, K, 1.0f, A.data(), K, x.data(), 0.0f, got_v.data());
                if (std::memcmp(got.data(), want.data(), sizeof(float) * want.size()) ||
                    std::memcmp(got_v.data(), want_v.data(), sizeof(float) * want_v.size()))
                    ++bad[t];
            }
        });
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ravlin::blas
