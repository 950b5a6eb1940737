#include "decode/ctc_greedy.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/vec_math.h"
#include "runtime/compute.h"

namespace ravlin {

namespace {

typedef float f16v __attribute__((vector_size(64)));
typedef int32_t i16v __attribute__((vector_size(64)));
constexpr int kLanes = 16;

// Rows per work item of the threaded arg-max, and the least work (scores)
// worth starting threads for.
constexpr int64_t kRowsPerItem = 64;
constexpr int64_t kThreadedScores = int64_t{1} << 21;

bool is_dropped(int32_t k, const CtcGreedyParams& p) {
    if (k == p.blank_id) return true;
    for (int32_t s : p.suppressed)
        if (k == s) return true;
    return false;
}

}  // namespace

int32_t argmax_first(const float* x, int64_t n) {
    if (n < 1) return 0;
    // Lane j keeps the first maximum among indices j mod 16; the lowest index
    // among the lanes holding the overall maximum is the first maximum.
    f16v best;
    i16v where;
    i16v idx;
    for (int j = 0; j < kLanes; ++j) {
        best[j] = -INFINITY;
        where[j] = 0;
        idx[j] = j;
    }
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        f16v v;
        std::memcpy(&v, x + i, sizeof v);
        const i16v gt = v > best;
        best = gt ? v : best;
        where = gt ? idx : where;
        idx += kLanes;
    }
    float m = -INFINITY;
    int64_t k = 0;
    for (int j = 0; j < kLanes; ++j)
        if (best[j] > m || (best[j] == m && best[j] > -INFINITY && where[j] < k)) {
            m = best[j];
            k = where[j];
        }
    for (; i < n; ++i)
        if (x[i] > m) {
            m = x[i];
            k = i;
        }
    return static_cast<int32_t>(k);
}

float softmax_probability(const float* x, int64_t n, int64_t k, std::vector<float>& scratch) {
    if (n < 1 || k < 0 || k >= n) return 0.0f;
    const float m = vec::max_ignoring_nan(x, static_cast<size_t>(n));
    if (!(x[k] > -INFINITY)) return 0.0f;
    const double s = vec::sum_exp_shifted(x, static_cast<size_t>(n), m, 1.0f, scratch);
    if (!(s > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(x[k] - m)) / s);
}

void log_softmax_rows(float* x, int64_t T, int32_t V) {
    if (!x || T < 1 || V < 1) return;
    std::vector<float> scratch(static_cast<size_t>(V));
    for (int64_t t = 0; t < T; ++t) {
        float* row = x + t * V;
        const float m = vec::max_ignoring_nan(row, static_cast<size_t>(V));
        const double s = vec::sum_exp_shifted(row, static_cast<size_t>(V), m, 1.0f, scratch);
        const float c = m + static_cast<float>(std::log(s));
        for (int32_t v = 0; v < V; ++v) row[v] -= c;
    }
}

void ctc_head_logits(const float* enc, int64_t T, int32_t d, const float* weight, const float* bias, int32_t N,
                     float* out) {
    if (T < 1 || N < 1) return;
    if (bias)
        for (int64_t t = 0; t < T; ++t) std::memcpy(out + t * N, bias, sizeof(float) * static_cast<size_t>(N));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(T), N, d, 1.0f, enc, d, weight, d,
                bias ? 1.0f : 0.0f, out, N);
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
            for (int64_t t = item * kRowsPerItem; t < end; ++t) classes[static_cast<size_t>(t)] = argmax_first(scores + t * V, V);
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
            if (params.with_probability) tok.p = softmax_probability(row, V, k, scratch);
            out.push_back(tok);
        }
        prev = k;
    }
}

}  // namespace ravlin
