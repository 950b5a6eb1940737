/*
 * Folds each chunk step's embeddings and predictions into a FIFO, moves the oldest FIFO rows into
 * a speaker cache, and shrinks that cache by score once it outgrows spkcache_len. The path runs
 * through update, which pops rows and calls compress; that takes its limits from budget, scores
 * the rows, boosts the best per speaker twice and lets select_slots choose what stays. State
 * carries the rows, their predictions and the frame counts between steps, and the counts must
 * match the vectors because they locate each part of a step's predictions. The length check and
 * the chunk window arithmetic stand apart and touch no state.
 */
#include "core/diarize_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/env.h"
#include "runtime/debug_dump.h"

namespace ravlin::diarize_cache {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

using Rows = std::vector<float>::const_iterator;

// floor(x) as an int32, held inside its range (rates come from model files); NaN gives 0.
int32_t floor_to_int(float x) {
    // A NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    // Done in double because it holds both int32 limits exactly; as a float, INT32_MAX would round
    // up to 2^31 and the cast would overflow.
    const double f = std::floor(double(x));
    return static_cast<int32_t>(std::clamp(f, double(std::numeric_limits<int32_t>::min()),
                                           double(std::numeric_limits<int32_t>::max())));
}

// The product is taken in 64 bits. row(m, a, w) to row(m, b, w) is the half-open range of rows a
// to b - 1, with no bounds check, so callers compare sizes first.
Rows row(const std::vector<float>& m, int64_t r, int32_t width) { return m.begin() + r * width; }

// One host array of a compression in the dump group "compress"; cols 0 for a list.
void dump(const char* what, int32_t count, const std::vector<float>& v, int64_t rows, int32_t cols) {
    if (v.empty()) return;
    char name[96];
    std::snprintf(name, sizeof name, "compress.%03d.%s", count, what);
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape, cols > 0 ? 2 : 1, "compress");
}

// Indices of the first k of the (value, index) pairs in index order after an
// nth-element selection at position k - 1, or with `heap`, a partial sort of
// the first k positions, both ordered by `precedes`.
template <typename Precedes>
std::vector<int64_t> select_k(const std::vector<double>& values, int64_t k, Precedes precedes, bool heap) {
    k = std::clamp<int64_t>(k, 0, int64_t(values.size()));
    // Needed before the selection below: with k 0, position k - 1 would lie before the first
    // element.
    if (k == 0) return {};
    // The pairs must start in index order, since a comparator that ignores the index leaves ties
    // wherever the algorithm's swaps happen to put them.
    std::vector<std::pair<double, int64_t>> q(values.size());
    for (size_t i = 0; i < values.size(); ++i) q[i] = {values[i], static_cast<int64_t>(i)};
    if (heap)
        std::partial_sort(q.begin(), q.begin() + k, q.end(), precedes);
    else
        std::nth_element(q.begin(), q.begin() + (k - 1), q.end(), precedes);
    std::vector<int64_t> out(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) out[j] = q[j].second;
    return out;
}

std::vector<int64_t> topk(const std::vector<double>& values, int64_t k, Topk how) {
    return how == Topk::torch_cpu ? aten_topk_indices(values, k) : topk_lowest_index(values, k);
}

