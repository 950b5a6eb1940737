// Built with -ffp-contract=off: every fused multiply-add below is written as one, and
// no other product and sum may be fused or split, so results are bit-reproducible.
#include "arch/cohere_v2/cohere_v2_align.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace ravlin::cohere_v2 {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A float carried as an unevaluated sum hi + lo.
struct Float2 {
    float x, y;
};

int32_t float_bits(float f) { return std::bit_cast<int32_t>(f); }
float bits_float(int32_t i) { return std::bit_cast<float>(i); }

// Exponent of d (normal numbers), unbiased.
int32_t ilogb2k(float d) { return ((float_bits(d) >> 23) & 0xff) - 0x7f; }
// d × 2^e by adding e to the exponent field.
float ldexp3k(float d, int32_t e) {
    // The addition is done on unsigned values so that a negative e wraps as intended: e = -1
    // shifts to 0xFF800000, and adding that takes one off the exponent field. Nothing checks the
    // range, so d must be normal and the new exponent field must stay within 1 to 254.
    return bits_float(static_cast<int32_t>(static_cast<uint32_t>(float_bits(d)) + (static_cast<uint32_t>(e) << 23)));
}
// A normal power needs q in -126 to 127: q = 128 would fill the exponent field with 255, which is
// infinity, and q = -127 would give 0. ldexp2k stays inside by passing halves of e.
float pow2i(int32_t q) { return bits_float(static_cast<int32_t>(static_cast<uint32_t>(q + 0x7f) << 23)); }
// d × 2^e in two steps, so that |e| up to about 2 × 127 stays representable.
float ldexp2k(float d, int32_t e) { return d * pow2i(e >> 1) * pow2i(e - (e >> 1)); }

// Sum whose low part is the exact rounding error, whichever operand is larger. sleef_logf needs
// this form, since its m lies in [0.75, 1.5) and can fall on either side of 1.
Float2 df_add2(float x, float y) {
    const float s = x + y;
    const float v = s - x;
    return {s, (x - (s - v)) + (y - v)};
}
// Shorter sum whose low part is exact when |x| >= |y|; with the operands swapped it could lose
// bits.
Float2 df_add(float x, float y) {
    const float s = x + y;
    return {s, (x - s) + y};
}
// The high parts follow the same size condition as above; both low parts are then folded into the
// error term.
Float2 df_add(Float2 x, Float2 y) {
    const float s = x.x + y.x;
    return {s, (((x.x - s) + y.x) + x.y) + y.y};
}
Float2 df_add(Float2 x, float y) {
    const float s = x.x + y;
    return {s, ((x.x - s) + y) + x.y};
}
// The inner fused multiply-add recovers what rounding x.x * y to s lost. A separate multiply and
// subtract would give 0 there.
Float2 df_mul(Float2 x, float y) {
    const float s = x.x * y;
    return {s, std::fmaf(x.y, y, std::fmaf(x.x, y, -s))};
}
Float2 df_scale(Float2 d, float s) { return {d.x * s, d.y * s}; }
// Multiplies by the rounded reciprocal t and gathers the errors in the low part: u is the rounding
// error of n.x * t, and v is 1 - d * t, the amount by which t misses the true reciprocal.
Float2 df_div(Float2 n, Float2 d) {
    const float t = 1.0f / d.x;
    const float s = n.x * t;
    const float u = std::fmaf(t, n.x, -s);
    const float v = std::fmaf(-d.y, t, std::fmaf(-d.x, t, 1.0f));
    return {s, std::fmaf(s, v, std::fmaf(n.y, t, u))};
}

// e × ln 2 + 2x + x³ × P(x²) for the double-float x = (m - 1)/(m + 1).
float log_tail(int32_t e, Float2 x) {
    const float x2 = x.x * x.x;
    // Horner steps in x². The coefficients lie close to 2/7, 2/5 and 2/3, as in the series ln m =
    // 2(x + x³/3 + x⁵/5 + ...), slightly adjusted for stopping early.
    float t = 0.3027294874e+0f;
    t = std::fmaf(t, x2, 0.3996108174e+0f);
    t = std::fmaf(t, x2, 0.6666694880e+0f);
    Float2 s = df_mul(Float2{0.69314718246459960938f, -1.904654323148236017e-09f}, static_cast<float>(e));
    // The larger term has to come first. With m in [0.75, 1.5), |2x| is at most about 0.4, below
    // the 0.69 that e × ln 2 reaches for e = ±1. For e = 0 the sum starts from zero, and adding to
    // zero is exact in either order.
    s = df_add(s, df_scale(x, 2.0f));
    s = df_add(s, x2 * x.x * t);
    return s.x + s.y;
}

