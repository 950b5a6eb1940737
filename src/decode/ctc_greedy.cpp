#include "decode/ctc_greedy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/vec_math.h"
#include "runtime/blas.h"
#include "runtime/compute.h"

namespace ravlin {

namespace ctc_detail {
double sum_expf_nonpositive(const float* d, size_t n);  // ctc_greedy_fast.cpp
}  // namespace ctc_detail

namespace {

// Scores per block of the arg-max (16 KiB, held in the first-level cache).
constexpr int64_t kArgmaxBlock = 4096;

// Rows per work item of the threaded arg-max, and the least work (scores)
// worth starting threads for.
constexpr int64_t kRowsPerItem = 64;
constexpr int64_t kThreadedScores = int64_t{1} << 21;
// Rows per product of linear_rows, and the multiply-adds below which it keeps
// to one thread.
constexpr int64_t kLinearRows = 256;
constexpr int64_t kThreadedMacs = int64_t{1} << 24;

// Differences below this add nothing to a sum of exp in single precision.
constexpr float kExpFloor = -128.0f;

bool is_dropped(int32_t k, const CtcGreedyParams& p) {
    if (k == p.blank_id) return true;
    for (int32_t s : p.suppressed)
        if (k == s) return true;
    return false;
}

// sum_i exp(x_i - m) for a finite m no smaller than any x_i; entries that are
// NaN or far below m add nothing.
double sum_exp_below(const float* x, int64_t n, float m, std::vector<float>& scratch) {
    if (scratch.size() < static_cast<size_t>(n)) scratch.resize(static_cast<size_t>(n));
    float* d = scratch.data();
    const float floor = m + kExpFloor;
    for (int64_t i = 0; i < n; ++i) d[i] = x[i] >= floor ? x[i] - m : kExpFloor;
    return ctc_detail::sum_expf_nonpositive(d, static_cast<size_t>(n));
}

}  // namespace

int32_t argmax_first(const float* x, int64_t n) {
    // Block by block: the vectorised maximum of a block, and only when it
    // beats every earlier block a scan of that (cache-resident) block for its
    // first occurrence. One pass over memory at the rate of a plain maximum.
    float m = -INFINITY;
    int64_t k = 0;
    for (int64_t b0 = 0; b0 < n; b0 += kArgmaxBlock) {
        const int64_t len = std::min(kArgmaxBlock, n - b0);
        const float bm = vec::max_ignoring_nan(x + b0, static_cast<size_t>(len));
        if (bm > m) {
            m = bm;
            int64_t i = b0;
            while (x[i] != bm) ++i;
            k = i;
        }
    }
    return static_cast<int32_t>(k);
}

float softmax_probability(const float* x, int64_t n, int64_t k, std::vector<float>& scratch) {
    if (n < 1 || k < 0 || k >= n) return 0.0f;
    const float m = vec::max_ignoring_nan(x, static_cast<size_t>(n));
    if (!std::isfinite(m) || !(x[k] > -INFINITY)) return 0.0f;
    const double s = sum_exp_below(x, n, m, scratch);
    if (!(s > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(x[k] - m)) / s);
}

void log_softmax_rows(float* x, int64_t T, int32_t V) {
    if (!x || T < 1 || V < 1) return;
    std::vector<float> scratch(static_cast<size_t>(V));
    for (int64_t t = 0; t < T; ++t) {
        float* row = x + t * V;
        const float m = vec::max_ignoring_nan(row, static_cast<size_t>(V));
        // A row without a finite maximum has no distribution; it becomes NaN or -inf as the formula gives.
        const double s = std::isfinite(m) ? sum_exp_below(row, V, m, scratch)
                                          : vec::sum_exp_shifted(row, static_cast<size_t>(V), m, 1.0f, scratch);
        const float c = m + static_cast<float>(std::log(s));
        for (int32_t v = 0; v < V; ++v) row[v] -= c;
    }
}

void linear_rows(const float* x, int64_t T, int32_t d, const float* weight, const float* bias, int32_t N, float* out,
                 int n_threads) {
    if (T < 1 || N < 1) return;
    if (d < 1) {  // an empty product: the bias alone
        for (int64_t t = 0; t < T; ++t)
            for (int32_t n = 0; n < N; ++n) out[t * N + n] = bias ? bias[n] : 0.0f;
        return;
    }
    auto block = [&](int64_t t0, int64_t rows) {
        float* y = out + t0 * N;
        if (bias)
            for (int64_t t = 0; t < rows; ++t) std::memcpy(y + t * N, bias, sizeof(float) * static_cast<size_t>(N));
        const float beta = bias ? 1.0f : 0.0f;
        if (rows == 1)
            blas::sgemv(N, d, 1.0f, weight, d, x + t0 * d, beta, y);
        else
            blas::sgemm(false, true, static_cast<int>(rows), N, d, 1.0f, x + t0 * d, d, weight, d, beta, y, N);
    };
    // Blocks of one fixed height, so each row is the same product whatever
    // the thread count.
    const int64_t blocks = (T + kLinearRows - 1) / kLinearRows;
    auto run = [&](int64_t b) { block(b * kLinearRows, std::min(kLinearRows, T - b * kLinearRows)); };
    const int64_t macs = T * N * static_cast<int64_t>(d);
    if (n_threads < 2 || blocks < 2 || macs < kThreadedMacs) {
        for (int64_t b = 0; b < blocks; ++b) run(b);
        return;
    }
    parallel_for_all(static_cast<int>(blocks), n_threads, [&](int b) {
        run(b);
        return true;
    });
}

void ctc_greedy_decode(const float* scores, int64_t T, int32_t V, const CtcGreedyParams& params,
                       std::vector<CtcToken>& out) {
    out.clear();
    if (!scores || T < 1 || V < 1) return;

    // Arg-maxes first, on threads when the input is large enough to gain.
    std::vector<int32_t> classes;
    const bool threaded = params.n_threads > 1 && T > kRowsPerItem && T * V >= kThreadedScores;
    if (threaded) {
        classes.resize(static_cast<size_t>(T));
        const int items = static_cast<int>((T + kRowsPerItem - 1) / kRowsPerItem);
        parallel_for_all(items, params.n_threads, [&](int item) {
            const int64_t end = std::min(T, (item + 1) * kRowsPerItem);
            for (int64_t t = item * kRowsPerItem; t < end; ++t)
                classes[static_cast<size_t>(t)] = argmax_first(scores + t * V, V);
            return true;
        });
    }

    std::vector<float> scratch;
    int32_t prev = -1;
    for (int64_t t = 0; t < T; ++t) {
        const float* row = scores + t * V;
        const int32_t k = threaded ? classes[static_cast<size_t>(t)] : argmax_first(row, V);
        if (k != prev && !is_dropped(k, params)) {
            CtcToken tok;
            tok.id = k;
            tok.frame = static_cast<int32_t>(t);
            if (params.with_probability && std::isfinite(row[k])) {
                // The arg-max is the row maximum: p = 1 / sum exp(x - x_k).
                const double sum = sum_exp_below(row, V, row[k], scratch);
                tok.p = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
            }
            out.push_back(tok);
        }
        prev = k;
    }
}

}  // namespace ravlin