// The L slots of a compression: frame numbers and disabled flags.
void select_slots(const std::vector<float>& scores, int32_t n_rows, int32_t n_spk, const Rule& rule, int32_t n_slots,
                  std::vector<int32_t>& frames, std::vector<uint8_t>& disabled) {
    // Each speaker owns a block of n2 entries: its n_rows scores, then its silence entries. With
    // 200 rows and 3 silence entries n2 is 203, so frame 4 of speaker 1 sits at flat index 207.
    const int64_t n2 = int64_t(n_rows) + std::max(rule.sil_frames_per_spk, 0);
    // What the score loop does not overwrite stays +inf, so the silence entries outrank every
    // finite score and reserve their slots.
    std::vector<double> flat(static_cast<size_t>(n2 * n_spk), std::numeric_limits<double>::infinity());
    for (int32_t s = 0; s < n_spk; ++s)
        for (int32_t i = 0; i < n_rows; ++i) flat[s * n2 + i] = scores[size_t(i) * n_spk + s];
    // With fewer entries than slots, the slots past k keep the sentinel and end up disabled.
    const int64_t k = std::min<int64_t>(n2 * n_spk, n_slots);
    const std::vector<int64_t> top = topk(flat, k, rule.topk);
    // Above every real flat index, so that no frame is mistaken for an empty choice.
    const int64_t sentinel = std::max<int64_t>(rule.max_index, n2 * n_spk);
    std::vector<int64_t> idx(static_cast<size_t>(n_slots), sentinel);
    // A -inf score marks a frame that must not be kept, even when too few better ones exist to
    // fill the slots.
    for (int64_t j = 0; j < k; ++j) idx[j] = flat[top[j]] == -std::numeric_limits<double>::infinity() ? sentinel : top[j];
    // Ascending flat indices group the slots by speaker and put each speaker's frames in time
    // order, its silence entries after them and the sentinels last.
    std::sort(idx.begin(), idx.end());
    frames.assign(idx.size(), 0);
    disabled.assign(idx.size(), 1);
    for (size_t j = 0; j < idx.size(); ++j) {
        if (idx[j] == sentinel) continue;
        // Undoes s * n2 + i: index 207 with n2 203 gives row 4 again. A remainder of n_rows or
        // more is a silence entry, whose slot stays disabled. If n2 is 0, there are only sentinels
        // and the division is not reached.
        const int64_t r = idx[j] % n2;
        if (r >= n_rows) continue;
        frames[j] = static_cast<int32_t>(r);
        disabled[j] = 0;
    }
}

// Replaces the selection by a reference one when it holds a slot for every
// slot and only frames of the cache; otherwise says so and keeps it.
void use_reference(const char* dir, int32_t count, int32_t n_rows, int32_t n_slots, const Rule& rule,
                   std::vector<int32_t>& frames, std::vector<uint8_t>& disabled) {
    std::vector<int64_t> ref_frames, ref_disabled;
    bool ok = rule.read_reference(dir, count, ref_frames, ref_disabled) && ref_frames.size() == size_t(n_slots) &&
              ref_disabled.size() == size_t(n_slots);
    std::vector<int32_t> f(ref_frames.size());
    // Frame numbers are range-checked for disabled slots too. Nothing is written to the caller's
    // vectors until all have passed, so a failure leaves the computed selection whole.
    for (size_t j = 0; ok && j < f.size(); ++j) {
        f[j] = static_cast<int32_t>(static_cast<uint32_t>(ref_frames[j]));
        ok = f[j] >= 0 && f[j] < n_rows;
    }
    if (!ok) {
        std::fprintf(stderr, "%s: COMPRESS_FROM_REF: no usable reference picks for compression %d\n", rule.tag, count);
        return;
    }
    frames = std::move(f);
    for (size_t j = 0; j < disabled.size(); ++j) disabled[j] = ref_disabled[j] != 0;
}

}  // namespace

void State::clear() {
    spkcache.clear();
    spkcache_preds.clear();
    spkcache_frames = 0;
    // Left true, the next stream would append predictions from its first pop on, instead of
    // re-taking the cache's rows from the compressing step.
    spkcache_preds_ready = false;
    fifo.clear();
    fifo_preds.clear();
    fifo_frames = 0;
    compress_count = 0;
    out_preds.clear();
    out_frames = 0;
}