constexpr float kTwo64 = 18446744073709551616.0f;

}  // namespace

namespace detail {

// Writes d as q × ln 2 + s with |s| up to about 0.35, evaluates exp(s) by polynomial and scales by
// 2^q. For d = 10, q is 14 and s about 0.2959, so the result is 1.3444 × 16384, about 22026.5.
float sleef_expf(float d) {
    if (std::isnan(d)) return d;
    // These two limits keep q within -150 to 144, which ldexp2k can scale by. Below -104 the true
    // result is under half the smallest subnormal and would round to 0 anyway.
    if (d < -104.0f) return 0.0f;
    if (d > 100.0f) return kInf;
    const auto q = static_cast<int32_t>(std::nearbyint(d * 1.442695040888963407359924681001892137f));
    const auto qf = static_cast<float>(q);
    // ln 2 is subtracted in two parts, the large one first. One rounded constant would leave its
    // error, multiplied by q, in the small remainder s.
    float s = std::fmaf(qf, -0.693145751953125f, d);
    s = std::fmaf(qf, -1.428606765330187045e-06f, s);
    float u = 0.000198527617612853646278381f;
    u = std::fmaf(u, s, 0.00139304355252534151077271f);
    u = std::fmaf(u, s, 0.00833336077630519866943359f);
    u = std::fmaf(u, s, 0.0416664853692054748535156f);
    u = std::fmaf(u, s, 0.166666671633720397949219f);
    u = std::fmaf(u, s, 0.5f);
    // The 1 is added last, so the small terms are summed among themselves before being rounded
    // against it, and s = 0 gives exactly 1.
    u = 1.0f + std::fmaf(s * s, u, s);
    return ldexp2k(u, q);
}

// Splits d into 2^e × m with m in [0.75, 1.5) and passes (m - 1)/(m + 1) to log_tail. Keeping m
// around 1 keeps that quotient small, between about -0.143 and 0.2, where the short polynomial is
// accurate.
float sleef_logf(float d) {
    if (std::isnan(d) || d < 0.0f) return kNaN;
    // Also catches -0, which passes the d < 0 test above.
    if (d == 0.0f) return -kInf;
    if (std::isinf(d)) return kInf;
    // ilogb2k reads the exponent field, which is 0 for every subnormal. Multiplying by 2^64 is
    // exact and makes the number normal; the 64 is taken off e again below, after m has been
    // formed from the scaled d.
    const bool tiny = d < FLT_MIN;
    if (tiny) d *= kTwo64;
    // The factor 4/3 moves the switch to the next exponent from m = 2 down to m = 1.5. For d = 5
    // the product is 6.67, so e = 2 and m = 1.25. Near the largest floats the product becomes
    // infinity, whose exponent field still yields the right e of 128.
    int32_t e = ilogb2k(d * (1.0f / 0.75f));
    const float m = ldexp3k(d, -e);
    if (tiny) e -= 64;
    return log_tail(e, df_div(df_add2(-1.0f, m), df_add2(1.0f, m)));
}

float sleef_log1pf(float d) {
    if (std::isnan(d) || d < -1.0f) return kNaN;
    if (d == -1.0f) return -kInf;
    // The general path would turn -0 into +0.
    if (d == 0.0f && std::signbit(d)) return -0.0f;
    // Above about 1.28e38, e would become 127 and the exponent field of t would drop to 0, making
    // t zero. The 1 is far below the precision of such a d, so the plain logarithm serves.
    if (d > 1e+38f) return sleef_logf(d);
    // dp1 is used to choose e and nothing else, so its rounding does not reach the result. For d =
    // 1e-30 it rounds to 1, giving e = 0 and t = 1, while m below still holds 1e-30.
    float dp1 = d + 1.0f;
    const bool tiny = dp1 < FLT_MIN;
    if (tiny) dp1 *= kTwo64;
    int32_t e = ilogb2k(dp1 * (1.0f / 0.75f));
    const float t = ldexp3k(1.0f, -e);
    // 1 + d scaled by 2^-e, minus 1, without losing the low bits of d.
    const float m = std::fmaf(d, t, t - 1.0f);
    if (tiny) e -= 64;
    // Here 1 + m plays the part of m in sleef_logf, so the quotient (m - 1)/(m + 1) becomes m/(2 +
    // m).
    return log_tail(e, df_div(Float2{m, 0.0f}, df_add(2.0f, m)));
}

void log_sigmoid(const float* in, int32_t n, float* out) {
    for (int32_t i = 0; i < n; ++i) {
        const float x = in[i];
        if (std::isnan(x)) {
            out[i] = x;
            continue;
        }
        // Uses log σ(x) = min(x, 0) - log(1 + exp(-|x|)), where the exponent is at most 0 and
        // cannot overflow. For x = 200 the exponential is 0 and the result 0; for x = -200 the
        // result is exactly -200.
        out[i] = std::fmin(x, 0.0f) - sleef_log1pf(sleef_expf(-std::fabs(x)));
    }
}

void log_softmax_rows(const float* in, int32_t rows, int32_t cols, float* out) {
    if (rows < 1 || cols < 1) return;
    for (int32_t r = 0; r < rows; ++r) {
        const float* row = in + static_cast<size_t>(r) * static_cast<size_t>(cols);
        float* dst = out + static_cast<size_t>(r) * static_cast<size_t>(cols);
        const SoftmaxStats st = log_softmax_stats(row, cols);
        // Maximum first, then lse, as two rounded subtractions. The emission in align_row uses the
        // same order, so both give the same bits.
        for (int32_t j = 0; j < cols; ++j) dst[j] = (row[j] - st.max) - st.lse;
    }
}

// Adapter for a row-major T × V matrix of log-probabilities; forced_align_impl checks the sizes
// and labels before it reads an entry.
bool forced_align(const float* log_probs, int32_t T, int32_t V, const int32_t* targets, int32_t L, int32_t blank,
                  std::vector<int32_t>& path) {
    if (!log_probs) {
        path.clear();
        return false;
    }
    const auto emission = [&](int32_t t, int32_t v) {
        return log_probs[static_cast<size_t>(t) * static_cast<size_t>(V) + static_cast<size_t>(v)];
    };
    return forced_align_impl(emission, T, V, targets, L, blank, path);
}

// Turns runs of equal labels into half-open spans and drops blank runs. A blank between two equal
// labels keeps them apart: with blank 0, the path 0 1 1 0 1 gives label 1 over [1, 3) and again
// over [4, 5).
std::vector<CtcSpan> merge_tokens(const int32_t* path, int32_t T, int32_t blank) {
    std::vector<CtcSpan> spans;
    for (int32_t t = 0; t < T;) {
        int32_t u = t + 1;
        while (u < T && path[u] == path[t]) ++u;
        if (path[t] != blank) spans.push_back({path[t], t, u});
        t = u;
    }
    return spans;
}

// Dynamic programme over the events start 0, end 0, start 1, end 1 and so on. Each event searches
// a window around its anchor and extends the best total of the event before it; the chosen
// positions are then read back through `from`. A start may equal the previous end. `anchors` must
// be a different vector from `placed`, which is cleared first.
bool place_word_boundaries(const double* start_scores, const double* end_scores, int32_t n,
                           const std::vector<std::pair<int32_t, int32_t>>& anchors, int32_t window_frames,
                           double penalty, int32_t min_duration_frames,
                           std::vector<std::pair<int32_t, int32_t>>& placed) {
    placed.clear();
    if (anchors.empty()) return true;
    // Unreachable positions hold kImpossible. Comparing with a floor halfway to it tells them from
    // real totals, which must stay well above -5e17.
    constexpr double kImpossible = -1e18, kFloor = -5e17;
    struct Event {
        int64_t lo = 0, hi = -1;
        std::vector<double> total;
        std::vector<int64_t> from;
        std::vector<std::pair<double, int64_t>> prefix;  // best (total, position) up to each index
    };
    const size_t n_events = 2 * anchors.size();
    std::vector<Event> ev(n_events);
    for (size_t e = 0; e < n_events; ++e) {
        const int64_t A = (e % 2 == 0) ? anchors[e / 2].first : anchors[e / 2].second;
        const double* scores = (e % 2 == 0) ? start_scores : end_scores;
        Event& E = ev[e];
        E.lo = std::max<int64_t>(0, A - window_frames);
        E.hi = std::min<int64_t>(A + window_frames, static_cast<int64_t>(n) - 1);
        if (E.hi < E.lo) return false;
        const size_t count = static_cast<size_t>(E.hi - E.lo + 1);
        E.total.assign(count, kImpossible);
        E.from.assign(count, -1);
        double best = kImpossible;
        for (int64_t p = E.lo; p <= E.hi; ++p) {
            const double own = scores[p] - static_cast<double>(std::llabs(p - A)) * penalty;
            const size_t k = static_cast<size_t>(p - E.lo);
            if (e == 0) {
                E.total[k] = own;
            } else {
                const Event& P = ev[e - 1];
                // Latest position allowed for the previous event: p itself before a start, and p
                // less the minimum duration before an end.
                const int64_t limit = (e % 2 == 0) ? p : p - min_duration_frames;
                // Below P.lo the previous event has no position to offer, so this one stays
                // unreachable. Beyond P.hi the lookup is clamped to the last entry, the best of
                // the whole window.
                if (limit >= P.lo) {
                    const auto& [prev_best, prev_pos] =
                        P.prefix[static_cast<size_t>(std::min(limit, P.hi) - P.lo)];
                    if (prev_best > kFloor) {
                        E.total[k] = prev_best + own;
                        E.from[k] = prev_pos;
                    }
                }
            }
            best = std::max(best, E.total[k]);
        }
        if (best < kFloor) return false;
        E.prefix.resize(count);
        for (size_t k = 0; k < count; ++k) {
            const auto here = std::make_pair(E.total[k], E.lo + static_cast<int64_t>(k));
            // On equal totals >= keeps the later position, while the choice of the final end
            // further down uses > and keeps the earliest. Changing either comparison changes the
            // placement of ties.
            E.prefix[k] = (k == 0 || E.total[k] >= E.prefix[k - 1].first) ? here : E.prefix[k - 1];
        }
    }
    const Event& last = ev.back();
    size_t best_k = 0;
    for (size_t k = 1; k < last.total.size(); ++k)
        if (last.total[k] > last.total[best_k]) best_k = k;
    std::vector<int64_t> pos(n_events);
    pos[n_events - 1] = last.lo + static_cast<int64_t>(best_k);
    // `from` holds positions, not indices, so each event's lo is subtracted before the lookup.
    for (size_t e = n_events - 1; e > 0; --e) pos[e - 1] = ev[e].from[static_cast<size_t>(pos[e] - ev[e].lo)];
    placed.resize(anchors.size());
    for (size_t w = 0; w < anchors.size(); ++w)
        placed[w] = {static_cast<int32_t>(pos[2 * w]), static_cast<int32_t>(pos[2 * w + 1])};
    return true;
}

}  // namespace detail

