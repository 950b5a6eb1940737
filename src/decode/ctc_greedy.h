// Greedy CTC decoding on the host, shared by every CTC head: per-frame
// arg-max, repeats merged, blank and suppressed classes dropped, with the
// frame and (on request) the softmax probability of each emitted class.
// The row helpers it is made of serve the families' own host heads too.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ravlin {

struct CtcToken {
    int32_t id = 0;
    float p = 0.0f;     // softmax probability of `id` in the row that emitted it; 0 unless asked for
    int32_t frame = 0;  // index of that row
};

struct CtcGreedyParams {
    int32_t blank_id = 0;
    // Classes that are never emitted, besides the blank. Like the blank they
    // end a run, so the same class on both sides of one is emitted twice.
    std::span<const int32_t> suppressed = {};
    // Fill CtcToken::p: exp(x_k - max) / sum_v exp(x_v - max), the differences
    // and their exponentials in single precision, summed in double (0 when the
    // sum is not positive). Scores may be logits or log-probabilities.
    bool with_probability = false;
    // Worker threads for the per-row arg-max (below 1: one). Long inputs over
    // large vocabularies gain; the result does not depend on it.
    int n_threads = 1;
};

// Greedy collapse of T rows of V scores, row t at scores + t * V. Row t's
// class k (its arg-max) is emitted as {k, p, t} when it differs from row
// t - 1's class and is neither the blank nor suppressed; the previous class
// starts at -1 and follows every row, blank rows included. `out` is cleared
// first and stays empty for null scores, T < 1 or V < 1.
void ctc_greedy_decode(const float* scores, int64_t T, int32_t V, const CtcGreedyParams& params,
                       std::vector<CtcToken>& out);

// Index of the largest of n values, the first of equal maxima; NaN is never
// taken. 0 when n < 1 or no value exceeds -inf.
int32_t argmax_first(const float* x, int64_t n);

// Softmax probability of entry k of n scores (as CtcGreedyParams::with_probability).
// `scratch` is the caller's, reused between calls.
float softmax_probability(const float* x, int64_t n, int64_t k, std::vector<float>& scratch);

// Each of T rows of V values, in place: x - (m + ln s), m the row maximum and
// s = sum exp(x - m) summed as for CtcGreedyParams::with_probability.
void log_softmax_rows(float* x, int64_t T, int32_t V);

// A linear layer over rows, for CTC heads and joint projections: out (T rows
// of N) = x (T rows of d) times weight^T (weight: N rows of d), each row
// starting from the bias (N values; zeros when null). Single-precision BLAS:
// one product per block of 256 rows, the blocks on up to n_threads threads
// when the product is large enough to gain; the result does not depend on it.
void linear_rows(const float* x, int64_t T, int32_t d, const float* weight, const float* bias, int32_t N, float* out,
                 int n_threads = 1);

}  // namespace ravlin