// With 188 slots, 4 speakers and 3 silence slots, per is 47 - 3 = 44, and the default rates give
// 33, 66 and 22. More silence slots than a speaker's share make per negative; the boosts then do
// nothing, and min_pos no longer holds back the overlap filter.
Budget budget(const Rule& rule, int32_t n_speakers) {
    Budget b;
    b.per = (n_speakers > 0 ? rule.spkcache_len / n_speakers : 0) - rule.sil_frames_per_spk;
    const float per = static_cast<float>(b.per);
    b.strong_k = floor_to_int(per * rule.strong_boost_rate);
    b.weak_k = floor_to_int(per * rule.weak_boost_rate);
    b.min_pos = floor_to_int(per * rule.min_pos_scores_rate);
    return b;
}

std::vector<float> cache_scores(const std::vector<float>& preds, int32_t n_rows, int32_t n_spk, const Rule& rule) {
    const float th = rule.pred_score_threshold;
    const auto floor_th = [th](float x) { return x < th ? th : x; };  // NaN stays NaN
    std::vector<float> sc(size_t(n_rows) * size_t(std::max(n_spk, 0)));
    std::vector<float> v(size_t(std::max(n_spk, 0)));
    for (int32_t i = 0; i < n_rows; ++i) {
        const float* p = preds.data() + size_t(i) * n_spk;
        // Float addition depends on order, so the four partial sums and the way they are joined
        // decide the last bits of a score, and with them which near-ties win.
        float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t s = 0; s < n_spk; ++s) {
            v[s] = std::log(floor_th(1.0f - p[s]));
            part[s % 4] += v[s];
        }
        const float sum = ((part[0] + part[1]) + part[2]) + part[3];
        float* out = sc.data() + size_t(i) * n_spk;
        // With θ 0.25, speakers at 0.7 and 0.2 give the first ln(0.7 · 0.8 · 2) ≈ 0.11, but two
        // speakers at 0.7 give each ln(0.7 · 0.3 · 2) ≈ -0.87. Overlap therefore shows as a
        // negative score. A NaN probability fails the 0.5 test and gets -inf.
        for (int32_t s = 0; s < n_spk; ++s)
            out[s] = p[s] > 0.5f ? ((std::log(floor_th(p[s])) - v[s]) + sum) + kLn2 : -kInf;
    }
    const int32_t min_pos = budget(rule, n_spk).min_pos;
    for (int32_t s = 0; s < n_spk; ++s) {
        int64_t positive = 0;
        for (int32_t i = 0; i < n_rows; ++i) positive += sc[size_t(i) * n_spk + s] > 0.0f;
        // A speaker with too few positive frames keeps its overlapped ones, as it would otherwise
        // have little left in the cache.
        if (positive < min_pos) continue;
        for (int32_t i = 0; i < n_rows; ++i) {
            float& x = sc[size_t(i) * n_spk + s];
            // Written as !(x > 0) so that a NaN score is dropped as well.
            if (preds[size_t(i) * n_spk + s] > 0.5f && !(x > 0.0f)) x = -kInf;
        }
    }
    // update appends at the end, so rows from spkcache_len on are the newest. The bonus comes
    // after the positive count, so it cannot push an overlapped frame over zero there; -inf stays
    // -inf.
    if (rule.scores_boost_latest > 0.0f)
        for (int64_t i = std::max(rule.spkcache_len, 0); i < n_rows; ++i)
            for (int32_t s = 0; s < n_spk; ++s) sc[size_t(i) * n_spk + s] += rule.scores_boost_latest;
    return sc;
}

// The comparator ignores the index, so the outcome among ties rests on the algorithm and on the
// starting order of the pairs.
std::vector<int64_t> aten_topk_indices(const std::vector<double>& values, int64_t k) {
    const auto precedes = [](const std::pair<double, int64_t>& x, const std::pair<double, int64_t>& y) {
        return (std::isnan(x.first) && !std::isnan(y.first)) || x.first > y.first;
    };
    // Clamped before 64 * k is formed, which decides the algorithm: 128 values with k 2 take the
    // heap, 100 values the selection.
    k = std::clamp<int64_t>(k, 0, int64_t(values.size()));
    return select_k(values, k, precedes, int64_t(values.size()) >= 64 * k);
}