SoftmaxStats log_softmax_stats(const float* row, int32_t n) {
    if (n <= 0) return {-kInf, -kInf};
    // Starting at -inf and using > passes over NaN. A NaN entry still enters the sum below and
    // makes lse NaN.
    float mx = -kInf;
    for (int32_t i = 0; i < n; ++i)
        if (row[i] > mx) mx = row[i];
    const auto term = [&](int32_t i) { return detail::sleef_expf(row[i] - mx); };
    float total = 0.0f;
    if (n <= 3) {
        for (int32_t i = 0; i < n; ++i) total += term(i);
    } else {
        float s[4] = {term(0), term(1), term(2), term(3)};
        int32_t i = 4;
        for (; i + 4 <= n; i += 4) {
            // A group lying wholly more than 104 below the maximum adds four zeros.
            if (row[i] - mx < -104.0f && row[i + 1] - mx < -104.0f && row[i + 2] - mx < -104.0f &&
                row[i + 3] - mx < -104.0f)
                continue;
            for (int32_t k = 0; k < 4; ++k) s[k] += term(i + k);
        }
        // The one to three leftovers go to the first partial sums: with n = 7, entries 4, 5 and 6
        // are added to s[0], s[1] and s[2].
        for (int32_t k = 0; i < n; ++i, ++k) s[k] += term(i);
        // Float addition is not associative, so this pairing is part of the result; another one
        // can change the last bits.
        total = (s[2] + s[0]) + (s[3] + s[1]);
    }
    return {mx, detail::sleef_logf(total)};
}

