// Word timing of the Cohere v2 family: CTC forced alignment of the words' labels,
// then placement of each word's start and end on the boundary head's scores near
// the aligned spans. The numerics use the family's own single-precision exp, log
// and log1p built on fused multiply-adds, so results are the same on every machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/cohere_v2_unicode.h"

namespace ravlin::cohere_v2 {

struct AlignParams {
    int32_t subsampling_factor = 1;   // mel frames per CTC frame
    int32_t window_frames = 0;        // half-width of the search window around an anchor, mel frames
    double penalty = 0.0;             // subtracted per mel frame of distance from the anchor
    int32_t min_duration_frames = 0;  // least mel frames between a word's start and end
};

struct CtcSpan {
    int32_t label;
    int32_t start;  // first CTC frame
    int32_t end;    // the frame after the last one
};

struct AlignedWord {
    std::string text;
    int32_t start;  // mel-frame boundaries, 0 to the number of mel frames
    int32_t end;
};

struct AlignOutput {
    std::vector<AlignedWord> words;  // one per word with labels; empty on failure
    std::string error;               // empty on success
    std::vector<int32_t> labels;     // per CTC frame: aligned label or blank
    std::vector<float> scores;       // per CTC frame: log-probability of its label
    std::vector<CtcSpan> spans;
    std::vector<std::pair<int32_t, int32_t>> word_spans;  // mel-frame anchors per word with labels
};

struct SoftmaxStats {
    float max;
    float lse;
};

// `ctc_logits`: n_ctc_frames rows of n_classes; `boundary_logits`: n_mel_frames rows of
// (start, end). Failures are reported in `error`, never thrown.
AlignOutput align_row(const std::vector<CtcWord>& words, bool outside_ctc, const float* ctc_logits,
                      int32_t n_ctc_frames, int32_t n_classes, int32_t blank_id, const float* boundary_logits,
                      int32_t n_mel_frames, const AlignParams& params);

// Viterbi path over the CTC state chain of `targets` (blank, targets[0], blank, ...);
// `emission(t, v)` gives the log-probability of label v at frame t. `path` receives T
// labels; false (and an empty path) when no alignment exists.
template <typename Emission>
bool forced_align_impl(const Emission& emission, int32_t T, int32_t V, const int32_t* targets, int32_t L,
                       int32_t blank, std::vector<int32_t>& path);

// Largest entry (NaN passed over) and the log of the sum of exp(x - max), summed in
// four interleaved partial sums.
SoftmaxStats log_softmax_stats(const float* row, int32_t n);

namespace detail {

float sleef_expf(float x);
float sleef_logf(float x);
float sleef_log1pf(float x);

void log_sigmoid(const float* in, int32_t n, float* out);
void log_softmax_rows(const float* in, int32_t rows, int32_t cols, float* out);

bool forced_align(const float* log_probs, int32_t T, int32_t V, const int32_t* targets, int32_t L, int32_t blank,
                  std::vector<int32_t>& path);
std::vector<CtcSpan> merge_tokens(const int32_t* path, int32_t T, int32_t blank);
bool place_word_boundaries(const double* start_scores, const double* end_scores, int32_t n,
                           const std::vector<std::pair<int32_t, int32_t>>& anchors, int32_t window_frames,
                           double penalty, int32_t min_duration_frames,
                           std::vector<std::pair<int32_t, int32_t>>& placed);

}  // namespace detail

template <typename Emission>
bool forced_align_impl(const Emission& emission, int32_t T, int32_t V, const int32_t* targets, int32_t L,
                       int32_t blank, std::vector<int32_t>& path) {
    path.clear();
    if (T < 1 || L < 1 || blank < 0 || blank >= V || !targets) return false;
    int64_t R = 0;
    for (int32_t k = 0; k < L; ++k) {
        if (targets[k] == blank || targets[k] < 0 || targets[k] >= V) return false;
        if (k > 0 && targets[k] == targets[k - 1]) ++R;
    }
    const int64_t LR = L + R;
    if (T < LR) return false;

    const int32_t S = 2 * L + 1;
    const auto label_of = [&](int32_t i) { return (i & 1) ? targets[i / 2] : blank; };
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    std::vector<float> prev(static_cast<size_t>(S), kNegInf), cur(static_cast<size_t>(S), kNegInf);
    std::vector<int8_t> back(static_cast<size_t>(T) * static_cast<size_t>(S), -1);

    int32_t start = T > LR ? 0 : 1, end = 2;
    if (start == 0) prev[0] = emission(0, blank);
    prev[1] = emission(0, targets[0]);
    for (int32_t t = 1; t < T; ++t) {
        if (t >= T - LR) {
            if ((start & 1) && start / 2 + 1 < L && targets[start / 2] != targets[start / 2 + 1]) ++start;
            ++start;
        }
        if (t <= LR) {
            if (end % 2 == 0 && end < 2 * L && targets[end / 2 - 1] != targets[end / 2]) ++end;
            ++end;
        }
        if (start > 2 * L || end > S) return false;
        std::fill(cur.begin(), cur.end(), kNegInf);
        int8_t* bp = back.data() + static_cast<size_t>(t) * static_cast<size_t>(S);
        int32_t i = start;
        if (start == 0) {
            cur[0] = prev[0] + emission(t, blank);
            bp[0] = 0;
            i = 1;
        }
        for (; i < end; ++i) {
            const float x0 = prev[i], x1 = prev[i - 1];
            const float x2 = ((i & 1) && i != 1 && targets[i / 2] != targets[i / 2 - 1]) ? prev[i - 2] : kNegInf;
            float best;
            int8_t ptr;
            if (x2 > x1 && x2 > x0) {
                best = x2, ptr = 2;
            } else if (x1 > x0 && x1 > x2) {
                best = x1, ptr = 1;
            } else {
                best = x0, ptr = 0;
            }
            cur[i] = best + emission(t, label_of(i));
            bp[i] = ptr;
        }
        std::swap(prev, cur);
    }

    int32_t state = prev[S - 1] > prev[S - 2] ? S - 1 : S - 2;
    path.resize(static_cast<size_t>(T));
    for (int32_t t = T - 1; t >= 0; --t) {
        if (state < 0 || state > 2 * L) {
            path.clear();
            return false;
        }
        path[t] = label_of(state);
        state -= back[static_cast<size_t>(t) * static_cast<size_t>(S) + state];
    }
    return true;
}

}  // namespace ravlin::cohere_v2