// Comparing the index last makes the order total, so the chosen set is the same whatever algorithm
// does the selecting.
std::vector<int64_t> topk_lowest_index(const std::vector<double>& values, int64_t k) {
    const auto better = [](const std::pair<double, int64_t>& x, const std::pair<double, int64_t>& y) {
        const bool xn = std::isnan(x.first), yn = std::isnan(y.first);
        if (xn != yn) return yn;
        if (!xn && x.first != y.first) return x.first > y.first;
        return x.second < y.second;
    };
    return select_k(values, k, better, false);
}

void boost_topk_scores(std::vector<float>& scores, int32_t n_frames, int32_t n_spk, int32_t k, float scale, Topk how) {
    // Budgets can be zero or negative; those mean no boost.
    if (k < 1 || n_frames < 1) return;
    const float boost = scale * kLn2;
    std::vector<double> col(static_cast<size_t>(n_frames));
    for (int32_t s = 0; s < n_spk; ++s) {
        // Widening to double is exact, so equal floats stay tied. The column is a copy, and the
        // picks are complete before any score changes.
        for (int32_t i = 0; i < n_frames; ++i) col[i] = scores[size_t(i) * n_spk + s];
        for (const int64_t i : topk(col, std::min(n_frames, k), how)) scores[size_t(i) * n_spk + s] += boost;
    }
}

void compress(State& st, const Rule& rule, int32_t n_spk, int32_t d, const std::vector<float>& silence) {
    n_spk = std::max(n_spk, 0);
    d = std::max(d, 0);
    const int32_t n_rows = std::max(st.spkcache_frames, 0);
    const int32_t n_slots = std::max(rule.spkcache_len, 0);
    // Checked before anything is read, since the row copies below do no checking of their own.
    if (st.spkcache.size() < size_t(n_rows) * d || st.spkcache_preds.size() < size_t(n_rows) * n_spk)
        throw std::invalid_argument("speaker cache: fewer rows than counted");

    const Budget b = budget(rule, n_spk);
    std::vector<float> scores = cache_scores(st.spkcache_preds, n_rows, n_spk, rule);
    // The order matters: the second call ranks scores that already hold the first boost. The
    // strong picks stay on top and, when weak_k is at least strong_k, gain 3 ln 2 in all; the next
    // ones gain ln 2.
    boost_topk_scores(scores, n_rows, n_spk, b.strong_k, 2.0f, rule.topk);
    boost_topk_scores(scores, n_rows, n_spk, b.weak_k, 1.0f, rule.topk);

    std::vector<int32_t> frames;
    std::vector<uint8_t> disabled;
    select_slots(scores, n_rows, n_spk, rule, n_slots, frames, disabled);
    if (debug::enabled() && rule.reference_env && rule.read_reference) {
        if (const char* dir = env::str(rule.reference_env))
            use_reference(dir, st.compress_count, n_rows, n_slots, rule, frames, disabled);
    }

    // Built in fresh buffers because slots run speaker by speaker: the row numbers jump back at
    // each speaker, and a frame chosen for two speakers is copied twice. Writing in place would
    // overwrite rows still to be read.
    std::vector<float> cache(size_t(n_slots) * d, 0.0f), preds(size_t(n_slots) * n_spk, 0.0f);
    const size_t sil = std::min(silence.size(), size_t(d));
    for (int32_t j = 0; j < n_slots; ++j) {
        float* e = cache.data() + size_t(j) * d;
        if (disabled[j]) {
            std::copy(silence.begin(), silence.begin() + sil, e);
            continue;
        }
        std::copy(row(st.spkcache, frames[j], d), row(st.spkcache, frames[j] + 1, d), e);
        std::copy(row(st.spkcache_preds, frames[j], n_spk), row(st.spkcache_preds, frames[j] + 1, n_spk),
                  preds.begin() + size_t(j) * n_spk);
    }

    // Has to run before the moves below, while the state still holds the input predictions and
    // this compression's number.
    if (debug::enabled() && rule.dump_env && env::str(rule.dump_env)) {
        std::vector<float> frame_f(frames.begin(), frames.end()), dis_f(disabled.begin(), disabled.end());
        dump("input_preds", st.compress_count, st.spkcache_preds, n_rows, n_spk);
        dump(rule.frames_dump_name, st.compress_count, frame_f, n_slots, 0);
        dump("is_disabled", st.compress_count, dis_f, n_slots, 0);
        dump("spkcache_preds", st.compress_count, preds, n_slots, n_spk);
    }

    st.compress_count += 1;
    st.spkcache = std::move(cache);
    st.spkcache_preds = std::move(preds);
    // The count becomes the slot count even if fewer rows came in, as the unused slots now hold
    // silence rows.
    st.spkcache_frames = n_slots;
}