AlignOutput align_row(const std::vector<CtcWord>& words, bool outside_ctc, const float* ctc_logits,
                      int32_t n_ctc_frames, int32_t n_classes, int32_t blank_id, const float* boundary_logits,
                      int32_t n_mel_frames, const AlignParams& params) {
    AlignOutput out;
    std::vector<int32_t> targets;
    for (const CtcWord& w : words) targets.insert(targets.end(), w.labels.begin(), w.labels.end());
    const auto L = static_cast<int64_t>(targets.size());
    int64_t R = 0;
    // Counted over the joined labels, so a repeat across two words counts too. Equal neighbours
    // need a blank frame between them, hence at least L + R frames.
    for (size_t k = 1; k < targets.size(); ++k) R += targets[k] == targets[k - 1];

    if (n_mel_frames < 0 || params.subsampling_factor < 1) {
        out.error = "invalid alignment parameters";
        return out;
    }
    if (outside_ctc) {
        out.error = "pieces outside the CTC vocabulary";
        return out;
    }
    const int64_t sub = params.subsampling_factor;
    // Rounds up, so 13 mel frames at a factor of 2 need 7 CTC frames.
    const int64_t T = (static_cast<int64_t>(n_mel_frames) + sub - 1) / sub;
    if (T < std::max<int64_t>(1, L + R)) {
        out.error = std::to_string(T) + " frames are too few for " + std::to_string(L) + " CTC labels with " +
                    std::to_string(R) + " adjacent repeats";
        return out;
    }
    // Comes before the pointer and class checks, so a row without labels succeeds even with null
    // logits.
    if (L == 0) return out;
    if (!ctc_logits || !boundary_logits || blank_id < 0 || n_classes < 1 || n_ctc_frames < T || blank_id >= n_classes) {
        out.error = "invalid alignment inputs";
        return out;
    }

    const auto stride = static_cast<size_t>(n_classes);
    std::vector<SoftmaxStats> stats(static_cast<size_t>(T));
    // Normalising figures are computed once per frame; the emission then derives just the
    // log-probabilities the search asks for.
    for (int64_t t = 0; t < T; ++t) stats[t] = log_softmax_stats(ctc_logits + static_cast<size_t>(t) * stride, n_classes);
    const auto emission = [&](int32_t t, int32_t v) {
        return (ctc_logits[static_cast<size_t>(t) * stride + static_cast<size_t>(v)] - stats[t].max) - stats[t].lse;
    };
    std::vector<int32_t> path;
    if (!forced_align_impl(emission, static_cast<int32_t>(T), n_classes, targets.data(), static_cast<int32_t>(L),
                           blank_id, path)) {
        out.error = "forced alignment failed";
        return out;
    }
    out.labels = path;
    out.scores.resize(path.size());
    for (size_t t = 0; t < path.size(); ++t) out.scores[t] = emission(static_cast<int32_t>(t), path[t]);
    out.spans = detail::merge_tokens(path.data(), static_cast<int32_t>(T), blank_id);

    // The spans follow the order of the joined labels, so each word takes as many consecutive
    // spans as it has labels, from the first one's start to the last one's end.
    size_t next_span = 0;
    for (const CtcWord& w : words) {
        if (w.labels.empty()) continue;
        if (next_span + w.labels.size() > out.spans.size()) {
            out.error = "forced alignment gave fewer spans than labels";
            return out;
        }
        const CtcSpan& first = out.spans[next_span];
        next_span += w.labels.size();
        const CtcSpan& last = out.spans[next_span - 1];
        // As T rounds up, the end can lie past the last mel frame; the placement clips its windows
        // to the valid positions.
        out.word_spans.emplace_back(static_cast<int32_t>(sub * first.start), static_cast<int32_t>(sub * last.end));
    }

    const auto n_mel = static_cast<size_t>(n_mel_frames);
    std::vector<float> logit(n_mel), sig(n_mel);
    std::vector<double> start_scores(n_mel + 1), end_scores(n_mel + 1);
    for (int col = 0; col < 2; ++col) {
        for (size_t k = 0; k < n_mel; ++k) logit[k] = boundary_logits[2 * k + static_cast<size_t>(col)];
        detail::log_sigmoid(logit.data(), n_mel_frames, sig.data());
        std::vector<double>& dst = col == 0 ? start_scores : end_scores;
        for (size_t k = 0; k < n_mel; ++k) dst[k] = sig[k];
        // Boundaries run from 0 to n_mel inclusive, one more than there are frames, so the final
        // one borrows the last frame's score. T >= 1 above ensures that a frame exists.
        dst[n_mel] = dst[n_mel - 1];
    }
    std::vector<std::pair<int32_t, int32_t>> placed;
    if (!detail::place_word_boundaries(start_scores.data(), end_scores.data(), n_mel_frames + 1, out.word_spans,
                                       params.window_frames, params.penalty, params.min_duration_frames, placed)) {
        out.error = "infeasible word boundary placement";
        return out;
    }
    size_t k = 0;
    for (const CtcWord& w : words) {
        // Must skip the same words as the loop that filled word_spans, or k would point at another
        // word's placement.
        if (w.labels.empty()) continue;
        out.words.push_back({w.text, placed[k].first, placed[k].second});
        ++k;
    }
    return out;
}

}  // namespace ravlin::cohere_v2