CoreRows update(State& st, const Rule& rule, int32_t n_spk, int32_t d, const std::vector<float>& embs, int32_t n_chunk,
                const std::vector<float>& preds, int32_t lc, int32_t rc, const SilenceMean* sil,
                const std::vector<float>& silence) {
    n_spk = std::max(n_spk, 0);
    d = std::max(d, 0);
    n_chunk = std::max(n_chunk, 0);
    // lc is limited first and rc gets what remains, so the core is never negative: 5 rows with lc
    // 3 and rc 4 give rc 2 and core 0.
    lc = std::clamp(lc, 0, n_chunk);
    rc = std::clamp(rc, 0, n_chunk - lc);
    const int64_t s0 = st.spkcache_frames, f0 = st.fifo_frames, core = n_chunk - lc - rc;
    if (preds.size() < size_t(s0 + f0 + n_chunk) * n_spk || embs.size() < size_t(n_chunk) * d ||
        st.fifo.size() < size_t(f0) * d || st.spkcache.size() < size_t(s0) * d)
        throw std::invalid_argument("speaker cache: step output shorter than its sequence");

    // The step predicted the FIFO frames anew, so their old predictions are replaced, not
    // extended.
    st.fifo_preds.assign(row(preds, s0, n_spk), row(preds, s0 + f0, n_spk));
    st.fifo.resize(size_t(f0) * d);
    st.fifo.insert(st.fifo.end(), row(embs, lc, d), row(embs, lc + core, d));
    st.fifo_preds.insert(st.fifo_preds.end(), row(preds, s0 + f0 + lc, n_spk), row(preds, s0 + f0 + lc + core, n_spk));
    int64_t f = f0 + core;

    if (f > rule.fifo_len) {
        // Takes at least the overflow, at least the period, and no more than is there. With
        // fifo_len 40, period 10 and 45 frames, 10 are popped and 35 stay.
        const int64_t pop = std::min(std::max(f - rule.fifo_len, int64_t(rule.spkcache_update_period)), f);
        // Runs before the rows leave the FIFO and before compress, which fills its empty slots
        // with the mean updated here.
        if (sil) {
            int64_t silent = 0;
            std::vector<double> sum(size_t(d), 0.0);
            for (int64_t i = 0; i < pop; ++i) {
                float total = 0.0f;
                for (int32_t s = 0; s < n_spk; ++s) total += st.fifo_preds[size_t(i) * n_spk + s];
                // The negated test also passes over frames whose sum is NaN.
                if (!(total < sil->threshold)) continue;
                ++silent;
                for (int32_t j = 0; j < d; ++j) sum[j] += st.fifo[size_t(i) * d + j];
            }
            if (silent > 0) {
                if (sil->mean.size() < size_t(d)) sil->mean.resize(size_t(d), 0.0f);
                const double count = static_cast<double>(std::max<int64_t>(sil->n_frames + silent, 1));
                for (int32_t j = 0; j < d; ++j)
                    sil->mean[j] = static_cast<float>((double(sil->mean[j]) * double(sil->n_frames) + sum[j]) / count);
                // Raised only after the loop, which weights the old mean by the old count.
                sil->n_frames += silent;
            }
        }
        st.spkcache.resize(size_t(s0) * d);
        st.spkcache.insert(st.spkcache.end(), st.fifo.cbegin(), row(st.fifo, pop, d));
        st.spkcache_frames = static_cast<int32_t>(s0 + pop);
        // After a compression the stored predictions belong to chosen slots, so new ones are
        // appended. Before it, rows 0 to s0 - 1 of this step's preds cover the whole cache and
        // replace what was stored. If neither branch runs, the stored predictions lag behind the
        // cache until a later step re-takes them.
        if (st.spkcache_preds_ready) {
            st.spkcache_preds.insert(st.spkcache_preds.end(), st.fifo_preds.cbegin(), row(st.fifo_preds, pop, n_spk));
        } else if (rule.refresh_unready_preds || st.spkcache_frames > rule.spkcache_len) {
            st.spkcache_preds.assign(preds.begin(), row(preds, s0, n_spk));
            st.spkcache_preds.insert(st.spkcache_preds.end(), st.fifo_preds.cbegin(), row(st.fifo_preds, pop, n_spk));
        }
        st.fifo.erase(st.fifo.cbegin(), row(st.fifo, pop, d));
        st.fifo_preds.erase(st.fifo_preds.cbegin(), row(st.fifo_preds, pop, n_spk));
        f -= pop;
        if (st.spkcache_frames > rule.spkcache_len) {
            st.spkcache_preds_ready = true;
            compress(st, rule, n_spk, d, sil ? sil->mean : silence);
        }
    }
    st.fifo_frames = static_cast<int32_t>(f);
    // Uses the counts from before the step, because preds was laid out by them.
    return {s0 + f0 + lc, static_cast<int32_t>(core)};
}

// Zero is allowed for all but chunk_len; fifo_len 0, for instance, sends each core straight to the
// cache.
ravlin_status check_lengths(int32_t chunk_len, int32_t lc, int32_t rc, const Rule& rule) {
    if (chunk_len < 1 || lc < 0 || rc < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (rule.fifo_len < 0 || rule.spkcache_len < 0 || rule.spkcache_update_period < 0 || rule.sil_frames_per_spk < 0)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    return RAVLIN_OK;
}

// sub divides below and must be at least 1. Read w only after true: in stream mode a false return
// has already written core_end and end.
bool next_window(int64_t pos, int32_t chunk_len, int32_t lc, int32_t rc, int32_t sub, int64_t limit,
                 int64_t available, Window& w) {
    // Widened so that products of frame counts and sub are formed in 64 bits.
    const int64_t b = sub;
    const int64_t left = std::min<int64_t>(pos, int64_t(lc) * b);
    if (limit < 0) {
        w.core_end = pos + int64_t(chunk_len) * b;
        w.end = w.core_end + int64_t(rc) * b;
        if (available < w.end) return false;
        w.rc_frames = rc;
    } else {
        if (pos >= limit) return false;
        w.core_end = std::min(pos + int64_t(chunk_len) * b, limit);
        const int64_t right = std::min(limit - w.core_end, int64_t(rc) * b);
        w.end = w.core_end + right;
        // Rounded up, so a partial hop still counts: 3 remaining mel frames at sub 8 make 1
        // encoder frame.
        w.rc_frames = static_cast<int32_t>((right + b - 1) / b);
    }
    w.start = pos - left;
    // Rounded to nearest instead, as the left context can be cut short by the start: 11 mel frames
    // at sub 8 give 15 / 8 = 1.
    w.lc_frames = static_cast<int32_t>((left + b / 2) / b);
    return true;
}

}  // namespace ravlin::diarize_cache
